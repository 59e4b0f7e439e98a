// The fault sweep inside a GoogleTest test: each problem is a failure that
// names the case, the failing operation and its call number, and the call's
// own checks run under the same names.
#ifndef FAULTSWEEP_GTEST_H
#define FAULTSWEEP_GTEST_H

#include <gtest/gtest.h>

#include "faultsweep.h"

namespace faultsweep {

inline int64_t sweepInTest(const Call& call, const Expect& expect, const FailingOp& failing) {
    Report report;
    report.around = [](const Step& s, const std::function<void()>& body) {
        SCOPED_TRACE(describe(s));
        body();
    };
    report.problem = [](const Step& s, const std::string& what) { ADD_FAILURE() << describe(s) << ": " << what; };
    return sweep(call, expect, failing, report);
}

}  // namespace faultsweep

#endif
