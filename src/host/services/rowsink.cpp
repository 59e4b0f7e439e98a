// The row sink that keeps what it is given: delivered row i becomes stored row i
// of the target bitmap. Rows that do not fit, or a target that is not a live
// bitmap of ours, are dropped; the sink never refuses.
#include <cstring>

#include "zkbitmaps.h"
#include "zkhost.h"

ZK_HOST_API int32_t zkStoreRowSink(ZkOpaque /*userData*/, BitmapRecord* bitmap, const uint8_t* row,
                                   uint32_t /*flags*/, int32_t rowIndex, int32_t rowCount,
                                   ZkOpaque /*relayValue*/) {
    int32_t bytes = zk::bitmapBytesPerLine(bitmap);
    if (!row || bytes < 0 || rowIndex < 0) return CLP_OK;
    int32_t rows = rowCount < 1 ? 1 : rowCount;
    for (int32_t k = 0; k < rows; ++k) {
        int64_t index = int64_t{rowIndex} + k;
        if (index > INT32_MAX) break;
        uint8_t* target = zkHostBitmapRow(bitmap, static_cast<int32_t>(index));
        if (!target) break;
        std::memcpy(target, row + int64_t{k} * bytes, static_cast<size_t>(bytes));
    }
    return CLP_OK;
}
