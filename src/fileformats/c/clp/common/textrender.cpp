#include "clptools.h"

// Not built yet.
int32_t renderText(LoadRequest*, ZkFile, const uint8_t*) { return CLP_FAILURE; }
