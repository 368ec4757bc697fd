// The plot of a recording opens as an image and shows the angle, the
// validity and the gaps.
#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "host/plot.h"

using namespace bisshost;

namespace {

std::vector<Row> SomeRows() {
    std::vector<Row> rows;
    for (int i = 0; i < 500; ++i) {
        Row r;
        r.hostTime = 100.0 + i * 0.001;
        r.sample = i;
        r.missed = i == 250 ? 3 : 0;
        for (int c = 0; c < kCardCount; ++c) {
            for (int k = 0; k < kChannelCount; ++k) {
                r.values.dAngle[c][k] = std::fmod(i * (k + 1) * 0.7, 360.0);
                r.values.dTime[c][k] = i * 0.01;
            }
        }
        r.values.nChannelError[1] = i > 300 && i < 350;
        rows.push_back(r);
    }
    return rows;
}

std::string TempPath(const char* name) { return "/tmp/bisshost-plot-" + std::to_string(getpid()) + name; }

}  // namespace

TEST(Plot, PngOpensAsAnImageWithTheCurvesDrawn) {
    const std::string out = TempPath(".png");
    PlotRows(SomeRows(), "test", out);
    cairo_surface_t* img = cairo_image_surface_create_from_png(out.c_str());
    ASSERT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS);
    EXPECT_GT(cairo_image_surface_get_width(img), 600);
    EXPECT_GT(cairo_image_surface_get_height(img), 600);
    // The angle lines are blue, the invalid stretch of card 0 channel 1 red.
    cairo_surface_flush(img);
    const unsigned char* data = cairo_image_surface_get_data(img);
    const int stride = cairo_image_surface_get_stride(img);
    long blue = 0, red = 0;
    for (int y = 0; y < cairo_image_surface_get_height(img); ++y) {
        for (int x = 0; x < cairo_image_surface_get_width(img); ++x) {
            const unsigned char* p = data + y * stride + x * 4;  // B G R A
            if (p[0] > 150 && p[2] < 80) ++blue;
            if (p[2] > 180 && p[1] < 60 && p[0] < 60) ++red;
        }
    }
    cairo_surface_destroy(img);
    EXPECT_GT(blue, 1000);
    EXPECT_GT(red, 20);
    unlink(out.c_str());
}

TEST(Plot, SvgIsWrittenAsSvg) {
    const std::string out = TempPath(".svg");
    PlotRows(SomeRows(), "test", out);
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.rfind("<?xml", 0), 0u);
    EXPECT_NE(text.find("<svg"), std::string::npos);
    unlink(out.c_str());
}

TEST(Plot, RefusesOtherFormatsAndEmptyRecordingsWithoutWriting) {
    const std::string jpg = TempPath(".jpg");
    EXPECT_THROW(PlotRows(SomeRows(), "t", jpg), HostError);
    EXPECT_NE(access(jpg.c_str(), F_OK), 0);
    const std::string png = TempPath("-empty.png");
    EXPECT_THROW(PlotRows({}, "t", png), HostError);
    EXPECT_NE(access(png.c_str(), F_OK), 0);
}
