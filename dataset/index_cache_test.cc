// A handle's cached index chain answers every lookup as reading the chain
// afresh from the header would: entries changed in the file are seen at
// once, also when another process's commit reached the file without its
// header; a writer writes back the entries as stored; lookups in any order
// find their own entries; a successful call leaves no error code.
#include <sys/wait.h>
#include <unistd.h>

#include <dset/vital.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dataset/dataset_int.h"
#include "testutil.h"
#include "writer_testutil.h"

namespace {

namespace fmt = dset::format;
using writertest::BuildDataset;
using writertest::Dataset;
using writertest::MakeAcquisition;
using writertest::Object;
using dstest::PutWord;

constexpr long kGenerationOffset = fmt::kGenerationOffset;
// Entry 0's name in an index block.
constexpr long kEntryNameOffset = fmt::kEntriesOffset + fmt::kEntryNameOffset;

int32_t ReadWord(const std::string &path, long offset) {
  const std::string bytes = testutil::ReadFile(path);
  if (offset < 0 || static_cast<size_t>(offset) + 4 > bytes.size()) return -1;
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data() + offset);
  return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                              (uint32_t{p[2]} << 8) | uint32_t{p[3]});
}

std::string Name(const ENTRY_INFO &item) { return item.name; }

// Record `record` reads as a replacement version: two values from `first`.
void ExpectReplacement(DATASET *ds, int record, float first) {
  Object object(read_object(ds, record, 0));
  ASSERT_NE(object.get(), nullptr);
  int32_t count = 0;
  float *values = nullptr;
  ASSERT_EQ(obj_get_float_array(object, writertest::kOrdinateValues, &count, &values), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(values[0], first);
}

class IndexCacheTest : public ::testing::Test {
 protected:
  std::string Path(const char *name) const { return dir_.file(name); }
  testutil::TempDir dir_;
};

TEST_F(IndexCacheTest, ReaderSeesWhatAnotherProcessWritesAfterItsLastWalk) {
  const std::string path = Path("shared.dset");
  ASSERT_TRUE(BuildDataset(path, 60));
  Dataset reader(path, DS_MODE_READ);
  ASSERT_TRUE(reader);
  ENTRY_INFO items[200];
  ASSERT_EQ(get_index_entries(reader, 1, 200, items), 60);

  // Another process appends records into a second index block and gives
  // record 5 a new raw version, while the reader keeps the file open.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    reader.Close();  // this process's copy of the handle; the parent's stays open
    Dataset writer(path, DS_MODE_CREATE);
    if (!writer || writertest::WriteRecords(writer, 10) != 10) _exit(1);
    Object replacement(MakeAcquisition("replaced", F_XPS, F_SPECTRUM, 2, 500.0f));
    if (replacement.get() == nullptr) _exit(2);
    replacement->objno = 5;
    if (write_new_raw_version(writer, replacement) != 0) _exit(3);
    writer.Close();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  ASSERT_EQ(get_index_entries(reader, 1, 200, items), 70);
  EXPECT_EQ(Name(items[64]), "rec65");  // entry 0 of the new block
  EXPECT_EQ(Name(items[69]), "rec70");
  ExpectReplacement(reader, 5, 500.0f);
  Object last(read_object(reader, 70, 0));
  EXPECT_NE(last.get(), nullptr);
}

TEST_F(IndexCacheTest, EntryChangedInTheFileIsSeenAtTheNextLookup) {
  const std::string path = Path("still.dset");
  ASSERT_TRUE(BuildDataset(path, 3));
  Dataset reader(path, DS_MODE_READ);
  ASSERT_TRUE(reader);
  ENTRY_INFO items[3];
  ASSERT_EQ(get_index_entries(reader, 1, 3, items), 3);
  ASSERT_EQ(Name(items[0]), "rec1");

  // Record 1's name changed in the file ("xyz1"), the header left as it
  // is: a fresh read of the chain shows it, so the cache does too.
  const long name = fmt::kFirstIndexBlock + kEntryNameOffset;
  ASSERT_TRUE(PutWord(path, name, 0x78797a31));
  ASSERT_EQ(get_index_entries(reader, 1, 3, items), 3);
  EXPECT_EQ(Name(items[0]), "xyz1");
  DSETHDR header;
  IENTRY *entry = nullptr;
  INDEX_PAGE *page = nullptr;
  ASSERT_EQ(get_index_page(reader, 1, &entry, &page, &header), 0);
  EXPECT_EQ(std::string(entry->name, 4), "xyz1");
  release_header_lock(reader);
}

TEST_F(IndexCacheTest, WalkThatFailedIsNotTakenAsCurrent) {
  const std::string path = Path("broken.dset");
  ASSERT_TRUE(BuildDataset(path, 130));  // three index blocks
  const int32_t second = ReadWord(path, fmt::kFirstIndexBlock + fmt::kNextOffset);
  ASSERT_GT(second, 0);
  const int32_t third = ReadWord(path, second + fmt::kNextOffset);
  ASSERT_GT(third, 0);
  Dataset reader(path, DS_MODE_READ);
  ASSERT_TRUE(reader);
  ENTRY_INFO items[200];
  ASSERT_EQ(get_index_entries(reader, 1, 200, items), 130);

  // The second block's link points outside the file under a new
  // generation: the walk fails at it.
  const int32_t generation = ReadWord(path, kGenerationOffset);
  ASSERT_TRUE(PutWord(path, second + fmt::kNextOffset, 0x7ffffff0));
  ASSERT_TRUE(PutWord(path, kGenerationOffset, generation + 1));
  EXPECT_EQ(get_index_entries(reader, 1, 200, items), 128);
  EXPECT_EQ(get_index_entries(reader, 129, 200, items), -1);
  EXPECT_EQ(read_object(reader, 130, 0), nullptr);

  // Repaired at that same generation: the next access walks again.
  ASSERT_TRUE(PutWord(path, second + fmt::kNextOffset, third));
  ASSERT_EQ(get_index_entries(reader, 129, 200, items), 2);
  EXPECT_EQ(Name(items[1]), "rec130");
  Object last(read_object(reader, 130, 0));
  EXPECT_NE(last.get(), nullptr);
}

TEST_F(IndexCacheTest, LookupsInAnyOrderFindTheirOwnEntries) {
  const std::string path = Path("order.dset");
  ASSERT_TRUE(BuildDataset(path, 200));  // four index blocks
  Dataset reader(path, DS_MODE_READ);
  ASSERT_TRUE(reader);
  // Forwards, backwards, within a page, across several pages, to the ends.
  for (int record : {130, 1, 65, 64, 129, 2, 200, 193, 192, 66, 66, 128, 3}) {
    SCOPED_TRACE(record);
    DSETHDR header;
    IENTRY *entry = nullptr;
    INDEX_PAGE *page = nullptr;
    ASSERT_EQ(get_index_page(reader, record, &entry, &page, &header), 0);
    release_header_lock(reader);
    const INDEX_PAGE *expected = reader.get()->index_chain;
    for (int k = 0; k < (record - 1) / fmt::kEntriesPerBlock; ++k) expected = expected->next;
    EXPECT_EQ(page, expected);
    EXPECT_EQ(std::string(entry->name), "rec" + std::to_string(record));
    Object object(read_object(reader, record, 0));
    ASSERT_NE(object.get(), nullptr);
    EXPECT_EQ(object->objno, record);
  }
}

// The file as another process's commit leaves it when its last step, the
// header, never reached the file: the commit is made on a copy and laid
// over `path` with the header `path` has now.
template <typename Commit>
bool LayPartialCommit(const std::string &path, const std::string &scratch, Commit commit) {
  const std::string before = testutil::ReadFile(path);
  if (!testutil::WriteFile(scratch, before)) return false;
  {
    Dataset peer(scratch, DS_MODE_WRITE);
    if (!peer || !commit(peer.get())) return false;
  }
  std::string partial = testutil::ReadFile(scratch);
  if (partial == before) return false;
  partial.replace(0, DSETHDR_ALLOC, before, 0, DSETHDR_ALLOC);
  return testutil::WriteFile(path, partial);
}

bool NewRawVersion(DATASET *ds, int record, float first_value) {
  Object replacement(MakeAcquisition("replaced", 3, 0, 2, first_value));
  if (replacement.get() == nullptr) return false;
  replacement->objno = record;
  return write_new_raw_version(ds, replacement) == 0;
}

bool NewRecord(DATASET *ds) { return writertest::WriteRecords(ds, 1) == 1; }

// Everything a reader answers: every entry, every record (encoded; empty
// when unreadable), and the answer at the end of the index.
std::vector<std::string> Answers(DATASET *ds, int records) {
  std::vector<std::string> out;
  std::vector<ENTRY_INFO> items(static_cast<size_t>(records) + 1);
  const int n = get_index_entries(ds, 1, records + 1, items.data());
  out.push_back("entries " + std::to_string(n));
  for (int i = 0; i < n; ++i)
    out.push_back(std::to_string(items[i].vital) + " " + Name(items[i]));
  for (int r = 1; r <= records; ++r) {
    Object object(read_object(ds, r, 0));
    out.push_back(object.get() == nullptr ? "" : writertest::EncodeObject(object));
  }
  out.push_back("end " + std::to_string(get_index_entries(ds, records + 1, 1, items.data())));
  return out;
}

// A long-lived reader and a reader opened on the file as it is now answer
// alike after a peer's commit that wrote everything but the header: a new
// raw version (its entry on disk, the old version's space released), and a
// new record that added an index block.
TEST_F(IndexCacheTest, PeerCommitWithoutItsHeaderReadsAsAFreshReaderReadsIt) {
  struct Case {
    const char *name;
    int records;
    bool (*commit)(DATASET *);
  } cases[] = {
      {"new raw version of record 5", 70, [](DATASET *ds) { return NewRawVersion(ds, 5, 500.0f); }},
      {"new record in a new block", 64, NewRecord},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path((std::string(c.name) + ".dset").c_str());
    ASSERT_TRUE(BuildDataset(path, c.records));
    Dataset reader(path, DS_MODE_READ);
    ASSERT_TRUE(reader);
    const std::vector<std::string> before = Answers(reader, c.records);
    ASSERT_EQ(before.front(), "entries " + std::to_string(c.records));

    ASSERT_TRUE(LayPartialCommit(path, Path("peer.dset"), c.commit));
    const std::string copy = Path("fresh.dset");
    ASSERT_TRUE(testutil::WriteFile(copy, testutil::ReadFile(path)));
    Dataset fresh(copy, DS_MODE_READ);
    ASSERT_TRUE(fresh);
    const std::vector<std::string> expected = Answers(fresh, c.records);
    EXPECT_EQ(Answers(reader, c.records), expected);
    EXPECT_EQ(expected.back(), "end 0");
    if (c.records == 70) ExpectReplacement(reader, 5, 500.0f);
  }
}

// A writer that has written before, whose chain the header still vouches
// for, writes the same bytes as a writer opened afresh: after a peer's
// commit without its header, and after listing a version-1 file's entries,
// whose raw and processed bits are derived for the list but stay as stored
// in the file.
TEST_F(IndexCacheTest, WriterThatWroteBeforeWritesWhatAFreshWriterWrites) {
  struct Case {
    const char *name;
    bool version1;
    bool (*peer)(DATASET *);  // null: no peer
  } cases[] = {
      {"peer added a block", false, NewRecord},
      {"peer gave record 2 a new version", false,
       [](DATASET *ds) { return NewRawVersion(ds, 2, 700.0f); }},
      {"version-1 entries listed", true, nullptr},
  };
  const long record2_vital = fmt::kFirstIndexBlock + fmt::EntryOffset(1) + fmt::kEntryVitalOffset;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kept = Path("kept.dset"), fresh = Path("fresh.dset");
    std::remove(kept.c_str());
    ASSERT_TRUE(BuildDataset(kept, 64));
    int32_t stored_vital = 0;
    if (c.version1) {
      ASSERT_TRUE(PutWord(kept, fmt::kVersionOffset, fmt::kVersionDerivedVital));
      // Record 2 has one version, yet its stored bits say processed.
      stored_vital = (ReadWord(kept, record2_vital) & ~VITAL_RAW) | VITAL_PROCESSED;
      ASSERT_TRUE(PutWord(kept, record2_vital, stored_vital));
    }
    ASSERT_TRUE(testutil::WriteFile(fresh, testutil::ReadFile(kept)));

    Dataset writer(kept, DS_MODE_WRITE);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(NewRawVersion(writer, 1, 100.0f));
    {
      Dataset once(fresh, DS_MODE_WRITE);
      ASSERT_TRUE(NewRawVersion(once, 1, 100.0f));
    }
    ASSERT_EQ(testutil::ReadFile(kept), testutil::ReadFile(fresh));
    if (c.peer != nullptr) {
      ASSERT_TRUE(LayPartialCommit(kept, Path("peer.dset"), c.peer));
      ASSERT_TRUE(testutil::WriteFile(fresh, testutil::ReadFile(kept)));
    }
    ENTRY_INFO items[64];
    ASSERT_EQ(get_index_entries(writer, 1, 64, items), 64);
    if (c.version1) {
      EXPECT_EQ(items[1].vital & (VITAL_RAW | VITAL_PROCESSED), VITAL_RAW);
    }

    ASSERT_TRUE(NewRecord(writer));
    ASSERT_TRUE(NewRawVersion(writer, 3, 300.0f));
    {
      Dataset once(fresh, DS_MODE_WRITE);
      ASSERT_TRUE(NewRecord(once));
      ASSERT_TRUE(NewRawVersion(once, 3, 300.0f));
    }
    writer.Close();
    EXPECT_TRUE(testutil::ReadFile(kept) == testutil::ReadFile(fresh));
    if (c.version1) {
      EXPECT_EQ(ReadWord(kept, record2_vital), stored_vital);
    }
  }
}

// Calls that succeed leave dataset_errno as it was, also when they are
// served from the intact blocks before a damaged link; the end of an intact
// index is 0 with DS_RANGE; a link outside the file fails the calls that
// need it and leaves the code as it was, as an unreadable block does.
TEST_F(IndexCacheTest, ErrorCodesOfReadsBeforeAndAtADamagedLink) {
  const std::string path = Path("codes.dset");
  ASSERT_TRUE(BuildDataset(path, 130));
  {
    Dataset reader(path, DS_MODE_READ);
    ASSERT_TRUE(reader);
    ENTRY_INFO items[200];
    dataset_errno = 77;
    EXPECT_EQ(get_index_entries(reader, 1, 200, items), 130);
    EXPECT_EQ(dataset_errno, 77);
    EXPECT_EQ(get_index_entries(reader, 131, 200, items), 0);
    EXPECT_EQ(dataset_errno, DS_RANGE);
  }
  const int32_t second = ReadWord(path, fmt::kFirstIndexBlock + fmt::kNextOffset);
  for (int32_t link : {0x7ffffff0, -4}) {
    SCOPED_TRACE(link);
    ASSERT_TRUE(PutWord(path, second + fmt::kNextOffset, link));
    Dataset reader(path, DS_MODE_READ);
    ASSERT_TRUE(reader);
    ENTRY_INFO items[200];
    dataset_errno = 77;
    EXPECT_EQ(get_index_entries(reader, 1, 200, items), 128);
    Object first(read_object(reader, 1, 0)), last_served(read_object(reader, 128, 0));
    EXPECT_NE(first.get(), nullptr);
    EXPECT_NE(last_served.get(), nullptr);
    const int records[] = {128, 1};
    OBJECT *objects[2];
    ASSERT_EQ(read_object_list(reader, records, objects, 2, 0), 0);
    obj_destroy(objects[0]);
    obj_destroy(objects[1]);
    EXPECT_EQ(dataset_errno, 77) << "after the calls that succeeded";

    EXPECT_EQ(get_index_entries(reader, 129, 200, items), -1);
    EXPECT_EQ(read_object(reader, 129, 0), nullptr);
    const int beyond[] = {1, 129};
    EXPECT_EQ(read_object_list(reader, beyond, objects, 2, 0), -1);
    EXPECT_EQ(objects[0], nullptr);
    EXPECT_EQ(dataset_errno, 77) << "the failures leave the code as it was";
    EXPECT_EQ(reader.get()->lock_depth, 0);
  }
}

}  // namespace
