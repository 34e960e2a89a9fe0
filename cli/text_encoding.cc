// Latin-1 stored text to and from UTF-8: each byte is one code point below
// U+0100, so the conversion is two-byte sequences C2/C3 xx and nothing else.
#include "text_encoding.h"

namespace dset::tool {

std::string StoredToUtf8(std::string_view stored) {
  std::string out;
  out.reserve(stored.size() + stored.size() / 4);
  for (const char c : stored) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

bool Utf8ToStored(std::string_view utf8, std::string *stored) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      continue;
    }
    // Only C2 and C3 lead characters U+0080..U+00FF; C0 and C1 would be
    // overlong forms of ASCII, and every other lead is above U+00FF.
    if ((lead != 0xC2 && lead != 0xC3) || i + 1 >= utf8.size()) return false;
    const auto next = static_cast<unsigned char>(utf8[i + 1]);
    if ((next & 0xC0) != 0x80) return false;
    out.push_back(static_cast<char>(((lead & 0x03) << 6) | (next & 0x3F)));
    ++i;
  }
  *stored = std::move(out);
  return true;
}

namespace {

// Whether `text` is well-formed UTF-8: no overlong form, surrogate, cut
// sequence or code point beyond U+10FFFF.
bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t n = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3
                   : lead < 0xF5 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    if (n > 2) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if ((lead == 0xE0 && next < 0xA0) || (lead == 0xED && next >= 0xA0) ||
          (lead == 0xF0 && next < 0x90) || (lead == 0xF4 && next >= 0x90)) {
        return false;
      }
    }
    i += n;
  }
  return true;
}

}  // namespace

std::string NameToUtf8(std::string_view name) {
  return IsUtf8(name) ? std::string(name) : StoredToUtf8(name);
}

std::string TypedToStored(std::string_view typed) {
  std::string stored;
  if (!Utf8ToStored(typed, &stored)) stored.assign(typed);
  return stored;
}

}  // namespace dset::tool
