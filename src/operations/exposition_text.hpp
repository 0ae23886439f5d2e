// The Prometheus text exposition format (version 0.0.4), written straight into one string: numbers by
// std::to_chars, no stream. It writes the families the client library collects, and series that the service
// keeps itself (the replies, request_tallies.hpp) from their plain counts, with label texts made once. A scrape
// with every route's latency histogram runs to hundreds of lines; this is what keeps it cheaper than a listing of
// a few rows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>

namespace selatan::operations {

class ExpositionText {
 public:
  ExpositionText() { out_.reserve(16 * 1024); }

  // The HELP and TYPE lines that open a family.
  void family(std::string_view name, std::string_view help, prometheus::MetricType type);
  // One line: name+suffix{labels[,extra]} value; labels as label_text() writes them, extra one whole label.
  void sample(std::string_view name, std::string_view suffix, std::string_view labels, std::uint64_t value,
              std::string_view extra = {});
  // One line of a value that is not a whole count: name value.
  void value(std::string_view name, double value);
  // A histogram's _count, _sum and cumulative _bucket lines, from the count of each bucket on its own: one count
  // per bound and a last one for what lies above them all (+Inf).
  void histogram(std::string_view name, std::string_view labels, std::span<const double> bounds,
                 std::span<const std::uint64_t> buckets, double sum);
  // Families as the client library collects them.
  void collected(const std::vector<prometheus::MetricFamily>& families);

  std::string take() && { return std::move(out_); }

  // Labels as they stand between the braces, values escaped: a="x",b="y".
  static std::string label_text(const std::vector<std::pair<std::string_view, std::string_view>>& labels);

 private:
  template <class Value>
  void line(std::string_view name, std::string_view suffix, std::string_view labels, Value value,
            std::string_view extra, std::int64_t timestamp_ms = 0);
  void collected_metric(const prometheus::MetricFamily& family, const prometheus::ClientMetric& metric);
  // The le label of the i-th bound, written once while the bounds stay the same.
  const std::string& bound_label(std::size_t i, double bound);

  std::string out_;
  std::string labels_;  // of the collected metric being written
  std::vector<std::pair<double, std::string>> bound_labels_;
};

// The whole text of collected families.
std::string exposition_text(const std::vector<prometheus::MetricFamily>& families);

}  // namespace selatan::operations
