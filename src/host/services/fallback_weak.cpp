// Stand-ins for host services whose sources have not landed yet, so that the
// kernel library links; the real definitions override these weak ones.
#if !defined(_WIN32)
#include "zkhost.h"

#define ZK_WEAK __attribute__((weak))

ZK_HOST_API ZK_WEAK int32_t zkLoadMemory(const void*, BitmapRecord*, int32_t, int32_t, int32_t,
                                         uint64_t, void*, void*) {
    return CLP_FAILURE;
}
ZK_HOST_API ZK_WEAK int32_t zkPrepareSource(BitmapRecord*, BitmapRecord**, int32_t, uint32_t*,
                                            uint8_t**, int32_t, ZkOpaque, ZkOpaque, uint8_t**) {
    return CLP_FAILURE;
}
ZK_HOST_API ZK_WEAK int32_t zkReleaseSource(BitmapRecord*, BitmapRecord**, uint32_t*, uint8_t**,
                                            uint8_t**) {
    return CLP_FAILURE;
}
ZK_HOST_API ZK_WEAK int32_t zkGetSourceRow(BitmapRecord*, BitmapRecord*, uint8_t*, int32_t,
                                           int32_t, uint32_t, ZkOpaque, ZkOpaque, uint8_t*) {
    return CLP_FAILURE;
}
#endif
