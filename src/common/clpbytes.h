// Little-endian field access and overflow-checked arithmetic for values that
// come from a file.
//
// The rule for every size or offset a file controls: a length or position is
// refused at 2^31 and above (clpEntryPayload, clpEntryOffset: the stored
// fields are read as signed, as readers of the format read them), then widened
// to 64 bits before it is added to or multiplied with anything, so that no sum
// of two such values can overflow; a product that could still pass what its
// field holds is refused where it is made (clpMulS64 below, the probe's row
// of at most 2^32 bits).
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

// The low 32 bits of a value, kept on purpose: for a 32-bit field whose value
// may wrap because it is overwritten before anyone reads it. Each use says why.
inline uint32_t clpLow32(uint64_t v) { return static_cast<uint32_t>(v); }

// Checked arithmetic: false when the result does not fit.
inline bool clpMulS64(int64_t a, int64_t b, int64_t* out) {
    return !__builtin_mul_overflow(a, b, out);
}

#endif
