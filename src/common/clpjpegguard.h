// What a JPEG may cost its decoder, for every reader of JPEG through
// libjpeg(-turbo): clptool's input and the kernel's registered JFIF entries.
// libjpeg reports errors by longjmp: the functions that set the jump point
// must hold nothing that needs a destructor. Include after <cstdio> and
// <jpeglib.h>.
#ifndef CLP_JPEGGUARD_H
#define CLP_JPEGGUARD_H

#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <string>

namespace clp {

struct JpegErrors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX + 200];
    unsigned warnings;
    bool tooCostly;  // ended for its cost, not for damage
};

inline std::string jpegFailure(const JpegErrors& e) {
    return std::string(e.tooCostly ? "JPEG refused: " : "damaged JPEG: ") + e.message;
}

inline void onJpegError(j_common_ptr info) {
    auto* e = reinterpret_cast<JpegErrors*>(info->err);
    info->err->format_message(info, e->message);
    std::longjmp(e->jump, 1);
}

// libjpeg only warns of corrupt data and goes on, filling in what is
// missing. A file that ends early is a damaged one; so is a scan whose
// progression does not follow from the scans before it (no encoder writes
// one; copies of a scan cost the picture's work again a few bytes each); and
// past a few dozen warnings the rest is noise.
constexpr unsigned kJpegMaxWarnings = 64;

inline void onJpegMessage(j_common_ptr info, int level) {
    if (level >= 0) return;  // trace messages
    auto* e = reinterpret_cast<JpegErrors*>(info->err);
    const int code = info->err->msg_code;
    if (code == JWRN_JPEG_EOF || code == JWRN_BOGUS_PROGRESSION) onJpegError(info);
    if (++e->warnings > kJpegMaxWarnings) {
        char last[JMSG_LENGTH_MAX];
        info->err->format_message(info, last);
        std::snprintf(e->message, sizeof e->message, "more than %u corrupt-data warnings, the last: %s",
                      kJpegMaxWarnings, last);
        std::longjmp(e->jump, 1);
    }
}

// A picture needs each block decoded a few times (a progressive file has
// about ten scans, each component in up to six); a file of a few bytes a scan
// can ask for thousands. The scans are counted, and the blocks they cover,
// as libjpeg reads them: past either limit the read ends. The blocks' limit
// is 16 times the picture's own, and never below 64 Mi blocks, under a
// second of work at a few nanoseconds a block.
constexpr int kJpegMaxScans = 500;
constexpr uint64_t kJpegScanBlocksPerBlock = 16;
constexpr uint64_t kJpegLeastScanBlocks = uint64_t{64} << 20;

struct JpegScanMonitor {
    jpeg_progress_mgr base;
    int lastScan;
    uint64_t blocks;  // in all the scans so far
    uint64_t limit;   // 0 until the header has set it
};

inline void onJpegProgress(j_common_ptr info) {
    auto* d = reinterpret_cast<j_decompress_ptr>(info);
    auto* m = reinterpret_cast<JpegScanMonitor*>(info->progress);
    if (info->is_decompressor == 0 || m->limit == 0 || d->input_scan_number == m->lastScan) return;
    m->lastScan = d->input_scan_number;
    for (int i = 0; i < d->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i)
        if (const jpeg_component_info* c = d->cur_comp_info[i])
            m->blocks += uint64_t{c->width_in_blocks} * c->height_in_blocks;
    auto* e = reinterpret_cast<JpegErrors*>(info->err);
    e->tooCostly = true;
    if (d->input_scan_number > kJpegMaxScans) {
        std::snprintf(e->message, sizeof e->message,
                      "more than %d scans, where a progressive picture needs about ten", kJpegMaxScans);
        std::longjmp(e->jump, 1);
    }
    if (m->blocks > m->limit) {
        std::snprintf(e->message, sizeof e->message,
                      "its %d scans so far decode %llu blocks, more than the %llu allowed (16 times the "
                      "picture's own, at least 64 Mi): a real progression decodes each block a few times",
                      d->input_scan_number, static_cast<unsigned long long>(m->blocks),
                      static_cast<unsigned long long>(m->limit));
        std::longjmp(e->jump, 1);
    }
    e->tooCostly = false;
}

// Sets up the error manager and the scan monitor of a decompressor not yet
// created (jpeg_create_decompress keeps both).
inline void guardJpeg(jpeg_decompress_struct* d, JpegErrors* e, JpegScanMonitor* m) {
    d->err = jpeg_std_error(&e->base);
    e->base.error_exit = onJpegError;
    e->base.emit_message = onJpegMessage;
    m->base.progress_monitor = onJpegProgress;
}

// Once the header is read: the scans' block limit for a picture of
// `blocks` blocks in all its components.
inline void limitJpegScans(JpegScanMonitor* m, uint64_t blocks) {
    m->limit = std::max(kJpegLeastScanBlocks, kJpegScanBlocksPerBlock * blocks);
}

// A JPEG's data takes well over a byte per 2000 pixels even for a flat
// picture: a claim of more is a small file asking for a large bitmap.
constexpr uint64_t kJpegPixelsPerByte = 2000;

// libjpeg's whole-image buffer of a JPEG in several scans: 64 coefficients
// of two bytes a block, each component's blocks rounded up to whole sampling
// units. `blocks` gets the blocks of every component.
inline uint64_t jpegCoefficientBytes(const jpeg_decompress_struct* d, uint64_t* blocks) {
    uint64_t bytes = 0;
    *blocks = 0;
    for (int i = 0; i < d->num_components; ++i) {
        const jpeg_component_info& c = d->comp_info[i];
        const uint64_t across = (c.width_in_blocks + c.h_samp_factor - 1) / c.h_samp_factor * c.h_samp_factor;
        const uint64_t down = (c.height_in_blocks + c.v_samp_factor - 1) / c.v_samp_factor * c.v_samp_factor;
        bytes += across * down * DCTSIZE2 * sizeof(JCOEF);
        *blocks += uint64_t{c.width_in_blocks} * c.height_in_blocks;
    }
    return bytes;
}

}  // namespace clp

#endif
