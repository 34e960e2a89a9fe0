// The one reading of a dataset's texts: stored bytes are Latin-1 (each byte
// 1-255 the character of the same number), and every output meant for
// another program is UTF-8. Every exporter converts through these two calls
// (doc/text.md gives the rule and why).
#ifndef DSET_CLI_TEXT_ENCODING_H
#define DSET_CLI_TEXT_ENCODING_H

#include <string>
#include <string_view>

namespace dset::tool {

// What the exports declare and what the file holds.
inline constexpr const char *kOutputCharset = "UTF-8";
inline constexpr const char *kStoredCharset = "ISO-8859-1";

// The UTF-8 form of stored text: ASCII stays, each byte 0x80-0xFF becomes
// the two bytes of its Latin-1 character. Never fails; a NUL in `stored` is
// kept (texts end at their first NUL before they get here).
std::string StoredToUtf8(std::string_view stored);

// The stored bytes of a UTF-8 text (what a user typed). False, with *stored
// unchanged, when `utf8` is not valid UTF-8 or holds a character above
// U+00FF, which Latin-1 cannot store.
bool Utf8ToStored(std::string_view utf8, std::string *stored);

// A name that is no stored text (a file's path, as the system gave it) in
// UTF-8 for an output: unchanged when it is valid UTF-8, otherwise each
// byte as its Latin-1 character, so that the output stays UTF-8.
std::string NameToUtf8(std::string_view name);

// What a user typed to match stored texts (a --name pattern, a --where
// text) as stored bytes: the Latin-1 bytes of its characters when it is
// UTF-8 that Latin-1 holds; otherwise the bytes as typed, which is what a
// Latin-1 terminal sends and what a writer that stored UTF-8 left.
std::string TypedToStored(std::string_view typed);

}  // namespace dset::tool

#endif  // DSET_CLI_TEXT_ENCODING_H
