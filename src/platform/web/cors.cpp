// The CORS filter over RE2 origin patterns.
#include "platform/web/cors.hpp"

#include <re2/re2.h>

#include <stdexcept>

#include "platform/text/ascii_case.hpp"
#include "platform/text/trim.hpp"

namespace selatan::web {
namespace {

// Decides for each request which CORS headers its reply carries. The constructor does the costly
// work once, compiling the origin patterns and joining the option lists into header values, so
// that a call only matches and copies. The call operator then splits requests into ordinary ones,
// which get headers if their origin matches, and preflights, which are also checked against the
// allowed methods and headers and are given status 200. Calls change only the Context passed in,
// never the filter.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

// Reads one character for case folding: ASCII letters fold to lower case, and the two non-ASCII letters whose
// case folding is an ASCII letter (U+017F LONG S and U+212A KELVIN SIGN) fold to "s" and "k". Any other byte is
// itself.
char32_t fold_next(std::string_view s, std::size_t& i) {
  // Reads relative to i without a bounds check, so the size tests below must come first in each
  // condition.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (i + 1 < s.size() && b(0) == 0xC5 && b(1) == 0xBF) {
    i += 2;
    return U's';
  }
  if (i + 2 < s.size() && b(0) == 0xE2 && b(1) == 0x84 && b(2) == 0xAA) {
    i += 3;
    return U'k';
  }
  const char c = text::ascii_lower(s[i]);
  ++i;
  return static_cast<unsigned char>(c);
}

// The two sides may advance by different byte counts, as the two-byte U+017F equals "s". Equal
// text therefore shows as both sides ending together, not as equal sizes.
bool equal_fold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (fold_next(a, i) != fold_next(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

std::string origin_pattern(std::string_view origin) {
  std::string out = "^";
  for (char c : origin) {
    switch (c) {
      case '*': out += ".*"; break;
      case '?': out += '.'; break;
      // Escaping keeps these literal: "a.com" becomes "^a\.com$", which does not match "axcom".
      case '\\': case '.': case '+': case '(': case ')': case '|': case '[': case ']': case '{': case '}':
      case '^': case '$':
        out += '\\';
        out += c;
        break;
      default: out += c;
    }
  }
  out += '$';
  return out;
}

struct CorsFilter::Patterns {
  std::vector<std::unique_ptr<RE2>> list;
};

// options_ is declared before the joined strings and so is initialized first; the joins read it
// after the move, and reordering the members would break them.
CorsFilter::CorsFilter(CorsOptions options)
    : options_(std::move(options)),
      patterns_(std::make_unique<Patterns>()),
      methods_(join(options_.allow_methods)),
      headers_(join(options_.allow_headers)),
      expose_(join(options_.expose_headers)) {
  RE2::Options re;
  re.set_encoding(RE2::Options::EncodingLatin1);  // bytes, so that any origin text can match
  re.set_log_errors(false);
  for (const auto& origin : options_.allow_origins) {
    auto p = std::make_unique<RE2>(origin_pattern(origin), re);
    // RE2 reports a bad pattern through ok() rather than by throwing, so it is turned into an
    // exception here, at construction.
    if (!p->ok()) throw std::invalid_argument("bad allowed origin \"" + origin + "\": " + p->error());
    patterns_->list.push_back(std::move(p));
  }
}

// Defined here because unique_ptr needs the complete Patterns type to delete it, and the header
// only declares it.
CorsFilter::~CorsFilter() = default;

bool CorsFilter::origin_allowed(std::string_view origin) const {
  for (const auto& p : patterns_->list) {
    // PartialMatch still has to cover the whole origin, since each pattern carries its own "^" and
    // "$".
    if (RE2::PartialMatch(re2::StringPiece(origin.data(), origin.size()), *p)) return true;
  }
  return false;
}

void CorsFilter::operator()(Context& ctx) const {
  const Headers& in = ctx.request.headers;
  Headers& out = ctx.response.headers();
  const std::string_view origin = in.get("Origin");
  const std::string_view wanted_method = in.get("Access-Control-Request-Method");
  const std::string_view wanted_headers = in.get("Access-Control-Request-Headers");
  const bool preflight = ctx.request.method == "OPTIONS" && (!wanted_method.empty() || !wanted_headers.empty());

  if (!preflight) {
    if (!origin_allowed(origin)) return;
    out.set("Access-Control-Allow-Origin", origin);
    if (options_.allow_credentials) out.set("Access-Control-Allow-Credentials", "true");
    if (!methods_.empty()) out.set("Access-Control-Allow-Methods", methods_);
    if (!headers_.empty()) out.set("Access-Control-Allow-Headers", headers_);
    if (!expose_.empty()) out.set("Access-Control-Expose-Headers", expose_);
    return;
  }

  if (origin_allowed(origin)) {
    // One exact, case-sensitive match sends the whole joined list; without a match the header is
    // left unset.
    for (const auto& m : options_.allow_methods) {
      if (m == wanted_method) {
        out.set("Access-Control-Allow-Methods", methods_);
        break;
      }
    }
    // Keeps the requested names that are allowed, in the request's order and spelling: "X-A, x-b"
    // with only "X-B" allowed gives "x-b".
    std::string retained;
    std::string_view rest = wanted_headers;
    while (true) {
      auto comma = rest.find(',');
      auto piece = text::trim(rest.substr(0, comma));
      for (const auto& h : options_.allow_headers) {
        if (equal_fold(piece, h)) {
          if (!retained.empty()) retained += ',';
          retained += piece;
          break;
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!retained.empty()) out.set("Access-Control-Allow-Headers", retained);
    if (options_.allow_credentials) out.set("Access-Control-Allow-Credentials", "true");
    out.set("Access-Control-Allow-Origin", origin);
    if (!expose_.empty()) out.set("Access-Control-Expose-Headers", expose_);
  }
  // Reached for a refused origin too: the refusal shows only in the missing CORS headers.
  ctx.response.set_status(200);
}

Filter cors_filter(CorsOptions options) {
  // Copies of the returned lambda share this one filter, which itself cannot be copied, so the
  // patterns are compiled once.
  auto filter = std::make_shared<const CorsFilter>(std::move(options));
  return [filter](Context& ctx) { (*filter)(ctx); };
}

}  // namespace selatan::web
