// What `dset check` says and when: a rewritten record is no damage, every
// library message met while reading a record counts under it, fields the
// exports cannot key are damage, the summary comes first in the file's
// words, a screenful unless --all, JSON that Python's json reads, and a
// lying record count on a sparse file that costs neither time nor memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "cli/tool.h"
#include "cli_testutil.h"
#include "damaged_files.h"

namespace {

using clitest::Slurp;

// The built program, for tests that need a process of its own: a shell memory limit, or output
// redirected to a file. The other tests call the tool's functions directly.
const std::string kDset = DSET_CLI_PATH;

// Stores the value in big-endian order, as the file's words are. It replaces exactly four bytes,
// so at + 4 must not pass the end; the length and all other offsets then stay the same.
void PutWord(std::string *bytes, size_t at, uint32_t value) {
  const uint32_t be = htonl(value);
  bytes->replace(at, 4, reinterpret_cast<const char *>(&be), 4);
}

// The counterpart of PutWord. It copies the bytes out because the string's data need not be
// aligned for a uint32_t, and it does no range check.
uint32_t Word(const std::string &bytes, size_t at) {
  uint32_t be;
  std::memcpy(&be, bytes.data() + at, 4);
  return ntohl(be);
}

// Entry k (from 1) of the first index block, and the words of a record:
// length, objno, version, one more, then (ID, value) of its first fields.
constexpr size_t EntryAt(int k) { return 1036 + 4 + 28 * static_cast<size_t>(k - 1); }
// Offset within an index entry of the word giving a record's position. Entry 4 starts at 1040 + 3
// * 28 = 1124, so its word is at 1144.
constexpr size_t kOldest = 20;
// Offsets from the start of a record: four words of 4 bytes come first, which puts the first ID at
// 16. The second ID at 24 holds only while the first value is a single word.
constexpr size_t kFirstId = 16, kFirstValue = 20, kSecondId = 24;

struct CheckRun {
  int status = -1;
  std::string out, err;
};

// Runs the check within the test process. Both streams are read before they are closed, because
// closing a tmpfile deletes it.
CheckRun Check(const std::string &path, dset::tool::CheckOptions options = {}) {
  FILE *out = std::tmpfile(), *err = std::tmpfile();
  CheckRun r;
  r.status = dset::tool::Check(path.c_str(), out, err, options);
  r.out = Slurp(out);
  r.err = Slurp(err);
  std::fclose(out);
  std::fclose(err);
  return r;
}

// Blank lines are kept, but the final line break adds no empty line: "a\n\nb\n" gives three lines.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test builds its own sound file and keeps its bytes in intact_. Damage is done to copies of
// those bytes, so offsets taken from intact_ stay valid whatever a test overwrites.
class CheckReport : public testing::Test {
 protected:
  void SetUp() override {
    good_ = dir_.file("good.dset");
    ASSERT_TRUE(clitest::BuildDamageFixture(good_));
    intact_ = testutil::ReadFile(good_);
  }
  // Each call takes a new file name, so several damaged copies can exist side by side in one test.
  // EXPECT is used because ASSERT cannot return from a function that gives a value.
  std::string Damaged(const std::string &bytes) {
    const std::string path = dir_.file("copy" + std::to_string(++n_) + ".dset");
    EXPECT_TRUE(testutil::WriteFile(path, bytes));
    return path;
  }
  // Looks the position up in the intact bytes, so it is still right after a test has changed that
  // entry in its copy.
  uint32_t RecordAt(int k) const { return Word(intact_, EntryAt(k) + kOldest); }

  testutil::TempDir dir_;
  std::string good_, intact_;
  int n_ = 0;
};

TEST_F(CheckReport, NewVersionsUnderTheEntrysNameAreSound) {
  const std::string path = dir_.file("versions.dset");
  {
    // The inner scope closes the new file before it is opened again for writing.
    writertest::Dataset ds(path, DS_MODE_CREATE);
    writertest::Object obj(writertest::MakeAcquisition("C 1s", F_XPS, F_SPECTRUM, 3));
    ASSERT_EQ(write_new_object(ds, obj), 0);
  }
  writertest::Dataset ds(path, DS_MODE_WRITE);
  for (const char *name : {"C 1s fitted", "C 1s redone"}) {
    writertest::Object obj(read_object(ds, 1, 0));
    ASSERT_EQ(obj_dupe_put_string(obj, writertest::kRegionName, name), 0);
    // The first name goes into a processed version and the second into a new raw one, so both
    // kinds of rewriting are covered on the same record.
    ASSERT_EQ(std::strcmp(name, "C 1s fitted") == 0 ? write_new_processed_version(ds, obj)
                                                    : write_new_raw_version(ds, obj),
              0);
  }
  // Closed first, since the check opens the path by itself.
  ds.Close();
  const CheckRun r = Check(path);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("1 records, 1 readable, 0 problems; storage consistent; sound"),
            std::string::npos)
      << r.out;
}

TEST_F(CheckReport, MessageWhileReadingARecordIsDamageUnderThatRecord) {
  std::string bytes = intact_;
  // Read as a signed 32-bit number, 0xFF000003 is -16777213, the figure expected in the message
  // below.
  PutWord(&bytes, RecordAt(2) + kFirstValue, 0xFF000003u);  // technique out of range
  const std::string copy = Damaged(bytes);
  const CheckRun r = Check(copy);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("DAMAGED"), std::string::npos);
  // The leading line break ties the text to the start of a line, so a mention of the record within
  // another line does not count.
  EXPECT_NE(r.out.find("\nrecord 2 's2' at offset " + std::to_string(RecordAt(2)) + ": "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("technique value -16777213 out of range"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("dset: " + copy + ": record 2: "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("1 message while reading"), std::string::npos) << r.out;
}

TEST_F(CheckReport, FieldsTheExportsCannotKeyAreDamage) {
  struct Case {
    uint32_t first, second;
    const char *said;
  };
  // The first case repeats an ID, the second puts a higher ID before a lower one.
  for (const Case &c : {Case{1, 1, "field 1 appears twice"},
                        Case{2, 1, "field 1 comes after field 2"}}) {
    std::string bytes = intact_;
    // Only the two IDs are overwritten. The values keep their places and sizes, so the rest of the
    // record reads as before.
    PutWord(&bytes, RecordAt(7) + kFirstId, c.first);  // both enums
    PutWord(&bytes, RecordAt(7) + kSecondId, c.second);
    const CheckRun r = Check(Damaged(bytes));
    EXPECT_EQ(r.status, 1) << c.said << "\n" << r.out;
    EXPECT_NE(r.out.find("record 7 's7' at offset " + std::to_string(RecordAt(7)) +
                         ": its raw version's " + c.said),
              std::string::npos)
        << r.out;
  }
}

TEST_F(CheckReport, SummaryComesFirstInTheFilesWords) {
  struct Case {
    const char *what;
    std::string bytes;
    std::string second_line;  // how the summary starts
  };
  // Eight bytes less leaves the last record incomplete, while the index before it stays whole.
  std::string cut = intact_.substr(0, intact_.size() - 8);
  std::string lying = intact_;
  // The index is left alone, so the header's 900 stands against the 70 entries that are really
  // there.
  PutWord(&lying, 20, 900);  // nrecords
  std::vector<Case> cases = {
      // The rewritten raw version of record 3 is the file's last record.
      {"cut", cut,
       "The file ends inside record 3 (cut at byte " +
           std::to_string(cut.size() - RecordAt(3)) + " of "},
      {"lying count", lying, "The header claims 900 records but the index holds 70"},
  };
  for (const Case &c : cases) {
    const CheckRun r = Check(Damaged(c.bytes));
    const std::vector<std::string> lines = Lines(r.out);
    // ASSERT, because the lines below index lines[0] and lines[1].
    ASSERT_GE(lines.size(), 2u) << c.what;
    EXPECT_NE(lines[0].find("; DAMAGED"), std::string::npos) << c.what << "\n" << r.out;
    // rfind with position 0 matches only at the very start, which makes this a prefix test.
    EXPECT_EQ(lines[1].rfind(c.second_line, 0), 0u) << c.what << "\n" << r.out;
    EXPECT_LE(lines.size(), 25u) << c.what;
  }
}

TEST_F(CheckReport, AScreenfulUnlessAll) {
  std::string bytes = intact_;
  // Each of these entries now points one word into its record, where a reader meets the objno word
  // in place of the length. Forty such records give more lines than a screenful.
  for (int k = 1; k <= 40; ++k) PutWord(&bytes, EntryAt(k) + kOldest, RecordAt(k) + 4);
  const std::string copy = Damaged(bytes);
  const CheckRun some = Check(copy);
  dset::tool::CheckOptions all;
  all.all = true;
  const CheckRun every = Check(copy, all);
  EXPECT_EQ(some.status, 1);
  EXPECT_LE(Lines(some.out).size(), 23u) << some.out;
  EXPECT_NE(some.out.find("more lines (dset check --all shows every line)\n"), std::string::npos);
  EXPECT_GT(Lines(every.out).size(), 40u);
  for (int k = 1; k <= 40; ++k) {
    EXPECT_NE(every.out.find("\nrecord " + std::to_string(k) + " 's" + std::to_string(k) + "'"),
              std::string::npos)
        << k;
  }
  // The storage report is asked for on the sound file, so its text does not depend on there being
  // damage.
  dset::tool::CheckOptions report;
  report.report = true;
  const CheckRun with_report = Check(good_, report);
  EXPECT_NE(with_report.out.find("Dataset Storage Report for"), std::string::npos);
  EXPECT_NE(with_report.out.find("***  End of report"), std::string::npos);
}

TEST_F(CheckReport, JsonIsReadByPythonsJson) {
  std::string bytes = intact_;
  // Entry 4 now leads to record 3 in both of its position words. That makes one duplicate, and the
  // bytes of s4, which no entry points to any more, must turn up as the single unindexed record.
  PutWord(&bytes, EntryAt(4) + kOldest, RecordAt(3));  // two entries, one record
  PutWord(&bytes, EntryAt(4) + kOldest + 4, RecordAt(3));
  const std::string copy = Damaged(bytes);
  const std::string script =
      "import json,sys\n"
      "r=json.load(open(sys.argv[1]))\n"
      "assert r['sound'] is False and r['records']==70 and r['duplicates']==1, r\n"
      "assert r['unindexed']==1 and r['carved'][0]['name']=='s4', r['carved']\n"
      "assert any(p['record']==4 for p in r['problems'])\n"
      "assert len(r['versions'])==r['versions_readable']\n"
      "assert r['journal_state']=='none', r['journal_state']\n"
      "assert r['hard_links']==1, r['hard_links']\n"
      "print('ok')\n";
  const std::string py = dir_.file("read.py");
  ASSERT_TRUE(testutil::WriteFile(py, script));
  const std::string json = dir_.file("check.json");
  // The commands are joined by a semicolon, not by &&, because check exits with 1 on this copy and
  // the script must run all the same. A failed assert leaves its trace in r.err and no "ok".
  const auto r = testutil::RunCommand("'" + kDset + "' check --json '" + copy + "' >'" + json +
                                      "'; /usr/bin/python3 '" + py + "' '" + json + "'");
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

TEST_F(CheckReport, FileWithoutItsMagicNumberIsRefusedWithWhatScanningFinds) {
  std::string bytes = intact_;
  // Byte 3 is the last of the file's first word, and flipping its lowest bit is enough to have the
  // file refused.
  bytes[3] = static_cast<char>(bytes[3] ^ 0x01);
  const std::string copy = Damaged(bytes);
  const CheckRun r = Check(copy);
  // Status 2 and not 1: the file is refused outright instead of being reported as a damaged
  // dataset.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("dset: " + copy + ": not a dataset"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("dset: " + copy +
                       ": scanning finds 73 records in it; dset recover --scan copies them\n"),
            std::string::npos)
      << r.err;
}

TEST_F(CheckReport, JournalLeftBesideTheFileIsSaidByCheckAndInfo) {
  const std::string journal = good_ + "-journal";
  // A FIFO exists under the journal's name without being a regular file. An ordinary blocking open
  // for reading would wait for a writer, so a check that tried it would hang here.
  ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0);  // a journal nobody can read
  const CheckRun r = Check(good_);
  EXPECT_EQ(r.status, 0) << r.out;
  // Two notes: the one the fixture always brings, for its rewritten record, and the one for the
  // journal.
  EXPECT_NE(r.out.find("; sound (2 notes)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The journal is unusable (" + journal + "): it cannot be read or trusted"),
            std::string::npos)
      << r.out;
  FILE *out = std::tmpfile(), *err = std::tmpfile();
  EXPECT_EQ(dset::tool::Info(good_.c_str(), out, err), 0);
  EXPECT_NE(Slurp(out).find("journal:        unusable (" + journal + ")"), std::string::npos);
  std::fclose(out);
  std::fclose(err);
  unlink(journal.c_str());
}

// A second name of the file is no damage, but journaled writers refuse the
// file: check says so as a note, info shows the count, and the refusal is
// real.
TEST_F(CheckReport, ExtraHardLinksAreANoteSayingWritersRefuseTheFile) {
  const std::string other = dir_.file("other-name.dset");
  ASSERT_EQ(link(good_.c_str(), other.c_str()), 0);
  const std::string note = "note: the file has 2 hard links: writers that keep a journal refuse it";
  const CheckRun linked = Check(good_);
  EXPECT_EQ(linked.status, 0) << linked.out;
  EXPECT_NE(linked.out.find("; sound (2 notes)\n"), std::string::npos) << linked.out;
  EXPECT_NE(linked.out.find(note), std::string::npos) << linked.out;
  EXPECT_NE(linked.out.find("-samefile '" + good_ + "'"), std::string::npos) << linked.out;
  FILE *out = std::tmpfile(), *err = std::tmpfile();
  // Asked by the other name, as the link count belongs to the file and not to either name.
  EXPECT_EQ(dset::tool::Info(other.c_str(), out, err), 0);
  EXPECT_NE(Slurp(out).find("\nhard links:     2 (writers that keep a journal refuse the file)\n"),
            std::string::npos);
  std::fclose(out);
  std::fclose(err);
  // Tries a real open for writing; the error code is looked at straight after, before another
  // library call can change it.
  EXPECT_FALSE(writertest::Dataset(good_, DS_MODE_WRITE));
  EXPECT_EQ(dataset_errno, DS_HARD_LINKS);

  // With damage as well, the links stay a note and the damage decides.
  std::string bytes = intact_;
  PutWord(&bytes, EntryAt(4) + kOldest, RecordAt(3));
  const std::string copy = Damaged(bytes);
  ASSERT_EQ(link(copy.c_str(), (copy + ".link").c_str()), 0);
  const CheckRun damaged = Check(copy);
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.out.find(note), std::string::npos) << damaged.out;

  // Back to one name: the link note must go and only the fixture's own note remain.
  ASSERT_EQ(unlink(other.c_str()), 0);
  const CheckRun single = Check(good_);
  EXPECT_NE(single.out.find("; sound (1 note)\n"), std::string::npos) << single.out;
  EXPECT_EQ(single.out.find("hard links"), std::string::npos) << single.out;
  // The earlier pair of streams is closed already, so the variables are given new files.
  out = std::tmpfile();
  err = std::tmpfile();
  EXPECT_EQ(dset::tool::Info(good_.c_str(), out, err), 0);
  EXPECT_EQ(Slurp(out).find("hard links:"), std::string::npos);
  std::fclose(out);
  std::fclose(err);
}

// A record count of 2^31 - 1 on a file extended with a hole to 200 MB: check
// and recover hold what the file really has, under a limit of 400 MB of
// address space (the lost records are one line, the hole is read once).
TEST_F(CheckReport, LyingCountOnASparseFileCostsNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  const std::string path = dir_.file("sparse.dset");
  std::string bytes = intact_;
  PutWord(&bytes, 20, 0x7fffffffu);
  ASSERT_TRUE(testutil::WriteFile(path, bytes));
  // Extends the file to 209715200 bytes with a hole, which reads as zeros and takes up no disk
  // blocks on file systems that support holes.
  ASSERT_EQ(truncate(path.c_str(), 200 << 20), 0);
  for (const char *mode : {"--quiet", "--json", "--all"}) {
    // The limit is in units of 1024 bytes and is set in the shell that runs the command, so the
    // test process itself is not restricted.
    const auto r = testutil::RunCommand("ulimit -v 400000; '" + kDset + "' check " + mode + " '" +
                                        path + "'");
    EXPECT_EQ(r.status, 1) << mode << ": " << r.err;
    // A line for each lost record would run to billions; the bound on the output proves that they
    // are summed up.
    EXPECT_LT(r.out.size(), 20000u) << mode;
    EXPECT_NE(r.out.find("2147483647"), std::string::npos) << mode << r.out.substr(0, 500);
    EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
  }
  const std::string target = dir_.file("from-sparse.dset");
  const auto r = testutil::RunCommand("ulimit -v 400000; '" + kDset + "' recover --scan '" + path +
                                      "' '" + target + "'");
  EXPECT_EQ(r.status, 1) << r.err;
  // 2147483647 claimed less the 70 that the index holds leaves 2147483577 unreachable.
  EXPECT_NE(r.out.find("70 records copied, 0 versions lost, 2147483577 records unreachable"),
            std::string::npos)
      << r.out << r.err;
}

}  // namespace
