// The text exposition format.
#include "operations/exposition_text.hpp"

#include <charconv>
#include <cmath>

namespace selatan::operations {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricType;

// Writes metrics as exposition text into one growing string, from two sources: families collected
// by the Prometheus library, and values, samples and histograms handed over directly. Both end in
// line(), which joins name, labels, value and timestamp and picks the append_number overload by
// the value's type. family() writes the heading and has to come before its samples; collected()
// sees to that itself, while direct callers must call it first. Label texts are escaped when they
// are built, and line() copies them as they are.
void append_number(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest digits that read back as the value, in plain notation unless it is tiny or huge: bucket
    // bounds read "0.0005" and "10", as every client library writes them, so their series keep their names.
    const double magnitude = std::fabs(value);
    // Zero is tested apart because it lies below 1e-4 and would otherwise read "0e+00". 0.0005
    // stays plain, while 0.00005 becomes "5e-05" and 1e21 becomes "1e+21".
    const auto format = value == 0 || (magnitude >= 1e-4 && magnitude < 1e21) ? std::chars_format::fixed
                                                                                : std::chars_format::scientific;
    // Enough for either notation: the longest scientific form takes 24 characters and the longest
    // plain one is no longer, so the result of to_chars needs no error check.
    char digits[32];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value, format).ptr);
  }
}

void append_number(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits.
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

// The comma depends on `out` being non-empty, so `out` must hold labels and nothing else. Two
// calls give a="1",b="2", without the braces, which line() adds.
void append_label(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out += ',';
  out += name;
  out += "=\"";
  append_escaped(out, value, true);
  out += '"';
}

std::string number_label(std::string_view name, double value) {
  std::string label(name);
  label += "=\"";
  append_number(label, value);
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

bool same_bound(double a, double b) { return a == b || (std::isinf(a) && std::isinf(b)); }

}  // namespace

void ExpositionText::family(std::string_view name, std::string_view help, MetricType type) {
  if (!help.empty()) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    append_escaped(out_, help, false);
    out_ += '\n';
  }
  out_ += "# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type_name(type);
  out_ += '\n';
}

// With the labels a="1" and the extra le="10", a bucket reads name_bucket{a="1",le="10"} 7;
// without either, the braces are left out. A timestamp of 0 means none. Integer counts keep every
// digit, as they do not pass through double.
template <class Value>
void ExpositionText::line(std::string_view name, std::string_view suffix, std::string_view labels, Value value,
                          std::string_view extra, std::int64_t timestamp_ms) {
  out_ += name;
  out_ += suffix;
  if (!labels.empty() || !extra.empty()) {
    out_ += '{';
    out_ += labels;
    if (!labels.empty() && !extra.empty()) out_ += ',';
    out_ += extra;
    out_ += '}';
  }
  out_ += ' ';
  append_number(out_, value);
  if (timestamp_ms != 0) {
    out_ += ' ';
    append_number(out_, static_cast<std::uint64_t>(timestamp_ms));
  }
  out_ += '\n';
}

void ExpositionText::sample(std::string_view name, std::string_view suffix, std::string_view labels,
                            std::uint64_t value, std::string_view extra) {
  line(name, suffix, labels, value, extra);
}

void ExpositionText::value(std::string_view name, double value) { line(name, "", {}, value, {}); }

// Keeps one finished label per bucket position, so histograms with the same bounds format them
// once; a different bound at that position replaces the label. The reference holds only until the
// next call, which may resize the vector, so it must be used at once.
const std::string& ExpositionText::bound_label(std::size_t i, double bound) {
  if (i >= bound_labels_.size()) bound_labels_.resize(i + 1);
  auto& [at, label] = bound_labels_[i];
  if (label.empty() || !same_bound(at, bound)) bound_labels_[i] = {bound, number_label("le", bound)};
  return bound_labels_[i].second;
}

// Takes separate counts per bucket and adds them up itself. Bounds 1 and 5 with buckets 2, 3 and 4
// give le="1" 2, le="5" 5 and le="+Inf" 9. The total comes from the buckets too, so _count and the
// +Inf bucket agree.
void ExpositionText::histogram(std::string_view name, std::string_view labels, std::span<const double> bounds,
                               std::span<const std::uint64_t> buckets, double sum) {
  std::uint64_t count = 0;
  for (std::uint64_t n : buckets) count += n;
  line(name, "_count", labels, count, {});
  line(name, "_sum", labels, sum, {});
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    // Fewer buckets than bounds is allowed: the missing ones count as 0.
    cumulative += i < buckets.size() ? buckets[i] : 0;
    line(name, "_bucket", labels, cumulative, bound_label(i, bounds[i]));
  }
  line(name, "_bucket", labels, count, bound_label(bounds.size(), INFINITY));
}

// labels_ is one buffer reused for each metric, so it must be cleared first, or the labels of the
// metric before would stay in front.
void ExpositionText::collected_metric(const prometheus::MetricFamily& family, const ClientMetric& metric) {
  const std::string_view name = family.name;
  labels_.clear();
  for (const auto& label : metric.label) append_label(labels_, label.name, label.value);
  const std::int64_t at = metric.timestamp_ms;
  switch (family.type) {
    case MetricType::Counter: return line(name, "", labels_, metric.counter.value, {}, at);
    case MetricType::Gauge: return line(name, "", labels_, metric.gauge.value, {}, at);
    case MetricType::Summary:
      line(name, "_count", labels_, metric.summary.sample_count, {}, at);
      line(name, "_sum", labels_, metric.summary.sample_sum, {}, at);
      for (const auto& q : metric.summary.quantile)
        line(name, "", labels_, q.value, number_label("quantile", q.quantile), at);
      return;
    case MetricType::Histogram: {
      // The library's bucket counts are already cumulative and go out as they are, unlike those
      // given to histogram().
      const auto& buckets = metric.histogram.bucket;
      line(name, "_count", labels_, metric.histogram.sample_count, {}, at);
      line(name, "_sum", labels_, metric.histogram.sample_sum, {}, at);
      for (std::size_t i = 0; i < buckets.size(); ++i)
        line(name, "_bucket", labels_, buckets[i].cumulative_count, bound_label(i, buckets[i].upper_bound), at);
      // The library lists the +Inf bucket itself; a histogram without one still gets it.
      if (buckets.empty() || !std::isinf(buckets.back().upper_bound))
        line(name, "_bucket", labels_, metric.histogram.sample_count, bound_label(buckets.size(), INFINITY), at);
      return;
    }
    default: return line(name, "", labels_, metric.untyped.value, {}, at);
  }
}

void ExpositionText::collected(const std::vector<prometheus::MetricFamily>& families) {
  for (const auto& f : families) {
    // A family without metrics leaves no trace, not even its HELP and TYPE lines.
    if (f.metric.empty()) continue;
    family(f.name, f.help, f.type);
    for (const auto& metric : f.metric) collected_metric(f, metric);
  }
}

// Gives the escaped, brace-free form that sample() and histogram() expect as `labels`; an empty
// list gives an empty text, and so no braces.
std::string ExpositionText::label_text(const std::vector<std::pair<std::string_view, std::string_view>>& labels) {
  std::string text;
  for (const auto& [name, value] : labels) append_label(text, name, value);
  return text;
}

std::string exposition_text(const std::vector<prometheus::MetricFamily>& families) {
  ExpositionText text;
  text.collected(families);
  return std::move(text).take();
}

}  // namespace selatan::operations
