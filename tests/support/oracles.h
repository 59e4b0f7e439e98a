// Comparing our pixels with decoders written elsewhere (POSIX builds).
//
// Outside decoders come with the machine's packages and change under us: a
// security update may refuse a stream the last version read, or read a file
// as another picture. So a picture is put to every decoder there is (our
// independent reference, ImageMagick, GraphicsMagick, Pillow) and judged by
// all of them together:
//   - a decoder that is missing or refuses the file is named, with its
//     version, and does not count;
//   - the case fails when no decoder read it;
//   - a decoder that read it and disagrees with us fails the case, unless
//     two or more other decoders read it exactly as we do: then it is named,
//     with its version, as misreading the case.
#ifndef ORACLES_H
#define ORACLES_H

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace clptest {

using OracleBytes = std::vector<uint8_t>;

// What one decoder made of a file: 8-bit RGB or RGBA, top row first, or
// nothing with its reason.
struct OracleReading {
    std::string decoder;  // name and version, e.g. "ImageMagick 6.9.11-60"
    std::optional<OracleBytes> pixels;
    std::string why;  // the decoder's own words when it refused
};

enum class OutsideDecoder { ImageMagick, GraphicsMagick, Pillow };

// "ImageMagick 6.9.11-60"; nullopt when the decoder is not installed.
std::optional<std::string> outsideDecoderName(OutsideDecoder which);

// The file as `which` reads it, 3 or 4 channels a pixel; `scratch` is a
// folder for its output. A missing decoder is a reading without pixels.
OracleReading readWith(OutsideDecoder which, const std::filesystem::path& file, int channels,
                       const std::filesystem::path& scratch);

// The file (its bytes and where they are) as our reference decoder and every
// outside decoder read it; Pillow left out where it is known to be no
// reference for the case.
std::vector<OracleReading> readWithEveryDecoder(const OracleBytes& bytes, const std::filesystem::path& file,
                                                int channels, const std::filesystem::path& scratch,
                                                bool askPillow = true);

struct Judgement {
    bool agreed = false;   // false: the case fails
    std::string report;    // every decoder's answer, one line each
};

// `ours` against every reading; channels within `tolerance` agree. `width`
// places the first difference in the report.
Judgement judgePixels(const OracleBytes& ours, const std::vector<OracleReading>& readings, int channels,
                      int32_t width, int tolerance = 0);

// The outside decoders' names and versions on one line, for a test's log.
std::string outsideDecoderVersions();

}  // namespace clptest

#endif
