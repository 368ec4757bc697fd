// The plot of a recording opens as an image and shows the angle, the
// validity and the gaps.
#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "host/plot.h"
#include "tests/support/child.h"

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

// Rows whose host time is no number, or lies before the first row's (a
// clock set back), are not drawn across the labels left of the strips.
TEST(Plot, NothingIsDrawnOverTheLabels) {
    auto rows = SomeRows();
    rows[100].hostTime = std::nan("");
    rows[200].hostTime = 50.0;  // before every other row
    rows.front().hostTime = std::nan("");
    const std::string out = TempPath("-labels.png");
    PlotRows(rows, "test", out);
    cairo_surface_t* img = cairo_image_surface_create_from_png(out.c_str());
    ASSERT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS);
    cairo_surface_flush(img);
    const unsigned char* data = cairo_image_surface_get_data(img);
    const int stride = cairo_image_surface_get_stride(img);
    long blueLeft = 0, blue = 0;
    for (int y = 0; y < cairo_image_surface_get_height(img); ++y) {
        for (int x = 0; x < cairo_image_surface_get_width(img); ++x) {
            const unsigned char* p = data + y * stride + x * 4;  // B G R A
            if (p[0] > 150 && p[2] < 80) (x < 85 ? blueLeft : blue) += 1;
        }
    }
    cairo_surface_destroy(img);
    EXPECT_EQ(blueLeft, 0);
    EXPECT_GT(blue, 1000);
    unlink(out.c_str());
}

// `bisshost plot` of a recording cut by a kill plots its complete rows and
// says what it skipped; an endless input is refused with one line.
TEST(Plot, TheCommandPlotsACutRecordingAndRefusesAnEndlessOne) {
    const std::string csv = TempPath("-cut.csv"), png = TempPath("-cut.png");
    {
        std::ofstream out(csv, std::ios::binary);
        out << CsvHeader() << "\n";
        for (const Row& r : SomeRows()) out << CsvLine(r) << "\n";
        out << CsvLine(SomeRows()[0]).substr(0, 50);  // the cut last line
    }
    testsupport::Child plot({testsupport::BinDir() + "/bisshost", "plot", csv, "-o", png});
    auto st = plot.Wait(std::chrono::seconds(30));
    EXPECT_TRUE(st.exited && st.code == 0) << plot.Err();
    EXPECT_NE(plot.Out().find("skipped 1 line that is no complete row (line 502: expected 29 columns, found "),
              std::string::npos)
        << plot.Out();
    EXPECT_NE(plot.Out().find("(500 rows)"), std::string::npos) << plot.Out();
    EXPECT_EQ(access(png.c_str(), F_OK), 0);

    testsupport::Child endless({testsupport::BinDir() + "/bisshost", "plot", "/dev/zero", "-o", png + ".2.png"});
    st = endless.Wait(std::chrono::seconds(30));
    EXPECT_TRUE(st.exited && st.code == 1) << endless.Err();
    EXPECT_EQ(endless.Err(), "bisshost: recording '/dev/zero' line 1 is longer than 4096 bytes: not a bisshost recording\n");
    unlink(csv.c_str());
    unlink(png.c_str());
}
