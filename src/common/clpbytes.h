// Little-endian fields of the byte images the filter, our kernel and clptool
// read and write: clipboard files, DIBs, BMP files. The caller has checked
// that the field lies inside its buffer (clpchecked.h, clpWithin).
#ifndef CLPBYTES_H
#define CLPBYTES_H

#include <cstdint>

inline uint16_t readU16le(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline int16_t readS16le(const uint8_t* p) { return static_cast<int16_t>(readU16le(p)); }
inline uint32_t readU32le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t readS32le(const uint8_t* p) { return static_cast<int32_t>(readU32le(p)); }

inline void writeU16le(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void writeU32le(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline void writeS32le(uint8_t* p, int32_t v) { writeU32le(p, static_cast<uint32_t>(v)); }

#endif
