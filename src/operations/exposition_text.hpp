// The Prometheus text exposition format (version 0.0.4) of collected metric families, written straight into one
// string: numbers by std::to_chars, no stream. A scrape with every route's latency histogram runs to hundreds of
// lines, and this is what keeps it cheaper than a listing of a few rows.
#pragma once

#include <string>
#include <vector>

#include <prometheus/metric_family.h>

namespace selatan::operations {

std::string exposition_text(const std::vector<prometheus::MetricFamily>& families);

}  // namespace selatan::operations
