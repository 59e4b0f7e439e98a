#include "jpegfixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h wants size_t and FILE declared first.
#include <jpeglib.h>

namespace clptest {

namespace {

// Where each scan (its SOS marker) starts, and where its coded data ends.
struct ScanSpan {
    size_t start, end;
};

std::vector<ScanSpan> scansOf(const std::vector<uint8_t>& b) {
    std::vector<ScanSpan> scans;
    size_t i = 2;  // behind SOI
    while (i + 4 <= b.size() && b[i] == 0xFF) {
        const uint8_t marker = b[i + 1];
        if (marker == 0xD9) break;  // EOI
        const size_t length = size_t{b[i + 2]} << 8 | b[i + 3];
        size_t next = i + 2 + length;
        if (marker == 0xDA) {
            // Coded data runs to the first marker that is neither a stuffed
            // zero nor a restart.
            while (next + 1 < b.size() &&
                   !(b[next] == 0xFF && b[next + 1] != 0 && (b[next + 1] < 0xD0 || b[next + 1] > 0xD7)))
                ++next;
            scans.push_back({i, next});
        }
        i = next;
    }
    return scans;
}

// Sets the frame header's height and width: the coded data then ends long
// before the picture does, which arithmetic decoding takes without a word
// (it supplies zeros) and which costs the decoder the whole picture anyway.
void claimSize(std::vector<uint8_t>& b, uint16_t width, uint16_t height) {
    for (size_t i = 2; i + 8 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] >= 0xC0 && b[i + 1] <= 0xCB && b[i + 1] != 0xC4 && b[i + 1] != 0xC8) {
            b[i + 5] = uint8_t(height >> 8);
            b[i + 6] = uint8_t(height);
            b[i + 7] = uint8_t(width >> 8);
            b[i + 8] = uint8_t(width);
            return;
        }
}

}  // namespace

std::vector<uint8_t> makeJpeg(const JpegSpec& spec) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    const int n = spec.components;
    c.image_width = spec.width;
    c.image_height = spec.height;
    c.input_components = n;
    c.in_color_space = n == 1 ? JCS_GRAYSCALE : n == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&c);
    if (n == 4) jpeg_set_colorspace(&c, JCS_CMYK);
    for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    c.arith_code = spec.arithmetic ? TRUE : FALSE;
    std::vector<jpeg_scan_info> script;
    if (spec.progressive) {
        jpeg_scan_info dc{};
        dc.comps_in_scan = n;
        for (int k = 0; k < n; ++k) dc.component_index[k] = k;
        script.push_back(dc);
        for (int k = 0; k < n; ++k)
            for (int s = 1; s <= 63; s = spec.perCoefficient ? s + 1 : 64) {
                jpeg_scan_info ac{};
                ac.comps_in_scan = 1;
                ac.component_index[0] = k;
                ac.Ss = s;
                ac.Se = spec.perCoefficient ? s : 63;
                script.push_back(ac);
            }
    } else if (spec.scanPerComponent) {
        for (int k = 0; k < n; ++k) {
            jpeg_scan_info one{};
            one.comps_in_scan = 1;
            one.component_index[0] = k;
            one.Se = 63;
            script.push_back(one);
        }
    }
    if (!script.empty()) {
        c.scan_info = script.data();
        c.num_scans = static_cast<int>(script.size());
    }
    jpeg_start_compress(&c, TRUE);
    // Flat mid grey (CMYK: every ink at half).
    std::vector<uint8_t> row(size_t{spec.width} * static_cast<size_t>(n), 128);
    JSAMPROW rows[1] = {row.data()};
    for (unsigned y = 0; y < spec.height; ++y) jpeg_write_scanlines(&c, rows, 1);
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> b(mem, mem + size);
    std::free(mem);

    if (spec.repeatLastScan) {
        const std::vector<ScanSpan> scans = scansOf(b);
        if (!scans.empty()) {
            const ScanSpan last = scans.back();
            const std::vector<uint8_t> scan(b.begin() + static_cast<std::ptrdiff_t>(last.start),
                                            b.begin() + static_cast<std::ptrdiff_t>(last.end));
            std::vector<uint8_t> out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(last.end));
            out.reserve(out.size() + scan.size() * spec.repeatLastScan + 2);
            for (size_t k = 0; k < spec.repeatLastScan; ++k) {
                // More than the decoder reads ahead of the scan before.
                if (spec.strayBytesBeforeCopies) out.insert(out.end(), 16, 0x00);
                out.insert(out.end(), scan.begin(), scan.end());
            }
            out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(last.end), b.end());
            b.swap(out);
        }
    }
    if (spec.dropFirstScan) {
        const std::vector<ScanSpan> scans = scansOf(b);
        if (!scans.empty())
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(scans[0].start),
                    b.begin() + static_cast<std::ptrdiff_t>(scans[0].end));
    }
    if (spec.claimWidth) claimSize(b, spec.claimWidth, spec.claimHeight);
    if (spec.padTo > b.size()) {
        std::vector<uint8_t> pad;
        size_t left = spec.padTo - b.size();
        while (left >= 4) {
            const size_t body = std::min<size_t>(left - 4, 65533);
            pad.insert(pad.end(), {0xFF, 0xFE, uint8_t((body + 2) >> 8), uint8_t(body + 2)});
            pad.insert(pad.end(), body, 'x');
            left -= body + 4;
        }
        b.insert(b.begin() + 2, pad.begin(), pad.end());
    }
    return b;
}

bool namedHostileJpeg(const std::string& name, std::vector<uint8_t>& out) {
    JpegSpec s;
    if (name == "scan-bomb") {
        s.width = s.height = 7700;
        s.progressive = true;
        s.repeatLastScan = 6935;
        out = makeJpeg(s);
    } else if (name == "arith-scans") {
        s.width = s.height = 2048;
        s.progressive = s.arithmetic = true;
        s.repeatLastScan = 8314;
        out = makeJpeg(s);
    } else if (name == "coefficient-scans") {
        s.width = s.height = 7700;
        s.progressive = s.perCoefficient = true;
        out = makeJpeg(s);
    } else if (name == "three-scans" || name == "cmyk-padded") {
        const bool cmyk = name == "cmyk-padded";
        s.components = cmyk ? 4 : 3;
        s.width = s.height = 256;
        s.arithmetic = s.scanPerComponent = true;
        s.claimWidth = cmyk ? 13000 : 10000;
        s.claimHeight = cmyk ? 13000 : 17800;
        s.padTo = 100000;
        out = makeJpeg(s);
    } else {
        return false;
    }
    return true;
}

}  // namespace clptest
