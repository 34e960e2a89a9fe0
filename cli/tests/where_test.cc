// --where expressions: what they match on a record, and the messages of
// the ones refused.
#include "cli/where.h"

#include <dset/fields.h>
#include <dset/obj_utils.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using dset::tool::WhereExpr;

// Holds the record for the whole test, so every expression is matched against the same object and
// it is destroyed even after a failed ASSERT.
struct Owned {
  OBJECT *o = obj_create();
  ~Owned() { obj_destroy(o); }
};

// An XPS spectrum named "Si 2p" starting at 532.5, with no step.
void Fill(OBJECT *o) {
  // A failed ASSERT here returns from Fill only, not from the calling test, which would go on with
  // a partly filled record.
  ASSERT_EQ(obj_put_enum(o, AID_technique, F_XPS), 0);
  ASSERT_EQ(obj_put_double(o, AID_spectrum_start, 532.5), 0);
  // Negative so that a signed literal is tested too: -4 < -3 must hold.
  ASSERT_EQ(obj_put_int(o, AID_coord_n_points_x, -4), 0);
  ASSERT_EQ(obj_dupe_put_string(o, AID_region_name, "Si 2p"), 0);
  // The values do not matter: an array cannot be compared, and the expressions only ask whether
  // the field is present.
  const float y[] = {1, 2};
  ASSERT_EQ(obj_dupe_put_float_array(o, FID_ordinate_values, 2, y), 0);
}

// A field name on its own asks whether the record has that field. A missing field fails every
// comparison, so the step size is neither > 0 nor != 0, yet "not AID_spectrum_step_size" matches.
// "not" before a comparison negates its result: the name matches S*, so "not AID_region_name ~ S*"
// is false.
TEST(Where, MatchesTheRecordsContent) {
  Owned rec;
  Fill(rec.o);
  const struct {
    const char *expr;
    bool match;
  } cases[] = {
      {"AID_technique == F_XPS", true},
      {"AID_technique == XPS", true},  // the F_ prefix may be left off
      {"AID_technique != F_AES", true},
      {"AID_technique == 3", true},
      {"AID_spectrum_start > 500", true},
      {"AID_spectrum_start >= 532.5 and AID_spectrum_start <= 532.5", true},
      {"AID_spectrum_start < 500", false},
      {"AID_spectrum_start = 532.5", true},
      {"AID_coord_n_points_x < -3", true},
      {"AID_region_name ~ 'Si*'", true},
      {"AID_region_name ~ \"Si 2?\"", true},
      {"AID_region_name ~ si*", false},  // patterns are case-sensitive
      {"AID_region_name !~ 'O*'", true},
      {"AID_region_name == 'Si 2p'", true},
      {"AID_spectrum_step_size > 0", false},  // missing: no comparison matches
      {"AID_spectrum_step_size != 0", false},
      {"not AID_spectrum_step_size", true},
      {"FID_ordinate_values", true},
      {"not (AID_technique == F_XPS or AID_spectrum_start > 1000)", false},
      {"AID_technique == F_AES or AID_spectrum_start > 500 and AID_region_name ~ S*", true},
      {"(AID_technique == F_AES or AID_spectrum_start > 500) and not AID_region_name ~ S*", false},
      {"! FID_aborted && AID_technique == F_XPS || AID_technique == F_AES", true},
      {"1 == F_XPS", true},  // a field by its ID
  };
  for (const auto &c : cases) {
    std::string error;
    auto expr = WhereExpr::Parse(c.expr, &error);
    // Has to be an ASSERT, since the next line dereferences the expression.
    ASSERT_NE(expr, nullptr) << c.expr << ": " << error;
    EXPECT_EQ(expr->Matches(rec.o), c.match) << c.expr;
  }
}

// Field names, types and operators are all checked while parsing, with no record at hand, so a bad
// expression is refused before anything is matched.
TEST(Where, RefusedExpressionsSayWhy) {
  const struct {
    const char *expr;
    // A part of the expected message. Positions count from 1: "AID_technique == F_XPS and" has 26
    // characters, so the field missing after it is reported at position 27, one past the end.
    const char *message;
  } cases[] = {
      {"AID_history == 1", "unknown field 'AID_history'; did you mean 'FID_history'"},
      {"AID_spectrum_start > abc", "AID_spectrum_start (double) is a number: 'abc' is none"},
      {"AID_spectrum_start ~ '5*'", "~ and !~ match texts only"},
      {"AID_technique == F_XPX", "has no value 'F_XPX' (F_T_UNSPECIFIED"},
      {"AID_technique > F_XPS", "is an enum: compare it with == or !="},
      {"AID_region_name < 'a'", "is a text: compare it with ==, !=, ~ or !~, not <"},
      {"FID_ordinate_values > 1", "(float[]) is an array"},
      {"FID_aborted == 1", "holds no value to compare"},
      {"AID_technique ==", "a value expected after 'AID_technique =='"},
      {"AID_technique == F_XPS and", "a field expected at position 27"},
      {"(AID_technique == F_XPS", "')' expected"},
      {"AID_technique == F_XPS)", "unexpected ')'"},
      {"AID_region_name == 'Si", "unterminated '"},
      {"AID_technique & 1", "write and, or"},
      {"AID_technique =< 1", "unknown operator '=<'"},
      {"AID_technique == F_XPS F_AES", "unexpected 'F_AES'"},
  };
  for (const auto &c : cases) {
    std::string error;
    EXPECT_EQ(WhereExpr::Parse(c.expr, &error), nullptr) << c.expr;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.expr << " gave: " << error;
    // With a start position of 0, rfind can match only at the very beginning, so this tests the
    // prefix without searching the whole message.
    EXPECT_EQ(error.rfind("--where: ", 0), 0u) << error;
  }
  std::string deep;
  // 100000 open levels in 500000 characters. The parser must stop at a depth limit of its own,
  // because nesting taken from the input could otherwise exhaust the stack.
  for (int i = 0; i < 100000; ++i) deep += "not (";
  std::string error;
  EXPECT_EQ(WhereExpr::Parse(deep + "FID_aborted", &error), nullptr);
  EXPECT_NE(error.find("nested too deeply"), std::string::npos) << error;
  // Preset so that the last check proves Parse clears the message. Null therefore has two
  // meanings, which callers tell apart by the text: empty for no filter, filled for a refused
  // expression.
  error.assign(1, 'x');
  EXPECT_EQ(WhereExpr::Parse("  ", &error), nullptr);
  EXPECT_TRUE(error.empty()) << "an empty expression is no filter, not an error";
}

}  // namespace
