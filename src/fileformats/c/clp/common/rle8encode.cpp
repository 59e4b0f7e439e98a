#include "clptools.h"

// Not built yet.
int32_t encodeRle8Row(const uint8_t*, uint32_t, uint8_t*, uint32_t*, int32_t) { return CLP_FAILURE; }
