// Bitmap queries for the kernel's other sources (device contexts).
#ifndef ZKBITMAPS_H
#define ZKBITMAPS_H

#include "zorvkernel.h"

namespace zk {
bool bitmapValid(const BitmapRecord* record);
}

#endif
