/*
 * Checks the parts of the pairing window that need no display: cleaning the code, placing the
 * window, sizing and caching the logo thumbnail, and drawing the fallback icon's pixels. Most of
 * it compares plain functions with tables of inputs and results. The cache test differs in that
 * its calls build on each other: the decode count after one step is the starting point of the
 * next.
 */
#include "shell/pairing_window_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <vector>

#include "shell/generated_icon.h"
#include "support/capture_sink.h"
#include "support/temp_dir.h"

namespace zerva::shell {
namespace {

namespace fs = std::filesystem;

TEST(PairingWindowCode, TrimsAndRefusesBlankCodes) {
    testing::ScopedCapture capture;
    EXPECT_EQ(pairing_window_code("  123456 \n", "startup"), "123456");
    // Has to be checked before the call with source "tray" below, which does write this line.
    EXPECT_FALSE(capture->contains("fallback from tray"));
    EXPECT_EQ(pairing_window_code(" \t ", "startup"), std::nullopt);
    EXPECT_EQ(pairing_window_code("", "startup"), std::nullopt);
    // One line for the blank code and one for the empty code; the valid code before them adds
    // none.
    EXPECT_EQ(capture->matching("[PAIRING_UI] show_pairing_window: empty code, abort").size(), 2U);
    EXPECT_EQ(pairing_window_code("9", "tray"), "9");
    EXPECT_TRUE(capture->contains("[PAIRING_UI] fallback from tray/manual open (source=tray)"));
}

TEST(PairingWindowOrigin, CentredOrTopLeftOnSmallScreens) {
    struct Case {
        int w, h, x, y;
    };
    // The expected values fit a window of 480 by 535: (1920 - 480) / 2 = 720 and (1080 - 535) / 2
    // = 272 with the half dropped. Each axis is limited to 0 on its own, so 800 by 400 gives x 160
    // but y 0.
    for (const Case& c : {Case{1920, 1080, 720, 272}, Case{481, 536, 0, 0}, Case{800, 400, 160, 0},
                          Case{320, 240, 0, 0}, Case{1366, 768, 443, 116}}) {
        const auto o = pairing_window_origin(c.w, c.h);
        EXPECT_EQ(o.x, c.x) << c.w << "x" << c.h;
        EXPECT_EQ(o.y, c.y) << c.w << "x" << c.h;
    }
}

TEST(Thumbnail, ShrinksKeepingProportionsAndNeverEnlarges) {
    struct Case {
        ImageSize in, out;
    };
    // The longer side becomes 56 and the other follows: 100 by 300 gives 18.67, rounded to 19. For
    // 5000 by 10 the height would be 0.11, but a side does not fall below 1.
    for (const Case& c : {Case{{256, 256}, {56, 56}}, Case{{512, 128}, {56, 14}}, Case{{100, 300}, {19, 56}},
                          Case{{40, 20}, {40, 20}}, Case{{56, 56}, {56, 56}}, Case{{5000, 10}, {56, 1}}}) {
        const auto got = thumbnail_size(c.in, 56);
        EXPECT_EQ(got.width, c.out.width) << c.in.width << "x" << c.in.height;
        EXPECT_EQ(got.height, c.out.height) << c.in.width << "x" << c.in.height;
    }
}

TEST(ThumbnailCacheTest, DecodesOncePerFileVersionAndSize) {
    testing::TempDir dir;
    const fs::path logo = dir.path() / "logo.png";
    std::ofstream(logo) << "v1";
    int failing_decodes = 0;
    ThumbnailCache<std::string> cache([&](const fs::path& p, int size) -> std::optional<std::string> {
        if (p.filename() == "bad.png") {
            ++failing_decodes;
            return std::nullopt;
        }
        std::ifstream in(p);
        std::string body;
        in >> body;
        return body + "@" + std::to_string(size);
    });
    EXPECT_EQ(cache.get(logo, 56), "v1@56");
    EXPECT_EQ(cache.get(dir.path() / "." / "logo.png", 56), "v1@56");  // same file, other spelling
    EXPECT_EQ(cache.decode_count(), 1);
    // The size is part of what identifies an entry, so the same file at 32 needs a decode of its
    // own.
    EXPECT_EQ(cache.get(logo, 32), "v1@32");
    EXPECT_EQ(cache.decode_count(), 2);

    // A new modification time is a new picture.
    std::ofstream(logo) << "v2";
    // Two writes in quick succession can get the same time stamp on a coarse file system, so the
    // time is moved forward by 5 s explicitly.
    fs::last_write_time(logo, fs::last_write_time(logo) + std::chrono::seconds(5));
    EXPECT_EQ(cache.get(logo, 56), "v2@56");
    EXPECT_EQ(cache.decode_count(), 3);

    // Nothing to load: no decode at all; an undecodable file is tried again next time.
    EXPECT_EQ(cache.get(std::nullopt, 56), std::nullopt);
    EXPECT_EQ(cache.get(dir.path() / "missing.png", 56), std::nullopt);
    EXPECT_EQ(cache.get(dir.path(), 56), std::nullopt);
    EXPECT_EQ(cache.decode_count(), 3);
    std::ofstream(dir.path() / "bad.png") << "x";
    EXPECT_EQ(cache.get(dir.path() / "bad.png", 56), std::nullopt);
    EXPECT_EQ(cache.get(dir.path() / "bad.png", 56), std::nullopt);
    // Both calls reached the decoder, so a failure is not stored as a result.
    EXPECT_EQ(failing_decodes, 2);
}

TEST(GeneratedIcon, DarkSquareGreenDiscWhiteOutlineAndBar) {
    const auto rgba = generated_icon_rgba();
    ASSERT_EQ(rgba.size(), 64U * 64U * 4U);
    // Rows follow each other from the top with four bytes per pixel: (32, 8) starts at (8 * 64 +
    // 32) * 4 = 2176.
    auto at = [&](int x, int y) {
        const auto i = (static_cast<std::size_t>(y) * 64 + static_cast<std::size_t>(x)) * 4;
        return Rgba{rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
    };
    struct Case {
        int x, y;
        Rgba colour;
    };
    // The points sit on both sides of the edges. The outline reaches x 8 and 56, with background
    // at 7 and 57. The bar holds (29, 18) and (35, 46), while x 28 and 36 and y 17 and 47 already
    // show the disc.
    for (const Case& c :
         {Case{0, 0, ICON_BACKGROUND}, Case{63, 63, ICON_BACKGROUND}, Case{9, 9, ICON_BACKGROUND},
          Case{8, 32, ICON_WHITE}, Case{56, 32, ICON_WHITE}, Case{32, 8, ICON_WHITE},
          Case{32, 56, ICON_WHITE}, Case{7, 32, ICON_BACKGROUND}, Case{57, 32, ICON_BACKGROUND},
          Case{11, 32, ICON_DISC}, Case{20, 20, ICON_DISC}, Case{28, 30, ICON_DISC}, Case{29, 18, ICON_WHITE},
          Case{35, 46, ICON_WHITE}, Case{32, 32, ICON_WHITE}, Case{36, 32, ICON_DISC},
          Case{32, 17, ICON_DISC}, Case{32, 47, ICON_DISC}}) {
        EXPECT_EQ(at(c.x, c.y), c.colour) << c.x << "," << c.y;
    }
}

}  // namespace
}  // namespace zerva::shell
