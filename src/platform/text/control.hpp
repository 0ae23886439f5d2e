// ASCII control characters: the C0 controls (0x00 to 0x1F, NUL, tab, CR and LF among them) and DEL (0x7F), none
// of which may reach a header line, a mail line, a log line or a file name as it is. No byte from 0x80 up is one:
// UTF-8 passes.
#pragma once

namespace selatan::text {

constexpr bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A control character or the blank (0x20): where a text must stay one word (a log field, an address, a URI).
constexpr bool is_control_or_blank(unsigned char c) { return c == ' ' || is_control(c); }

}  // namespace selatan::text
