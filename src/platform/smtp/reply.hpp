// A relay's reply: its code, its text (the lines of a multi-line reply joined by "\n"),
// the extension list of an EHLO reply, and the error text of an unexpected reply.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace selatan::smtp {

struct Reply {
  int code = 0;
  std::string text;
};

// One line of a reply, without its line end: "250-text" (more follow) or "250 text" / "250" (last).
struct ReplyLine {
  int code = 0;
  bool more = false;
  std::string_view text;
};

// Reads one reply line; std::nullopt when it is not of the form above.
std::optional<ReplyLine> parse_reply_line(std::string_view line);

// "%03d %s": the text a reply with an unexpected code fails the delivery with.
std::string describe(const Reply& reply);

// Keyword -> parameters, from the lines of an EHLO reply after the first. A keyword is the text
// before the first blank and is kept as written, so a lookup of "AUTH" finds only "AUTH".
class Extensions {
 public:
  static Extensions from_ehlo(const Reply& reply);
  bool has(const std::string& keyword) const { return keywords_.count(keyword) != 0; }

 private:
  std::map<std::string, std::string> keywords_;
};

}  // namespace selatan::smtp
