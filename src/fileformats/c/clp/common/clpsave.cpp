// fltSave: the save driver.
#include "clpbytes.h"
#include "clptools.h"

extern "C" int32_t fltSave(SaveRequest* /*request*/) { return CLP_FAILURE; }
