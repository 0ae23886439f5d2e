// Route patterns and request paths as sequences of segments.
//
// A pattern loses its leading and trailing slashes and blanks and is split at each "/": "/konsumen/" is the one
// segment konsumen and "/konsumen/:id" the segments konsumen and :id; "/" and "" have no segment at all.
// A request path loses its leading and trailing slashes, is split at each "/" of the raw path and then each
// segment is percent-decoded on its own, so "%2F" is a slash inside a segment and never separates segments.
// Empty inner segments ("/konsumen//5") are kept as empty segments; no pattern has one, so such a path matches
// no route.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace selatan::web {

std::vector<std::string> split_pattern(std::string_view pattern);

// The path and query of a request target: "/a/b?x=1" gives "/a/b" and "x=1"; the absolute form
// "http://host/a?x" gives "/a" and "x"; the asterisk form "*" gives "*"; any other target is its own path.
void split_target(std::string_view target, std::string& path, std::string& query);

// The decoded segments of a request path; nothing when a percent escape is malformed ("%4", "%zz").
std::optional<std::vector<std::string>> split_request_path(std::string_view path);

// A parameter segment: a colon followed by one or more ASCII letters, digits and underscores.
bool is_param_segment(std::string_view segment);

// Decodes %XX escapes (a plus stays a plus); nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace selatan::web
