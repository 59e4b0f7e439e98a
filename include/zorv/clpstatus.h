// Names for the filter's status codes, for messages and test output.
#ifndef CLPSTATUS_H
#define CLPSTATUS_H

#include <cstdint>

#include "zorvkernel.h"

// Switches map a status code to its enumerator's spelling, as a string literal the caller must not
// free, and test whether a code is one of those same values; a new code has to be added to both.
inline const char* clpStatusName(int32_t status) {
    switch (status) {
    case CLP_OK: return "CLP_OK";
    case CLP_FAILURE: return "CLP_FAILURE";
    case CLP_NO_MEMORY: return "CLP_NO_MEMORY";
    case CLP_WRITE_FAILED: return "CLP_WRITE_FAILED";
    case CLP_READ_FAILED: return "CLP_READ_FAILED";
    case CLP_NO_FILE_NAME: return "CLP_NO_FILE_NAME";
    case CLP_BAD_FORMAT: return "CLP_BAD_FORMAT";
    case CLP_OPEN_FAILED: return "CLP_OPEN_FAILED";
    case CLP_CREATE_FAILED: return "CLP_CREATE_FAILED";
    case CLP_BAD_COMPRESSION: return "CLP_BAD_COMPRESSION";
    case CLP_BAD_BPP: return "CLP_BAD_BPP";
    // The codes have gaps, so -2, for example, ends here; the result is never null, but the number
    // itself is lost.
    default: return "unknown status";
    }
}

// True for the codes the filter itself may return.
inline bool clpIsKnownStatus(int32_t status) {
    switch (status) {
    // Failures count as known too, CLP_FAILURE (0) included, so true does not mean success.
    case CLP_OK: case CLP_FAILURE: case CLP_NO_MEMORY: case CLP_WRITE_FAILED:
    case CLP_READ_FAILED: case CLP_NO_FILE_NAME: case CLP_BAD_FORMAT: case CLP_OPEN_FAILED:
    case CLP_CREATE_FAILED: case CLP_BAD_COMPRESSION: case CLP_BAD_BPP:
        return true;
    default:
        return false;
    }
}

#endif
