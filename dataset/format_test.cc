// The file format: a new file's bytes, the block record codecs, the index
// chain and its checksum, damaged chains, and the identity texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dataset_testutil.h"
#include "fault_injection.h"

namespace {

using dstest::BuildDataset;
using dstest::GetWord;
using dstest::PutWord;
namespace fmt = dset::format;

// Pins the file format by checking raw file bytes, decoded structs and cached index pages against
// one another. The fixture supplies a directory where tests create small datasets and then
// truncate them or overwrite words in them. The codec, word and checksum tests work on memory
// alone. The index chain tests mostly go through Refreshed, which opens a dataset, reads its
// header and refreshes the index under the header lock, so that the result and the cached pages
// can be inspected. The identity tests store texts through a transaction and read them back
// through handles that share one static header copy in the reader.
class FormatTest : public ::testing::Test {
 protected:
  std::string Path(const std::string &name) const { return dir_.file(name); }
  testutil::TempDir dir_;
};

// Builds the expected 2832 bytes from nine known words over zeros and compares the whole file, so
// a stray byte anywhere fails the test. The last three words are the empty free list: its head at
// 1024 points to itself both ways and counts only its own 12 bytes.
TEST_F(FormatTest, NewFileHasTheFixedLayout) {
  const std::string path = Path("fresh.dset");
  ASSERT_TRUE(dstest::CreateEmpty(path));
  const std::string file = testutil::ReadFile(path);
  ASSERT_EQ(file.size(), 2832u);
  struct Word {
    size_t offset;
    uint32_t value;
  } words[] = {
      {fmt::kMagicOffset, 0xDE01}, {fmt::kVersionOffset, 2},       {fmt::kGenerationOffset, 1},
      {fmt::kFreePOffset, 1024},   {fmt::kIndexPOffset, 1036},     {fmt::kNrecordsOffset, 0},
      {fmt::kFirstFreeHdr, 1024},  {fmt::kFirstFreeHdr + 4, 1024}, {fmt::kFirstFreeHdr + 8, 12},
  };
  std::string expected(2832, '\0');
  for (const Word &w : words) {
    EXPECT_EQ(GetWord(file, w.offset), w.value) << "offset " << w.offset;
    // Spells the word out big-endian without using EncodeWord. For 1036 (0x40C) the shifts 24, 16,
    // 8 and 0 give the bytes 00 00 04 0C.
    for (int i = 0; i < 4; ++i) expected[w.offset + i] = static_cast<char>(w.value >> (24 - 8 * i));
  }
  EXPECT_EQ(file, expected) << "every other byte is zero";

  // And it decodes to the same values.
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  DSETHDR h;
  ASSERT_EQ(read_dsethdr(fd, &h), 0);
  EXPECT_EQ(h.magic, 0xDE01);
  EXPECT_EQ(h.version, 2);
  EXPECT_EQ(h.generation, 1u);
  EXPECT_EQ(h.free_p, 1024);
  EXPECT_EQ(h.index_p, 1036);
  EXPECT_EQ(h.nrecords, 0);
  for (const FREE_CACHE &c : h.cache) EXPECT_TRUE(c.offset == 0 && c.size == 0);
  EXPECT_STREQ(h.identity, "");
  EXPECT_STREQ(h.comment, "");
  FREEHDR f;
  ASSERT_EQ(read_freehdr(fd, h.free_p, &f), 0);
  EXPECT_EQ(f.forw_p, 1024);
  EXPECT_EQ(f.back_p, 1024);
  EXPECT_EQ(f.size, 12);
  IBLOCK b, zero;
  memset(&zero, 0, sizeof zero);
  ASSERT_EQ(read_index_block(fd, h.index_p, &b), 0);
  // `b` was not cleared beforehand, so this also shows that the reader sets the bytes it is
  // compared on. A zero `next` ends the chain, and entries with a zero `oldest` are not in use.
  EXPECT_EQ(memcmp(&b, &zero, sizeof b), 0);
  close(fd);
}

// Gives neighbouring fields different values, so that two fields swapped in a codec show up as a
// wrong word at a known offset. A round trip alone would miss a swap made the same way in both
// directions.
TEST(Codecs, FieldsLandAtTheirOffsetsAndDecodeBack) {
  DSETHDR h;
  // The codec writes all 80 bytes of each text, and the memcmp below covers the whole struct, so
  // the bytes behind the short strings need a known value.
  memset(&h, 0, sizeof h);
  h.magic = 0xDE01;
  h.version = 2;
  // The top bit is set because the generation is the header's one unsigned word; the others are
  // decoded as int32_t.
  h.generation = 0x80000001u;
  h.free_p = 1024;
  h.index_p = 1036;
  h.nrecords = 99;
  // Positive offsets and negative sizes tell the two halves of an entry apart: entry 31 holds 131
  // and -231.
  for (int i = 0; i < fmt::kFreeCacheEntries; ++i) h.cache[i] = {100 + i, -200 - i};
  strcpy(h.identity, "identity text");
  strcpy(h.comment, "a comment");
  for (int i = 0; i < fmt::kSpareWords; ++i) h.spare[i] = i;
  std::string buf(DSETHDR_ALLOC, '\0');
  XDR x;
  xdrmem_create(&x, buf.data(), DSETHDR_ALLOC, XDR_ENCODE);
  ASSERT_TRUE(xdr_DSETHDR(&x, &h));
  EXPECT_EQ(XDR_GETPOS(&x), static_cast<u_int>(DSETHDR_ALLOC));
  EXPECT_EQ(GetWord(buf, fmt::kGenerationOffset), 0x80000001u);
  EXPECT_EQ(GetWord(buf, fmt::kNrecordsOffset), 99u);
  EXPECT_EQ(GetWord(buf, fmt::CacheEntryOffset(31)), 131u);
  EXPECT_EQ(static_cast<int32_t>(GetWord(buf, fmt::CacheEntryOffset(31) + 4)), -231);
  // The explicit length of 14 keeps the NUL in the expected string: 13 characters and the
  // terminator.
  EXPECT_EQ(buf.substr(fmt::kIdentityOffset, 14), std::string("identity text\0", 14));
  EXPECT_EQ(buf.substr(fmt::kCommentOffset, 10), std::string("a comment\0", 10));
  // spare[i] holds i, so the header's last word, at offset 1020, is spare[145]. Finding 145 there
  // shows that the fields before it take up exactly the space the layout gives them.
  EXPECT_EQ(GetWord(buf, DSETHDR_ALLOC - 4), 145u);
  DSETHDR back;
  xdrmem_create(&x, buf.data(), DSETHDR_ALLOC, XDR_DECODE);
  ASSERT_TRUE(xdr_DSETHDR(&x, &back));
  EXPECT_EQ(memcmp(&h, &back, sizeof h), 0);

  IBLOCK b;
  memset(&b, 0, sizeof b);
  b.next = 5000;
  for (int k = 0; k < fmt::kEntriesPerBlock; ++k) {
    b.entries[k].vital = k;
    snprintf(b.entries[k].name, sizeof b.entries[k].name, "n%d", k);
    b.entries[k].oldest = 10000 + k;
    b.entries[k].newest = 20000 + k;
  }
  std::string ib(IBLOCK_ALLOC, '\0');
  xdrmem_create(&x, ib.data(), IBLOCK_ALLOC, XDR_ENCODE);
  ASSERT_TRUE(xdr_IBLOCK(&x, &b));
  EXPECT_EQ(XDR_GETPOS(&x), static_cast<u_int>(IBLOCK_ALLOC));
  EXPECT_EQ(GetWord(ib, fmt::kNextOffset), 5000u);
  // Entry 63 starts at 4 + 28 * 63 = 1768, and its `newest` at 1792 is the last word of the
  // 1796-byte block. Checking the last entry catches a wrong entry size, which would add up over
  // the 63 entries before it.
  EXPECT_EQ(GetWord(ib, fmt::EntryOffset(63) + fmt::kEntryVitalOffset), 63u);
  EXPECT_EQ(ib.substr(fmt::EntryOffset(63) + fmt::kEntryNameOffset, 4), std::string("n63\0", 4));
  EXPECT_EQ(GetWord(ib, fmt::EntryOffset(63) + fmt::kEntryOldestOffset), 10063u);
  EXPECT_EQ(GetWord(ib, fmt::EntryOffset(63) + fmt::kEntryNewestOffset), 20063u);
  IBLOCK bback;
  xdrmem_create(&x, ib.data(), IBLOCK_ALLOC, XDR_DECODE);
  ASSERT_TRUE(xdr_IBLOCK(&x, &bback));
  EXPECT_EQ(memcmp(&b, &bback, sizeof b), 0);

  // A codec fails as soon as the stream runs out.
  xdrmem_create(&x, ib.data(), IBLOCK_ALLOC - 4, XDR_DECODE);
  // The stream now ends at byte 1792, so only the last word, `newest` of entry 63, is missing. The
  // codec must pass on a failure from its very last field.
  EXPECT_FALSE(xdr_IBLOCK(&x, &bback));
}

// read_dsethdr decodes the header without an XDR stream: for any bytes it
// must give what xdr_DSETHDR gives, every field and text.
TEST_F(FormatTest, HeaderReaderDecodesAsTheHeaderCodec) {
  const std::string path = Path("header.dset");
  unsigned char bytes[DSETHDR_ALLOC];
  // A fixed seed makes the random rounds repeat from run to run, so a failing round can be
  // reproduced.
  std::srand(7);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Round 0 all ones (negative words), then random bytes.
    for (unsigned char &b : bytes) b = round == 0 ? 0xff : static_cast<unsigned char>(std::rand());
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
    DSETHDR direct, codec;
    // The two structs start with different fill bytes. A field that both decoders forgot to set
    // would otherwise compare equal by accident; here it differs and fails the memcmp.
    std::memset(&direct, 0x5a, sizeof direct);
    std::memset(&codec, 0xa5, sizeof codec);
    EXPECT_EQ(read_dsethdr(fd, &direct), 0);
    close(fd);
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(bytes), sizeof bytes, XDR_DECODE);
    ASSERT_TRUE(xdr_DSETHDR(&xdrs, &codec));
    EXPECT_EQ(xdr_getpos(&xdrs), static_cast<u_int>(DSETHDR_ALLOC));
    XDR_DESTROY(&xdrs);
    EXPECT_EQ(std::memcmp(&direct, &codec, sizeof direct), 0);
    const std::string raw(reinterpret_cast<const char *>(bytes), sizeof bytes);
    // Checks against the raw bytes as well, since two decoders that agree could still share a
    // wrong offset.
    EXPECT_EQ(direct.nrecords, static_cast<int32_t>(GetWord(raw, fmt::kNrecordsOffset)));
    EXPECT_EQ(direct.cache[31].size,
              static_cast<int32_t>(GetWord(raw, fmt::CacheEntryOffset(31) + fmt::kWord)));
  }
}

TEST_F(FormatTest, ReadersFailOnBytesMissingFromTheFile) {
  const std::string path = Path("short.dset");
  ASSERT_TRUE(dstest::CreateEmpty(path));
  // At 2000 bytes the 1024-byte header is still complete, but the index block would need bytes up
  // to 1036 + 1796 = 2832, and a FREEHDR at 1992 would need bytes up to 2004.
  ASSERT_TRUE(dstest::Truncate(path, 2000));
  const int fd = open(path.c_str(), O_RDONLY);
  DSETHDR h;
  IBLOCK b;
  FREEHDR f;
  EXPECT_EQ(read_dsethdr(fd, &h), 0);
  EXPECT_EQ(read_index_block(fd, 1036, &b), -1);
  EXPECT_EQ(read_freehdr(fd, 1992, &f), -1);
  EXPECT_EQ(read_freehdr(fd, -12, &f), -1);
  close(fd);
}

TEST(Words, BigEndianWordsDecodeAndEncodeByteForByte) {
  // In 0xDE01 the byte DE has its top bit set but is not the word's first byte. Taken as a signed
  // char it would be sign-extended and give 0xFFFFDE01.
  struct Case {
    unsigned char bytes[4];
    uint32_t value;
  } cases[] = {
      {{0x00, 0x00, 0xDE, 0x01}, 0xDE01u},     {{0x12, 0x34, 0x56, 0x78}, 0x12345678u},
      {{0x80, 0x00, 0x00, 0x00}, 0x80000000u}, {{0xFF, 0xFF, 0xFF, 0xFE}, 0xFFFFFFFEu},
      {{0x00, 0x00, 0x00, 0x00}, 0u},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.value);
    EXPECT_EQ(fmt::DecodeWord(c.bytes), c.value);
    // The word goes into the middle four of six bytes, which leaves a guard byte on either side
    // and makes the target start at an odd position in the array.
    unsigned char out[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    fmt::EncodeWord(c.value, out + 1);
    EXPECT_EQ(std::memcmp(out + 1, c.bytes, 4), 0);
    EXPECT_EQ(out[0], 0xAA);  // nothing written outside the word
    EXPECT_EQ(out[5], 0xAA);
  }
}

TEST_F(FormatTest, WordReaderReadsTheFileAndFailsPastItsEnd) {
  const std::string path = Path("words.dset");
  ASSERT_TRUE(dstest::CreateEmpty(path));
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  uint32_t value = 7;
  EXPECT_EQ(ReadWordAt(fd, fmt::kMagicOffset, &value), 0);
  EXPECT_EQ(value, 0xDE01u);
  EXPECT_EQ(ReadWordAt(fd, fmt::kFirstFreeHdr + 8, &value), 0);  // the list head's size
  EXPECT_EQ(value, 12u);
  // The successful reads above left 12 here. Setting 7 again lets the last check show that neither
  // failing call stored anything.
  value = 7;
  // Offset 2830 leaves two bytes before the end of the file: a word that is only partly there must
  // fail too.
  EXPECT_EQ(ReadWordAt(fd, fmt::kFreshFileSize - 2, &value), -1);
  EXPECT_EQ(ReadWordAt(fd, -4, &value), -1);
  EXPECT_EQ(value, 7u);  // left alone on failure
  close(fd);
}

TEST(Checksum, EveryWordOfTheBlockCounts) {
  IBLOCK b;
  memset(&b, 0, sizeof b);
  const int32_t base = ib_checksum(&b);
  auto *bytes = reinterpret_cast<unsigned char *>(&b);
  // Flips one bit in each 4-byte word and puts it back, so each checksum is of a block that
  // differs from the zero block in a single bit. A word left out of the sum would give `base`
  // again.
  for (size_t i = 0; i < sizeof b; i += 4) {
    bytes[i] ^= 1;
    EXPECT_NE(ib_checksum(&b), base) << "byte " << i;
    bytes[i] ^= 1;
  }
}

TEST_F(FormatTest, CachedBlockChangedBehindTheStoreEndsTheProcess) {
  const std::string path = Path("v.dset");
  ASSERT_TRUE(BuildDataset(path, 3));
  DATASET *ds = open_dataset(path.c_str(), DS_MODE_READ, 0);
  ASSERT_NE(ds, nullptr);
  // Asking for the entries loads the index chain that the checks below work on.
  ENTRY_INFO items[3];
  ASSERT_EQ(get_index_entries(ds, 1, 3, items), 3);
  verify_indexblk(ds, ds->index_chain);  // returns
  // Alters the cached block but not the checksum kept beside it, which is how a stray write into
  // the cache would look.
  ds->index_chain->block.entries[1].oldest += 4;
  // EXPECT_DEATH runs the statement in a child process. This process lives on with its altered
  // copy, which is why a second death can be tested below.
  EXPECT_DEATH(verify_indexblk(ds, ds->index_chain),
               "^LIB verify_indexblk\\(\\): Index block checksum mismatch on file " + path + "\n");
  // A lookup checks the copy before it reads the block again.
  EXPECT_DEATH(read_object(ds, 1, 0), "checksum mismatch");
  close_dataset(ds);
}

// Opens `path`, reads its header and refreshes the index under the lock.
struct Refreshed {
  // The lock is released whether or not the header could be read. `result` keeps its initial value
  // when the open or the header read fails.
  explicit Refreshed(const std::string &path, int mode = DS_MODE_READ) {
    ds = open_dataset(path.c_str(), mode, 0);
    if (ds == nullptr) return;
    wait_for_header_lock(ds);
    if (read_dsethdr(ds->fd, &header) == 0) result = refresh_index(ds, &header);
    release_header_lock(ds);
  }
  // Refreshes again from the header read at construction, not from a new read of the file.
  int Again() {
    HeaderLockGuard lock(ds);
    return refresh_index(ds, &header);
  }
  ~Refreshed() { close_dataset(ds); }
  // Counts the pages cached in the handle, not the blocks in the file. The tests of damaged chains
  // use it to see how far the refresh went.
  int Pages() const {
    int n = 0;
    for (INDEX_PAGE *p = ds->index_chain; p != nullptr; p = p->next) ++n;
    return n;
  }
  DATASET *ds = nullptr;
  DSETHDR header{};
  // Differs from the 0 and -1 the tests expect of refresh_index, so -2 means that the refresh was
  // not reached.
  int result = -2;
};

TEST_F(FormatTest, RefreshReadsEveryBlockAgainInPlace) {
  const std::string path = Path("g.dset");
  ASSERT_TRUE(BuildDataset(path, 100));
  Refreshed r(path);
  ASSERT_EQ(r.result, 0);
  // A block holds 64 entries, so 100 records need two. Record 100 is 64 * 1 + 35 + 1, entry 35 of
  // the second block.
  ASSERT_EQ(r.Pages(), 2);
  INDEX_PAGE *second = r.ds->index_chain->next;
  EXPECT_EQ(r.ds->index_chain->offset, 1036);
  EXPECT_NE(second->block.entries[35].oldest, 0);  // record 100
  EXPECT_EQ(second->block.entries[36].oldest, 0);  // not in use
  EXPECT_EQ(second->block.next, 0);
  EXPECT_EQ(second->checksum, ib_checksum(&second->block));
  const int32_t stored = second->block.entries[0].vital;

  // A change made only in the cached copy gives way to the file's block,
  // whatever the handle's generation: the file is what the chain answers.
  for (int32_t generation : {static_cast<int32_t>(r.header.generation), 0}) {
    SCOPED_TRACE(generation);
    // Flipping a bit guarantees a value other than the stored one, whatever the stored one is.
    second->block.entries[0].vital = stored ^ 0x1000;
    // The altered copy gets a matching checksum, so it looks intact and what is tested is the
    // refresh, not the mismatch check that ends the process.
    second->checksum = ib_checksum(&second->block);
    // First the same generation as the header's, which might suggest that nothing needs reading,
    // then 0, which differs from it.
    r.ds->generation = generation;
    ASSERT_EQ(r.Again(), 0);
    EXPECT_EQ(second->block.entries[0].vital, stored);
    EXPECT_EQ(r.ds->index_chain->next, second) << "pages are refreshed in place";
    EXPECT_EQ(second->next, nullptr);
  }
}

TEST_F(FormatTest, DamagedChainFailsInsteadOfHanging) {
  const std::string good = Path("good.dset");
  ASSERT_TRUE(BuildDataset(good, 100));
  int32_t second_at;
  {
    // The inner scope closes this handle before the file is copied; only the offset of the second
    // block is kept.
    Refreshed r(good);
    ASSERT_EQ(r.Pages(), 2);
    second_at = r.ds->index_chain->next->offset;
  }
  const off_t size = static_cast<off_t>(testutil::ReadFile(good).size());
  struct Case {
    const char *name;
    // A block's `next` is its first word, so writing at the block's own offset replaces its link.
    off_t where;  // word to overwrite
    // A link may start inside the file and still be bad: at size - 1000 only 1000 of the 1796
    // bytes needed are there.
    int32_t value;
    bool records_reachable;  // every record's block was read before the damage
  } cases[] = {
      {"loop to itself", second_at, second_at, true},
      {"loop to the first block", second_at, 1036, true},
      {"outside the file", second_at, static_cast<int32_t>(size), true},
      {"partly outside the file", second_at, static_cast<int32_t>(size) - 1000, true},
      {"negative", second_at, -1796, true},
      {"negative first block", fmt::kIndexPOffset, -4, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("bad" + std::to_string(n++) + ".dset");
    // Each case damages its own copy of the good file, so no damage carries over to the next.
    ASSERT_TRUE(testutil::WriteFile(path, testutil::ReadFile(good)));
    ASSERT_TRUE(PutWord(path, c.where, static_cast<uint32_t>(c.value)));
    Refreshed r(path);
    ASSERT_NE(r.ds, nullptr);
    // -1 rather than -2: the header itself was read without complaint, even with a negative
    // index_p, and it was the refresh that refused the chain.
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(dataset_errno, DS_INCONSISTENT);
    // The good file has two blocks. A loop that was followed would show up here as extra pages.
    EXPECT_LE(r.Pages(), 2);
    // Only the accesses that need a block beyond the damage fail; here the
    // damaged link leads past the last record's block. The lock is given
    // back either way.
    ENTRY_INFO items[4];
    // Record 100 lies in the second block, so reading it needs the link from the first block but
    // not the damaged one behind it.
    OBJECT *last = read_object(r.ds, 100, 0);
    if (c.records_reachable) {
      EXPECT_EQ(get_index_entries(r.ds, 1, 4, items), 4);
      EXPECT_NE(last, nullptr);
    } else {
      EXPECT_EQ(get_index_entries(r.ds, 1, 4, items), -1);
      EXPECT_EQ(last, nullptr);
    }
    obj_destroy(last);
    EXPECT_EQ(r.ds->lock_depth, 0);
  }
}

TEST_F(FormatTest, ChainOfDistinctOverlappingBlocksIsBoundedByTheFileSize) {
  // Words at 1036, 1040, ... each naming the next word: every block's
  // `next` is 4 bytes further on, a chain of distinct offsets that never
  // ends inside the file.
  const std::string path = Path("creep.dset");
  ASSERT_TRUE(BuildDataset(path, 100));
  const off_t size = static_cast<off_t>(testutil::ReadFile(path).size());
  // The first block names 1040, that one 1044, and so on. Remembering visited offsets would not
  // stop this walk early, because no offset comes up twice.
  for (off_t at = 1036; at + 4 <= size; at += 4)
    ASSERT_TRUE(PutWord(path, at, static_cast<uint32_t>(at + 4)));
  Refreshed r(path);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(dataset_errno, DS_INCONSISTENT);
  // No more than size / 1796 blocks fit in the file without overlapping, and one is allowed on
  // top. For a file of 2832 bytes the limit would be 1 + 1 = 2 pages.
  EXPECT_LE(r.Pages(), size / IBLOCK_ALLOC + 1);
}

TEST_F(FormatTest, TruncatedIndexBlockFailsTheAccessesThatNeedIt) {
  const std::string path = Path("t.dset");
  ASSERT_TRUE(BuildDataset(path, 100));
  const off_t size = static_cast<off_t>(testutil::ReadFile(path).size());
  ASSERT_TRUE(dstest::Truncate(path, size - 4));  // the second block's last word
  Refreshed r(path);
  ASSERT_NE(r.ds, nullptr);
  EXPECT_EQ(r.result, -1);
  // The first block's records stay readable; a batch stops at the damage.
  ENTRY_INFO items[100];
  // A batch that meets the damage returns the count it had reached, here the 64 entries of the
  // first block. The next call starts beyond them, gets none and returns -1.
  EXPECT_EQ(get_index_entries(r.ds, 1, 100, items), 64);
  EXPECT_EQ(get_index_entries(r.ds, 65, 2, items), -1);
  OBJECT *first = read_object(r.ds, 1, 0);
  EXPECT_NE(first, nullptr);
  obj_destroy(first);
  // Entry 0 of the second block is still in the file, but a block is read whole, so losing its
  // last word makes all its records unreachable.
  EXPECT_EQ(read_object(r.ds, 65, 0), nullptr);
  EXPECT_EQ(r.ds->lock_depth, 0);
}

// Stores the identity and comment into the file's header.
bool SetIdentity(const std::string &path, const std::string &identity, const std::string &comment) {
  const int fd = open(path.c_str(), O_RDWR);
  DSETHDR h;
  bool ok = fd >= 0 && read_dsethdr(fd, &h) == 0 && begin_transaction(DSETHDR_ALLOC) == 0;
  if (ok) {
    // Copies at most 80 bytes and adds no NUL. Callers put the terminator into the string
    // themselves, or pass 80 characters to store a text without one.
    memcpy(h.identity, identity.data(), std::min(identity.size(), sizeof h.identity));
    memcpy(h.comment, comment.data(), std::min(comment.size(), sizeof h.comment));
    write_dsethdr(&h);
    ok = end_transaction(fd) == 0;
  }
  if (fd >= 0) close(fd);
  return ok;
}

TEST_F(FormatTest, IdentityTextsAreSharedByAllHandles) {
  const std::string a = Path("a.dset"), b = Path("b.dset");
  ASSERT_TRUE(dstest::CreateEmpty(a));
  ASSERT_TRUE(dstest::CreateEmpty(b));
  ASSERT_TRUE(SetIdentity(a, std::string("id A\0", 5), std::string("comment A\0", 10)));
  ASSERT_TRUE(SetIdentity(b, std::string("id B\0", 5), std::string("comment B\0", 10)));
  DATASET *da = open_dataset(a.c_str(), DS_MODE_READ, 0);
  DATASET *db = open_dataset(b.c_str(), DS_MODE_READ, 0);
  ASSERT_TRUE(da != nullptr && db != nullptr);
  char *ida, *ca, *idb, *cb;
  EXPECT_EQ(read_dataset_identity(da, &ida, &ca), 0);
  EXPECT_STREQ(ida, "id A");
  EXPECT_STREQ(ca, "comment A");
  EXPECT_EQ(read_dataset_identity(db, &idb, &cb), 0);
  // `ida` came from the first handle but now shows the second file's text, because both calls
  // return pointers into the same static header. A caller that needs a text beyond the next call
  // has to copy it.
  EXPECT_STREQ(ida, "id B");
  EXPECT_STREQ(ca, "comment B");
  EXPECT_EQ(da->lock_depth, 0);
  close_dataset(da);
  close_dataset(db);
}

TEST_F(FormatTest, IdentityWithoutItsNulIsCutTo79Characters) {
  const std::string path = Path("full.dset");
  ASSERT_TRUE(dstest::CreateEmpty(path));
  // Eighty characters fill each field to its last byte and leave no room for a NUL. The reader
  // sets byte 79 of its own copy to NUL, which leaves 79 characters.
  ASSERT_TRUE(SetIdentity(path, std::string(80, 'i'), std::string(80, 'c')));
  DATASET *ds = open_dataset(path.c_str(), DS_MODE_READ, 0);
  ASSERT_NE(ds, nullptr);
  char *id, *comment;
  read_dataset_identity(ds, &id, &comment);
  EXPECT_EQ(std::string(id), std::string(79, 'i'));
  EXPECT_EQ(std::string(comment), std::string(79, 'c'));
  close_dataset(ds);
}

TEST_F(FormatTest, IdentityFailsWhenTheHeaderLockIsRefusedAndKeepsTheTexts) {
  const std::string a = Path("a.dset"), b = Path("b.dset");
  ASSERT_TRUE(dstest::CreateEmpty(a));
  ASSERT_TRUE(dstest::CreateEmpty(b));
  ASSERT_TRUE(SetIdentity(a, std::string("id A\0", 5), std::string("comment A\0", 10)));
  ASSERT_TRUE(SetIdentity(b, std::string("id B\0", 5), std::string("comment B\0", 10)));
  DATASET *da = open_dataset(a.c_str(), DS_MODE_READ, 0);
  DATASET *db = open_dataset(b.c_str(), DS_MODE_READ, 0);
  ASSERT_TRUE(da != nullptr && db != nullptr);
  char *id = nullptr, *comment = nullptr;
  ASSERT_EQ(read_dataset_identity(da, &id, &comment), 0);
  {
    // Lives only in this scope, so the call after it can take the lock again.
    faults::Injector faults;
    faults.FailAt(faults::kFcntlLock, 1, ENOLCK);
    // Cleared so that the check below shows the failing call set both pointers itself.
    id = comment = nullptr;
    EXPECT_EQ(read_dataset_identity(db, &id, &comment), -1);
    EXPECT_EQ(dataset_errno, ENOLCK);
  }
  ASSERT_TRUE(id != nullptr && comment != nullptr);
  // Without the lock the header is not read, so the static copy still holds the first file's texts
  // although the call was made for the second. The return value is the only sign that they belong
  // to another dataset.
  EXPECT_STREQ(id, "id A");
  EXPECT_STREQ(comment, "comment A");
  EXPECT_EQ(db->lock_depth, 0);
  // The next call that gets the lock reads the header again.
  EXPECT_EQ(read_dataset_identity(db, &id, &comment), 0);
  EXPECT_STREQ(comment, "comment B");
  close_dataset(da);
  close_dataset(db);
}

}  // namespace
