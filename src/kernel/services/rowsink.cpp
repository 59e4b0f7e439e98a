// The row sink that keeps what it is given: delivered row i becomes stored row i
// of the target bitmap. Rows that do not fit, or a target that is not a live
// bitmap of ours, are dropped; the sink never refuses. Each row is copied
// straight into its place with one look-up of the target.
#include <cstring>

#include "zkbitmaps.h"
#include "zkhost.h"
#include "zkservices.h"

ZK_HOST_API int32_t zkStoreRowSink(ZkOpaque /*userData*/, BitmapRecord* bitmap, const uint8_t* row,
                                   uint32_t /*flags*/, int32_t rowIndex, int32_t rowCount,
                                   ZkOpaque /*relayValue*/) {
    if (!row || rowIndex < 0) return CLP_OK;
    const int32_t rows = rowCount < 1 ? 1 : rowCount;
    for (int32_t k = 0; k < rows; ++k) {
        int32_t bytes = 0;
        uint8_t* target = zk::bitmapRowAndLength(bitmap, int64_t{rowIndex} + k, &bytes);
        if (!target) break;
        std::memcpy(target, row + int64_t{k} * bytes, static_cast<size_t>(bytes));
    }
    return CLP_OK;
}
