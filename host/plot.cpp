/*
 * Renders recorded rows as one tall picture: a title with gap totals, a strip for every card and
 * channel, and a shared time axis below. PlotRows filters the rows, picks a PNG or SVG cairo
 * surface from the file name and reports errors, while Draw paints the same way for both formats.
 * Within a strip later layers cover earlier ones, so the order is background, validity band, gap
 * lines, angle curve.
 */
#include "host/plot.h"

#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>

namespace bisshost {
namespace {

constexpr double kWidth = 1200;
// A strip's 110 units split into 6 of space, 84 of plot, 3 of space, 6 of validity band and 11
// down to the next strip.
constexpr double kStrip = 110;
constexpr double kTop = 40;
constexpr double kLeft = 90;
constexpr double kRight = 20;
constexpr double kBottom = 40;

// The match is case-sensitive, so "run.PNG" does not end in ".png".
bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void Text(cairo_t* cr, double x, double y, const std::string& text, double size = 11) {
    cairo_set_font_size(cr, size);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, text.c_str());
}

// Needs at least one row, since the minimum and maximum times are dereferenced, and finite host
// times in all of them; PlotRows sees to both.
void Draw(cairo_t* cr, const std::vector<Row>& rows, const std::string& title, double height) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

    // The time axis spans the rows' times, whatever their order (a host
    // clock set back during the run).
    const auto [first, last] = std::minmax_element(
        rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.hostTime < b.hostTime; });
    const double t0 = first->hostTime;
    // The floor of 1 ms keeps X from dividing by zero when there is a single row or all times are
    // equal.
    const double span = std::max(last->hostTime - t0, 1e-3);
    const double plotW = kWidth - kLeft - kRight;
    auto X = [&](double t) { return kLeft + (t - t0) / span * plotW; };

    cairo_set_source_rgb(cr, 0, 0, 0);
    uint64_t missed = 0, gaps = 0;
    for (const Row& r : rows) {
        // Sums what the rows carry; ticks missed after the last row belong to no row and so are
        // not in this total.
        missed += r.missed;
        gaps += r.missed > 0;
    }
    char line[256];
    std::snprintf(line, sizeof line, "%s   %zu rows, %llu gaps (%llu ticks missed), %.3f s",
                  title.c_str(), rows.size(), static_cast<unsigned long long>(gaps),
                  static_cast<unsigned long long>(missed), span);
    Text(cr, kLeft, 24, line, 14);

    for (int c = 0; c < kCardCount; ++c) {
        for (int k = 0; k < kChannelCount; ++k) {
            const double top = kTop + (c * kChannelCount + k) * kStrip;
            const double plotTop = top + 6, plotH = kStrip - 26;
            // Surface y grows downward, so the angle is flipped: 0 lands on the bottom edge, 360
            // on the top, and 90 lies 63 of the 84 units below the top. Values outside 0 to 360
            // are held at the edge.
            auto Y = [&](double angle) { return plotTop + plotH - std::clamp(angle, 0.0, 360.0) / 360.0 * plotH; };

            // Frame and labels.
            cairo_set_source_rgb(cr, 0.95, 0.95, 0.97);
            cairo_rectangle(cr, kLeft, plotTop, plotW, plotH);
            cairo_fill(cr);
            cairo_set_source_rgb(cr, 0, 0, 0);
            std::snprintf(line, sizeof line, "card %d ch %d", c, k);
            Text(cr, 6, plotTop + plotH / 2, line);
            Text(cr, kLeft - 28, plotTop + 8, "360", 9);
            Text(cr, kLeft - 14, plotTop + plotH, "0", 9);
            // Nothing of the strip is drawn outside it, over the labels.
            cairo_save(cr);
            // The height, 110 - 17 = 93, reaches exactly to the band's lower edge (84 + 3 + 6).
            // The extra unit of width leaves room for the end of the last band.
            cairo_rectangle(cr, kLeft, plotTop, plotW + 1, kStrip - 17);
            cairo_clip(cr);

            // Validity band under the strip: green valid, red invalid (card 0's
            // flag), orange where a card 1 time stood still (no flag there).
            const double bandY = plotTop + plotH + 3;
            auto bad = [&](size_t i) {
                if (c == 0) return rows[i].values.nChannelError[k] != 0;
                // The first row has no predecessor and counts as valid here. Comparing bits makes
                // a repeated NaN count as standing still, which == would not.
                return i > 0 && std::memcmp(&rows[i].values.dTime[c][k], &rows[i - 1].values.dTime[c][k],
                                            sizeof(double)) == 0;
            };
            // One rectangle per run of equal validity; an invalid run is at
            // least a pixel wide so that a single bad sample shows.
            for (size_t i = 0; i < rows.size();) {
                const bool state = bad(i);
                size_t j = i + 1;
                while (j < rows.size() && bad(j) == state) ++j;
                const double x0 = X(rows[i].hostTime);
                // A run reaches to the first row of the next run, so the band has no holes between
                // samples; the last run has no such row and gets one unit beyond its final time.
                const double x1 = j < rows.size() ? X(rows[j].hostTime) : X(rows.back().hostTime) + 1;
                if (!state) {
                    cairo_set_source_rgb(cr, 0.2, 0.7, 0.2);
                } else if (c == 0) {
                    cairo_set_source_rgb(cr, 0.85, 0.1, 0.1);
                } else {
                    cairo_set_source_rgb(cr, 0.95, 0.55, 0.1);
                }
                cairo_rectangle(cr, x0, bandY, std::max(x1 - x0, state ? 1.0 : 0.5), 6);
                cairo_fill(cr);
                i = j;
            }

            // Gaps: a grey line where the reader missed ticks.
            cairo_set_source_rgba(cr, 0.4, 0.4, 0.4, 0.6);
            cairo_set_line_width(cr, 1);
            for (const Row& r : rows) {
                // The missed count describes the ticks right before a row, so the line stands at
                // the row that ends the gap.
                if (r.missed == 0) continue;
                cairo_move_to(cr, X(r.hostTime), plotTop);
                cairo_line_to(cr, X(r.hostTime), plotTop + plotH);
                cairo_stroke(cr);
            }

            // The angle; a wrap from 360 to 0 (or back) breaks the line.
            cairo_set_source_rgb(cr, 0.1, 0.3, 0.8);
            cairo_set_line_width(cr, 1.2);
            bool down = false;
            double prev = 0;
            for (const Row& r : rows) {
                const double a = r.values.dAngle[c][k];
                if (!std::isfinite(a)) {
                    down = false;
                    continue;
                }
                // 359 to 1 differs by 358 and starts a new piece, while 10 to 170 differs by 160
                // and is joined. After a non-finite angle the pen is already up, so the old prev
                // is not consulted.
                if (down && std::fabs(a - prev) > 180) down = false;
                if (!down) {
                    cairo_move_to(cr, X(r.hostTime), Y(a));
                    down = true;
                } else {
                    cairo_line_to(cr, X(r.hostTime), Y(a));
                }
                prev = a;
            }
            cairo_stroke(cr);
            // Lifts the clip; clips intersect, so without this the next strip and the time axis
            // would be cut away.
            cairo_restore(cr);
        }
    }
    // Time axis.
    cairo_set_source_rgb(cr, 0, 0, 0);
    const double axisY = height - kBottom + 16;
    for (int i = 0; i <= 10; ++i) {
        // Labels count from the first row's time: with a span of 60 s the sixth one reads "30.00
        // s" at the middle of the plot.
        const double t = span * i / 10;
        std::snprintf(line, sizeof line, "%.2f s", t);
        Text(cr, X(t0 + t) - 14, axisY, line, 10);
    }
}

}  // namespace

void PlotRows(const std::vector<Row>& all, const std::string& title, const std::string& out) {
    // A row without a time that is a number has no place on the axis.
    std::vector<Row> rows;
    std::copy_if(all.begin(), all.end(), std::back_inserter(rows),
                 [](const Row& r) { return std::isfinite(r.hostTime); });
    // Checked after the filter, because Draw cannot work on an empty set, even when the input had
    // rows without a usable time.
    if (rows.empty()) throw HostError("the recording holds no rows: nothing to plot");
    const bool png = EndsWith(out, ".png"), svg = EndsWith(out, ".svg");
    // Refused before a surface exists, as creating an SVG surface already opens the output file.
    if (!png && !svg) throw HostError("output '" + out + "' must end in .png or .svg");
    const double height = kTop + kCardCount * kChannelCount * kStrip + kBottom;
    cairo_surface_t* surface =
        png ? cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(kWidth), static_cast<int>(height))
            : cairo_svg_surface_create(out.c_str(), kWidth, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        // The text is copied before the surface goes; cairo hands back an error surface instead of
        // null, so destroying it is valid.
        const std::string why = cairo_status_to_string(cairo_surface_status(surface));
        cairo_surface_destroy(surface);
        throw HostError("cannot create plot '" + out + "': " + why);
    }
    cairo_t* cr = cairo_create(surface);
    Draw(cr, rows, title, height);
    cairo_destroy(cr);
    cairo_status_t status = CAIRO_STATUS_SUCCESS;
    if (png) {
        // The image lives in memory until here, so this is where a PNG's file errors appear.
        status = cairo_surface_write_to_png(surface, out.c_str());
    } else {
        // An SVG is completed by finishing the surface, so the status has to be read after it and
        // before the destroy.
        cairo_surface_finish(surface);
        status = cairo_surface_status(surface);
    }
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        throw HostError("cannot write plot '" + out + "': " + cairo_status_to_string(status));
    }
}

}  // namespace bisshost
