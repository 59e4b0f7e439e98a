// The boundary: the host records' byte layout as a host writes it, and the
// module hook ZORV_Load, both as linked and as a host reaches it in clp.so.
#include <gtest/gtest.h>

#include <cstring>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include "clptest.h"
#include "zkinstrument.h"

namespace {

template <class Record>
Record recordFromBytes(const std::vector<uint8_t>& bytes) {
    Record r;
    std::memcpy(&r, bytes.data(), sizeof r);
    return r;
}

// A host writes its records as bytes; the fields must read them back at the
// offsets (little-endian, unaligned 8-byte fields) the host uses.
TEST(RecordLayout, FieldsReadTheHostsBytes) {
    std::vector<uint8_t> info(sizeof(InfoRequest), 0);
    const uint8_t handle[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08};
    std::memcpy(info.data() + 12, handle, 8);
    // Packed fields are copied out before comparing: the checks take references.
    ZkFile fileHandle = recordFromBytes<InfoRequest>(info).fileHandle;
    EXPECT_EQ(fileHandle, 0x0877665544332211);

    std::vector<uint8_t> load(sizeof(LoadRequest), 0);
    const uint8_t relay[8] = {0x22, 0x22, 0, 0, 0, 0, 0, 0x80};
    std::memcpy(load.data() + 28, relay, 8);
    load[72] = 0x99;
    LoadRequest l = recordFromBytes<LoadRequest>(load);
    ZkOpaque relayValue = l.relayValue, userData = l.userData;
    EXPECT_EQ(relayValue, 0x8000000000002222u);
    EXPECT_EQ(userData, 0x99u);

    std::vector<uint8_t> bitmap(BITMAP_RECORD_SIZE, 0);
    bitmap[32] = 0x04;  // bytesPerLine
    bitmap[64] = ROW_ORDER_BOTTOM_UP;
    bitmap[100] = 0x13;
    bitmap[101] = 0x0B;  // xResolution 2835
    BitmapRecord b = recordFromBytes<BitmapRecord>(bitmap);
    int32_t bytesPerLine = b.bytesPerLine, rowOrder = b.rowOrder, xResolution = b.xResolution;
    EXPECT_EQ(bytesPerLine, 4);
    EXPECT_EQ(rowOrder, ROW_ORDER_BOTTOM_UP);
    EXPECT_EQ(xResolution, 2835);

    // The kernel's bytes behind the last named fields are part of the record.
    EXPECT_GE(sizeof(LoadRequest), 2064u);
    EXPECT_GE(sizeof(SaveRequest), 960u);
    EXPECT_GE(sizeof(ImageDescription), 1108u);
}

// ZORV_Load(a, b, c, d) reaches #1402 as (its own entry, b, c, d) and returns
// #1402's result unchanged, with no other kernel operation before or after.
struct Forwarding {
    const char* name;
    intptr_t result;
    bool viaFault;
};
class ModuleHook : public ::testing::TestWithParam<Forwarding> {};

TEST_P(ModuleHook, ForwardsAndReturnsTheResultUnchanged) {
    const Forwarding p = GetParam();
    clptest::FaultScope faults;
    if (p.viaFault)
        faults.add(ZK_OP_MODULE_HOOK, 1, 0, static_cast<int32_t>(p.result));
    else
        zkSetModuleHookResult(p.result);
    ZkModuleHookCall before{};
    zkLastModuleHook(&before);

    auto* a = reinterpret_cast<void*>(uintptr_t{0xA1});
    auto* b = reinterpret_cast<void*>(uintptr_t{0xB2B2B2B2B2});
    auto* c = reinterpret_cast<void*>(~uintptr_t{0});
    void* d = nullptr;
    intptr_t result;
    std::vector<int32_t> ops;
    {
        clptest::OpLog log;
        result = ZORV_Load(a, b, c, d);
        ops = log.ops();
    }
    zkSetModuleHookResult(1);

    EXPECT_EQ(result, p.result);
    ZkModuleHookCall call{};
    zkLastModuleHook(&call);
    EXPECT_EQ(call.calls, before.calls + 1);
    EXPECT_EQ(call.entry, reinterpret_cast<void*>(&ZORV_Load));
    EXPECT_EQ(call.arg2, b);
    EXPECT_EQ(call.arg3, c);
    EXPECT_EQ(call.arg4, d);
    EXPECT_EQ(ops, std::vector<int32_t>{ZK_OP_MODULE_HOOK});
}

INSTANTIATE_TEST_SUITE_P(Results, ModuleHook,
                         ::testing::Values(Forwarding{"One", 1, false},
                                           Forwarding{"Zero", 0, false},
                                           Forwarding{"Negative", -27, false},
                                           Forwarding{"Wide", intptr_t{0x123456789AB}, false},
                                           Forwarding{"InjectedStatus", -9, true}),
                         [](const auto& info) { return std::string(info.param.name); });

#if !defined(_WIN32)
// As a host loads it: the entry #1402 receives is the module's exported address.
TEST(ModuleHook, LoadedModuleAnnouncesItsOwnEntry) {
    const std::string path = std::string(CLP_BIN_DIR) + "/clp.so";
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto entry = reinterpret_cast<ZorvLoadFn>(dlsym(module, "ZORV_Load"));
    ASSERT_NE(entry, nullptr);
    for (const char* name : {"fltInfo", "fltLoad", "fltSave"})
        EXPECT_NE(dlsym(module, name), nullptr) << name;

    zkSetModuleHookResult(0x5EED);
    auto* b = reinterpret_cast<void*>(uintptr_t{0xB});
    EXPECT_EQ(entry(nullptr, b, nullptr, b), 0x5EED);
    zkSetModuleHookResult(1);
    ZkModuleHookCall call{};
    zkLastModuleHook(&call);
    EXPECT_EQ(call.entry, reinterpret_cast<void*>(entry));
    EXPECT_EQ(call.arg2, b);
    EXPECT_EQ(call.arg3, nullptr);
    EXPECT_EQ(call.arg4, b);
    dlclose(module);
}
#endif

}  // namespace
