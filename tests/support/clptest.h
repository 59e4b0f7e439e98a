// The GoogleTest side of the testing library: temporary files, load targets
// with a recording row sink, the probe, and scopes over our kernel's
// accounting, log and fault injection. The byte builders (clipboard files,
// DIB payloads, little-endian fields) are the core's, clpfixture.h.
#ifndef CLPTEST_H
#define CLPTEST_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clpfixture.h"
#include "kernelaudit.h"
#include "zkhost.h"
#include "zkservices.h"
#include "zkinstrument.h"
#include "zorvkernel.h"

namespace clptest {

// A file in a fresh temporary directory, removed with it.
class TempFile {
public:
    explicit TempFile(const Bytes& bytes, const std::string& suffix = ".clp");
    // A path where nothing exists yet (for outputs).
    explicit TempFile(const std::string& suffix = ".clp");
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }
    ZkFileName name() const;  // the form #184 takes on this platform
    Bytes read() const;
    void write(const Bytes& bytes) const;

private:
    TempDir dir_;
    std::string path_;
    std::u16string wide_;
};

// A request to save `source` into `file` at `bitsPerPixel` (`formatId`
// CLP_RLE_FORMAT_ID for RLE8) through our kernel's source services.
SaveRequest saveRequest(const TempFile& file, BitmapRecord* source, int32_t bitsPerPixel,
                        int32_t formatId = 0);

// Checks that everything taken from the kernel since construction was given
// back exactly once (the shared #320 context aside).
class KernelAudit {
public:
    KernelAudit();
    ZkCounts start() const { return start_; }
    ZkCounts now() const;
    // Adds a GoogleTest failure naming what is still held or was released twice.
    void expectBalanced(const std::string& where = "") const;
    bool balanced() const;

private:
    ZkCounts start_{};
};

// The log and the faults for a scope (kernelaudit.h).
using kernelaudit::FaultScope;
using kernelaudit::OpLog;

// What the recording row sink saw for one call.
struct DeliveredRow {
    Bytes bytes;  // the target's bytesPerLine bytes
    uint32_t flags = 0;
    int32_t index = 0;
    int32_t count = 0;
    uint64_t userData = 0;
    uint64_t relayValue = 0;
};

// A target bitmap of our kernel with a LoadRequest aimed at it.
class LoadTarget {
public:
    // A target of our kernel (bottom-up); `bitsPerPixel` may be any value for
    // the gate tests: depths our kernel cannot hold get a bare record.
    LoadTarget(int32_t width, int32_t height, int32_t bitsPerPixel);
    ~LoadTarget();
    LoadTarget(const LoadTarget&) = delete;
    LoadTarget& operator=(const LoadTarget&) = delete;

    BitmapRecord* bitmap() { return &record_; }
    // A request for `file` (null name when file is null): rowSink records,
    // loadMemory is zkLoadMemory, userData the LoadTarget's address,
    // relayValue 0x2222.
    LoadRequest* request(const TempFile* file);
    const std::vector<DeliveredRow>& rows() const { return rows_; }
    // The sink returns `status` on its call number `call` (0-based).
    void refuseAt(int call, int32_t status);
    // Also store each row into the target bitmap.
    void storeRows(bool on) { store_ = on; }
    int32_t load(const TempFile* file);  // fltLoad on request(file)

private:
    static int32_t sink(ZkOpaque userData, BitmapRecord* bitmap, const uint8_t* row,
                        uint32_t flags, int32_t rowIndex, int32_t rowCount, ZkOpaque relay);
    BitmapRecord record_{};
    LoadRequest request_{};
    std::vector<DeliveredRow> rows_;
    int refuseCall_ = -1;
    int32_t refuseStatus_ = CLP_OK;
    bool store_ = false;
    bool live_ = false;
};

// Probes `file` through fltInfo on a handle of our kernel (closed afterwards).
// The description starts filled with 0xAB so that untouched fields show.
struct ProbeResult {
    int32_t status = 0;
    ImageDescription description{};
    std::string compression;  // the description's name as UTF-8
};
ProbeResult probe(const TempFile& file);

std::string toUtf8(const char16_t* text, size_t maxUnits);

}  // namespace clptest

extern "C" {
int32_t fltInfo(InfoRequest* request);
int32_t fltLoad(LoadRequest* request);
int32_t fltSave(SaveRequest* request);
intptr_t ZORV_Load(void* host, void* arg2, void* arg3, void* arg4);
}

#endif
