// The CORS filter: adds the CORS headers to ordinary requests and answers preflight requests itself.
//
// Origin patterns: each allowed origin has its regular-expression metacharacters escaped, then every "*" becomes
// ".*" and every "?" becomes "." (one byte), wrapped in "^" and "$"; "." never matches a line feed, so "*" gives
// ^.*$, which matches any origin text without a line feed, the empty text included. Matching works on bytes.
//
// A preflight is a request whose method is exactly OPTIONS with a non-empty Access-Control-Request-Method or
// Access-Control-Request-Headers; it always ends with status 200 and no body. Every other request is ordinary and
// goes on to routing with the headers added. Header values are set (replacing earlier values), never appended.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/app.hpp"

namespace selatan::web {

// An allowed origin is echoed back in Access-Control-Allow-Origin; no Access-Control-Max-Age is ever sent.
struct CorsOptions {
  std::vector<std::string> allow_origins;
  bool allow_credentials = false;
  std::vector<std::string> allow_methods;
  std::vector<std::string> allow_headers;
  std::vector<std::string> expose_headers;
};

// The regular expression of one allowed origin: "*" gives "^.*$", "http://*.example.com" gives
// "^http://.*\.example\.com$".
std::string origin_pattern(std::string_view origin);

class CorsFilter {
 public:
  // Compiles the origin patterns once; throws std::invalid_argument for a pattern that does not compile.
  explicit CorsFilter(CorsOptions options);
  ~CorsFilter();
  CorsFilter(const CorsFilter&) = delete;
  CorsFilter& operator=(const CorsFilter&) = delete;

  bool origin_allowed(std::string_view origin) const;
  void operator()(Context& ctx) const;

 private:
  struct Patterns;
  CorsOptions options_;
  std::unique_ptr<Patterns> patterns_;
  std::string methods_, headers_, expose_;  // the lists joined by commas
};

// The filter as an App filter, for App::insert_filter("*", ...).
Filter cors_filter(CorsOptions options);

}  // namespace selatan::web
