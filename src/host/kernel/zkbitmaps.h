// Bitmap queries for the kernel's other sources (device contexts).
#ifndef ZKBITMAPS_H
#define ZKBITMAPS_H

#include "zorvkernel.h"

namespace zk {
bool bitmapValid(const BitmapRecord* record);
// The stored bytesPerLine, or -1 when the record holds no live bitmap of ours.
int32_t bitmapBytesPerLine(const BitmapRecord* record);
}

#endif
