// clp.dll and ZorvKernel.dll as a Windows host meets them: the filter loads
// with LoadLibrary (attach and detach succeed), its four entry points are found
// by name, and it reaches the kernel that is already in the process, whose
// operations are known by ordinal only.
#if defined(_WIN32)
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "clptest.h"
#include "zkservices.h"
#include "zkinstrument.h"

namespace {

std::wstring besideThisProgram(const wchar_t* file) {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + file;
}

// FARPROC to the entry's own type, by way of void* (no function-type cast).
template <class Fn>
Fn as(FARPROC p) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
}

struct Filter {
    HMODULE module = LoadLibraryW(besideThisProgram(L"clp.dll").c_str());
    ~Filter() {
        if (module) FreeLibrary(module);
    }
    FARPROC operator[](const char* name) const { return GetProcAddress(module, name); }
};

TEST(WindowsModule, LoadsAndUnloadsAgainAndAgain) {
    for (int i = 0; i < 3; ++i) {
        HMODULE m = LoadLibraryW(besideThisProgram(L"clp.dll").c_str());
        ASSERT_NE(m, nullptr) << "LoadLibrary failed: " << GetLastError();
        EXPECT_TRUE(FreeLibrary(m));
    }
}

TEST(WindowsModule, EntryPointsByTheirPlainNames) {
    Filter f;
    ASSERT_NE(f.module, nullptr);
    for (const char* name : {"fltInfo", "fltLoad", "fltSave", "ZORV_Load"})
        EXPECT_NE(f[name], nullptr) << name;
    // Nothing else, under no decoration.
    for (const char* name : {"DllMain", "fltinfo", "_fltInfo", "fltInfo@8", "_Z7fltInfoP11InfoRequest",
                             "probeDirectory", "zkOpenFile"})
        EXPECT_EQ(f[name], nullptr) << name;
    EXPECT_EQ(GetProcAddress(f.module, MAKEINTRESOURCEA(5)), nullptr);
}

// The loaded module's ZORV_Load reaches the process's kernel with its own
// entry address (the DLL's, not the test's static copy) and b, c, d.
TEST(WindowsModule, HookReachesTheKernelInTheProcess) {
    Filter f;
    ASSERT_NE(f.module, nullptr);
    auto hook = as<ZorvLoadFn>(f["ZORV_Load"]);
    ASSERT_NE(hook, nullptr);
    ASSERT_NE(reinterpret_cast<void*>(hook), reinterpret_cast<void*>(&ZORV_Load));
    ZkModuleHookCall before{};
    zkLastModuleHook(&before);
    zkSetModuleHookResult(0x5A5A);
    int a, b, c, d;
    EXPECT_EQ(hook(&a, &b, &c, &d), 0x5A5A);
    zkSetModuleHookResult(1);
    ZkModuleHookCall call{};
    zkLastModuleHook(&call);
    EXPECT_EQ(call.calls, before.calls + 1);
    EXPECT_EQ(call.entry, reinterpret_cast<void*>(hook));
    EXPECT_EQ(call.arg2, &b);
    EXPECT_EQ(call.arg3, &c);
    EXPECT_EQ(call.arg4, &d);
}

// fltLoad of the loaded module on a real file: the kernel it imported by
// ordinal is the one whose counts this test reads.
TEST(WindowsModule, LoadThroughTheModuleUsesTheProcessKernel) {
    Filter f;
    ASSERT_NE(f.module, nullptr);
    auto load = as<FltLoadFn>(f["fltLoad"]);
    ASSERT_NE(load, nullptr);
    clptest::Dib dib;
    dib.width = 3;
    dib.height = 2;
    dib.bitsPerPixel = 8;
    dib.palette = clptest::greyPalette(256);
    dib.pixels = {1, 2, 3, 0, 4, 5, 6, 0};
    clptest::Entry e;
    e.format = CF_DIB;
    e.name = "DIB Bitmap";
    e.payload = clptest::dibPayload(dib);
    clptest::TempFile file(clptest::buildClipboardFile({e}));
    clptest::LoadTarget target(3, 2, 8);
    clptest::KernelAudit audit;
    clptest::OpLog log;
    EXPECT_EQ(load(target.request(&file)), CLP_OK);
    ASSERT_EQ(target.rows().size(), 2u);
    EXPECT_EQ(target.rows()[0].bytes, (clptest::Bytes{1, 2, 3, 0}));
    EXPECT_EQ(target.rows()[1].bytes, (clptest::Bytes{4, 5, 6, 0}));
    EXPECT_FALSE(log.of(ZK_OP_OPEN).empty());
    EXPECT_EQ(log.of(ZK_OP_OPEN).size(), log.of(ZK_OP_CLOSE).size());
    audit.expectBalanced();
}

// Every operation sits at its number and under no name; the host API is named.
TEST(WindowsModule, KernelOperationsByOrdinalOnly) {
    HMODULE k = GetModuleHandleW(L"ZorvKernel.dll");
    ASSERT_NE(k, nullptr);
    struct Op {
        int ordinal;
        const char* name;
    } ops[] = {{37, "zkCreateBitmap"},   {45, "zkBitmapDC"},       {52, "zkReleaseBitmapDC"},
               {61, "zkFillBitmap"},     {67, "zkFreeBitmap"},     {79, "zkCopyRow"},
               {135, "zkTrackedAlloc"},  {137, "zkTrackedFree"},   {183, "zkCloseFile"},
               {184, "zkOpenFile"},      {185, "zkReadFile"},      {187, "zkSeekFile"},
               {188, "zkWriteFile"},     {216, "zkSetPalette"},    {320, "zkScreenDC"},
               {399, "zkBeginRowAccess"}, {400, "zkEndRowAccess"}, {1402, "zkModuleHook"}};
    for (const Op& op : ops) {
        EXPECT_NE(GetProcAddress(k, MAKEINTRESOURCEA(op.ordinal)), nullptr) << op.ordinal;
        EXPECT_EQ(GetProcAddress(k, op.name), nullptr) << op.name;
    }
    // Numbers between the operations lead nowhere.
    for (int ordinal : {36, 38, 136, 186, 401, 1401, 1403})
        EXPECT_EQ(GetProcAddress(k, MAKEINTRESOURCEA(ordinal)), nullptr) << ordinal;
    for (const char* name : {"zkGetCounts", "zkLoadMemory", "zkHostCreateBitmap", "zkInjectFault"})
        EXPECT_NE(GetProcAddress(k, name), nullptr) << name;

    // The numbers are the operations: #135 and #137 are the tracked allocator.
    using Alloc = void* (*)(int64_t, int64_t, int32_t, ZkTag);
    using Free = void (*)(void*, int32_t, ZkTag);
    auto alloc = as<Alloc>(GetProcAddress(k, MAKEINTRESOURCEA(135)));
    auto release = as<Free>(GetProcAddress(k, MAKEINTRESOURCEA(137)));
    clptest::KernelAudit audit;
    void* block = alloc(4, 8, __LINE__, u"src/fileformats/c/clp/common/clp");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(audit.now().liveBlocks, audit.start().liveBlocks + 1);
    release(block, __LINE__, u"src/fileformats/c/clp/common/clp");
    audit.expectBalanced();
}

}  // namespace
#endif
