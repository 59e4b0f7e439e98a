// Not a benchmark of its own: the picture maker of bench/compare, built with
// the benchmarks because it shares their generators. Writes each picture both
// as a clipboard file (for clptool) and as a BMP file holding the same DIB
// (for general image tools), so that both sides decode the same pixel data.
//
//   makepictures [--size W[xH]] [--seed N] [--many N] DIR
//
// In DIR, each as NAME.clp and NAME.bmp:
//   shot8     8-bit uncompressed, screenshot-like (window chrome)
//   shot8text, shot8panes, shot8gradient: 8-bit uncompressed screenshots of
//             other kinds: dense text, dithered picture panes, gradients
//   shot8rle  8-bit RLE8 by the filter's own encoder, screenshot-like
//   shot4rle  4-bit RLE4, the screenshot in 16 colours
//   photo24   24-bit, a true-colour photo (grain, many thousands of colours)
//   photo8    8-bit uncompressed, photo-like (a second source to encode)
// With --many N, instead: N 8-bit screenshots of every kind in turn (each its
// own seed), small0000.clp/.bmp and so on.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/clpfiles.h"

int main(int argc, char** argv) {
    int32_t width = 8192, height = 8192;
    uint64_t seed = 1;
    long many = 0;
    std::filesystem::path dir;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--size" && i + 1 < argc) {
            char* end = nullptr;
            width = static_cast<int32_t>(std::strtol(argv[++i], &end, 10));
            height = *end == 'x' ? static_cast<int32_t>(std::strtol(end + 1, nullptr, 10)) : width;
        } else if (a == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--many" && i + 1 < argc) {
            many = std::strtol(argv[++i], nullptr, 10);
        } else if (!a.empty() && a[0] != '-' && dir.empty()) {
            dir = a;
        } else {
            dir.clear();
            break;
        }
    }
    if (dir.empty() || width < 1 || height < 1 || width > 65536 || height > 65536) {
        std::fprintf(stderr, "usage: makepictures [--size W[xH]] [--seed N] [--many N] DIR\n");
        return 2;
    }
    std::filesystem::create_directories(dir);

    using clpbench::DibKind;
    using clpbench::ScreenKind;
    auto write = [&](const std::string& name, const clpbench::Picture& picture, DibKind kind) {
        const clpbench::Bytes packed = clpbench::packedDib(picture, kind);
        if (clptest::writeFile(dir / (name + ".clp"), clpbench::clipboardFile(packed, 8)) &&
            clptest::writeFile(dir / (name + ".bmp"), clpbench::bmpFileOfDib(packed, clpbench::dibColours(kind))))
            return true;
        std::fprintf(stderr, "cannot write into %s\n", dir.string().c_str());
        return false;
    };
    if (many > 0) {
        static const ScreenKind kKinds[] = {ScreenKind::Chrome, ScreenKind::Text, ScreenKind::Panes,
                                            ScreenKind::Gradients};
        for (long i = 0; i < many; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "small%04ld", i);
            const auto picture = clpbench::screenKindPicture(width, height, seed + static_cast<uint64_t>(i), kKinds[i % 4]);
            if (!write(name, picture, DibKind::Rgb8)) return 3;
        }
        return 0;
    }
    const clpbench::Picture shot = clpbench::screenshotPicture(width, height, seed);
    const clpbench::Picture photo = clpbench::photoPicture(width, height, seed + 1);
    const clpbench::Picture truePhoto = clpbench::truePhotoPicture(width, height, seed + 1);
    const clpbench::Picture text = clpbench::screenKindPicture(width, height, seed + 2, ScreenKind::Text);
    const clpbench::Picture panes = clpbench::screenKindPicture(width, height, seed + 3, ScreenKind::Panes);
    const clpbench::Picture gradient = clpbench::screenKindPicture(width, height, seed + 4, ScreenKind::Gradients);
    struct Item {
        const char* name;
        const clpbench::Picture* picture;
        DibKind kind;
    } items[] = {
        {"shot8", &shot, DibKind::Rgb8},     {"shot8rle", &shot, DibKind::Rle8},
        {"shot4rle", &shot, DibKind::Rle4},  {"photo24", &truePhoto, DibKind::Rgb24},
        {"photo8", &photo, DibKind::Rgb8},   {"shot8text", &text, DibKind::Rgb8},
        {"shot8panes", &panes, DibKind::Rgb8}, {"shot8gradient", &gradient, DibKind::Rgb8},
    };
    for (const Item& item : items)
        if (!write(item.name, *item.picture, item.kind)) return 3;
    return 0;
}
