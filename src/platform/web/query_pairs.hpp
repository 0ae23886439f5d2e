// The name=value pairs of a request's query string, in order and raw (still percent-encoded): "a=1&b&c=" gives
// a with 1, b with no value and c with an empty one.
#pragma once

#include <optional>
#include <string_view>

namespace selatan::web {

struct QueryPair {
  std::string_view text;         // the pair as it stands in the query
  std::string_view name, value;  // before and after its first "="
};

class QueryPairs {
 public:
  explicit QueryPairs(std::string_view query) : rest_(query) {}

  // The next pair; none once the query is used up.
  std::optional<QueryPair> next() {
    if (rest_.empty()) return std::nullopt;
    const std::size_t amp = rest_.find('&');
    const std::string_view pair = rest_.substr(0, amp);
    rest_ = amp == std::string_view::npos ? std::string_view{} : rest_.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    return QueryPair{pair, pair.substr(0, eq), eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1)};
  }

 private:
  std::string_view rest_;
};

}  // namespace selatan::web
