// The command's argument helpers: integer validation, data-type words and
// the object name.
#include "dump/dump_file.h"

#include <dset/obj_utils.h>
#include <dset/vital.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Each row gives a text, its bounds, the expected return and the value afterwards. Every refused
// row expects -77, the starting value, so a failed call that wrote to the record would show.
TEST(ValidateIntegerParameter, Table) {
  struct Case {
    const char *text;
    int32_t minimum, maximum;
    int result;
    int32_t value;  // after the call; the record starts at -77
  } cases[] = {
      {"12", 1, INT32_MAX, 0, 12},
      {" 12", 1, INT32_MAX, 0, 12},
      {"+12", 1, INT32_MAX, 0, 12},
      {"\t7", 1, INT32_MAX, 0, 7},
      {"1", 1, 5, 0, 1},
      {"5", 1, 5, 0, 5},
      {"6", 1, 5, -1, -77},
      {"0", 1, 5, -1, -77},
      {"-3", 1, INT32_MAX, -1, -77},
      {"-3", -5, 5, 0, -3},
      {"12abc", 1, INT32_MAX, -1, -77},
      {"12 ", 1, INT32_MAX, -1, -77},
      {"", 1, INT32_MAX, -1, -77},
      {" ", 1, INT32_MAX, -1, -77},
      {"+", 1, INT32_MAX, -1, -77},
      {"1e3", 1, INT32_MAX, -1, -77},
      {"2147483647", 1, INT32_MAX, 0, INT32_MAX},
      // Beyond 32 bits the value saturates as a 32-bit conversion does.
      {"2147483648", 1, INT32_MAX, 0, INT32_MAX},
      {"99999999999", 1, INT32_MAX, 0, INT32_MAX},
      {"99999999999999999999999", 1, INT32_MAX, 0, INT32_MAX},
      {"99999999999", 1, 1000, -1, -77},
      {"-99999999999", INT32_MIN, 0, 0, INT32_MIN},
      {"-99999999999", 1, INT32_MAX, -1, -77},
  };
  for (const Case &c : cases) {
    // A fresh record per row, so that a value accepted in one row cannot pass for the result of
    // the next.
    INT_PARAM param = {-77, c.minimum, c.maximum};
    EXPECT_EQ(validate_integer_parameter(c.text, &param), c.result) << "[" << c.text << "]";
    EXPECT_EQ(param.value, c.value) << "[" << c.text << "]";
    // The bounds are only read by the call, on success and on failure alike.
    EXPECT_EQ(param.minimum, c.minimum);
    EXPECT_EQ(param.maximum, c.maximum);
  }
  // "3" is a valid number, so only the null record can cause the second refusal.
  INT_PARAM param = {0, 1, 10};
  EXPECT_EQ(validate_integer_parameter(nullptr, &param), -1);
  EXPECT_EQ(validate_integer_parameter("3", nullptr), -1);
}

TEST(MatchDataType, WordsMasksAndVersions) {
  struct Case {
    const char *word;
    uint32_t mask;
    int processed;
  } cases[] = {
      {"PROCESSED", VITAL_ACQUISITION, 1},
      {"processed", VITAL_ACQUISITION, 1},
      {"RAW", VITAL_ACQUISITION, 0},
      {"raw", VITAL_ACQUISITION, 0},
      {"STATE", VITAL_STATE, 0},
      {"state", VITAL_STATE, 0},
      {"CONFIG", VITAL_CONFIG, 0},
      {"config", VITAL_CONFIG, 0},
      {"SPEC", VITAL_SPEC, 0},
      {"spec", VITAL_SPEC, 0},
      {"ALL", 0xFFFFFFFFu, 0},
      {"all", 0xFFFFFFFFu, 0},
  };
  for (const Case &c : cases) {
    // No word selects version -1, so a match that failed to write its output would be noticed.
    uint32_t mask = 0;
    int processed = -1;
    ASSERT_EQ(match_data_type(c.word, &mask, &processed), 0) << c.word;
    EXPECT_EQ(mask, c.mask) << c.word;
    EXPECT_EQ(processed, c.processed) << c.word;
  }
  // Words are compared whole and in two spellings only: mixed case, a letter too few or too many,
  // and blanks on either side all fail. Unlike the integer parser, which accepts " 12", nothing
  // skips a leading blank here.
  for (const char *word : {"Raw", "ALl", "PROCESSE", "spec ", " all", "", "RAWX"}) {
    // Neither 123 nor 7 is in the table, so finding them afterwards proves a refused word leaves
    // both outputs alone.
    uint32_t mask = 123;
    int processed = 7;
    EXPECT_EQ(match_data_type(word, &mask, &processed), -1) << "[" << word << "]";
    EXPECT_EQ(mask, 123u);
    EXPECT_EQ(processed, 7);
  }
  EXPECT_EQ(match_data_type(nullptr, nullptr, nullptr), -1);
}

TEST(GetObjectName, CopiesTheAcquisitionName) {
  OBJECT *o = obj_create();
  ASSERT_NE(o, nullptr);
  char *name = nullptr;
  int length = -1;
  // Both failing calls share the same outputs, and the checks after them cover the two together.
  EXPECT_EQ(get_object_name(nullptr, &name, &length), -1);
  EXPECT_EQ(get_object_name(o, &name, &length), -1);  // no AID_region_name
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(length, -1);

  ASSERT_EQ(obj_dupe_put_string(o, AID_region_name, "Survey"), 0);
  ASSERT_EQ(get_object_name(o, &name, &length), 0);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "Survey");
  // The length is strlen's count, without the NUL: 6 for "Survey".
  EXPECT_EQ(length, 6);
  char *stored = nullptr;
  ASSERT_EQ(obj_get_char_array(o, AID_region_name, nullptr, &stored), 0);
  EXPECT_NE(name, stored);  // a copy of its own
  // The name comes from strdup, so it is freed here separately from the object.
  std::free(name);
  obj_destroy(o);
}

}  // namespace
