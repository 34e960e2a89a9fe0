/*
 * Checks the number and name validators against tables of inputs with their expected results, and
 * the path helpers against real entries in a temporary directory. For names, a null result means
 * accepted and any other result is compared as exact text, so inputs with several defects settle
 * which message wins. For numbers, the tests also check that a refused input leaves the parameter
 * as it was.
 */
#include <dset/validate.h>

#include <gtest/gtest.h>

#include <string>

#include "testutil.h"

namespace {

TEST(ValidateDouble, AcceptsCompleteNumbersWithinBounds) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"2.5", true, 2.5},   {"10", true, 10},       {"1e1", true, 10},   {" 2.5", true, 2.5},
      {"0", true, 0},       {"10.0001", false, 0},  {"-0.5", false, 0},  {"2.5x", false, 0},
      {"", false, 0},       {"2.5 ", false, 0},     {"abc", false, 0},
      // Not a number lies within no bounds.
      {"nan", false, 0},    {"-NAN", false, 0},     {"nan(1)", false, 0},
  };
  for (const Case& c : cases) {
    // The starting value -7 lies below the minimum of 0, so no accepted text can produce it.
    // Finding it afterwards shows that a refusal wrote nothing.
    DOUBLE_PARAM p{-7.0, 0.0, 10.0};
    EXPECT_EQ(validate_double_parameter(c.text, &p), c.ok ? 0 : -1) << '"' << c.text << '"';
    EXPECT_EQ(p.value, c.ok ? c.value : -7.0) << '"' << c.text << '"';
    EXPECT_EQ(p.minimum, 0.0);
    EXPECT_EQ(p.maximum, 10.0);
  }
  DOUBLE_PARAM p{0, 0, 1};
  EXPECT_EQ(validate_double_parameter(nullptr, &p), -1);
  EXPECT_EQ(validate_double_parameter("1", nullptr), -1);
}

TEST(ValidateFilename, MessagesInPriorityOrder) {
  EXPECT_STREQ(validate_filename_string(nullptr), "System Error : No string to validate");
  EXPECT_STREQ(validate_filename_string(""), "No file name");
  EXPECT_STREQ(validate_filename_string("a\tb"), "illegal space/tab in file name");
  EXPECT_STREQ(validate_filename_string("a b"), "illegal space/tab in file name");
  // The slash is allowed and the directory need not exist: this check looks only for null, empty
  // and blank.
  EXPECT_EQ(validate_filename_string("dir/name"), nullptr);
  EXPECT_EQ(validate_filename_string("noext"), nullptr);
}

TEST(ValidateDatasetFilename, MessagesInPriorityOrder) {
  testutil::TempDir dir;
  // With an empty directory path, the cases below would silently test names in the root directory
  // instead.
  ASSERT_FALSE(dir.path().empty());
  const std::string d = dir.path();
  // "my run.dsetz" has both a blank and trailing text and reports the blank; in a missing
  // directory the same name reports the directory. "run.dset/" has an empty file part, so the
  // directory check is skipped and the trailing slash is reported. The extension match is
  // case-sensitive, so "run.DSET" has none.
  struct Case {
    std::string text;
    const char* message;  // null: accepted
  } cases[] = {
      {d + "/run.dset", nullptr},
      {"/run.dset", nullptr},
      {d + "/run.DSET", "No .dset extension"},
      {d + "/run.dset2", "Trailing Characters After .dset"},
      {d + "/run.dset.old", "Trailing Characters After .dset"},
      {d + "/run.dset.dset", "Trailing Characters After .dset"},
      {d + "/my run.dset", "illegal space/tab in dataset name"},
      {d + "/my\trun.dset", "illegal space/tab in dataset name"},
      {d + "/my run.dsetz", "illegal space/tab in dataset name"},
      {"/nonexistent-dir-for-test/my run.dsetz", "Path to file does not exist"},
      {"run.dset", "Path to file does not exist"},
      {d + "/run.dset/", "Trailing Characters After .dset"},
      {d + "/missing/run.dset", "Path to file does not exist"},
  };
  for (const Case& c : cases) {
    const char* got = validate_dataset_filename_string(c.text.c_str());
    if (c.message == nullptr)
      EXPECT_EQ(got, nullptr) << c.text << " gave " << got;
    else
      EXPECT_STREQ(got, c.message) << c.text;
  }
  EXPECT_STREQ(validate_dataset_filename_string(nullptr), "System Error : No string to validate");
}

TEST(PathHelpers, FileNamePart) {
  const char* path = "a/b/c.dset";
  // The last slash is at index 3, so the name starts at 4. Comparing pointers shows that the
  // result lies inside the input and is not a copy.
  EXPECT_EQ(get_filename_from_path(path), path + 4);
  const char* bare = "c.dset";
  EXPECT_EQ(get_filename_from_path(bare), bare);
  const char* dir = "dir/";
  // Nothing follows the slash, so the result points at the terminating null and reads as an empty
  // string.
  EXPECT_EQ(get_filename_from_path(dir), dir + 4);
  EXPECT_STREQ(get_filename_from_path(dir), "");
}

TEST(PathHelpers, ExistenceOfFilesAndDirectories) {
  testutil::TempDir dir;
  const std::string file = dir.file("f");
  ASSERT_TRUE(testutil::WriteFile(file, "x"));
  EXPECT_EQ(file_exists(file.c_str()), 1);
  EXPECT_EQ(file_exists(dir.path().c_str()), 2);
  EXPECT_EQ(file_exists(dir.file("missing").c_str()), 0);
  EXPECT_EQ(directory_exists(dir.path().c_str()), 1);
  // The file exists, but a path that is not a directory gives the same 0 as a missing one.
  EXPECT_EQ(directory_exists(file.c_str()), 0);
  EXPECT_EQ(directory_exists(dir.file("missing").c_str()), 0);
}

}  // namespace
