// What the installer shows of a text that it did not write itself: an error's
// description can quote a server's bytes (the JSON library's parse errors echo the
// body) or a file's name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Kavex::Text {

// The most characters of a description that the window or standard error shows;
// more are cut and end in "…". Room for the longest sentence of the installer and
// a long path, and a status line that still fits the window.
inline constexpr std::size_t maximumShownLength = 300;

// `text` as valid UTF-8 without C1 control characters: what a terminal or a log shows
// safely. Each ill-formed byte and each C1 character becomes U+FFFD. Descriptions of
// errors can echo bytes from a file (the JSON library's parse errors do).
std::string readableText(std::string_view text);

// A description as it is shown, in the window or on standard error: readableText,
// on one line (tab, line feed, carriage return and the line and paragraph separators
// become spaces; every other C0 control, DEL, and the format characters that reorder
// or hide text, such as U+202E, U+200B and U+FEFF, become U+FFFD), with at most four
// combining marks in a row (general categories Mn and Me, of every script), and cut
// after maximumShownLength characters (code points) with "…" added. The categories come
// from the Unicode Character Database (text/unicode_categories.inc). Shown as plain text, never as markup. The error
// itself keeps its whole text.
std::string shownDescription(std::string_view text);

}  // namespace Kavex::Text
