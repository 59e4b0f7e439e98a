#include "clptools.h"

// Not built yet.
int32_t measureTextEntry(InfoRequest*, const uint8_t*) { return CLP_FAILURE; }
