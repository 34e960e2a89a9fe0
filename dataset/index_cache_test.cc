// A reader's cached index chain: kept while the header's generation stays
// the one its last complete walk read, walked again as soon as anyone has
// written, and never kept after a walk that failed; lookups that resume
// from the page of the previous lookup find the same entries in any order.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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
  Object fifth(read_object(reader, 5, 0));
  ASSERT_NE(fifth.get(), nullptr);
  int32_t count = 0;
  float *values = nullptr;
  ASSERT_EQ(obj_get_float_array(fifth, writertest::kOrdinateValues, &count, &values), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(values[0], 500.0f);
  Object last(read_object(reader, 70, 0));
  EXPECT_NE(last.get(), nullptr);
}

TEST_F(IndexCacheTest, ChainIsNotReadAgainWhileTheGenerationIsUnchanged) {
  const std::string path = Path("still.dset");
  ASSERT_TRUE(BuildDataset(path, 3));
  Dataset reader(path, DS_MODE_READ);
  ASSERT_TRUE(reader);
  ENTRY_INFO items[3];
  ASSERT_EQ(get_index_entries(reader, 1, 3, items), 3);
  ASSERT_EQ(Name(items[0]), "rec1");

  // Record 1's name changed in the file behind the store's back ("xyz1"),
  // the header's generation left as it is: the reader's chain stands.
  const long name = fmt::kFirstIndexBlock + kEntryNameOffset;
  ASSERT_TRUE(PutWord(path, name, 0x78797a31));
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(get_index_entries(reader, 1, 3, items), 3);
    EXPECT_EQ(Name(items[0]), "rec1") << "pass " << pass;
    Object first(read_object(reader, 1, 0));
    EXPECT_NE(first.get(), nullptr);
  }

  // A new generation makes the reader walk the chain again.
  const int32_t generation = ReadWord(path, kGenerationOffset);
  ASSERT_GT(generation, 0);
  ASSERT_TRUE(PutWord(path, kGenerationOffset, generation + 1));
  ASSERT_EQ(get_index_entries(reader, 1, 3, items), 3);
  EXPECT_EQ(Name(items[0]), "xyz1");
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

}  // namespace
