// Address check, base64 and the DATA section's encoding.
#include "platform/smtp/wire_text.hpp"

#include "platform/text/control.hpp"

namespace selatan::smtp {

// Checks addresses before they enter a command, and encodes credentials and the message for the
// wire. The checks only inspect their text; each encoder builds a new string in one pass.
bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool is_single_mailbox(std::string_view text) {
  auto at = text.find('@');
  // An empty text has no "@" and returns here before back() is called, which needs at least one
  // byte.
  if (at == std::string_view::npos || at == 0 || text.back() == '@') return false;
  for (unsigned char c : text) {
    if (text::is_control_or_blank(c) || c == '<' || c == '>' || c == ',') return false;
  }
  return true;
}

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from spreading their sign over the other bits. "Man"
    // becomes "TWFu".
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  std::size_t left = bytes.size() - i;
  if (left > 0) {
    // One byte left gives two characters and "==", two give three and "=": "M" becomes "TQ==".
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += left == 2 ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string data_section(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 8);
  // Starts true so that a dot as the very first byte is doubled too.
  bool line_start = true;
  char previous = '\0';
  for (char c : message) {
    if (line_start && c == '.') out += '.';
    if (c == '\n' && previous != '\r') out += '\r';
    out += c;
    line_start = c == '\n';
    previous = c;
  }
  // After a final CR only the LF is missing. "a" ends as "a\r\n.\r\n", and an empty message gives
  // just ".\r\n".
  if (!line_start) out += previous == '\r' ? "\n" : "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace selatan::smtp
