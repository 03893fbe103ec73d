#include "admin/charts.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

struct Xy {
    int x;
    double y;
};

std::vector<Xy> parse_points(const std::string &attribute) {
    std::vector<Xy> out;
    std::istringstream in(attribute);
    std::string pair;
    while (in >> pair) {
        Xy p{};
        char comma = 0;
        std::istringstream one(pair);
        one >> p.x >> comma >> p.y;
        EXPECT_EQ(comma, ',') << pair;
        out.push_back(p);
    }
    return out;
}

} // namespace

TEST(Charts, RatesBetweenSamples) {
    // Two seconds apart, then a counter that went back and a pair at the same second: neither may
    // give a point (a spike of billions, or a division by zero).
    std::vector<PerformanceSample> samples = {
        {1000, 10, 0, 0, 1}, {1002, 30, 4096, 0, 2}, {1004, 20, 4096, 0, 2}, {1004, 25, 4096, 0, 2},
        {1006, 31, 8192, 0, 3},
    };
    std::vector<ChartPoint> requests = chart_rates(samples, &PerformanceSample::requests);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].when, 1002);
    EXPECT_DOUBLE_EQ(requests[0].value, 10.0);
    EXPECT_EQ(requests[1].when, 1006);
    EXPECT_DOUBLE_EQ(requests[1].value, 3.0);
    std::vector<ChartPoint> in = chart_rates(samples, &PerformanceSample::bytes_in);
    ASSERT_EQ(in.size(), 3u);
    EXPECT_DOUBLE_EQ(in[0].value, 2048.0);
    EXPECT_DOUBLE_EQ(in[1].value, 0.0);
    EXPECT_DOUBLE_EQ(in[2].value, 2048.0);
    EXPECT_EQ(chart_levels(samples).back().value, 3.0);
}

TEST(Charts, PolylineKeepsPeaksAndStaysInTheBox) {
    const std::time_t now = 100000;
    // An hour of one-second points: every value small except one short peak, and points outside
    // the hour on both sides that must not be drawn.
    std::vector<ChartPoint> points;
    points.push_back({now - PERFORMANCE_HISTORY_SECONDS - 50, 1e9});
    for (std::time_t t = now - PERFORMANCE_HISTORY_SECONDS; t <= now; t++)
        points.push_back({t, t == now - 1800 ? 50.0 : 1.0});
    points.push_back({now + 5, 1e9});
    std::vector<Xy> drawn = parse_points(chart_polyline(points, now, 50.0));
    ASSERT_EQ(drawn.size(), static_cast<std::size_t>(CHART_COLUMNS) + 1);
    double top = 1e9, bottom = -1;
    int top_x = -1;
    for (std::size_t i = 0; i < drawn.size(); i++) {
        EXPECT_EQ(drawn[i].x, static_cast<int>(i));
        if (drawn[i].y < top) {
            top = drawn[i].y;
            top_x = drawn[i].x;
        }
        bottom = std::max(bottom, drawn[i].y);
    }
    EXPECT_EQ(top_x, CHART_COLUMNS / 2) << "the one-second peak is the column's value";
    EXPECT_GE(top, 0.0);
    EXPECT_LE(bottom, 60.0);
    // Without a peak (nothing happened), every point lies on the base line, below any value.
    std::vector<Xy> idle = parse_points(chart_polyline({{now - 10, 0}, {now, 0}}, now, 0));
    ASSERT_EQ(idle.size(), 2u);
    EXPECT_DOUBLE_EQ(idle[0].y, idle[1].y);
    EXPECT_GT(idle[0].y, bottom);
    EXPECT_LE(idle[0].y, 60.0);
}

TEST(Charts, BlockNamesEachChartAndItsFigures) {
    std::vector<PerformanceSample> samples = {{1000, 0, 0, 0, 1}, {1002, 8, 2 * 1048576, 1024, 4}};
    std::string page;
    charts_append(page, samples, 1002, 4);
    for (const char *part : {"aria-label=\"Requests per second over the last hour, peak 4.0\"",
                             "<b class=\"chartnow\">1.0 MB/s</b>", "<b class=\"chartnow\">512.0 B/s</b>",
                             "aria-label=\"Active connections over the last hour, peak 4\"",
                             "<b class=\"chartnow\" data-figure=\"active-connections\">4</b>"})
        EXPECT_NE(page.find(part), std::string::npos) << part << "\n" << page;
    // The figure now is the live count, not the last sample (which never counts the request that
    // draws the page): the chart agrees with the connections counted beside it.
    std::string live;
    charts_append(live, {{1000, 0, 0, 0, 0}, {1002, 1, 0, 0, 0}}, 1003, 1);
    EXPECT_NE(live.find("<b class=\"chartnow\" data-figure=\"active-connections\">1</b>"), std::string::npos) << live;
    EXPECT_NE(live.find("Active connections over the last hour, peak 1\""), std::string::npos) << live;
    EXPECT_EQ(page.find("<script"), std::string::npos);
    std::string early;
    charts_append(early, {samples[0]}, 1000, 0);
    EXPECT_EQ(early.find("<svg"), std::string::npos);
}
