/*
 * Turns the performance sampler's samples into chart points and draws them as inline SVG rows of
 * an HTML table. charts_append emits three rows: requests per second, bytes per second in and out
 * (two lines on one shared scale), and active connections, which ends with the live count. Each
 * row must be built in the order row_open, figures, row_chart, svg_open, polylines, row_close,
 * because row_close closes the svg element that svg_open leaves open. chart_polyline sorts points
 * into time columns and keeps each column's highest value, then scales that value against the
 * peak.
 */
#include "admin/charts.h"

#include "runtime/misc.h"
#include "runtime/threads.h"

#include <algorithm>
#include <cstdio>

namespace {

// The drawing area of one chart in SVG units; the page stretches it to its width.
constexpr double CHART_HEIGHT = 60, CHART_TOP = 4, CHART_BASE = 58;

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, value >= 100 ? "%.0f" : "%.1f", value);
    return text;
}

// A negative rate is clamped to 0 before the cast, since converting a negative double to an
// unsigned integer is undefined.
std::string bytes_rate(double value) {
    return filesize(static_cast<std::uint64_t>(value < 0 ? 0 : value)) + "/s";
}

// An empty series shows 0 as its current figure.
double last_value(const std::vector<ChartPoint> &points) { return points.empty() ? 0 : points.back().value; }

// The peak starts at 0, so an empty series has a peak of 0, and chart_polyline then draws its
// points along the base line.
double peak_of(const std::vector<ChartPoint> &points) {
    double peak = 0;
    for (const ChartPoint &p : points)
        peak = std::max(peak, p.value);
    return peak;
}

// The viewBox is CHART_COLUMNS wide and CHART_HEIGHT tall, and preserveAspectRatio="none" lets the
// page stretch it to any width. The grey base line is drawn at CHART_BASE and the label is
// escaped. The svg element stays open for the polylines and is closed by row_close.
void svg_open(std::string &page, const std::string &label) {
    page += "<svg viewBox=\"0 0 " + std::to_string(CHART_COLUMNS) + " " + number(CHART_HEIGHT) +
            "\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"";
    html_append(page, label);
    page += "\"><line x1=\"0\" y1=\"" + number(CHART_BASE) + "\" x2=\"" + std::to_string(CHART_COLUMNS) + "\" y2=\"" +
            number(CHART_BASE) + "\" stroke=\"#cbd2d9\" vector-effect=\"non-scaling-stroke\"/>";
}

// non-scaling-stroke keeps the 2-unit line width when the page stretches the chart horizontally.
void polyline(std::string &page, const std::vector<ChartPoint> &points, std::time_t now, double peak,
              const char *colour) {
    page += "<polyline fill=\"none\" stroke=\"";
    page += colour;
    page += "\" stroke-width=\"2\" vector-effect=\"non-scaling-stroke\" points=\"" +
            chart_polyline(points, now, peak) + "\"/>";
}

// The label cell is left open so the caller can add its figures; row_chart then closes it and
// opens the chart cell.
void row_open(std::string &page, const std::string &title) {
    page += "<tr><td class=\"chartlabel\">";
    html_append(page, title);
    page += "<br>";
}

void row_chart(std::string &page) { page += "</td><td class=\"chart\">"; }

// Closes the svg that svg_open opened, so it must come after it in every row.
void row_close(std::string &page) {
    page += "</svg><div class=\"chartaxis\"><span>60 min ago</span><span>now</span></div></td></tr>\n";
}

// One line per chart: the figure now, its peak over the hour, and the line itself.
void single_chart(std::string &page, const std::string &title, const std::vector<ChartPoint> &points,
                  std::time_t now, std::string (*format)(double), const char *figure = nullptr) {
    // The data-figure attribute is written only when a figure name is given. The title is escaped
    // by row_open and used again as the accessible label of the chart. The format functions output
    // digits only, so their text goes into the page unescaped.
    double peak = peak_of(points);
    row_open(page, title);
    page += "<b class=\"chartnow\"";
    if (figure)
        page += std::string(" data-figure=\"") + figure + "\"";
    page += ">" + format(last_value(points)) + "</b><br><span class=\"chartpeak\">peak " +
            format(peak) + "</span>";
    row_chart(page);
    svg_open(page, title + " over the last hour, peak " + format(peak));
    polyline(page, points, now, peak, "#0f766e");
    row_close(page);
}

std::string plain_number(double value) { return number(value); }

// Always shows no decimals, so a count of 3 reads "3" where number would give "3.0".
std::string whole_number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

} // namespace

// Each point is built from a consecutive pair of samples, so n samples give at most n-1 points.
// Example: 100 requests at t=10 and 130 at t=13 give the point (13, 10.0).
std::vector<ChartPoint> chart_rates(const std::vector<PerformanceSample> &samples,
                                    std::uint64_t PerformanceSample::*counter) {
    std::vector<ChartPoint> points;
    for (std::size_t i = 1; i < samples.size(); i++) {
        const PerformanceSample &a = samples[i - 1], &b = samples[i];
        // Skipping a pair with no elapsed time avoids dividing by zero. Skipping a counter that
        // went down avoids an unsigned subtraction that would wrap around.
        if (b.when <= a.when || b.*counter < a.*counter)
            continue;
        points.push_back({b.when, static_cast<double>(b.*counter - a.*counter) / static_cast<double>(b.when - a.when)});
    }
    return points;
}

// Produces exactly one point per sample, taken from its active field.
std::vector<ChartPoint> chart_levels(const std::vector<PerformanceSample> &samples) {
    std::vector<ChartPoint> points;
    points.reserve(samples.size());
    for (const PerformanceSample &s : samples)
        points.push_back({s.when, static_cast<double>(s.active)});
    return points;
}

std::string chart_polyline(const std::vector<ChartPoint> &points, std::time_t now, double peak) {
    // There are CHART_COLUMNS+1 columns because a point exactly at now maps to x = CHART_COLUMNS.
    // A value of -1 marks an empty column, which works because rates and levels are never
    // negative.
    std::vector<double> column(CHART_COLUMNS + 1, -1);
    const std::time_t start = now - PERFORMANCE_HISTORY_SECONDS;
    for (const ChartPoint &p : points) {
        // Points outside the window are dropped, which also keeps x within the column range.
        if (p.when < start || p.when > now)
            continue;
        // Example: a point at start gives x = 0, and a point at now gives x = 360.
        auto x = static_cast<std::size_t>((p.when - start) * CHART_COLUMNS / PERFORMANCE_HISTORY_SECONDS);
        column[x] = std::max(column[x], p.value);
    }
    std::string out;
    char pair[48];
    for (std::size_t x = 0; x < column.size(); x++) {
        if (column[x] < 0)
            continue;
        // The share is capped at 1 so a value above the given peak stays inside the chart.
        // Example: a share of 0.5 gives y = 58 - 0.5 * 54 = 31.0.
        double share = peak > 0 ? std::min(column[x] / peak, 1.0) : 0;
        // Pairs are separated by a single space, with none before the first pair.
        std::snprintf(pair, sizeof pair, "%s%zu,%.1f", out.empty() ? "" : " ", x,
                      CHART_BASE - share * (CHART_BASE - CHART_TOP));
        out += pair;
    }
    return out;
}

void charts_append(std::string &page, const std::vector<PerformanceSample> &samples, std::time_t now) {
    // Uses the live count taken at the moment the page is drawn.
    charts_append(page, samples, now, thread_active_connections());
}

void charts_append(std::string &page, const std::vector<PerformanceSample> &samples, std::time_t now,
                   int active_now) {
    page += "<table class=\"charts\">\n<tr class=\"dialoghead\"><td colspan=\"2\">The last hour</td></tr>\n";
    // A rate needs two samples, so with fewer than two the block holds only a note, and the table
    // is closed here.
    if (samples.size() < 2) {
        page += "<tr><td colspan=\"2\">The charts start with the second sample, a few seconds after start-up."
                "</td></tr>\n</table>\n";
        return;
    }
    single_chart(page, "Requests per second", chart_rates(samples, &PerformanceSample::requests), now, plain_number);

    std::vector<ChartPoint> in = chart_rates(samples, &PerformanceSample::bytes_in);
    std::vector<ChartPoint> out = chart_rates(samples, &PerformanceSample::bytes_out);
    // One peak is shared by both series, so the in and out lines are drawn on the same scale.
    double peak = std::max(peak_of(in), peak_of(out));
    row_open(page, "Bytes per second");
    page += "<span class=\"chartin\">in</span> <b class=\"chartnow\">" + bytes_rate(last_value(in)) +
            "</b><br><span class=\"chartout\">out</span> <b class=\"chartnow\">" + bytes_rate(last_value(out)) +
            "</b><br><span class=\"chartpeak\">peak " + bytes_rate(peak) + "</span>";
    row_chart(page);
    svg_open(page, "Bytes per second in and out over the last hour, peak " + bytes_rate(peak));
    polyline(page, in, now, peak, "#0f766e");
    polyline(page, out, now, peak, "#c2410c");
    row_close(page);

    std::vector<ChartPoint> active = chart_levels(samples);
    // The live count is added at now and a negative count becomes 0. It then becomes the figure
    // shown by last_value. In the last column it is drawn together with any sample there, as the
    // higher of the two.
    active.push_back({now, static_cast<double>(active_now < 0 ? 0 : active_now)});
    single_chart(page, "Active connections", active, now, whole_number, "active-connections");
    page += "</table>\n";
}
