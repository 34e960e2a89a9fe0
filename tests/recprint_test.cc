// recprint end to end: the built command run on dataset files written with
// the library's writers, whole outputs compared with the expected text.
#include <dset/dataset.h>
#include <dset/obj_dump.h>
#include <dset/obj_utils.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dataset/format.h"
#include "dataset_testutil.h"
#include "testutil.h"
#include "writer_testutil.h"

#ifndef RECPRINT_PATH
#error "recprint_test needs the recprint executable"
#endif

namespace {

namespace fmt = dset::format;
using testutil::CommandResult;
using testutil::TempDir;
using writertest::Dataset;
using writertest::Object;

// Compared byte for byte, so the blank line at the end counts. For a wrong datatype word this text
// is expected after the line that names the word.
const char kUsage[] =
    "Usage: recprint <file-name> <datatype> [maxNumArrayElements]\n\n"
    "Where datatype is one of: ALL, RAW, PROCESSED, STATE, CONFIG or SPEC\n"
    "If maxNumArrayElements is specified it must be in the range 1 to 2147483647 inclusive.\n\n";

// Quotes one argument for the shell. A single quote inside closes the string, adds an escaped
// quote and opens it again, so a'b becomes 'a'\''b'. An empty argument becomes '' and still
// reaches the command as an argument, which the cases with an empty datatype or limit depend on.
std::string Quote(const std::string &arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs recprint in `dir` with the given arguments.
CommandResult Recprint(const std::string &dir, const std::vector<std::string> &args) {
  // The cd lets the tests pass bare file names, which then appear unchanged in the headings and
  // messages. RECPRINT_PATH has to be absolute, since a relative one would be looked up from
  // `dir`.
  std::string command = "cd " + Quote(dir) + " && " + Quote(RECPRINT_PATH);
  for (const std::string &a : args) command.append(" ").append(Quote(a));
  return testutil::RunCommand(command);
}

// Expected dumps are found from the source directory, not from the working directory of the test.
std::string Golden(const std::string &name) {
  return testutil::ReadFile(std::string(DSET_SOURCE_DIR) + "/tests/golden/" + name);
}

// Builds the three lines expected before a record's fields. For an object without a region name
// the caller passes UNKNOWN. With an empty comment the second line still ends in the blank after
// its equals sign.
std::string Heading(const std::string &file, const std::string &comment, const std::string &name,
                    int record) {
  return "Dataset filename          = " + file + "\nDataset Comment           = " + comment +
         "\nObject name               = " + name + "/" + std::to_string(record) + "\n";
}

// The byte offset of record r's index entry in a file of at most 64 records.
off_t EntryOffset(int r) { return fmt::kFirstIndexBlock + fmt::EntryOffset(r - 1); }

// Reads the file afresh on each call, so words patched since the last call are seen.
uint32_t FileWord(const std::string &path, off_t offset) {
  return dstest::GetWord(testutil::ReadFile(path), static_cast<size_t>(offset));
}

// Offset, in the file, of the first occurrence of the big-endian word at or
// after `from`; -1 if none.
off_t FindWord(const std::string &path, uint32_t word, off_t from) {
  // Steps by whole words from `from`, so `from` must lie on a word boundary of the record; a match
  // at another alignment is passed over. The search runs on to the end of the file and can leave
  // the record it began in.
  const std::string bytes = testutil::ReadFile(path);
  for (size_t at = static_cast<size_t>(from); at + 4 <= bytes.size(); at += 4) {
    if (dstest::GetWord(bytes, at) == word) return static_cast<off_t>(at);
  }
  // Callers assert that the result is greater than their start offset, which also catches this -1
  // before it is used as a place to patch.
  return -1;
}

// The caller gets the new object and has to hand it on; here that is done through Block.
OBJECT *Position(double x) {
  OBJECT *p = obj_create();
  EXPECT_EQ(obj_put_double(p, FID_xcoord, x), 0);
  return p;
}

// Collects the pointers, in the order given, in a malloc'd array that outlives this call. The
// tests hand the block and its objects to the containing object and do not free them afterwards.
OBJECT **Block(std::initializer_list<OBJECT *> objects) {
  auto **block = static_cast<OBJECT **>(std::malloc(objects.size() * sizeof(OBJECT *)));
  size_t k = 0;
  for (OBJECT *o : objects) block[k++] = o;
  return block;
}

// Takes over `object`: `owned` is built before the checks, so its destructor runs on an early
// return too. A failed ASSERT leaves this function but not the calling test, which goes on.
// Records are numbered from 1 in the order of these calls.
void Write(DATASET *ds, OBJECT *object) {
  Object owned(object);
  ASSERT_NE(object, nullptr);
  ASSERT_EQ(write_new_object(ds, owned), 0);
}

// A file with one record of each kind:
//   1 "Survey"  XPS spectrum, with a processed version
//   2 "Move"    state change
//   3 "Spec"    acquisition specification
//   4 (no name) instrument configuration
//   5 "Auger"   AES line scan with a position table, never processed
//   6 "Hidden"  a record whose vital word is cleared
class MixedFile : public ::testing::Test {
 protected:
  // The order of the writes fixes the record numbers that Record() and the index patch below rely
  // on; a new record belongs at the end, or those numbers must change with it.
  void SetUp() override {
    path_ = dir_.file("mixed.dset");
    {
      // The inner block closes the dataset before it is opened again for writing.
      Dataset ds(path_, DS_MODE_CREATE);
      ASSERT_TRUE(ds);
      ASSERT_EQ(add_dataset_identity(ds, "Bench 1", "Test comment"), 0);
      Write(ds, Survey({1, 2.5, 3}, false));

      OBJECT *move = obj_create();
      obj_put_double(move, FID_xcoord, 1.5);
      obj_dupe_put_string(move, AID_region_name, "Move");
      obj_put_enum(move, FID_change_of_state, F_POSITION);
      Write(ds, move);

      OBJECT *spec = obj_create();
      obj_put_enum(spec, AID_technique, F_XPS);
      obj_dupe_put_string(spec, AID_region_name, "Spec");
      obj_put_int(spec, AID_acquisition_specification, 1);
      Write(ds, spec);

      // No region name is put here, so the heading of record 4 is expected to say UNKNOWN.
      OBJECT *config = obj_create();
      obj_dupe_put_string(config, CID_instrument_name, "Box");
      const int32_t techniques[] = {F_XPS, F_AES};
      obj_dupe_put_enum_array(config, CID_techniques_available, 2, techniques);
      Write(ds, config);

      // Without a processed version this record shows what PROCESSED prints in that case: the
      // record as first written.
      OBJECT *auger = obj_create();
      obj_put_enum(auger, AID_technique, F_AES);
      obj_put_enum(auger, AID_scan_type, F_LINESCAN);
      obj_dupe_put_string(auger, AID_region_name, "Auger");
      obj_put_OBJECT_array(auger, FID_position_table, 1, Block({Position(2)}));
      Write(ds, auger);

      // An ordinary record when written. It disappears from the expected output because of the
      // vital word cleared at the end of SetUp.
      OBJECT *hidden = obj_create();
      obj_dupe_put_string(hidden, AID_region_name, "Hidden");
      obj_put_int(hidden, FID_primary_mass, 5);
      Write(ds, hidden);
    }
    {
      Dataset ds(path_, DS_MODE_WRITE);
      ASSERT_TRUE(ds);
      Object processed(Survey({10, 20, 30}, true));
      // The object is newly built, not read from the file, so it has to be told which record it is
      // a version of: 1, the first survey.
      processed->objno = 1;
      ASSERT_EQ(write_new_processed_version(ds, processed), 0);
    }
    // Patched after the dataset is closed, directly in the file. Entry 6 is the sixth of the first
    // index block, as EntryOffset counts from 1.
    ASSERT_TRUE(dstest::PutWord(path_, EntryOffset(6) + fmt::kEntryVitalOffset, 0));
  }

  // Builds both versions of record 1. They differ in their values and in the aborted flag, so a
  // dump of the wrong version cannot pass. The caller owns the result.
  static OBJECT *Survey(std::initializer_list<float> values, bool processed) {
    OBJECT *o = obj_create();
    obj_put_enum(o, AID_technique, F_XPS);
    obj_put_enum(o, AID_scan_type, F_SPECTRUM);
    obj_put_double(o, AID_spectrum_start, 1200);
    obj_dupe_put_float_array(o, FID_ordinate_values, static_cast<int>(values.size()), values.begin());
    obj_dupe_put_string(o, AID_region_name, "Survey");
    if (processed) obj_put_void(o, FID_aborted);
    return o;
  }

  // Expected text of one record, heading included. `processed` matters for record 1 alone. The
  // number column is as wide as the longest field ID and the descriptions are padded to the
  // longest one, so adding a field can shift every line of its record.
  std::string Record(int r, bool processed = false) const {
    const std::string c = "Test comment";
    switch (r) {
      case 1:
        // Field 110 makes the number column three wide: Technique stands as "  1" here and as " 1"
        // in the raw version below.
        if (processed)
          return Heading("mixed.dset", c, "Survey", 1) +
                 "  1 Technique           = F_XPS\n"
                 "  2 Scan type           = F_SPECTRUM\n"
                 "  3 Spectrum scan start = 1200 eV\n"
                 " 12 Ordinate values     = {10, 20, 30}\n"
                 " 37 Acquisition name    = Survey\n"
                 "110 Object Aborted      = True\n";
        return Heading("mixed.dset", c, "Survey", 1) +
               " 1 Technique           = F_XPS\n"
               " 2 Scan type           = F_SPECTRUM\n"
               " 3 Spectrum scan start = 1200 eV\n"
               "12 Ordinate values     = {1, 2.5, 3}\n"
               "37 Acquisition name    = Survey\n";
      case 2:
        return Heading("mixed.dset", c, "Move", 2) +
               "14 X-coordinate      = 1.5 millimetres\n"
               "37 Acquisition name  = Move\n"
               "38 State change type = F_POSITION\n";
      case 3:
        return Heading("mixed.dset", c, "Spec", 3) +
               "   1 Technique                 = F_XPS\n"
               "  37 Acquisition name          = Spec\n"
               "3024 Acquisition specification = 1\n";
      case 4:
        return Heading("mixed.dset", c, "UNKNOWN", 4) +
               "5000 Instrument name      = Box\n"
               "5001 Techniques available = {F_XPS, F_AES}\n";
      // An object inside an array is indented by four for its braces and by eight for its fields.
      // It has column widths of its own: "X-coordinate" is not padded to the length of
      // "Manipulator positions".
      case 5:
        return Heading("mixed.dset", c, "Auger", 5) +
               " 1 Technique             = F_AES\n"
               " 2 Scan type             = F_LINESCAN\n"
               "37 Acquisition name      = Auger\n"
               "85 Manipulator positions = {\n"
               "    {\n"
               "        14 X-coordinate = 2 millimetres\n"
               "    }\n"
               "}\n";
    }
    // Reached for record 6, which has no text because no datatype is expected to print it.
    return "";
  }

  TempDir dir_;
  // Used to patch the file and to run the command from another directory, so it has to be a full
  // path.
  std::string path_;
};

TEST_F(MixedFile, EveryDataTypeWord) {
  const std::string all = Record(1) + Record(2) + Record(3) + Record(4) + Record(5);
  const std::string raw = Record(1) + Record(5);
  // PROCESSED takes the processed version of record 1 and falls back to the raw data of record 5.
  // State changes, specifications and configurations stay out, as with RAW.
  const std::string processed = Record(1, true) + Record(5);
  struct Case {
    const char *upper, *lower;
    std::string out;
  } cases[] = {
      {"ALL", "all", all},
      {"RAW", "raw", raw},
      {"PROCESSED", "processed", processed},
      {"STATE", "state", Record(2)},
      {"CONFIG", "config", Record(4)},
      {"SPEC", "spec", Record(3)},
  };
  for (const Case &c : cases) {
    // Words in all capitals and all small letters are accepted alike; the mixed forms are refused
    // in ArgumentAndFileNameErrors.
    for (const char *word : {c.upper, c.lower}) {
      const CommandResult r = Recprint(dir_.path(), {"mixed.dset", word});
      EXPECT_EQ(r.out, c.out) << word;
      EXPECT_EQ(r.err, "") << word;
      EXPECT_EQ(r.status, 0) << word;
    }
  }
}

TEST_F(MixedFile, ArgumentAndFileNameErrors) {
  // The name is good and the file exists, so this case gets past the name check and fails on
  // opening.
  ASSERT_TRUE(testutil::WriteFile(dir_.file("junk.dset"), std::string(2000, 'x')));
  const std::string usage = kUsage;
  // The cases also fix the order of the checks: number of arguments, limit, datatype word, file
  // name, then opening. With "mixed.txt" and "spec " both wrong, the datatype is the one reported.
  // A limit must be decimal with nothing after it, so "12 " and "0x10" are refused.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, usage},
      {{"mixed.dset"}, usage},
      {{"mixed.dset", "ALL", "4", "5"}, usage},
      {{"mixed.dset", "ALL", "0"}, usage},
      {{"mixed.dset", "ALL", "-3"}, usage},
      {{"mixed.dset", "ALL", "12abc"}, usage},
      {{"mixed.dset", "ALL", "12 "}, usage},
      {{"mixed.dset", "ALL", ""}, usage},
      {{"mixed.dset", "ALL", "0x10"}, usage},
      {{"mixed.dset", "Raw", "0"}, usage},  // the limit is checked first
      {{"mixed.dset", "Raw"}, "Incorrect datatype parameter: Raw\n" + usage},
      {{"mixed.dset", "Processed"}, "Incorrect datatype parameter: Processed\n" + usage},
      {{"mixed.dset", "aLL"}, "Incorrect datatype parameter: aLL\n" + usage},
      {{"mixed.dset", ""}, "Incorrect datatype parameter: \n" + usage},
      {{"mixed.txt", "spec "}, "Incorrect datatype parameter: spec \n" + usage},
      {{"mixed.DSET", "ALL"}, "File must be a dataset name including .dset :- mixed.DSET\n"},
      {{"dset", "ALL"}, "File must be a dataset name including .dset :- dset\n"},
      {{"mixed.dse", "ALL"}, "File must be a dataset name including .dset :- mixed.dse\n"},
      {{"mixed.dset.bak", "ALL"},
       "File must be a dataset name including .dset :- mixed.dset.bak\n"},
      {{"missing.dset", "ALL"}, "Error opening dataset file :- missing.dset\n"},
      {{".dset", "ALL"}, "Error opening dataset file :- .dset\n"},  // passes the name check
      {{"junk.dset", "ALL"}, "Error opening dataset file :- junk.dset\n"},
  };
  for (const Case &c : cases) {
    std::string shown;
    // Brackets keep an empty argument visible in a failure message: "mixed.dset" and "" show as
    // [mixed.dset][].
    for (const std::string &a : c.args) shown += "[" + a + "]";
    const CommandResult r = Recprint(dir_.path(), c.args);
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.out, "") << shown;
    // The exit status is expected to be 0 even for errors, so standard error is what tells them
    // apart from success.
    EXPECT_EQ(r.status, 0) << shown;
  }
}

TEST_F(MixedFile, FileNameIsPrintedAsTyped) {
  const CommandResult r = Recprint(dir_.path(), {"./mixed.dset", "STATE"});
  // Takes the first line with its newline. If there is none, npos + 1 wraps to 0 and the empty
  // string fails the comparison.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Dataset filename          = ./mixed.dset\n");
  // Run from the root directory, so the file is found by its full path and not by the working
  // directory.
  const CommandResult abs = Recprint("/", {path_, "STATE"});
  EXPECT_EQ(abs.out.substr(0, abs.out.find('\n') + 1),
            "Dataset filename          = " + path_ + "\n");
}

TEST_F(MixedFile, UnreadableIndexIsReportedAfterTheHeading) {
  // The header stays whole and the cut falls 100 bytes into the first index block. Opening still
  // works, and the failure is expected as a dumping error, not an opening error.
  ASSERT_TRUE(dstest::Truncate(path_, fmt::kFirstIndexBlock + 100));
  const CommandResult r = Recprint(dir_.path(), {"mixed.dset", "ALL"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error dumping dataset mixed.dset\n");
  EXPECT_EQ(r.status, 0);
}

// The header's comment field is 80 bytes; a damaged one without its NUL is
// printed within those 80 bytes.
TEST_F(MixedFile, CommentWithoutNulStaysWithinItsField) {
  // Fills the field to its last byte, leaving no room for a terminator.
  const std::string comment(fmt::kTextSize, 'c');
  ASSERT_TRUE(dstest::PatchFile(path_, fmt::kCommentOffset, comment.data(), comment.size()));
  const CommandResult r = Recprint(dir_.path(), {"mixed.dset", "STATE"});
  const std::string prefix = "Dataset filename          = mixed.dset\nDataset Comment           = ";
  // Checked before the text after the prefix is cut out, since the offsets below assume the prefix
  // is there.
  ASSERT_EQ(r.out.compare(0, prefix.size(), prefix), 0) << r.out;
  const size_t end = r.out.find('\n', prefix.size());
  const std::string shown = r.out.substr(prefix.size(), end - prefix.size());
  // Either 79 or 80 characters will do: the last byte may be given up for a terminator, but
  // nothing beyond the field may appear.
  EXPECT_GE(shown.size(), comment.size() - 1);
  EXPECT_LE(shown.size(), comment.size());
  EXPECT_EQ(shown.find_first_not_of('c'), std::string::npos) << shown;
  // The record must still follow the damaged comment. Record(2) is compared from "Object name" on,
  // because its own heading holds the undamaged comment.
  EXPECT_NE(r.out.find(Record(2).substr(Record(2).find("Object name"))), std::string::npos);
}

TEST(Recprint, EmptyDatasetPrintsNothing) {
  TempDir dir;
  {
    // Created and closed without a write; a dataset with no records is expected to be no error.
    Dataset ds(dir.file("empty.dset"), DS_MODE_CREATE);
    ASSERT_TRUE(ds);
  }
  const CommandResult r = Recprint(dir.path(), {"empty.dset", "ALL"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// The limit argument on a record of ten ordinate values 1..10.
TEST(Recprint, ArrayLimitArgument) {
  TempDir dir;
  {
    Dataset ds(dir.file("lim.dset"), DS_MODE_CREATE);
    ASSERT_TRUE(ds);
    OBJECT *o = obj_create();
    const float values[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    obj_dupe_put_float_array(o, FID_ordinate_values, 10, values);
    obj_dupe_put_string(o, AID_region_name, "Lim");
    Write(ds, o);
  }
  const std::string whole = "{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}";
  // A limit n below the array's length prints the first half, rounded up, and the rest from the
  // end. For 3 that is 2 + 1 with 10 - 3 = 7 left out; for 9 it is 5 + 4 with 1 left out. First
  // and last are printed even for 1, so 1 and 2 give the same text. A leading blank or plus sign
  // is accepted.
  struct Case {
    std::vector<std::string> limit;
    std::string values;
  } cases[] = {
      {{}, whole},
      {{"1"}, "{1,  ... 8 unprinted elements ... 10}"},
      {{"2"}, "{1,  ... 8 unprinted elements ... 10}"},
      {{"3"}, "{1, 2,  ... 7 unprinted elements ... 10}"},
      {{"+3"}, "{1, 2,  ... 7 unprinted elements ... 10}"},
      {{"9"}, "{1, 2, 3, 4, 5,  ... 1 unprinted elements ... 7, 8, 9, 10}"},
      {{"10"}, whole},
      {{" 12"}, whole},
      {{"2147483647"}, whole},
      {{"99999999999"}, whole},  // beyond 32 bits: taken as 2147483647
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"lim.dset", "ALL"};
    // An empty `limit` adds no argument at all, which is not the same as passing an empty string.
    args.insert(args.end(), c.limit.begin(), c.limit.end());
    const CommandResult r = Recprint(dir.path(), args);
    EXPECT_EQ(r.out, Heading("lim.dset", "", "Lim", 1) + "12 Ordinate values  = " + c.values +
                         "\n37 Acquisition name = Lim\n")
        << (c.limit.empty() ? "no limit" : c.limit[0]);
    EXPECT_EQ(r.err, "");
  }
}

// Index entries come in batches of 200; numbering continues across them
// and skipped records keep their numbers.
TEST(Recprint, MoreThanTwoHundredRecords) {
  TempDir dir;
  {
    Dataset ds(dir.file("many.dset"), DS_MODE_CREATE);
    ASSERT_TRUE(ds);
    // With 199 records first, the two state changes fall on 200 and 201, the last entry of one
    // batch and the first of the next. RAW thus has to skip a record on each side of the boundary.
    ASSERT_EQ(writertest::WriteRecords(ds, 199, 1), 199);
    Write(ds, writertest::MakeStateChange(1));  // 200
    Write(ds, writertest::MakeStateChange(2));  // 201
    ASSERT_EQ(writertest::WriteRecords(ds, 4, 1), 4);
  }
  // Collects the "name/number" part of each heading, in the order printed.
  auto names = [](const std::string &out) {
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = out.find("Object name               = ", at)) != std::string::npos) {
      // 28 is the length of the label searched for: 11 for "Object name", 15 blanks and 2 for "=
      // ". Moving past it also keeps the loop from finding the same heading again.
      at += 28;
      lines.push_back(out.substr(at, out.find('\n', at) - at));
    }
    return lines;
  };
  std::vector<std::string> raw, all;
  // 199 + 2 + 4 = 205 records. In `raw`, "rec199/199" is followed directly by "rec202/202", so a
  // count of printed records in place of record numbers would fail.
  for (int r = 1; r <= 205; ++r) {
    const bool state = r == 200 || r == 201;
    const std::string name = state ? "UNKNOWN/" : "rec" + std::to_string(r) + "/";
    all.push_back(name + std::to_string(r));
    if (!state) raw.push_back(name + std::to_string(r));
  }
  const CommandResult r_raw = Recprint(dir.path(), {"many.dset", "RAW"});
  EXPECT_EQ(names(r_raw.out), raw);
  const CommandResult r_all = Recprint(dir.path(), {"many.dset", "ALL"});
  EXPECT_EQ(names(r_all.out), all);
  // One record from the second batch is compared in full, so that its fields as well as its number
  // are known to be right.
  EXPECT_NE(
      r_all.out.find(Heading("many.dset", "", "rec202", 202) + " 1 Technique        = F_XPS\n"
                                                               " 2 Scan type        = F_SPECTRUM\n"
                                                               "12 Ordinate values  = {0}\n"
                                                               "37 Acquisition name = rec202\n"),
      std::string::npos);
  EXPECT_EQ(r_all.err, "");
}

// A record that cannot be read is skipped without a message from the
// command; the records after it print under their own numbers.
TEST(Recprint, UndecodableRecordsAreSkipped) {
  TempDir dir;
  const std::string path = dir.file("bad.dset");
  {
    Dataset ds(path, DS_MODE_CREATE);
    ASSERT_TRUE(ds);
    // The two records to be damaged stand between good ones, so the dump has to carry on past
    // both.
    for (const char *name : {"A", "B", "C", "D"}) {
      OBJECT *o = obj_create();
      obj_dupe_put_string(o, AID_region_name, name);
      Write(ds, o);
    }
  }
  // B: a length word that is not a multiple of 4. C: a field ID without a
  // dictionary entry.
  const off_t b = FileWord(path, EntryOffset(2) + fmt::kEntryOldestOffset);
  const off_t c = FileWord(path, EntryOffset(3) + fmt::kEntryOldestOffset);
  ASSERT_TRUE(dstest::PutWord(path, b, 6));
  // Starts after the length word, so the first match is the ID of the record's one field.
  const off_t c_id = FindWord(path, AID_region_name, c + 4);
  ASSERT_GT(c_id, c);
  ASSERT_TRUE(dstest::PutWord(path, c_id, 19));
  const CommandResult r = Recprint(dir.path(), {"bad.dset", "ALL"});
  // D keeps number 4 although just two records are printed.
  EXPECT_EQ(r.out, Heading("bad.dset", "", "A", 1) + "37 Acquisition name = A\n" +
                       Heading("bad.dset", "", "D", 4) + "37 Acquisition name = D\n");
  // Standard error need not be empty, since the decoder may remark on the unknown field; the
  // command's own error lines are what must be absent.
  EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 0);
}

// Typed IDs without a row are kept and printed under their placeholder
// descriptions; an ALIAS ID read from the file is replaced by its
// substitute, which the decoder announces on standard output.
TEST(Recprint, UnknownTypedFieldsAndAliasSubstitution) {
  TempDir dir;
  const std::string path = dir.file("typed.dset");
  {
    Dataset ds(path, DS_MODE_CREATE);
    ASSERT_TRUE(ds);
    OBJECT *o = obj_create();
    obj_dupe_put_string(o, AID_region_name, "Typed");
    const double d = 2.5;
    // The constant gives the high bits and the low part is free: with 0xcde the ID is 0x20500cde,
    // printed below as 542117086.
    ASSERT_EQ(obj_put_scalar(o, UNKNOWN_DOUBLE_FIELD | 0xcde, &d, -1, 1), 0);
    ASSERT_EQ(obj_put_array(o, UNKNOWN_OBJECT_ARRAY_FIELD | 0x168f, 1, Block({Position(1)}), -1, 1), 0);
    Write(ds, o);

    OBJECT *a = obj_create();
    obj_dupe_put_string(a, AID_region_name, "Alias");
    // Written under the current ID; the alias is put in its place in the file afterwards.
    obj_put_double(a, AID_ss_xgun_anode_ht_voltage_limit, 7.5);
    Write(ds, a);
  }
  const off_t second = FileWord(path, EntryOffset(2) + fmt::kEntryOldestOffset);
  const off_t id = FindWord(path, AID_ss_xgun_anode_ht_voltage_limit, second + 4);
  ASSERT_GT(id, second);
  // Replaces the ID word and leaves the value after it alone, so the dump still has to show 7.5 V
  // under the substitute's ID, 0x20500ce1 or 542117089.
  ASSERT_TRUE(dstest::PutWord(path, id, ALIAS_AID_ss_xgun_anode_ht_voltage_limit));

  const CommandResult r = Recprint(dir.path(), {"typed.dset", "ALL"});
  // The substitution line stands before the heading of record 2, so the record must be decoded
  // before its heading is printed. The nine-digit IDs push 37 seven places to the right.
  EXPECT_EQ(r.out, Heading("typed.dset", "", "Typed", 1) +
                       "       37 Acquisition name           = Typed\n"
                       "542117086 Unknown double field       = 2.5\n"
                       "816846479 Unknown OBJECT array field = {\n"
                       "    {\n"
                       "        14 X-coordinate = 1 millimetres\n"
                       "    }\n"
                       "}\n"
                       "Substituting field ID 0x0020500ce1 for 0x0002050ce1\n" +
                       Heading("typed.dset", "", "Alias", 2) +
                       "       37 Acquisition name               = Alias\n"
                       "542117089 Ss xgun anode ht voltage limit = 7.5 V\n");
  EXPECT_EQ(r.err, "");
}

// The worked example of the dump's layout, written to a file, read back and
// dumped in both column formats; and the same through the command.
TEST(Recprint, WorkedExampleThroughAFile) {
  TempDir dir;
  const std::string path = dir.file("worked.dset");
  {
    Dataset ds(path, DS_MODE_CREATE);
    ASSERT_TRUE(ds);
    ASSERT_EQ(add_dataset_identity(ds, nullptr, "Worked example"), 0);
    OBJECT *o = obj_create();
    obj_put_enum(o, AID_technique, F_XPS);
    obj_put_double(o, AID_spectrum_start, 1200);
    // Six values exceed the limit of 4 used below, so the dump with that limit has to shorten this
    // array.
    const float ordinates[] = {1, 2.5, 3, 4, 5, 6};
    obj_dupe_put_float_array(o, FID_ordinate_values, 6, ordinates);
    obj_dupe_put_string(o, AID_region_name, "Survey");
    obj_put_OBJECT_array(o, FID_position_table, 2, Block({Position(1.5), Position(2)}));
    obj_put_void(o, FID_aborted);
    Write(ds, o);
  }
  const std::string id_format = Golden("worked_example.txt");
  const std::string ndi_format = Golden("worked_example_ndi.txt");
  // An empty expected text would match an empty dump, so both files must have content before they
  // are compared.
  ASSERT_FALSE(id_format.empty());
  ASSERT_FALSE(ndi_format.empty());
  {
    Dataset ds(path, DS_MODE_READ, UNKNOWN_FIELDS_KEEP);
    ASSERT_TRUE(ds);
    Object o(read_object(ds, 1, 0));
    ASSERT_NE(o.get(), nullptr);
    struct Case {
      const char *format;
      int max;
      // A reference to one of the strings above, which outlive the cases.
      const std::string &expected;
    } cases[] = {{nullptr, 4, id_format}, {"ndi", 0, ndi_format}};
    for (const Case &c : cases) {
      char *buffer = nullptr;
      size_t size = 0;
      // The stream writes to memory that it allocates itself. `buffer` and `size` are final once
      // the stream is closed, so fclose comes before the comparison, and the buffer is then freed
      // here.
      FILE *f = open_memstream(&buffer, &size);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(obj_dump(o, dump_fprintf, f, c.format, c.max), 0);
      std::fclose(f);
      EXPECT_EQ(std::string(buffer, size), c.expected) << (c.format ? c.format : "default");
      std::free(buffer);
    }
  }
  // The command with limit 4 must print what obj_dump gave for the default format and 4, with just
  // the heading added in front.
  const CommandResult r = Recprint(dir.path(), {"worked.dset", "ALL", "4"});
  EXPECT_EQ(r.out, Heading("worked.dset", "Worked example", "Survey", 1) + id_format);
}

// The bundled example: make_demo builds it, recprint dumps it.
TEST(Recprint, DemoDataset) {
  TempDir dir;
  const std::string demo = std::string(DSET_BINARY_DIR) + "/make_demo";
  // A build without the examples skips this test and does not fail it.
  if (access(demo.c_str(), X_OK) != 0) GTEST_SKIP() << "examples not built";
  const CommandResult made = testutil::RunCommand(Quote(demo) + " " + Quote(dir.file("demo.dset")));
  // Without a demo file the dump would fail for a reason that says nothing about recprint, so the
  // test stops here and shows what make_demo reported.
  ASSERT_EQ(made.status, 0) << made.err;
  const CommandResult r = Recprint(dir.path(), {"demo.dset", "ALL", "6"});
  EXPECT_EQ(r.out, Golden("demo_all_6.txt"));
  EXPECT_EQ(r.err, "");
}

}  // namespace
