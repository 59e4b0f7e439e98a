// What our save services (zkPrepareSource, zkGetSourceRow, zkReleaseSource,
// declared in zkhost.h) read from the save flags, and how they prepare a source.
//
// The prepared image keeps the source's size, row numbering (rowOrder) and
// resolutions. A source whose depth already is the one asked for is handed on
// as it is; an indexed source going to a depth whose indices it already fits is
// repacked with its palette; anything else is converted: to 24 bits directly,
// to 1, 4 or 8 bits with an exact palette (its colours in ascending order) when
// the image has no more colours than the depth holds, otherwise with a palette
// from the quantizer and Floyd-Steinberg error diffusion.
#ifndef ZK_SAVESOURCE_H
#define ZK_SAVESOURCE_H

#include <cstdint>

#include "zkservices.h"  // ZK_SAVE_FLAG_NO_DITHER

#endif
