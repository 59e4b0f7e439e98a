#include "clptools.h"

// Not built yet.
int32_t transferRows(LoadRequest*, ZkFile, const uint8_t*, const uint8_t*, int32_t, const uint8_t*) { return CLP_FAILURE; }
