// fltInfo and fltLoad: the probe's entry point and the load driver.
#include "clpbytes.h"
#include "clptools.h"

extern "C" int32_t fltInfo(InfoRequest* /*request*/) { return CLP_FAILURE; }

extern "C" int32_t fltLoad(LoadRequest* /*request*/) { return CLP_FAILURE; }
