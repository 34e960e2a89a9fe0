// Stored Latin-1 text to UTF-8 and back: every byte value survives, and
// what Latin-1 cannot hold is refused rather than mangled.
#include <gtest/gtest.h>

#include <string>

#include "cli/text_encoding.h"

namespace {

using dset::tool::NameToUtf8;
using dset::tool::StoredToUtf8;
using dset::tool::TypedToStored;
using dset::tool::Utf8ToStored;

TEST(TextEncoding, EveryByteValueRoundTrips) {
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string utf8 = StoredToUtf8(all);
  EXPECT_EQ(utf8.size(), 127u + 2 * 128u);
  std::string back;
  ASSERT_TRUE(Utf8ToStored(utf8, &back));
  EXPECT_EQ(back, all);
}

TEST(TextEncoding, LatinOneCharactersBecomeTheirUtf8Form) {
  struct Case {
    std::string stored, utf8;
  };
  const Case cases[] = {
      {"C 1s", "C 1s"},
      {"Caf\xe9", "Caf\xc3\xa9"},
      {"\xb5m", "\xc2\xb5m"},
      {"\x80\x9f", "\xc2\x80\xc2\x9f"},  // C1 controls are characters too
      {"\xff", "\xc3\xbf"},
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(StoredToUtf8(c.stored), c.utf8) << c.stored;
}

TEST(TextEncoding, RefusesWhatLatinOneCannotStore) {
  const std::string refused[] = {
      "\xe2\x82\xac",      // U+20AC, the euro sign
      "\xf0\x9f\x98\x80",  // beyond the BMP
      "\xc3",              // cut sequence
      "\xc3\x28",          // lead without continuation
      "\xc1\xbf",          // overlong ASCII
      "\xa9",              // a bare Latin-1 byte is not UTF-8
  };
  for (const std::string &text : refused) {
    std::string stored = "kept";
    EXPECT_FALSE(Utf8ToStored(text, &stored)) << text;
    EXPECT_EQ(stored, "kept");
  }
}

TEST(TextEncoding, TypedTextMatchesTheStoredBytes) {
  struct Case {
    std::string typed, stored;
  };
  const Case cases[] = {
      {"C 1s*", "C 1s*"},
      {"Caf\xc3\xa9*", "Caf\xe9*"},          // UTF-8 terminal: the Latin-1 bytes
      {"Caf\xc3\x83\xc2\xa9", "Caf\xc3\xa9"},  // "CafÃ©": stored bytes that look like UTF-8
      {"Caf\xe9*", "Caf\xe9*"},              // Latin-1 terminal: as typed
      {"5 \xe2\x82\xac", "5 \xe2\x82\xac"},    // no Latin-1 form: as a UTF-8 writer stored it
  };
  for (const Case &c : cases) EXPECT_EQ(TypedToStored(c.typed), c.stored) << c.typed;
}

TEST(TextEncoding, FileNamesStayUtf8) {
  struct Case {
    std::string name, utf8;
  };
  const Case cases[] = {
      {"/data/run 1.dset", "/data/run 1.dset"},
      {"/data/M\xc3\xbcller/a.dset", "/data/M\xc3\xbcller/a.dset"},  // UTF-8 stays
      {"/data/M\xfcller/a.dset", "/data/M\xc3\xbcller/a.dset"},       // Latin-1 bytes
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xc3", "\xc3\x83"},                        // cut sequence
      {"\xc0\xaf", "\xc3\x80\xc2\xaf"},               // overlong
      {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},   // surrogate
      {"\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},  // beyond U+10FFFF
  };
  for (const Case &c : cases) EXPECT_EQ(NameToUtf8(c.name), c.utf8) << c.name;
}

}  // namespace
