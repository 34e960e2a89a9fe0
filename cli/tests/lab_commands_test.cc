// The subcommands a lab user starts with: ls shows what each record is,
// show prints metadata alone or chosen fields, fields finds a field by a
// word, --where chooses records by content; and the messages of mistakes.
#include <dset/fields.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testutil.h"
#include "writer_testutil.h"

namespace {

// The tests run the tool as a separate process and judge it as a user would, by exit status,
// standard output and standard error.
const std::string kDset = DSET_CLI_PATH;

// Keeps empty lines but drops text after the last line break: "a\n\nb" gives "a" and "". A last
// line missing its line break therefore lowers the count that tests compare.
std::vector<std::string> SplitLines(const std::string &text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  return lines;
}

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
int Count(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each test gets a new dataset of three records, numbered 1 to 3 in the order they are written.
// The expected ranges, counts and messages below depend on those numbers, so a record added here
// changes many of them. The writer is a local of SetUp and goes out of scope before the test body
// runs the tool.
class LabCommands : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("lab.dset");
    writertest::Dataset ds(path_, DS_MODE_CREATE);
    ASSERT_TRUE(ds);
    // 1: an XPS spectrum with a name longer than the index keeps.
    writertest::Object spectrum(
        writertest::MakeAcquisition("Si 2p narrow region, second pass", F_XPS, F_SPECTRUM, 4, 10));
    // Four points from 100 in steps of -0.5 are 100, 99.5, 99 and 98.5, which is the range "100 ..
    // 98.5 eV" that ls must show.
    ASSERT_EQ(obj_put_double(spectrum, AID_spectrum_start, 100.0), 0);
    ASSERT_EQ(obj_put_double(spectrum, AID_spectrum_step_size, -0.5), 0);
    ASSERT_EQ(obj_dupe_put_string(spectrum, AID_date_and_time, "2024-03-01 10:15:00"), 0);
    ASSERT_EQ(write_new_object(ds, spectrum), 0);
    // 2: an AES map of 2 lines by 3 points, its name holding ESC and a
    // line break.
    writertest::Object map(
        writertest::MakeAcquisition("Map \x1b[31mred\nx", F_AES, F_MAPPING, 0));
    // Six counts fill the 2 lines by 3 points set below; ls shows the shape as 2x3, lines first.
    const int32_t counts[] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(obj_dupe_put_int_array(map, FID_map_counts, 6, counts), 0);
    ASSERT_EQ(obj_put_int(map, AID_coord_n_points_x, 3), 0);
    ASSERT_EQ(obj_put_int(map, AID_coord_n_lines_y, 2), 0);
    ASSERT_EQ(write_new_object(ds, map), 0);
    // 3: a linescan with a start and no step: no abscissa.
    writertest::Object line(writertest::MakeAcquisition("O 1s line", F_XPS, F_LINESCAN, 3));
    // This is the only start above 500, as record 1 starts at 100 and record 2 has none; the
    // --where tests use that to pick record 3 alone.
    ASSERT_EQ(obj_put_double(line, AID_spectrum_start, 532.0), 0);
    ASSERT_EQ(write_new_object(ds, line), 0);
  }
  // Nothing is quoted here, so callers put quotes round paths, patterns and expressions
  // themselves.
  testutil::CommandResult Run(const std::string &args) {
    return testutil::RunCommand(kDset + " " + args);
  }
  testutil::TempDir dir_;
  std::string path_;
};

TEST_F(LabCommands, LsShowsWhatEachRecordIs) {
  const auto r = Run("ls '" + path_ + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto lines = SplitLines(r.out);
  // A heading and three records. The test must stop on another count because the lines are indexed
  // below; the count also shows that the line break in the name of record 2 did not split its row.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0].rfind("RECORD", 0), 0u);
  // The blanks round the 4 make it match as a column of its own and not as a digit of the date or
  // the range.
  for (const char *part : {"acquisition", "XPS", "spectrum", " 4 ", "100 .. 98.5 eV",
                           "2024-03-01 10:15:00", "Si 2p narrow region, second pass"}) {
    EXPECT_NE(lines[1].find(part), std::string::npos) << part << " in " << lines[1];
  }
  for (const char *part : {"AES", "map", "2x3", "Map \\x1b[31mred\\nx"}) {
    EXPECT_NE(lines[2].find(part), std::string::npos) << part << " in " << lines[2];
  }
  EXPECT_NE(lines[3].find("no abscissa"), std::string::npos) << lines[3];

  // The index keeps 15 characters of a name; --name also tries the record's.
  for (const char *command : {"ls", "show", "export -f jsonl"}) {
    // The first 15 characters of the name are "Si 2p narrow re", so this pattern can match only
    // through the full name in the record.
    const auto named = Run(std::string(command) + " '" + path_ + "' --name '*second pass'");
    EXPECT_NE(named.out.find("second pass"), std::string::npos) << command << ": " << named.err;
    EXPECT_EQ(named.out.find("O 1s line"), std::string::npos) << command;
  }

  const auto storage = Run("ls --storage '" + path_ + "'");
  ASSERT_EQ(storage.status, 0);
  EXPECT_NE(storage.out.find("RAW          AT"), std::string::npos) << storage.out;
  EXPECT_EQ(storage.out.find("\x1b"), std::string::npos) << "ESC reached the terminal";
}

TEST_F(LabCommands, LsJsonHoldsContentAndStorage) {
  const auto r = Run("ls --json '" + path_ + "' 2");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *part : {"\"shape\":[2,3]", "\"points\":6", "\"technique\":\"AES\"",
                           "\"versions\":[{\"offset\":", "\"full_name\":\"Map \\u001b[31mred\\nx\""}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;
  }
}

TEST_F(LabCommands, ShowPrintsMetadataAloneOrChosenFields) {
  const auto header = Run("show --header '" + path_ + "' 1");
  ASSERT_EQ(header.status, 0) << header.err;
  EXPECT_NE(header.out.find("FID_ordinate_values (0xc) Ordinate values: float[4] 10, 11, 12, 13\n"),
            std::string::npos)
      << header.out;
  EXPECT_NE(header.out.find("AID_spectrum_start (0x3) Spectrum scan start: 100 eV\n"),
            std::string::npos);
  // The limit cuts the values shown, not the stated length, which stays float[4].
  EXPECT_NE(Run("show --header --limit 2 '" + path_ + "' 1")
                .out.find("Ordinate values: float[4] 10, 11, ...\n"),
            std::string::npos);
  // Fields can be given by name or by number, mixed in one list. No record is named, so all three
  // are searched.
  const auto chosen = Run("show --fields AID_technique,0x19 '" + path_ + "'");
  ASSERT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_NE(chosen.out.find("AID_coord_n_points_x (0x19) Coord n points x: 3\n"),
            std::string::npos)
      << chosen.out;
  // All three records hold a technique. The values of records 1 and 3 were not asked for and must
  // stay out.
  EXPECT_EQ(Count(chosen.out, "AID_technique (0x1) Technique: F_"), 3);
  EXPECT_EQ(chosen.out.find("FID_ordinate_values"), std::string::npos);
  const auto dump = Run("show '" + path_ + "' 2");
  EXPECT_EQ(dump.out.find('\x1b'), std::string::npos) << "the dump's texts are escaped too";
}

TEST_F(LabCommands, WhereChoosesRecordsByContent) {
  struct Case {
    const char *where, *command;
    std::string records;  // first column of each listed line
  } cases[] = {
      {"AID_technique == F_XPS", "ls", "1,3"},
      {"AID_spectrum_start > 500", "ls", "3"},
      {"AID_region_name ~ 'Si*' or FID_map_counts", "ls", "1,2"},
      {"not AID_spectrum_step_size and AID_technique == XPS", "ls", "3"},
  };
  // A bare field name is true when the record holds the field: the third case takes record 1 by
  // its name and record 2 by its map counts. In the last case XPS works without its F_ prefix, and
  // only record 3 is an XPS record without a step size.
  for (const Case &c : cases) {
    // Double quotes go round the expression because some of the expressions hold single quotes.
    const auto r = Run(std::string(c.command) + " '" + path_ + "' --where \"" + c.where + "\"");
    ASSERT_EQ(r.status, 0) << c.where << ": " << r.err;
    std::string got;
    const auto lines = SplitLines(r.out);
    // Starts at 1 to pass over the heading; atoi then reads the record number at the start of each
    // row.
    for (size_t i = 1; i < lines.size(); ++i) {
      if (!got.empty()) got += ',';
      got += std::to_string(std::atoi(lines[i].c_str()));
    }
    EXPECT_EQ(got, c.records) << c.where;
  }
  const auto shown = Run("show '" + path_ + "' --header --where 'AID_spectrum_start > 500'");
  EXPECT_NE(shown.out.find("== record 3: "), std::string::npos);
  EXPECT_EQ(shown.out.find("== record 1: "), std::string::npos);
}

TEST_F(LabCommands, MistakesAreUsageErrorsThatSayWhatToDo) {
  const std::string f = "'" + path_ + "'";
  // Status 2 is for a request that cannot be carried out as written, even when part of it is
  // valid, as in 2,4-6 where record 2 exists. A valid selection that finds nothing gives 0 with a
  // message, while a fields search without a match gives 1. The ID 4294967298 is 2^32 + 2: cut to
  // 32 bits it would become 2 and quietly name another field.
  struct Case {
    std::string args;
    int status;
    std::string message;
  } cases[] = {
      {"ls " + f + " 8", 2, "no record 8: the file holds records 1 to 3\n"},
      {"show " + f + " 2,4-6", 2, "no records 4-6: the file holds records 1 to 3\n"},
      {"ls " + f + " --where 'AID_history == 1'", 2,
       "--where: unknown field 'AID_history'; did you mean 'FID_history'?\n"},
      {"ls " + f + " --where 'AID_spectrum_start ~ 1*'", 2, "match texts only\n"},
      {"show " + f + " --fields AID_histroy", 2, "did you mean 'FID_history'?\n"},
      {"ls " + f + " --name 'Zn*'", 0, "no record matches --name 'Zn*'\n"},
      {"ls " + f + " --where 'AID_spectrum_start > 1000'", 0,
       "no record matches --where 'AID_spectrum_start > 1000'\n"},
      {"show " + f + " 2 --fields AID_spectrum_start", 0, "no selected record holds"},
      {"fields zzqqxx", 1, "no field matches 'zzqqxx'\n"},
      {"export " + f + " -f csv --field 4294967298", 2,
       "bad field ID '4294967298' (a 32-bit number, decimal or 0x hex)\n"},
      {"export " + f + " -f csv --field AID_histroy", 2, "did you mean 'FID_history'?\n"},
      {"export " + f + " -f csv 8", 2, "no record 8: the file holds records 1 to 3\n"},
      {"export " + f + " -f jsonl --layout rows", 2, "no layout 'rows' for the jsonl format\n"},
      {"export " + f + " -f csv --field FID_map_counts 1", 0, "no selected record holds this field"},
      {"export " + f + " -f vamas --where 'AID_technique == F_AES'", 0, "no spectrum to export"},
  };
  for (const Case &c : cases) {
    const auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
    // The cases hold only the telling part of a message, so it is searched for anywhere; the
    // "dset: " prefix is checked separately.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << " said: " << r.err;
    EXPECT_EQ(r.err.rfind("dset: ", 0), 0u) << r.err;
  }
}

TEST_F(LabCommands, MisspeltSubcommandsAndOptionsGetTheClosestName) {
  const struct {
    std::string args, err;
  } cases[] = {
      {"ifno x", "dset: unknown subcommand 'ifno'; did you mean 'info'?\n"},
      {"exprot x -f csv", "dset: unknown subcommand 'exprot'; did you mean 'export'?\n"},
      {"zzzz x", "dset: unknown subcommand 'zzzz'\n"},
      {"ls x --josn", "dset: unknown option '--josn' for ls; did you mean '--json'?\n"},
      {"show x --header --feilds=1", "dset: unknown option '--feilds' for show; did you mean '--fields'?\n"},
      {"--verison", "dset: unknown option '--verison'; did you mean '--version'?\n"},
  };
  // No file x is made here, yet the errors expected are about the options, so these must be
  // reported before a missing file is. The 'zzzz' case shows that a word close to nothing gets no
  // suggestion.
  for (const auto &c : cases) {
    const auto r = Run(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    // Compares the first line only, so more help may follow it. Without a line break, npos + 1
    // wraps to 0 and the empty text fails the comparison.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err) << c.args;
  }
  // A value that looks like an option is the option's value.
  EXPECT_EQ(Run("ls '" + path_ + "' --name --x").status, 0);
  // Here the dash word stands where an option is expected, unlike the value of --name above, and
  // is refused.
  EXPECT_EQ(Run("show '" + path_ + "' -q").status, 2);
}

TEST_F(LabCommands, FileNamesAreTriedAsGivenThenWithTheSuffix) {
  // Removes the 5 characters of ".dset".
  const std::string stem = path_.substr(0, path_.size() - 5);
  const std::string notes = dir_.file("notes.txt"), copy = dir_.file("copy.bak");
  ASSERT_TRUE(testutil::WriteFile(notes, "not a dataset\n"));
  // The same bytes under another suffix: the content is a dataset, so the message has to be about
  // the name and not the content.
  ASSERT_TRUE(testutil::WriteFile(copy, testutil::ReadFile(path_)));
  ASSERT_EQ(mkdir(dir_.file("data").c_str(), 0700), 0);
  const struct {
    std::string name;
    int status;
    std::string err;
  } cases[] = {
      {stem, 0, ""},  // "lab" opens lab.dset
      {notes, 2, "dset: " + notes + ": not a dataset (no dataset header)\n"},
      {dir_.file("data"), 2, "dset: " + dir_.file("data") + ": is a directory\n"},
      {dir_.file("data/"), 2, "dset: " + dir_.file("data/") + ": is a directory\n"},
      {dir_.file("none"), 2,
       "dset: " + dir_.file("none") + ": no such file (nor " + dir_.file("none.dset") + ")\n"},
      {copy, 2,
       "dset: " + copy +
           ": is a dataset, but the store opens only names ending in .dset: rename or link it "
           "to " + copy + ".dset\n"},
  };
  for (const auto &c : cases) {
    const auto r = Run("ls '" + c.name + "'");
    EXPECT_EQ(r.status, c.status) << c.name;
    // The whole error text is compared, so the successful case must also print nothing there.
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  const auto empty = Run("recover '" + path_ + "' ''");
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.err, "dset: recover: the new file's name is empty\n");
  struct stat st {};
  // The suffix added to an empty name would give .dset, looked for in the working directory. A
  // file of that name left from elsewhere would fail this check too.
  EXPECT_NE(stat(".dset", &st), 0) << "recover made a file of no name";
}

TEST_F(LabCommands, FieldsFindsAFieldByAWord) {
  const auto r = Run("fields 'dwell'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("AID_dwell_time"), std::string::npos);
  EXPECT_NE(r.out.find("seconds"), std::string::npos);
  const auto e = Run("fields TECHNIQUE");
  EXPECT_NE(e.out.find("AID_technique"), std::string::npos) << "case-insensitive";
  EXPECT_NE(e.out.find("F_XPS 3"), std::string::npos) << "enum values listed";
  const auto glob = Run("fields --names 'aid_spectrum_*'");
  // The lower-case pattern has to match upper-case names, and the exact comparison fixes the order
  // and allows no third match.
  EXPECT_EQ(glob.out, "AID_spectrum_start\nAID_spectrum_step_size\n");
  const auto all = Run("fields --names");
  // With one name to a line, the line breaks count the rows. The 2 stands for the ALIAS rows and
  // must change if their number in the dictionary does.
  EXPECT_EQ(Count(all.out, "\n"), getdictcount() - 2) << "every row but the ALIAS rows";
}

}  // namespace
