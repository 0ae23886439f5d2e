// The text a cell holds: valid UTF-8, at most 32767 characters, and its escaped form inside the sheet's XML.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace selatan::xlsx {

inline constexpr std::size_t max_cell_chars = 32767;

// True when the text is valid UTF-8 of at most max_cell_chars characters, i.e. a cell holds it unchanged.
bool fits_cell(std::string_view text);

// The text as a cell holds it: each byte that does not belong to a valid UTF-8 sequence becomes U+FFFD, and
// the text ends after max_cell_chars characters (a whole sequence is kept or dropped, never split).
std::string cell_text(std::string_view text);

// Appends the text as XML element content. Beyond & < >, a CR becomes a character reference (a raw one would
// read back as LF), characters XML cannot carry (C0 controls other than tab and LF, U+FFFE, U+FFFF) take the
// spreadsheet form _xHHHH_, and a literal "_xHHHH_" in the text is protected as "_x005F_xHHHH_".
void append_xml_text(std::string& out, std::string_view text);

// True when the text begins or ends with a blank, tab, CR or LF, which a reader keeps only under
// xml:space="preserve".
bool needs_space_preserve(std::string_view text);

}  // namespace selatan::xlsx
