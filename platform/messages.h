// The installer's own words in a platform error's description, in the user's
// language. The English text is the key in the catalogue, so that a language without
// one, the "C" locale and every program that chooses no language show the words as
// written.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace Kavex::Platform {

// The text domain of the installer's own words: their catalogues are
// <folder>/<language>/LC_MESSAGES/kavex-installer.mo.
inline constexpr const char* textDomain = "kavex-installer";

// Takes the user's language for messages (LC_ALL, LC_MESSAGES or LANG, as the C
// library reads them) for the C library's texts of system errors, and so for
// std::error_code::message() and std::system_error::what(), and for translated().
// Messages only: numbers, character classes and whatever parses by them stay the "C"
// locale's. The texts come as UTF-8 whatever the character type; without that the C
// library transliterates them to ASCII. `catalogues` is the folder of the installer's
// own catalogues, absolute or relative to the running executable's folder as
// toolPath() takes it; never taken from the environment: entries of LANGUAGE and
// locale names that hold "/" or ".." are dropped from the environment first. Call
// once at start, before any other thread. Never throws: a language without a catalogue, or a folder that
// cannot be found, leaves the installer's own words in English.
void useUserLanguageForMessages(std::string_view catalogues) noexcept;

// Puts every category of the locale but messages back to "C", the user's language
// staying for messages, after a library has taken the user's locale for all of them:
// Qt's application object does so when it is made. Call on the main thread at once
// after that, before anything reads or prints a number. Never throws.
void keepUserLanguageForMessagesOnly() noexcept;

// `english` in the language chosen by useUserLanguageForMessages() when the
// installer's catalogue holds it, else `english` itself. Mark each text of the
// installer's own with it where it is written, as a literal: that is how the
// catalogue's sources are found (xgettext --keyword=translated). Leaves errno as it
// was. Thread-safe.
std::string translated(const char* english);

// `pattern` with each "%s" replaced, in order, by the next of `parts`; the parts
// themselves are never read as a pattern, so a "%s" in a path stays as it is. A
// pattern keeps its placeholders in its translations, so a language may order the
// words around them its own way.
std::string filledIn(std::string_view pattern, std::initializer_list<std::string_view> parts);

}  // namespace Kavex::Platform
