// The host layer's entry readers on an arbitrary clipboard file: the text
// reader (every text entry and the best one, in the code pages of the file's
// locale, HTML Format's fragment), the picture reader (CF_BITMAP, CF_DIBV5,
// registered PNG, JPEG and GIF, CF_METAFILEPICT through libwmf)
// the palette reader and the placeable-metafile writer, each on every entry, and the views they make read
// through whole. Nothing may crash, read outside its buffers, or keep a file,
// block or view; what a reader hands out must agree with what it describes.
#include <cstring>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "zkembed.h"

using namespace clpfuzz;

namespace {

// The view reads as a clipboard file of one entry whose payload lies inside it.
void readView(ZkFileName view, uint64_t payloadBytes) {
    CLPFUZZ_CHECK(view, "no view");
    ZkFile f = zkOpenFile(view, ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
    CLPFUZZ_CHECK(f != ZK_INVALID_FILE, "the view does not open");
    std::vector<uint8_t> all;
    uint8_t buffer[4096];
    for (;;) {
        const uint32_t n = zkReadFile(f, buffer, sizeof buffer);
        all.insert(all.end(), buffer, buffer + n);
        if (n < sizeof buffer) break;
    }
    zkCloseFile(f);
    CLPFUZZ_CHECK(all.size() >= 93 + payloadBytes, "a view of %zu bytes for a payload of %llu", all.size(),
                  static_cast<unsigned long long>(payloadBytes));
    CLPFUZZ_CHECK(all[0] == 0x50 && all[1] == 0xC3 && all[2] == 1 && all[3] == 0, "the view's header");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    initKernel();
    const std::string& path = scratchPath("entries.clp");
    writeFile(path, data, size);
    Accounting audit;
    ZkEmbedDirectory dir{};
    zkEmbedReadDirectory(path.c_str(), &dir, nullptr, 0);
    const uint32_t entries = std::min<uint32_t>(dir.entryCount, 24);
    char error[256];
    for (int32_t index = -1; index < static_cast<int32_t>(entries); ++index) {
        for (int32_t flags : {0, static_cast<int32_t>(ZK_EMBED_TEXT_CRLF)}) {
            ZkEmbedText* text = zkEmbedReadText(path.c_str(), index, flags, error, sizeof error);
            CLPFUZZ_CHECK(std::memchr(error, 0, sizeof error), "an error without its NUL");
            if (!text) {
                CLPFUZZ_CHECK(error[0], "a text refused without a reason");
                continue;
            }
            ZkEmbedTextInfo info{};
            zkEmbedTextDescribe(text, &info);
            const char* utf8 = zkEmbedTextUtf8(text);
            CLPFUZZ_CHECK(utf8 && std::strlen(utf8) <= info.size && utf8[info.size] == 0, "the text's size");
            CLPFUZZ_CHECK(info.size <= 3 * static_cast<uint64_t>(size) + 3, "%llu bytes of text from %zu",
                          static_cast<unsigned long long>(info.size), size);
            if (flags == 0) {
                ZkFileName view = zkEmbedTextView(text);
                readView(view, 0);
                zkEmbedReleaseView(view);
            }
            zkEmbedFreeText(text);
        }
        if (index < 0) continue;
        ZkEmbedPicture* picture = zkEmbedReadPicture(path.c_str(), static_cast<uint32_t>(index), 1u << 22, error,
                                                     sizeof error);
        if (picture) {
            ZkEmbedPictureInfo info{};
            zkEmbedPictureDescribe(picture, &info);
            CLPFUZZ_CHECK(zkEmbedPictureDib(picture) && info.dibSize >= 16, "a picture of %llu bytes",
                          static_cast<unsigned long long>(info.dibSize));
            ZkFileName view = zkEmbedPictureView(picture);
            readView(view, info.dibSize);
            zkEmbedReleaseView(view);
            zkEmbedFreePicture(picture);
        } else {
            CLPFUZZ_CHECK(error[0], "a picture refused without a reason");
        }
        uint64_t wmfSize = 0;
        if (zkEmbedReadMetafile(path.c_str(), static_cast<uint32_t>(index), nullptr, 0, &wmfSize, error, sizeof error) == 0) {
            CLPFUZZ_CHECK(wmfSize >= 22 + 18 && wmfSize <= 22 + static_cast<uint64_t>(size), "a metafile of %llu bytes from %zu",
                          static_cast<unsigned long long>(wmfSize), size);
            std::vector<uint8_t> wmf(static_cast<size_t>(wmfSize));
            CLPFUZZ_CHECK(zkEmbedReadMetafile(path.c_str(), static_cast<uint32_t>(index), wmf.data(), wmf.size(), &wmfSize,
                                              error, sizeof error) == 0, "the metafile's second read");
            uint16_t sum = 0;
            for (size_t i = 0; i < 20; i += 2) sum ^= static_cast<uint16_t>(wmf[i] | wmf[i + 1] << 8);
            CLPFUZZ_CHECK(sum == static_cast<uint16_t>(wmf[20] | wmf[21] << 8), "the placeable header's checksum");
        }
        uint8_t quads[1024];
        const int32_t colours = zkEmbedReadPalette(path.c_str(), static_cast<uint32_t>(index), quads, error, sizeof error);
        CLPFUZZ_CHECK(colours == -1 || (colours >= 1 && colours <= 256), "%d colours", colours);
    }
    audit.check("entry readers");
    return 0;
}
