// The fault sweep itself: calls that mishandle a failed allocation in one
// way each, and what the sweep must say about them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "faultsweep.h"

namespace {

// Sweeps a small call that allocates two blocks, and compares the reported problems with the
// expected ones. The clean run makes two allocations, so a sweep makes two faulted runs, unless
// the clean run itself fails. Each problem is kept as the failing call's number and its text. No
// `around` hook is set, so the sweep runs each step directly.
const char16_t kTag[] = u"sweep test";

// GoesOn and OwnStatus differ from None when the first block is refused, Leaks when the second is,
// IgnoresIt at either; FailsClean returns before allocating.
enum class Fault { None, IgnoresIt, GoesOn, OwnStatus, Leaks, FailsClean };

// Takes two blocks and gives both back; a refused block ends the call with
// CLP_NO_MEMORY, unless `fault` makes it mishandle the refusal.
faultsweep::Outcome twoBlocks(Fault fault) {
    faultsweep::Outcome out;
    if (fault == Fault::FailsClean) {
        out.status = CLP_READ_FAILED;
        return out;
    }
    void* first = zkTrackedAlloc(1, 16, __LINE__, kTag);
    if (!first && fault != Fault::IgnoresIt) {
        // The fault hits call 1 alone, so this extra allocation succeeds and is freed at once.
        // Nothing stays held, and the sweep has just log entry 1 to complain about, since the free
        // counts as a release.
        if (fault == Fault::GoesOn) zkTrackedFree(zkTrackedAlloc(1, 16, __LINE__, kTag), __LINE__, kTag);
        // 7777 is outside the status table, so the default statusAllowed rejects it.
        out.status = fault == Fault::OwnStatus ? 7777 : CLP_NO_MEMORY;
        return out;
    }
    void* second = zkTrackedAlloc(1, 16, __LINE__, kTag);
    if (second) zkTrackedFree(second, __LINE__, kTag);
    // Leaks keeps the first block only when the second was refused; the clean run therefore still
    // balances and the sweep can go on.
    if (first && (second || fault != Fault::Leaks)) zkTrackedFree(first, __LINE__, kTag);
    out.status = second || fault == Fault::IgnoresIt ? CLP_OK : CLP_NO_MEMORY;
    return out;
}

TEST(FaultSweepDriver, NamesWhatEachMishandledFailureBreaks) {
    const struct {
        const char* name;
        Fault fault;
        int64_t runs;
        std::vector<std::string> problems;  // "nth: problem", each the start of one
    } cases[] = {
        {"handled", Fault::None, 2, {}},
        {"ignored", Fault::IgnoresIt, 2, {"1: the failure was not reported", "2: the failure was not reported"}},
        {"goes on", Fault::GoesOn, 2, {"1: #135 alloc called after the failure (log entry 1)"}},
        {"own status", Fault::OwnStatus, 2, {"1: status 7777 (unknown status) is not one this call may return"}},
        {"leaks", Fault::Leaks, 2, {"2: tracked blocks: 1 still held; live blocks: [16 bytes, line "}},
        {"clean run fails", Fault::FailsClean, 0, {"0: the clean run fails with status -7 (CLP_READ_FAILED)"}},
    };
    // Relies on the allocation entry standing first in failingOps().
    const faultsweep::FailingOp& alloc = faultsweep::failingOps()[0];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> seen;
        faultsweep::Report report;
        report.problem = [&](const faultsweep::Step& s, const std::string& what) {
            seen.push_back(std::to_string(s.nth) + ": " + what);
        };
        faultsweep::Expect expect;
        expect.name = c.name;
        EXPECT_EQ(faultsweep::sweep([&] { return twoBlocks(c.fault); }, expect, alloc, report), c.runs);
        // Fatal on a mismatch, because the loop below indexes both lists together.
        ASSERT_EQ(seen.size(), c.problems.size());
        // rfind from position 0 tests for a prefix; the leak report goes on with a line number
        // that the table leaves open.
        for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].rfind(c.problems[i], 0), 0u) << seen[i];
    }
    // What "leaks" left behind.
    std::vector<ZkBlockInfo> live(static_cast<size_t>(zkHostLiveBlocks(nullptr, 0)));
    // The first call, with no buffer, only sized the vector; this one fills it.
    const int64_t n = zkHostLiveBlocks(live.data(), static_cast<int64_t>(live.size()));
    live.resize(std::min(live.size(), static_cast<size_t>(n)));
    // Frees just the blocks carrying this file's tag, so the deliberate leak does not outlive the
    // test.
    for (const ZkBlockInfo& b : live)
        if (std::string(b.tag) == "sweep test") zkTrackedFree(b.block, __LINE__, kTag);
}

// The case's own expectations stand instead of the defaults.
TEST(FaultSweepDriver, CaseExpectationsStandInsteadOfTheDefaults) {
    const faultsweep::FailingOp& alloc = faultsweep::failingOps()[0];
    std::vector<std::string> seen;
    faultsweep::Report report;
    report.problem = [&](const faultsweep::Step& s, const std::string& what) {
        seen.push_back(std::to_string(s.nth) + ": " + what);
    };
    faultsweep::Expect own;
    // Lets call 1 pass with 7777, which the default would report.
    own.statusAllowed = [](int32_t s) { return s == 7777; };
    // For call 2 the exact status takes over from statusAllowed; twoBlocks returns CLP_NO_MEMORY
    // there, which gives the one expected problem.
    own.statusFor = [](const ZkFault& f) -> std::optional<int32_t> {
        if (f.nth == 2) return CLP_OK;
        return std::nullopt;
    };
    faultsweep::sweep([] { return twoBlocks(Fault::OwnStatus); }, own, alloc, report);
    EXPECT_EQ(seen, (std::vector<std::string>{"2: status -1 (CLP_NO_MEMORY), not CLP_OK"}));

    seen.clear();
    faultsweep::Expect goesOn;
    // The extra allocation was GoesOn's only offence: its status is a known one and nothing stays
    // held, so no problem is left.
    goesOn.stopsAtFailure = false;
    faultsweep::sweep([] { return twoBlocks(Fault::GoesOn); }, goesOn, alloc, report);
    EXPECT_TRUE(seen.empty());
}

TEST(FaultSweepDriver, StepsNameTheCaseTheOperationAndTheCall) {
    faultsweep::Expect expect;
    expect.name = "rle8";
    const faultsweep::FailingOp read{ZK_OP_READ, "read", 1000, 0};
    // The shortfall is named for reads and writes only, and only when it is not zero.
    EXPECT_EQ(faultsweep::describe({expect, read, 3, 7}), "rle8: #185 read call 3 of 7 failing (short by 1000)");
    // Call number 0 stands for the clean run, so the total is not printed.
    EXPECT_EQ(faultsweep::describe({expect, faultsweep::failingOps()[0], 0, 0}),
              "rle8: the clean run before sweeping #135 alloc");
}

}  // namespace
