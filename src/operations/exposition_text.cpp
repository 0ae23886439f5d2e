// The text exposition format.
#include "operations/exposition_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace selatan::operations {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricType;

void append_number(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest digits that read back as the value, in plain notation unless it is tiny or huge: bucket
    // bounds read "0.0005" and "10", as every client library writes them, so their series keep their names.
    const double magnitude = std::fabs(value);
    const auto format = value == 0 || (magnitude >= 1e-4 && magnitude < 1e21) ? std::chars_format::fixed
                                                                                : std::chars_format::scientific;
    char digits[32];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value, format).ptr);
  }
}

void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// HELP texts escape the backslash and the line break; label values the double quote as well.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  std::size_t plain = 0;  // runs of bytes that need no escape go in whole
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '\n' && (!quote || c != '"')) continue;
    out.append(text, plain, i - plain);
    out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : "\\\"";
    plain = i + 1;
  }
  out.append(text, plain);
}

// A metric's labels as they stand between the braces: a="x",b="y".
std::string label_text(const ClientMetric& metric) {
  std::string text;
  for (const auto& label : metric.label) {
    if (!text.empty()) text += ',';
    text += label.name;
    text += "=\"";
    append_escaped(text, label.value, true);
    text += '"';
  }
  return text;
}

// One line: name{labels[,extra]} value[ timestamp]; extra is a whole label (le="0.5").
template <class Value>
void append_sample(std::string& out, std::string_view name, std::string_view suffix, std::string_view labels,
                   std::int64_t timestamp_ms, Value value, std::string_view extra = {}) {
  out += name;
  out += suffix;
  if (!labels.empty() || !extra.empty()) {
    out += '{';
    out += labels;
    if (!labels.empty() && !extra.empty()) out += ',';
    out += extra;
    out += '}';
  }
  out += ' ';
  append_number(out, value);
  if (timestamp_ms != 0) {
    out += ' ';
    append_number(out, static_cast<std::uint64_t>(timestamp_ms));
  }
  out += '\n';
}

std::string bound_label(std::string_view name, double bound) {
  std::string label(name);
  label += "=\"";
  append_number(label, bound);
  label += '"';
  return label;
}

const char* type_name(MetricType type) {
  switch (type) {
    case MetricType::Counter: return "counter";
    case MetricType::Gauge: return "gauge";
    case MetricType::Summary: return "summary";
    case MetricType::Histogram: return "histogram";
    default: return "untyped";
  }
}

// The bucket bounds' le labels, written once for the family's histograms (which share their bounds).
class BoundLabels {
 public:
  const std::string& operator()(std::size_t i, double bound) {
    if (i >= labels_.size()) labels_.resize(i + 1);
    auto& [at, label] = labels_[i];
    if (label.empty() || !(at == bound || (std::isinf(at) && std::isinf(bound))))
      labels_[i] = {bound, bound_label("le", bound)};
    return labels_[i].second;
  }

 private:
  std::vector<std::pair<double, std::string>> labels_;
};

void append_metric(std::string& out, const prometheus::MetricFamily& family, const ClientMetric& metric,
                   BoundLabels& bounds) {
  const std::string_view name = family.name;
  const std::string labels = label_text(metric);
  const std::int64_t at = metric.timestamp_ms;
  switch (family.type) {
    case MetricType::Counter: return append_sample(out, name, "", labels, at, metric.counter.value);
    case MetricType::Gauge: return append_sample(out, name, "", labels, at, metric.gauge.value);
    case MetricType::Summary:
      append_sample(out, name, "_count", labels, at, metric.summary.sample_count);
      append_sample(out, name, "_sum", labels, at, metric.summary.sample_sum);
      for (const auto& q : metric.summary.quantile)
        append_sample(out, name, "", labels, at, q.value, bound_label("quantile", q.quantile));
      return;
    case MetricType::Histogram: {
      const auto& buckets = metric.histogram.bucket;
      append_sample(out, name, "_count", labels, at, metric.histogram.sample_count);
      append_sample(out, name, "_sum", labels, at, metric.histogram.sample_sum);
      for (std::size_t i = 0; i < buckets.size(); ++i)
        append_sample(out, name, "_bucket", labels, at, buckets[i].cumulative_count,
                      bounds(i, buckets[i].upper_bound));
      // The library lists the +Inf bucket itself; a histogram without one still gets it.
      if (buckets.empty() || !std::isinf(buckets.back().upper_bound))
        append_sample(out, name, "_bucket", labels, at, metric.histogram.sample_count,
                      bounds(buckets.size(), INFINITY));
      return;
    }
    default: return append_sample(out, name, "", labels, at, metric.untyped.value);
  }
}

}  // namespace

std::string exposition_text(const std::vector<prometheus::MetricFamily>& families) {
  std::string out;
  out.reserve(64 * 1024);
  for (const auto& family : families) {
    if (family.metric.empty()) continue;
    if (!family.help.empty()) {
      out += "# HELP ";
      out += family.name;
      out += ' ';
      append_escaped(out, family.help, false);
      out += '\n';
    }
    out += "# TYPE ";
    out += family.name;
    out += ' ';
    out += type_name(family.type);
    out += '\n';
    BoundLabels bounds;
    for (const auto& metric : family.metric) append_metric(out, family, metric, bounds);
  }
  return out;
}

}  // namespace selatan::operations
