// Pictures that carry a colour profile (a JPEG's or PNG's ICC profile),
// turned into sRGB through lcms2 as they are read, as image viewers show
// them; where the build has no lcms2 or the profile cannot be used, the
// pixels stay as stored and the reader says the profile was dropped.
#ifndef CLPTOOL_COLOURPROFILE_H
#define CLPTOOL_COLOURPROFILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace clptool {

class ProfileTransform {
public:
    // What the pixels are as stored: grey, blue-green-red, or CMYK with the
    // inks inverted (Adobe's JPEGs). Grey stays grey (with sRGB's curve);
    // the others become blue-green-red.
    enum class Layout { Grey8, Bgr8, CmykInverted8 };

    ProfileTransform() = default;
    ~ProfileTransform();
    ProfileTransform(const ProfileTransform&) = delete;
    ProfileTransform& operator=(const ProfileTransform&) = delete;

    // Sets up the transform from the profile to sRGB; empty when it is
    // ready, else why the profile is dropped (for a note to the user).
    std::string open(const uint8_t* profile, size_t size, Layout layout);
    bool ready() const { return transform_ != nullptr; }
    // `count` pixels from `in` to `out` (which may be `in` but for CMYK).
    void apply(const uint8_t* in, uint8_t* out, size_t count) const;

private:
    void* transform_ = nullptr;
};

}  // namespace clptool

#endif
