// Byte-level encodings of the dialogue: the checks of addresses (line breaks, a single mailbox), base64 for
// AUTH PLAIN, and the DATA section (dot-stuffing, CR LF line ends, the closing ".").
#pragma once

#include <string>
#include <string_view>

namespace selatan::smtp {

// True when `text` holds a CR or an LF, which would let it end a command line early.
bool has_line_break(std::string_view text);

// True when `text` can stand alone between the angle brackets of MAIL FROM:<…> or RCPT TO:<…> and on a To line
// as one address: an "@" with text on both sides, and no blank, control character, angle bracket or comma, any
// of which could close the path early, add parameters to the command or a second address to the header.
bool is_single_mailbox(std::string_view text);

// Standard base64 alphabet with "=" padding.
std::string base64(std::string_view bytes);

// The bytes sent after the DATA reply: a line beginning with "." gets a second "." in front,
// an LF not preceded by CR becomes CR LF, an unfinished last line is ended, then ".\r\n".
std::string data_section(std::string_view message);

}  // namespace selatan::smtp
