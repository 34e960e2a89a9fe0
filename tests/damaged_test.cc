// Damaged files: a small dataset truncated at every 4-byte boundary and with
// a single bit flipped in every word of its header, its index blocks and its
// records. Each damaged copy is dumped as `recprint ALL` does, in process
// and under a time limit, and its storage report is run. The dump must end
// within a second, print only records it can print exactly, and keep every
// record whose index blocks are intact and reachable from the header.
#include <arpa/inet.h>
#include <dset/dataset.h>
#include <dset/obj_utils.h>
#include <dset/vital.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dataset/dataset_int.h"
#include "dump/dump_file.h"
#include "testutil.h"
#include "writer_testutil.h"

extern "C" void __sanitizer_set_report_fd(void *fd) __attribute__((weak));

namespace {

namespace fmt = dset::format;
using writertest::MakeAcquisition;
using writertest::Object;

constexpr int kRecords = 70;  // two index blocks
constexpr auto kCaseLimit = std::chrono::seconds(1);
constexpr unsigned kHangAlarmSeconds = 5;  // a hung case stops the suite

// What a case is doing, for the hang alarm's message.
char m_case[128];
int m_stderr = -1;  // the test's own standard error

void OnHang(int) {
  static const char kText[] = "damaged_test: a case hung: ";
  (void)!write(m_stderr, kText, sizeof kText - 1);
  (void)!write(m_stderr, m_case, strnlen(m_case, sizeof m_case));
  (void)!write(m_stderr, "\n", 1);
  abort();
}

// One region of the file that the cases damage.
struct Region {
  int32_t offset;
  int32_t size;
  int record;   // record whose version this is; 0 for the header or a block
  int block;    // index block number; -1 for the header or a record
  bool oldest;  // the record's raw version, the one ALL prints
};

// Where everything lies in the intact file.
struct Layout {
  std::vector<int32_t> blocks;        // offsets of the index chain, in order
  std::vector<Region> regions;        // header, blocks and record versions
  std::map<int, int32_t> oldest_end;  // record -> end of its raw version
};

// A dump's output split into its records.
struct Dump {
  int result = -2;                  // dump_data_set_file's result; -3: not opened
  std::vector<int> order;           // record numbers in the order printed
  std::map<int, std::string> text;  // record number -> its lines after the headings
  std::set<std::string> comments;   // the comment lines printed
  int report = -1;                  // verify_dataset's result
  std::chrono::steady_clock::duration took{};
};

// Splits dump text at its heading lines. Substitution lines are the
// decoder's, printed while a record is read, and belong to no record; the
// file name line is left out (the copies have other names), and kept once
// in `file_line`; the comment lines are kept apart.
void SplitRecords(const std::string &out, Dump *dump, std::string *file_line = nullptr) {
  static const std::string kHeading = "Dataset filename          = ";
  static const std::string kName = "Object name               = ";
  static const std::string kComment = "Dataset Comment           = ";
  size_t at = 0;
  std::string current;
  auto flush = [&] {
    if (current.empty()) return;
    const size_t name = current.find(kName);
    const size_t slash = current.find('\n', name);
    int record = -1;
    if (name != std::string::npos && slash != std::string::npos) {
      const std::string line = current.substr(name, slash - name);
      record = std::atoi(line.substr(line.rfind('/') + 1).c_str());
    }
    dump->order.push_back(record);
    dump->text[record] = current;
    current.clear();
  };
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    end = end == std::string::npos ? out.size() : end + 1;
    const std::string line = out.substr(at, end - at);
    at = end;
    if (line.rfind("Substituting field ID ", 0) == 0) continue;
    if (line.rfind(kHeading, 0) == 0) {
      flush();
      if (file_line != nullptr) *file_line = line;
      current = "\n";  // stands for the heading, so that no record is empty
      continue;
    }
    if (line.rfind(kComment, 0) == 0) {
      dump->comments.insert(line);
      continue;
    }
    current += line;
  }
  flush();
}

// Runs `body` with standard output going to a memory file whose content is
// returned, and standard error to /dev/null (sanitizer reports still reach
// the test's standard error).
template <typename Body>
std::string Captured(Body body) {
  static int out = memfd_create("damaged_test_out", 0);
  static int null = open("/dev/null", O_WRONLY);
  fflush(stdout);
  fflush(stderr);
  const int saved_out = dup(1), saved_err = dup(2);
  if (ftruncate(out, 0) != 0 || lseek(out, 0, SEEK_SET) != 0) abort();
  dup2(out, 1);
  dup2(null, 2);
  body();
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  std::string text(static_cast<size_t>(lseek(out, 0, SEEK_END)), '\0');
  if (pread(out, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) abort();
  return text;
}

// Dumps `path` as recprint ALL does, then runs the storage report.
Dump DumpFile(const std::string &path, const std::string &what) {
  snprintf(m_case, sizeof m_case, "%s", what.c_str());
  Dump dump;
  const auto start = std::chrono::steady_clock::now();
  alarm(kHangAlarmSeconds);
  const std::string out = Captured([&] {
    DATASET *ds = open_dataset(path.c_str(), DS_MODE_READ, UNKNOWN_FIELDS_KEEP);
    if (ds == nullptr) {
      dump.result = -3;
      return;
    }
    dump.result = dump_data_set_file(ds, 0, 0xFFFFFFFFu, 0, path.c_str());
    dump.report = verify_dataset(ds, 1, 1, 0);
    close_dataset(ds);
  });
  alarm(0);
  dump.took = std::chrono::steady_clock::now() - start;
  // The report's map follows the records; it is not part of the dump.
  const size_t report = out.find("\n\n\nDataset Storage Report for ");
  SplitRecords(out.substr(0, report), &dump);
  return dump;
}

// One bit flipped per word: the bit moves with the word's position, so that
// low bits (small shifts of offsets and counts) and high bits (values far
// outside the file) are both met.
std::string Flipped(const std::string &good, size_t word) {
  std::string bytes = good;
  const int bit = static_cast<int>((word / 4) % 32);
  bytes[word + 3 - bit / 8] = static_cast<char>(bytes[word + 3 - bit / 8] ^ (1 << (bit % 8)));
  return bytes;
}

// A dataset whose only record holds `body` as its encoding, unchecked: laid
// out as a writer lays out a first record, with the store's own
// transaction, so that any bytes can be stored.
bool WriteOneRecord(const std::string &path, std::string body) {
  const int fd = create_dataset(path.c_str());
  if (fd < 0) return false;
  DSETHDR h;
  IBLOCK block;
  const auto size = static_cast<int32_t>(body.size());
  bool ok = read_dsethdr(fd, &h) == 0 && read_index_block(fd, h.index_p, &block) == 0 &&
            begin_transaction(4 + size + IBLOCK_ALLOC + DSETHDR_ALLOC) == 0;
  if (ok) {
    begin_segment(fmt::kFreshFileSize);
    int32_t length = size;
    ok = xdr_int32_t(segment_stream(), &length) &&
         xdr_opaque(segment_stream(), body.data(), static_cast<u_int>(size));
    end_segment();
    block.entries[0].oldest = block.entries[0].newest = fmt::kFreshFileSize;
    block.entries[0].vital = VITAL_ACQUISITION | VITAL_RAW;
    write_index_block(h.index_p, &block);
    h.nrecords = 1;
    h.generation = 2;
    write_dsethdr(&h);
    ok = end_transaction(fd) == 0 && ok;
  }
  close(fd);
  return ok;
}

// Big-endian words, for building encodings by hand.
std::string Words(std::initializer_list<uint32_t> words) {
  std::string bytes;
  for (uint32_t w : words) {
    const uint32_t be = htonl(w);
    bytes.append(reinterpret_cast<const char *>(&be), 4);
  }
  return bytes;
}

class DamagedTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    m_stderr = dup(2);
    if (__sanitizer_set_report_fd != nullptr)
      __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(m_stderr)));
    signal(SIGALRM, OnHang);
    dir_ = new testutil::TempDir;
    good_ = new std::string(dir_->file("good.dset"));
    damaged_ = new std::string(dir_->file("damaged.dset"));
    layout_ = new Layout;
    original_ = new Dump;
    Build();
  }
  static void TearDownTestSuite() {
    delete original_;
    delete layout_;
    delete damaged_;
    delete good_;
    delete dir_;
  }

  // 70 small acquisitions, some with values, written through the public writers;
  // then processed versions (one record twice, so that space is freed and
  // cached) and a new raw version of a processed record.
  static void Build() {
    {
      writertest::Dataset ds(*good_, DS_MODE_CREATE);
      ASSERT_TRUE(ds);
      ASSERT_EQ(add_dataset_identity(ds, "damage", "A small dataset to damage"), 0);
      for (int r = 1; r <= kRecords; ++r) {
        const std::string name = "s" + std::to_string(r);
        Object obj(MakeAcquisition(name.c_str(), 1 + r % 3, r % 4, r % 8 == 0 ? 3 : 0, 0.5f * r));
        ASSERT_NE(obj.get(), nullptr);
        ASSERT_EQ(write_new_object(ds, obj), 0);
      }
    }
    {
      writertest::Dataset ds(*good_, DS_MODE_WRITE);
      ASSERT_TRUE(ds);
      for (int r : {3, 10, 10, 66}) {
        Object obj(read_object(ds, r, 1));
        ASSERT_NE(obj.get(), nullptr);
        ASSERT_EQ(obj_put_enum(obj, writertest::kScanType, F_MAPPING), 0);
        ASSERT_EQ(write_new_processed_version(ds, obj), 0);
      }
      Object raw(read_object(ds, 3, 0));
      ASSERT_NE(raw.get(), nullptr);
      ASSERT_EQ(obj_put_enum(raw, writertest::kScanType, F_IRREGULAR), 0);
      ASSERT_EQ(write_new_raw_version(ds, raw), 0);
      ASSERT_EQ(verify_dataset(ds, 0, 0, 0), 1);
    }
    // The layout, read straight from the file.
    const int fd = open(good_->c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    DSETHDR h;
    ASSERT_EQ(read_dsethdr(fd, &h), 0);
    ASSERT_EQ(h.nrecords, kRecords);
    layout_->regions.push_back({0, DSETHDR_ALLOC, 0, -1, false});
    int record = 1;
    for (int32_t at = h.index_p; at != 0;) {
      IBLOCK block;
      ASSERT_EQ(read_index_block(fd, at, &block), 0);
      layout_->regions.push_back(
          {at, IBLOCK_ALLOC, 0, static_cast<int>(layout_->blocks.size()), false});
      layout_->blocks.push_back(at);
      for (int e = 0; e < fmt::kEntriesPerBlock && record <= kRecords; ++e, ++record) {
        const IENTRY &entry = block.entries[e];
        for (int32_t version : {entry.oldest, entry.newest}) {
          uint32_t word;
          ASSERT_EQ(pread(fd, &word, 4, version), 4);
          const int32_t size = static_cast<int32_t>(ntohl(word)) + 4;
          const bool oldest = version == entry.oldest;
          layout_->regions.push_back({version, size, record, -1, oldest});
          if (oldest) layout_->oldest_end[record] = version + size;
          if (entry.newest == entry.oldest) break;
        }
      }
      at = block.next;
    }
    close(fd);
    ASSERT_EQ(layout_->blocks.size(), 2u);
    *original_ = DumpFile(*good_, "the intact file");
  }

  // The copy that the cases damage, with the given content.
  static const std::string &Damaged(const std::string &bytes) {
    EXPECT_TRUE(testutil::WriteFile(*damaged_, bytes));
    return *damaged_;
  }

  // Dumps the copy (which holds the intact file) with the word at `word`
  // flipped as Flipped does, then puts the word back. Editing in place
  // keeps thousands of cases cheap.
  static Dump FlipAndDump(const std::string &good, size_t word, const std::string &what) {
    const int fd = open(damaged_->c_str(), O_WRONLY);
    EXPECT_GE(fd, 0);
    const std::string flipped = Flipped(good, word);
    EXPECT_EQ(pwrite(fd, flipped.data() + word, 4, static_cast<off_t>(word)), 4);
    const Dump dump = DumpFile(*damaged_, what);
    EXPECT_EQ(pwrite(fd, good.data() + word, 4, static_cast<off_t>(word)), 4);
    close(fd);
    return dump;
  }

  // Every record printed is one of the file's and printed exactly as in
  // the intact file, in ascending order and once; `unsure` may print
  // anything. Returns the set printed.
  static std::set<int> CheckPrinted(const Dump &dump, const std::string &what,
                                    std::set<int> unsure = {}, bool comment_damaged = false) {
    if (!comment_damaged && !dump.order.empty()) {
      EXPECT_EQ(dump.comments, original_->comments) << what;
    }
    std::set<int> printed;
    int last = 0;
    for (int r : dump.order) {
      EXPECT_GT(r, last) << what << ": record " << r << " out of order or repeated";
      last = r;
      printed.insert(r);
      if (unsure.count(r) != 0) continue;
      EXPECT_EQ(dump.text.at(r), original_->text.at(r)) << what << ": record " << r;
    }
    EXPECT_LT(dump.took, kCaseLimit) << what;
    EXPECT_TRUE(dump.report == 0 || dump.report == 1 || dump.result == -3) << what;
    return printed;
  }

  static std::set<int> AllRecords() {
    std::set<int> all;
    for (int r = 1; r <= kRecords; ++r) all.insert(r);
    return all;
  }

  static std::string GoodBytes() { return testutil::ReadFile(*good_); }

  static testutil::TempDir *dir_;
  static std::string *good_, *damaged_;
  static Layout *layout_;
  static Dump *original_;
};

testutil::TempDir *DamagedTest::dir_;
std::string *DamagedTest::good_, *DamagedTest::damaged_;
Layout *DamagedTest::layout_;
Dump *DamagedTest::original_;

TEST_F(DamagedTest, IntactFilePrintsEveryRecord) {
  EXPECT_EQ(original_->result, 0);
  EXPECT_EQ(original_->report, 1);
  EXPECT_EQ(original_->order.size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(std::set<int>(original_->order.begin(), original_->order.end()), AllRecords());
  // Record 3 prints its newer raw version, written last.
  EXPECT_NE(original_->text.at(3).find("= F_IRREGULAR"), std::string::npos)
      << original_->text.at(3);
}

// A truncated file keeps exactly the records that lie wholly before the cut
// and whose index blocks, and every block before them in the chain, do too;
// the dump reports an error when a block it needs is cut.
TEST_F(DamagedTest, TruncatedFileKeepsWhatLiesBeforeTheCut) {
  const std::string good = GoodBytes();
  Damaged(good);
  // From the longest cut down, so that each cut is one truncate.
  for (size_t n = (good.size() + 3) / 4; n-- > 0;) {
    const size_t cut = 4 * n;
    const std::string what = "cut at " + std::to_string(cut);
    EXPECT_EQ(truncate(damaged_->c_str(), static_cast<off_t>(cut)), 0);
    const Dump dump = DumpFile(*damaged_, what);
    const std::set<int> printed = CheckPrinted(dump, what);
    if (cut < 4) {
      EXPECT_EQ(dump.result, -3) << what << ": no magic number, no open";
      continue;
    }
    if (cut < DSETHDR_ALLOC) {
      EXPECT_EQ(dump.result, -1) << what;
      EXPECT_TRUE(printed.empty()) << what;
      continue;
    }
    size_t usable = 0;
    while (usable < layout_->blocks.size() &&
           static_cast<size_t>(layout_->blocks[usable]) + IBLOCK_ALLOC <= cut)
      ++usable;
    std::set<int> expected;
    for (int r = 1; r <= kRecords; ++r) {
      if (static_cast<size_t>((r - 1) / fmt::kEntriesPerBlock) < usable &&
          static_cast<size_t>(layout_->oldest_end.at(r)) <= cut)
        expected.insert(r);
    }
    EXPECT_EQ(printed, expected) << what;
    EXPECT_EQ(dump.result, usable == layout_->blocks.size() ? 0 : -1) << what;
  }
}

TEST_F(DamagedTest, FlippedHeaderBitNeverCrashesOrPrintsWrongRecords) {
  const std::string good = GoodBytes();
  Damaged(good);
  for (size_t word = 0; word < DSETHDR_ALLOC; word += 4) {
    const std::string what = "header word at " + std::to_string(word);
    const Dump dump = FlipAndDump(good, word, what);
    if (word == fmt::kMagicOffset) {
      EXPECT_EQ(dump.result, -3) << what;
      continue;
    }
    // Through a wrong first block offset any entry may name any bytes.
    const bool index_moved = word == fmt::kIndexPOffset;
    const bool comment_damaged = word >= fmt::kCommentOffset && word < fmt::kSpareOffset;
    const std::set<int> printed =
        CheckPrinted(dump, what, index_moved ? AllRecords() : std::set<int>{}, comment_damaged);
    // The free list, its cache, the identity and the reserved words play
    // no part in the dump.
    if (word == fmt::kFreePOffset || word >= fmt::kCacheOffset) {
      EXPECT_EQ(printed, AllRecords()) << what;
      EXPECT_EQ(dump.result, 0) << what;
    }
  }
}

// A damaged index block hides only the records it holds or leads to: the
// records of the blocks before it are all printed, exactly; a damaged
// entry costs at most its own record.
TEST_F(DamagedTest, FlippedIndexBitHidesOnlyWhatTheDamageReaches) {
  const std::string good = GoodBytes();
  Damaged(good);
  for (size_t b = 0; b < layout_->blocks.size(); ++b) {
    const size_t start = static_cast<size_t>(layout_->blocks[b]);
    for (size_t word = start; word < start + IBLOCK_ALLOC; word += 4) {
      const std::string what = "block " + std::to_string(b) + " word at " + std::to_string(word);
      const Dump dump = FlipAndDump(good, word, what);
      const size_t in_block = word - start;
      if (in_block < fmt::kEntriesOffset) {
        // The next link: the records of this block and those before it
        // stay; what the link leads to is unknown.
        std::set<int> kept, unsure;
        for (int r = 1; r <= kRecords; ++r)
          (static_cast<size_t>((r - 1) / fmt::kEntriesPerBlock) <= b ? kept : unsure).insert(r);
        const std::set<int> printed = CheckPrinted(dump, what, unsure);
        EXPECT_TRUE(std::includes(printed.begin(), printed.end(), kept.begin(), kept.end()))
            << what;
        continue;
      }
      const int entry = static_cast<int>((in_block - fmt::kEntriesOffset) / fmt::kIentrySize);
      const int record = static_cast<int>(b) * fmt::kEntriesPerBlock + entry + 1;
      std::set<int> expected = AllRecords();
      if (record > kRecords) {
        // Entries past the last record are never read.
        EXPECT_EQ(CheckPrinted(dump, what), expected) << what;
        EXPECT_EQ(dump.result, 0) << what;
        continue;
      }
      std::set<int> printed = CheckPrinted(dump, what, {record});
      printed.erase(record);
      expected.erase(record);
      EXPECT_EQ(printed, expected) << what;
      EXPECT_EQ(dump.result, 0) << what;
    }
  }
}

// A damaged record costs at most that record; a damaged processed version
// costs nothing under ALL, which prints the raw ones.
TEST_F(DamagedTest, FlippedRecordBitCostsAtMostThatRecord) {
  const std::string good = GoodBytes();
  Damaged(good);
  for (const Region &region : layout_->regions) {
    if (region.record == 0) continue;
    for (int32_t word = region.offset; word < region.offset + region.size; word += 4) {
      const std::string what = "record " + std::to_string(region.record) +
                               (region.oldest ? " raw" : " processed") + " word at " +
                               std::to_string(word);
      const Dump dump = FlipAndDump(good, static_cast<size_t>(word), what);
      std::set<int> unsure;
      if (region.oldest) unsure.insert(region.record);
      std::set<int> printed = CheckPrinted(dump, what, unsure);
      std::set<int> expected = AllRecords();
      for (int r : unsure) {
        printed.erase(r);
        expected.erase(r);
      }
      EXPECT_EQ(printed, expected) << what;
      EXPECT_EQ(dump.result, 0) << what;
    }
  }
}

// Void array elements take no bytes in a record, so the record's size does
// not bound their number: fifty arrays of the largest count fit in 420 bytes
// and would have the dump print hundreds of megabytes. A record may hold
// OBJ_XDR_MAX_VOID_ELEMENTS of them in all; beyond that it is unreadable.
TEST_F(DamagedTest, VoidArraysCannotInflateATinyRecord) {
  constexpr uint32_t kUnknownVoidArray = UNKNOWN_VOID_ARRAY_FIELD | 1;  // typed ID: void, array
  struct Case {
    const char *name;
    int arrays;
    int32_t count;  // elements of each array
    bool readable;
  } cases[] = {
      {"one short array", 1, 3, true},
      {"fifty arrays of the largest count", 50, OBJ_XDR_MAX_VOID_ELEMENTS, false},
      {"two arrays passing the limit together", 2, OBJ_XDR_MAX_VOID_ELEMENTS / 2 + 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = Words({1, 0, 0});
    for (int i = 0; i < c.arrays; ++i)
      body += Words({kUnknownVoidArray + static_cast<uint32_t>(i), static_cast<uint32_t>(c.count)});
    body += Words({0, 0});
    const std::string path = dir_->file(std::string("void") + std::to_string(c.arrays) + ".dset");
    ASSERT_TRUE(WriteOneRecord(path, body));
    const Dump dump = DumpFile(path, c.name);
    EXPECT_EQ(dump.result, 0);
    EXPECT_LT(dump.took, kCaseLimit);
    ASSERT_EQ(dump.text.size(), c.readable ? 1u : 0u);
    if (c.readable) {
      EXPECT_NE(dump.text.begin()->second.find("= {True, True, True}\n"), std::string::npos)
          << dump.text.begin()->second;
    }
  }
}

#ifdef RECPRINT_PATH
// The command itself on a few damaged files: status 0 within a second, the
// same records as the dump in process, and the error line exactly when the
// dump reports one.
TEST_F(DamagedTest, CommandEndsWithStatusZeroOnDamagedFiles) {
  const std::string good = GoodBytes();
  const int32_t second = layout_->blocks[1];
  struct Case {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"cut inside the header", good.substr(0, 512)},
      {"cut inside the first index block", good.substr(0, fmt::kFirstIndexBlock + 900)},
      {"cut inside the second index block", good.substr(0, static_cast<size_t>(second) + 100)},
      {"cut inside the last record", good.substr(0, good.size() - 8)},
      {"second block's link flipped", Flipped(good, static_cast<size_t>(second))},
      {"first record's length flipped", Flipped(good, fmt::kFreshFileSize)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string &path = Damaged(c.bytes);
    const Dump in_process = DumpFile(path, c.name);
    const auto start = std::chrono::steady_clock::now();
    const testutil::CommandResult r =
        testutil::RunCommand("timeout 1 '" RECPRINT_PATH "' '" + path + "' ALL");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kCaseLimit);
    EXPECT_EQ(r.status, 0) << r.err;
    Dump command;
    std::string file_line;
    SplitRecords(r.out, &command, &file_line);
    if (!command.order.empty()) {
      EXPECT_EQ(file_line, "Dataset filename          = " + path + "\n");
    }
    EXPECT_EQ(command.order, in_process.order);
    EXPECT_EQ(command.text, in_process.text);
    const bool error_line = r.err.find("Error dumping dataset " + path + "\n") != std::string::npos;
    EXPECT_EQ(error_line, in_process.result == -1) << r.err;
  }
}
#endif

// Writers on files whose header is damaged fail cleanly instead of stopping
// the program that links the library.
TEST(DamagedWrite, RecordCountBeyondTheIndexChainIsRefused) {
  testutil::TempDir dir;
  const std::string path = dir.file("count.dset");
  ASSERT_TRUE(writertest::BuildDataset(path, 3));
  // One index block holds 64 entries; the header now claims 200 records.
  ASSERT_TRUE(dstest::PutWord(path, fmt::kNrecordsOffset, 200));
  const std::string before = testutil::ReadFile(path);

  writertest::Dataset ds(path, DS_MODE_WRITE);
  ASSERT_TRUE(ds);
  Object obj(MakeAcquisition("new", F_XPS, F_SPECTRUM, 4, 1.0f));
  EXPECT_EQ(write_new_object(ds, obj), -1);
  EXPECT_EQ(dataset_errno, DS_INCONSISTENT);
  EXPECT_EQ(obj->objno, 0);
  ds.Close();
  // Nothing reached the file but, at most, space taken at its end.
  const std::string after = testutil::ReadFile(path);
  ASSERT_GE(after.size(), before.size());
  EXPECT_EQ(after.substr(0, before.size()), before);
}

}  // namespace
