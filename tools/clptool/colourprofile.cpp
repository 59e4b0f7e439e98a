/*
 * Builds one lcms2 transform from a picture's embedded profile to sRGB, then runs pixels through
 * it. open comes first: it returns an empty string once transform_ is set, else a reason worded
 * for the user. After a failed open, apply does nothing and leaves the output unwritten. Without
 * CLP_HAVE_LCMS2 the same methods are stubs, so callers need no conditional code.
 */
#include "colourprofile.h"

#if defined(CLP_HAVE_LCMS2)
#include <lcms2.h>
#endif

namespace clptool {

#if defined(CLP_HAVE_LCMS2)

namespace {

// sRGB's own tone curve, for grey pictures that stay grey.
cmsHPROFILE srgbGrey() {
    // In the order lcms2's curve type 4 takes them: exponent, scale, offset, slope of the linear
    // part, and where that part ends. A stored 0.5 becomes ((0.5 + 0.055) / 1.055)^2.4, about
    // 0.214.
    const cmsFloat64Number srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
    if (!curve) return nullptr;
    cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    // The profile holds its own copy of the curve, so this is freed whether or not the profile was
    // made.
    cmsFreeToneCurve(curve);
    return p;
}

}  // namespace

ProfileTransform::~ProfileTransform() {
    if (transform_) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform_));
}

std::string ProfileTransform::open(const uint8_t* profile, size_t size, Layout layout) {
    // lcms2 takes a 32-bit size; a larger one is turned away before the cast below could cut it
    // short.
    if (!profile || size == 0 || size > 0xFFFFFFFFu) return "its colour profile is empty";
    cmsHPROFILE from = cmsOpenProfileFromMem(profile, static_cast<cmsUInt32Number>(size));
    if (!from) return "its colour profile was dropped: lcms2 cannot read it";
    const cmsColorSpaceSignature space = cmsGetColorSpace(from);
    const cmsColorSpaceSignature want = layout == Layout::Grey8 ? cmsSigGrayData
                                        : layout == Layout::Bgr8 ? cmsSigRgbData
                                                                 : cmsSigCmykData;
    // A profile for other channels, such as an RGB one on a grey picture, gets its own message
    // here instead of failing later as a conversion.
    if (space != want) {
        cmsCloseProfile(from);
        return "its colour profile was dropped: it is not for the picture's colours";
    }
    cmsHPROFILE to = layout == Layout::Grey8 ? srgbGrey() : cmsCreate_sRGBProfile();
    const cmsUInt32Number inFormat = layout == Layout::Grey8   ? TYPE_GRAY_8
                                     : layout == Layout::Bgr8 ? TYPE_BGR_8
                                                              : TYPE_CMYK_8_REV;
    const cmsUInt32Number outFormat = layout == Layout::Grey8 ? TYPE_GRAY_8 : TYPE_BGR_8;
    if (to) transform_ = cmsCreateTransform(from, inFormat, to, outFormat, INTENT_PERCEPTUAL, 0);
    // The transform does not need the profiles once it is made, so both are closed on success and
    // failure alike.
    cmsCloseProfile(from);
    if (to) cmsCloseProfile(to);
    return transform_ ? std::string{} : "its colour profile was dropped: lcms2 cannot convert it to sRGB";
}

void ProfileTransform::apply(const uint8_t* in, uint8_t* out, size_t count) const {
    if (transform_) cmsDoTransform(static_cast<cmsHTRANSFORM>(transform_), in, out, static_cast<cmsUInt32Number>(count));
}

#else  // no lcms2 in this build

ProfileTransform::~ProfileTransform() = default;

std::string ProfileTransform::open(const uint8_t*, size_t, Layout) {
    return "its colour profile was dropped (this clptool was built without lcms2): the colours are as stored";
}

void ProfileTransform::apply(const uint8_t*, uint8_t*, size_t) const {}

#endif

}  // namespace clptool
