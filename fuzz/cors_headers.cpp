// Fuzzes the CORS filter with the service's settings: a fuzzed method and request header fields (Origin,
// Access-Control-Request-Method, Access-Control-Request-Headers in any letter case, repeated or absent, among
// others). The reply headers and status must be exactly those of the filter's rules, worked out here on their
// own: the origin echoed byte for byte, the allowed headers of a preflight the requested pieces that equal an
// allowed header without regard to letter case (Unicode simple case folding, by ICU), in their order and spelling.
//
// Input: the method on the first line, then one header field per line, "Name: value" (no colon: empty value).
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/cors_settings.hpp"
#include "platform/text/ascii_case.hpp"
#include "platform/text/trim.hpp"
#include "platform/web/context.hpp"
#include "platform/web/cors.hpp"

namespace {

namespace web = selatan::web;
using Fields = std::vector<std::pair<std::string, std::string>>;

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "invariant broken: %s\n  input: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

std::string_view first_value(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields)
    if (selatan::text::ascii_iequals(n, name)) return v;
  return {};
}

// The simple case folding of each character; a byte that is not valid UTF-8 stands for itself, apart from any
// character.
std::vector<int32_t> folded(std::string_view s) {
  std::vector<int32_t> out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, length, c);
    if (c < 0) {
      out.push_back(-1 - p[start]);
      i = start + 1;
    } else {
      out.push_back(u_foldCase(c, U_FOLD_CASE_DEFAULT));
    }
  }
  return out;
}

using selatan::text::trim;

Fields parse_input(std::string_view input, std::string& method) {
  Fields fields;
  auto line_end = input.find('\n');
  method = std::string(input.substr(0, line_end));
  while (line_end != std::string_view::npos) {
    input.remove_prefix(line_end + 1);
    line_end = input.find('\n');
    const std::string_view line = input.substr(0, line_end);
    const auto colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const auto settings = selatan::service::cors_settings();
  static const web::CorsFilter filter(settings);
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  web::Context ctx;
  const Fields fields = parse_input(input, ctx.request.method);
  for (const auto& [name, value] : fields) ctx.request.headers.add(name, value);
  filter(ctx);

  const std::string_view origin = first_value(fields, "Origin");
  const std::string_view wanted_method = first_value(fields, "Access-Control-Request-Method");
  const std::string_view wanted_headers = first_value(fields, "Access-Control-Request-Headers");
  const bool preflight = ctx.request.method == "OPTIONS" && (!wanted_method.empty() || !wanted_headers.empty());
  const bool allowed = origin.find('\n') == std::string_view::npos;  // the one allowed origin "*" is ^.*$

  Fields expected;
  if (allowed) {
    expected.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    expected.emplace_back("Access-Control-Allow-Credentials", "true");
    expected.emplace_back("Access-Control-Expose-Headers", "Content-Length,Access-Control-Allow-Origin");
    const std::string methods = "GET,POST,PUT,DELETE,OPTIONS";
    if (!preflight) {
      expected.emplace_back("Access-Control-Allow-Methods", methods);
      expected.emplace_back("Access-Control-Allow-Headers", "Origin,Authorization,Access-Control-Allow-Origin");
    } else {
      for (const auto& m : settings.allow_methods)
        if (m == wanted_method) expected.emplace_back("Access-Control-Allow-Methods", methods);
      std::string retained;
      std::string_view rest = wanted_headers;
      while (true) {
        const auto comma = rest.find(',');
        const auto piece = trim(rest.substr(0, comma));
        const auto piece_folded = folded(piece);
        const bool keep = std::any_of(settings.allow_headers.begin(), settings.allow_headers.end(),
                                      [&](const std::string& h) { return folded(h) == piece_folded; });
        if (keep) retained += (retained.empty() ? "" : ",") + std::string(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      if (!retained.empty()) expected.emplace_back("Access-Control-Allow-Headers", retained);
    }
  }

  Fields got;
  for (const auto& f : ctx.response.headers().fields()) got.emplace_back(f.name, f.value);
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  if (got != expected) fail("the reply headers differ from the filter's rules", input);
  if (ctx.response.status() != (preflight ? 200 : 0)) fail("the reply status differs from the filter's rules", input);
  if (!ctx.response.body().empty()) fail("the filter wrote a body", input);

  // The two echoes, on their own: the origin byte for byte, and each allowed header of a preflight one of the
  // requested pieces, in the request's order.
  const auto& out = ctx.response.headers();
  if (out.contains("Access-Control-Allow-Origin") && out.get("Access-Control-Allow-Origin") != origin) {
    fail("the echoed origin is not the request's", input);
  }
  if (preflight && out.contains("Access-Control-Allow-Headers")) {
    std::vector<std::string_view> requested;
    for (std::string_view rest = wanted_headers;;) {
      const auto comma = rest.find(',');
      requested.push_back(trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    std::string_view allowed_list = out.get("Access-Control-Allow-Headers");
    auto next = requested.begin();
    for (;;) {
      const auto comma = allowed_list.find(',');
      next = std::find(next, requested.end(), allowed_list.substr(0, comma));
      if (next == requested.end()) fail("an allowed header is not a requested piece", input);
      ++next;
      if (comma == std::string_view::npos) break;
      allowed_list.remove_prefix(comma + 1);
    }
  }
  return 0;
}
