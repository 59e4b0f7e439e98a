#include "clptools.h"

// Not built yet.
int32_t probeDirectory(const uint8_t*, InfoRequest*) { return CLP_FAILURE; }
