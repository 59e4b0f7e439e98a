// A filter module of the test's own, for the embedding API: its probe
// describes a 16-bit picture of one row, 800,000,000 pixels wide, whose row
// our kernel can describe (1.6 GB) but whose 24-bit widening (2.4 GB) does not
// fit a 32-bit stride; its load delivers that one row. Our filter never
// describes such a width, but the embedding API loads any module by path.
#include <cstdint>

#include "zorvkernel.h"

namespace {
constexpr int32_t kWidth = 800000000;
}

CLP_EXPORT int32_t fltInfo(InfoRequest* request) {
    request->description->width = kWidth;
    request->description->height = 1;
    request->description->bitsPerPixel = 16;
    return CLP_OK;
}

CLP_EXPORT int32_t fltLoad(LoadRequest* request) {
    // Never read past a row of one pixel: the host must not have got this far.
    static const uint8_t row[2] = {};
    return request->rowSink(request->userData, request->bitmap, row, ROW_FLAG_LAST, 0, 1, request->relayValue);
}

CLP_EXPORT int32_t fltSave(SaveRequest*) { return CLP_FAILURE; }

CLP_EXPORT intptr_t ZORV_Load(void*, void*, void*, void*) { return 1; }
