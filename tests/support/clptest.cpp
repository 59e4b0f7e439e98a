// The fixture helpers behind clptest.h.
#include "clptest.h"
#include "kernelaudit.h"
#include "zkservices.h"
#include "zkinstrument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace clptest {

// The folder exists by now, as `dir_` is built before this body runs, but the file itself is not
// created. The path is kept in both narrow and UTF-16 form so that name() can point into whichever
// the platform needs.
TempFile::TempFile(const std::string& suffix) {
    std::filesystem::path p = dir_ / ("file" + suffix);
    path_ = p.string();
    wide_ = p.u16string();
}

TempFile::TempFile(const Bytes& bytes, const std::string& suffix) : TempFile(suffix) {
    write(bytes);
}

// The pointer leads into this object's own string, so the TempFile must outlive any request that
// holds it.
ZkFileName TempFile::name() const {
#if defined(_WIN32)
    return wide_.c_str();
#else
    return path_.c_str();
#endif
}

Bytes TempFile::read() const { return readFile(std::filesystem::path(wide_)); }

void TempFile::write(const Bytes& bytes) const {
    // Adds a non-fatal test failure instead of throwing, so the test runs on after it.
    if (!writeFile(std::filesystem::path(wide_), bytes)) ADD_FAILURE() << "cannot write " << path_;
}

SaveRequest saveRequest(const TempFile& file, BitmapRecord* source, int32_t bitsPerPixel,
                        int32_t formatId) {
    // Zeroed first, because aimSaveRequest leaves the fields it does not name untouched.
    SaveRequest r{};
    aimSaveRequest(r, file.name(), source, bitsPerPixel, formatId, {zkPrepareSource, zkReleaseSource, zkGetSourceRow});
    return r;
}

// ---------------------------------------------------------------------------

KernelAudit::KernelAudit() : start_(kernelaudit::liveNow()) {}

ZkCounts KernelAudit::now() const { return kernelaudit::liveNow(); }

bool KernelAudit::balanced() const { return kernelaudit::heldSince(start_).empty(); }

void KernelAudit::expectBalanced(const std::string& where) const {
    // Each line becomes a failure of its own, so one check can report several leaks.
    for (const std::string& line : kernelaudit::heldSince(start_, where)) ADD_FAILURE() << line;
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------

LoadTarget::LoadTarget(int32_t width, int32_t height, int32_t bitsPerPixel) {
    // `live_` records whether the kernel made the bitmap, and with it whether the destructor has
    // one to free.
    live_ = zkHostCreateBitmap(&record_, width, height, bitsPerPixel, nullptr, 0,
                               ROW_ORDER_BOTTOM_UP) == CLP_OK;
    if (!live_) {
        // A depth (or size) our kernel cannot hold: only the fields the filter checks.
        record_ = BitmapRecord{};
        record_.width = width;
        record_.height = height;
        record_.bitsPerPixel = bitsPerPixel;
        // The sink copies this many bytes of each row, so the bare record needs it as well: width
        // 10 at 8 bits gives 12.
        record_.bytesPerLine = static_cast<int32_t>(strideOf(width, bitsPerPixel));
    }
}

LoadTarget::~LoadTarget() {
    if (live_) zkHostFreeBitmap(&record_);
}

LoadRequest* LoadTarget::request(const TempFile* file) {
    // Each call starts the one request over, so a pointer from an earlier call sees the new
    // values. `rows_` is not cleared: rows of repeated loads pile up, and refuseAt's call number
    // counts across them.
    request_ = LoadRequest{};
    request_.fileName = file ? file->name() : nullptr;
    request_.bitmap = &record_;
    request_.rowSink = &LoadTarget::sink;
    request_.relayValue = 0x2222;
    // The sink is static and finds its target again through this address.
    request_.userData = static_cast<ZkOpaque>(reinterpret_cast<uintptr_t>(this));
    request_.loadMemory = &zkLoadMemory;
    return &request_;
}

void LoadTarget::refuseAt(int call, int32_t status) {
    // Calls count from 0, so the initial -1 refuses none.
    refuseCall_ = call;
    refuseStatus_ = status;
}

int32_t LoadTarget::load(const TempFile* file) { return fltLoad(request(file)); }

int32_t LoadTarget::sink(ZkOpaque userData, BitmapRecord* bitmap, const uint8_t* row,
                         uint32_t flags, int32_t rowIndex, int32_t rowCount, ZkOpaque relay) {
    auto* self = reinterpret_cast<LoadTarget*>(static_cast<uintptr_t>(userData));
    // Recording a row can throw when memory runs out; caught here, the exception becomes a status
    // instead of passing through the filter that called the sink.
    try {
        DeliveredRow d;
        int32_t bytes = self->record_.bytesPerLine;
        if (row && bytes > 0) d.bytes.assign(row, row + bytes);
        d.flags = flags;
        d.index = rowIndex;
        d.count = rowCount;
        d.userData = userData;
        d.relayValue = relay;
        // Taken before the push, so it is the 0-based number of this call. After refuseAt(2, s)
        // the third row is still recorded but returns s and is not stored.
        int call = static_cast<int>(self->rows_.size());
        self->rows_.push_back(std::move(d));
        if (call == self->refuseCall_) return self->refuseStatus_;
        if (self->store_)
            return zkStoreRowSink(userData, bitmap, row, flags, rowIndex, rowCount, relay);
        return CLP_OK;
    } catch (...) {
        ADD_FAILURE() << "row sink could not record a row";
        return CLP_NO_MEMORY;
    }
}

// ---------------------------------------------------------------------------

ProbeResult probe(const TempFile& file) {
    ProbeResult r;
    std::memset(&r.description, 0xAB, sizeof r.description);
    ZkFile handle = zkOpenFile(file.name(), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
    if (handle == ZK_INVALID_FILE) {
        ADD_FAILURE() << "cannot open " << file.path();
        r.status = CLP_OPEN_FAILED;
        return r;
    }
    InfoRequest request{};
    request.fileHandle = handle;
    request.description = &r.description;
    r.status = fltInfo(&request);
    zkCloseFile(handle);
    // Limited by the field's size, since a description left at its 0xAB fill has no NUL to stop
    // at.
    r.compression = toUtf8(r.description.compression, CLP_COMPRESSION_NAME_UNITS);
    return r;
}

std::string toUtf8(const char16_t* text, size_t maxUnits) {
    std::string out;
    if (!text) return out;
    for (size_t i = 0; i < maxUnits && text[i]; ++i) {
        uint32_t c = text[i];
        // The bound is tested before the next unit is read. A pair joins into one code point: D83D
        // DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is 0x1F600, and the second unit is
        // skipped.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < maxUnits && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            // A surrogate without its partner has no UTF-8 form and becomes the replacement
            // character.
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // The lead byte holds the top bits and each following byte six more: 0xE9 becomes C3
            // A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Only joined pairs get here: 0x1F600 becomes F0 9F 98 80.
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace clptest
