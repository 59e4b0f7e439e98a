// Device contexts on POSIX: small objects of our own that only name what they
// draw into; the text layer draws through zkHostDCBitmap.
#if !defined(_WIN32)
#include <memory>
#include <new>

#include "zkinternal.h"

namespace zk::platform {

namespace {
struct Context {
    int kind;
    BitmapRecord* record;
};
}  // namespace

ZkDC createBitmapDC(BitmapRecord* record) {
    return new (std::nothrow) Context{1, record};
}

void releaseBitmapDC(ZkDC dc) { std::unique_ptr<Context> gone(static_cast<Context*>(dc)); }

ZkDC screenDC() {
    static Context screen{2, nullptr};
    return &screen;
}

}  // namespace zk::platform
#endif
