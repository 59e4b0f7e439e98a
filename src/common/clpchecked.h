// The rule for every size or offset a file controls: a length or position is
// refused at 2^31 and above (clpEntryPayload, clpEntryOffset: the stored
// fields are read as signed, as readers of the format read them), then widened
// to 64 bits before it is added to or multiplied with anything, so that no sum
// of two such values can overflow; a product that could still pass what its
// field holds is refused where it is made (clpMulS64 below, the probe's row
// of at most 2^32 bits).
//
// The checked helpers below answer false when the result does not fit, and
// leave *out alone then. A value that wraps on purpose goes through a named
// helper, never a bare cast, and its use says why the wrap is harmless.
#ifndef CLPCHECKED_H
#define CLPCHECKED_H

#include <cstdint>

// The builtins take any integer type; the named helpers below fix it, so
// that no narrower value is summed or multiplied by accident.
template <typename T>
inline bool clpCheckedAdd(T a, T b, T* out) {
    T r;
    if (__builtin_add_overflow(a, b, &r)) return false;
    *out = r;
    return true;
}
template <typename T>
inline bool clpCheckedMul(T a, T b, T* out) {
    T r;
    if (__builtin_mul_overflow(a, b, &r)) return false;
    *out = r;
    return true;
}

inline bool clpAddS64(int64_t a, int64_t b, int64_t* out) { return clpCheckedAdd(a, b, out); }
inline bool clpMulS64(int64_t a, int64_t b, int64_t* out) { return clpCheckedMul(a, b, out); }
inline bool clpAddU64(uint64_t a, uint64_t b, uint64_t* out) { return clpCheckedAdd(a, b, out); }
inline bool clpMulU64(uint64_t a, uint64_t b, uint64_t* out) { return clpCheckedMul(a, b, out); }

// True when `count` bytes from `offset` lie wholly inside `size` bytes,
// without forming offset + count (which a file could make wrap).
inline bool clpWithin(uint64_t offset, uint64_t count, uint64_t size) {
    return offset <= size && count <= size - offset;
}

// The low 32 bits of a value, kept on purpose: for a 32-bit field whose value
// may wrap because it is overwritten before anyone reads it. Each use says why.
inline uint32_t clpLow32(uint64_t v) { return static_cast<uint32_t>(v); }

#endif
