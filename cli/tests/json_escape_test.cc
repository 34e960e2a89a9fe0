// The JSON string escaper: every text, valid UTF-8 or not, becomes one
// valid JSON string that reads back to the same characters.
#include <gtest/gtest.h>

#include "cli/json.h"

namespace {

std::string Escaped(std::string_view text) {
  std::string out;
  dset::tool::AppendJsonString(&out, text);
  return out;
}

TEST(JsonString, EscapesWhatJsonRequires) {
  struct Case {
    std::string text, json;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"C 1s", "\"C 1s\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("nul\0in", 6), "\"nul\\u0000in\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
      {"/", "\"/\""},
      {"\xc3\xa5ngstr\xc3\xb6m", "\"\xc3\xa5ngstr\xc3\xb6m\""},  // valid UTF-8 stays
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x85 \xc2\x9f \xc2\xa0", "\"\\u0085 \\u009f \xc2\xa0\""},  // C1 controls escaped
      {"\xb5m", "\"\\u00b5m\""},                                 // Latin-1 micro sign
      {"\xc3", "\"\\u00c3\""},                                   // cut sequence
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},                        // overlong
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},             // surrogate
      {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},  // beyond U+10FFFF
  };
  for (const Case &c : cases) EXPECT_EQ(Escaped(c.text), c.json) << c.text;
}

}  // namespace
