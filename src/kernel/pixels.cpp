// 16-bit rows as every host shows them: the load delivers 5-5-5, and each
// channel is widened to 8 bits by repeating its high bits, so that 31 becomes
// 255 and every host draws the same colour.
#include "clpbytes.h"
#include "zkhost.h"

ZK_HOST_API void zkHostWiden555(const void* in, void* out, int32_t width, int32_t colourOrder) {
    const auto* src = static_cast<const uint8_t*>(in);
    auto* dst = static_cast<uint8_t*>(out);
    const int first = colourOrder == COLOUR_ORDER_BGR ? 0 : 10;  // shift of the channel written first
    for (int32_t x = 0; x < width; ++x, src += 2, dst += 3) {
        const unsigned v = readU16le(src);
        const unsigned a = (v >> first) & 31, g = (v >> 5) & 31, c = (v >> (10 - first)) & 31;
        dst[0] = static_cast<uint8_t>((a << 3) | (a >> 2));
        dst[1] = static_cast<uint8_t>((g << 3) | (g >> 2));
        dst[2] = static_cast<uint8_t>((c << 3) | (c >> 2));
    }
}
