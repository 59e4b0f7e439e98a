// The plug-ins' shared client: pictures as RGBA rows, the pixel limit, and
// files held in memory, on the samples and damaged copies of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "clpplugin.h"
#include "clptest.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> samples() {
    std::vector<fs::path> all;
    for (const auto& e : fs::directory_iterator(fs::path(CLP_SOURCE_DIR) / "samples"))
        if (e.path().extension() == ".clp") all.push_back(e.path());
    std::sort(all.begin(), all.end());
    return all;
}

struct Loaded {
    bool ok = false;
    ClpPluginPicture picture{};
    std::string error;
};

Loaded load(const char* path, int32_t entry) {
    Loaded l;
    char why[512] = "";
    l.ok = clpPluginLoad(path, entry, &l.picture, why, sizeof why) != 0;
    l.error = why;
    return l;
}

// A file by name and the same bytes held in memory give the same picture,
// the first one and every entry that has one; each picture is as large as
// the size asked alone says.
TEST(PluginKit, SamplesByNameAndFromMemoryAgree) {
    for (const fs::path& path : samples()) {
        SCOPED_TRACE(path.filename().string());
        const Bytes bytes = readFile(path);
        ASSERT_TRUE(clpPluginLooksLikeClipboard(bytes.data(), bytes.size()));
        char why[512] = "";
        ClpPluginFile* held = clpPluginRemember(bytes.data(), bytes.size(), why, sizeof why);
        ASSERT_NE(held, nullptr) << why;
        int32_t entries[64];
        const int32_t n = clpPluginPictureEntries(path.c_str(), entries, 64, why, sizeof why);
        ASSERT_GE(n, 1) << why;
        std::vector<int32_t> wanted = {-1};
        wanted.insert(wanted.end(), entries, entries + std::min(n, 64));
        for (int32_t entry : wanted) {
            SCOPED_TRACE(entry);
            Loaded a = load(path.c_str(), entry), b = load(clpPluginFileName(held), entry);
            ASSERT_TRUE(a.ok) << a.error;
            ASSERT_TRUE(b.ok) << b.error;
            EXPECT_EQ(a.picture.entry, entry < 0 ? entries[0] : entry);
            int32_t w = 0, h = 0;
            ASSERT_TRUE(clpPluginSize(path.c_str(), entry, &w, &h, why, sizeof why)) << why;
            EXPECT_EQ(a.picture.width, w);
            EXPECT_EQ(a.picture.height, h);
            ASSERT_EQ(a.picture.width, b.picture.width);
            ASSERT_EQ(a.picture.height, b.picture.height);
            const size_t size = static_cast<size_t>(a.picture.stride) * static_cast<size_t>(a.picture.height);
            EXPECT_EQ(Bytes(a.picture.rgba, a.picture.rgba + size), Bytes(b.picture.rgba, b.picture.rgba + size));
            clpPluginFree(&a.picture);
            clpPluginFree(&b.picture);
        }
        clpPluginForget(held);
    }
}

// Every cut of a sample and bytes overwritten along it: refused with a
// reason or loaded within the picture's size, never more (and, under the
// sanitizers, never a read or write outside a buffer).
TEST(PluginKit, DamagedCopiesAreRefusedOrLoaded) {
    for (const fs::path& path : samples()) {
        SCOPED_TRACE(path.filename().string());
        const Bytes whole = readFile(path);
        std::vector<Bytes> damaged;
        for (size_t cut = 0; cut < whole.size(); cut += cut < 200 ? 1 : 97)
            damaged.emplace_back(whole.begin(), whole.begin() + static_cast<long>(cut));
        for (size_t at = 0; at < std::min<size_t>(whole.size(), 300); ++at) {
            Bytes b = whole;
            b[at] ^= 0xFF;
            damaged.push_back(std::move(b));
        }
        size_t refused = 0;
        for (const Bytes& bytes : damaged) {
            char why[512] = "";
            ClpPluginFile* held = clpPluginRemember(bytes.data(), bytes.size(), why, sizeof why);
            ASSERT_NE(held, nullptr) << why;
            int32_t entries[8];
            clpPluginPictureEntries(clpPluginFileName(held), entries, 8, why, sizeof why);
            Loaded l = load(clpPluginFileName(held), -1);
            if (l.ok) {
                EXPECT_GT(l.picture.width, 0);
                EXPECT_EQ(l.picture.stride, 4 * l.picture.width);
            } else {
                EXPECT_FALSE(l.error.empty());
                ++refused;
            }
            clpPluginFree(&l.picture);
            clpPluginForget(held);
        }
        EXPECT_GT(refused, 0u);
    }
}

// The pixel limit refuses before the load, by CLPTOOL_MAX_PIXELS; 0 lifts it.
// A host asks for as many frames as it takes: it gets the first ones in
// directory order, and the pictures past them cost nothing (a file of
// thousands of entries was probed whole for each whole-file load).
TEST(PluginKit, PictureEntriesAreTheFirstAsManyAsAskedFor) {
    std::vector<clptest::Entry> listed;
    for (int k = 0; k < 12; ++k)
        listed.push_back(clptest::entry(k % 3 == 1 ? 16 : 1, {'a', static_cast<uint8_t>('a' + k), 0}));  // CF_LOCALE between texts
    clptest::TempFile file(clptest::buildClipboardFile(listed));
    const struct {
        int32_t capacity, count;
    } cases[] = {{64, 8}, {8, 8}, {3, 3}, {1, 1}};
    const int32_t texts[] = {0, 2, 3, 5, 6, 8, 9, 11};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        int32_t entries[64] = {};
        char why[512] = "";
        ASSERT_EQ(clpPluginPictureEntries(file.path().c_str(), entries, c.capacity, why, sizeof why), c.count) << why;
        EXPECT_TRUE(std::equal(entries, entries + c.count, texts));
    }
    const Loaded whole = load(file.path().c_str(), -1);
    ASSERT_TRUE(whole.ok) << whole.error;
    EXPECT_EQ(whole.picture.entry, 0);
    ClpPluginPicture picture = whole.picture;
    clpPluginFree(&picture);
}

TEST(PluginKit, PixelLimit) {
    const std::string photo = (fs::path(CLP_SOURCE_DIR) / "samples" / "photo-24.clp").string();  // 160 x 120
    struct Case {
        const char* limit;
        bool loads;
    } cases[] = {{"19199", false}, {"19200", true}, {"0", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        setenv("CLPTOOL_MAX_PIXELS", c.limit, 1);
        Loaded l = load(photo.c_str(), -1);
        EXPECT_EQ(l.ok, c.loads) << l.error;
        if (!c.loads) {
            EXPECT_NE(l.error.find("image too large"), std::string::npos) << l.error;
        }
        clpPluginFree(&l.picture);
    }
    unsetenv("CLPTOOL_MAX_PIXELS");
}

// A picture saved and loaded again gives its pixels back (24 bits; alpha
// flattened onto white), and bad requests are refused with a reason.
TEST(PluginKit, SaveRoundTrip) {
    const fs::path dir = fs::temp_directory_path() / ("pluginkit-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string out = (dir / "saved.clp").string();
    const int32_t w = 5, h = 3;
    Bytes rgba;
    for (int i = 0; i < w * h; ++i) rgba.insert(rgba.end(), {uint8_t(i * 17), uint8_t(255 - i), uint8_t(i * 3), 255});
    rgba[3] = 0;  // the first pixel transparent: white
    char why[512] = "";
    ASSERT_TRUE(clpPluginSave(out.c_str(), w, h, rgba.data(), 4 * w, 24, 0, 0, 0, why, sizeof why)) << why;
    Loaded l = load(out.c_str(), -1);
    ASSERT_TRUE(l.ok) << l.error;
    Bytes want = rgba;
    want[0] = want[1] = want[2] = want[3] = 255;
    EXPECT_EQ(Bytes(l.picture.rgba, l.picture.rgba + want.size()), want);
    clpPluginFree(&l.picture);
    EXPECT_FALSE(clpPluginSave(out.c_str(), w, h, rgba.data(), 4 * w, 16, 0, 0, 0, why, sizeof why));
    EXPECT_FALSE(clpPluginSave(out.c_str(), w, h, rgba.data(), 4 * w, 24, 1, 0, 0, why, sizeof why));
    EXPECT_NE(std::string(why).find("RLE8"), std::string::npos);
    fs::remove_all(dir);
}

}  // namespace
