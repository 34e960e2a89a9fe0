// Record selection: numbers and ranges, name patterns and kinds, and the
// kind names of vital words.
#include <dset/vital.h>
#include <gtest/gtest.h>

#include "cli/tool.h"

namespace {

using dset::tool::KindName;
using dset::tool::Selected;
using dset::tool::Selection;
using dset::tool::ValidateSelection;

// Each row breaks one rule: numbers start at 1, ranges run upwards, list items may not be empty,
// blanks are not skipped, and a number must fit its type. Kinds are matched by exact case, and
// "raw" is not one of them although VITAL_RAW exists.
TEST(Selection, MalformedSelectionsAreRefusedWithAMessage) {
  const Selection bad[] = {
      {"0", "", ""},   {"-3", "", ""},          {"3-1", "", ""},  {"a", "", ""},
      {"5,", "", ""},  {",5", "", ""},          {"1--2", "", ""}, {"99999999999", "", ""},
      {"", "", "raw"}, {"", "", "Acquisition"}, {" 5", "", ""},
  };
  for (const Selection &sel : bad) {
    std::string error;
    EXPECT_FALSE(ValidateSelection(sel, &error)) << sel.numbers << "/" << sel.kind;
    EXPECT_FALSE(error.empty());
    // Record 5 would match "5,", ",5" or " 5" under lenient parsing. Selected has to refuse these
    // itself, without relying on an earlier ValidateSelection.
    EXPECT_FALSE(Selected(sel, 5, "x", VITAL_ACQUISITION))
        << "an invalid selection selects nothing";
  }
  // A wholly empty selection is valid and sets no condition. "3-10" shows that bounds are compared
  // as numbers, since as text "10" sorts before "3".
  for (const Selection &sel : {Selection{}, Selection{"5", "", ""}, Selection{"3-10", "", ""},
                               Selection{"7,9,12-", "*", "state"}}) {
    std::string error;
    EXPECT_TRUE(ValidateSelection(sel, &error)) << sel.numbers << ": " << error;
  }
}

// All three parts must agree, and an empty part sets no condition. With "1-3", "s*" and "state",
// record 2 named "t2" passes on number and kind but fails on name.
TEST(Selection, NumbersRangesNamesAndKindsCombine) {
  struct Case {
    Selection sel;
    int number;
    const char *name;
    int32_t vital;
    bool selected;
  };
  // Both words carry VITAL_RAW as well, so a kind has to be recognised among other bits and not by
  // comparing the whole word.
  const int32_t acq = VITAL_ACQUISITION | VITAL_RAW, state = VITAL_STATE | VITAL_RAW;
  // Range ends are inclusive, and "12-" has no upper end, so it takes 100000. "?" needs exactly
  // one character and therefore does not match an empty name.
  const Case cases[] = {
      {{}, 1, "a", 0, true},
      {{"5", "", ""}, 5, "a", acq, true},
      {{"5", "", ""}, 4, "a", acq, false},
      {{"3-10", "", ""}, 3, "a", acq, true},
      {{"3-10", "", ""}, 10, "a", acq, true},
      {{"3-10", "", ""}, 11, "a", acq, false},
      {{"7,9,12-", "", ""}, 8, "a", acq, false},
      {{"7,9,12-", "", ""}, 9, "a", acq, true},
      {{"7,9,12-", "", ""}, 100000, "a", acq, true},
      {{"", "Survey*", ""}, 1, "Survey 2", acq, true},
      {{"", "Survey*", ""}, 1, "survey", acq, false},
      {{"", "C 1s", ""}, 1, "C 1s", acq, true},
      {{"", "?", ""}, 1, "", acq, false},
      {{"", "", "acquisition"}, 1, "a", acq, true},
      {{"", "", "acquisition"}, 1, "a", state, false},
      {{"", "", "state"}, 1, "a", state, true},
      {{"", "", "config"}, 1, "a", VITAL_CONFIG | VITAL_RAW, true},
      {{"", "", "spec"}, 1, "a", VITAL_SPEC, true},
      {{"", "", "spec"}, 1, "a", acq, false},
      {{"1-3", "s*", "state"}, 2, "s2", state, true},
      {{"1-3", "s*", "state"}, 2, "t2", state, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Selected(c.sel, c.number, c.name, c.vital), c.selected)
        << c.sel.numbers << " | " << c.sel.name_pattern << " | " << c.sel.kind << " on " << c.number
        << " " << c.name;
  }
}

TEST(Selection, KindNamesFollowTheVitalWord) {
  EXPECT_STREQ(KindName(0x30045), "acquisition");
  EXPECT_STREQ(KindName(0x500006), "state");
  EXPECT_STREQ(KindName(0x2004), "config");
  EXPECT_STREQ(KindName(0x21040), "spec");  // acquisition set-up records keep their technique bits
  // A word without a kind still yields a printable string, never null.
  EXPECT_STREQ(KindName(VITAL_RAW), "unknown");
}

}  // namespace
