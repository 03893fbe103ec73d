// The small charts of the last hour on the statistics and connections pages: requests per second,
// bytes per second in and out, and active connections, drawn by the server as inline SVG from the
// performance sampler's history, with the current figures beside them. No script, nothing fetched
// from elsewhere, and a page of charts stays a few kilobytes whatever the sampling interval.
#pragma once

#include "logging/performance.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct ChartPoint {
    std::time_t when;
    double value;
};

// Columns a chart has: points falling into one column are drawn as their highest, so a short peak
// never disappears between two columns.
constexpr int CHART_COLUMNS = 360;

// The rate per second of a counter between each sample and the one before, placed at the later
// one. A counter that went back (it never should) or a pair without time between them gives no
// point rather than a spike.
std::vector<ChartPoint> chart_rates(const std::vector<PerformanceSample> &samples,
                                    std::uint64_t PerformanceSample::*counter);
// The active connections of each sample.
std::vector<ChartPoint> chart_levels(const std::vector<PerformanceSample> &samples);
// The "points" attribute of a polyline for `points` over the hour before `now`, scaled so that
// `peak` touches the top: at most one point per column, x from 0 to CHART_COLUMNS, y from the
// chart's top margin to its base line.
std::string chart_polyline(const std::vector<ChartPoint> &points, std::time_t now, double peak);

// The block of charts for the samples of the hour before `now`. The active connections shown as the
// figure now are `active_now`, the live count (thread_active_connections), and the line ends with it:
// a sample may be two seconds old and never counts the request drawing the page, so the chart would
// contradict a count taken with the page.
void charts_append(std::string &page, const std::vector<PerformanceSample> &samples, std::time_t now,
                   int active_now);
// The same with the live count.
void charts_append(std::string &page, const std::vector<PerformanceSample> &samples, std::time_t now);
