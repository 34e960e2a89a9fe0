// Space allocation: the free list, its cache, splitting, growth of the file
// and the three kinds of release.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dataset/dataset_int.h"
#include "dataset/format.h"
#include "testutil.h"
#include "writer_testutil.h"

namespace {

namespace fmt = dset::format;
using writertest::Consistent;
using writertest::Dataset;
using writertest::FileSize;

constexpr int32_t kHead = fmt::kFirstFreeHdr;   // 1024, the list head
constexpr int32_t kBase = fmt::kFreshFileSize;  // 2832, first byte after a new file

struct Member {
  int32_t offset, forw_p, back_p, size;
  bool operator==(const Member &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Member &m) {
  return os << "{" << m.offset << " f" << m.forw_p << " b" << m.back_p << " s" << m.size << "}";
}

struct Slot {
  int32_t offset, size;
  bool operator==(const Slot &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Slot &s) {
  return os << "(" << s.offset << "," << s.size << ")";
}

class AllocTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("space.dset");
    ds_ = std::make_unique<Dataset>(path_, DS_MODE_CREATE);
    ASSERT_TRUE(*ds_);
  }
  void TearDown() override {
    if (ds_ && *ds_ && check_consistent_) {
      EXPECT_EQ(Consistent(*ds_), 1);
    }
  }

  int fd() const { return ds_->get()->fd; }

  // Runs `body` on the header inside a transaction under the header lock;
  // writes the header back and commits (or abandons when `commit` is false).
  void InTxn(const std::function<void(DSETHDR &)> &body, bool commit = true) {
    ASSERT_EQ(begin_transaction(16384), 0);
    wait_for_header_lock(*ds_);
    DSETHDR h{};
    ASSERT_EQ(read_dsethdr(fd(), &h), 0);
    body(h);
    write_dsethdr(&h);
    if (!commit) abandon_transaction();
    EXPECT_EQ(end_transaction(fd()), 0);
    release_header_lock(*ds_);
  }

  // Grows the file by `grow` bytes and releases the ranges (offsets from
  // kBase) in order, one transaction.
  void Layout(int32_t grow, const std::vector<Slot> &released) {
    InTxn([&](DSETHDR &h) {
      ASSERT_EQ(allocate(fd(), &h, grow), kBase);
      for (const Slot &s : released) ASSERT_EQ(release(fd(), &h, kBase + s.offset, s.size), 0);
    });
  }

  DSETHDR Header() {
    DSETHDR h{};
    EXPECT_EQ(read_dsethdr(fd(), &h), 0);
    return h;
  }

  // The ring from the list head on, checking that every back_p mirrors.
  std::vector<Member> FreeList() {
    std::vector<Member> ring;
    int32_t at = kHead;
    do {
      FREEHDR f{};
      if (read_freehdr(fd(), at, &f) != 0 || ring.size() > 100) {
        ADD_FAILURE() << "free list unreadable at " << at;
        break;
      }
      if (!ring.empty()) {
        EXPECT_EQ(f.back_p, ring.back().offset) << "at " << at;
      }
      ring.push_back({at, f.forw_p, f.back_p, f.size});
      at = f.forw_p;
    } while (at != kHead);
    if (!ring.empty()) {
      EXPECT_EQ(ring.front().back_p, ring.back().offset);
    }
    return ring;
  }

  std::vector<Slot> Cache(int n) {
    const DSETHDR h = Header();
    std::vector<Slot> slots;
    for (int i = 0; i < n; ++i) slots.push_back({h.cache[i].offset, h.cache[i].size});
    return slots;
  }

  testutil::TempDir dir_;
  std::string path_;
  std::unique_ptr<Dataset> ds_;
  bool check_consistent_ = true;
};

// A ring given as (offset, size) pairs after the head, in order.
std::vector<Member> Ring(const std::vector<Slot> &blocks) {
  std::vector<Member> ring{{kHead, 0, 0, 12}};
  for (const Slot &b : blocks) ring.push_back({b.offset, 0, 0, b.size});
  for (size_t i = 0; i < ring.size(); ++i) {
    ring[i].forw_p = ring[(i + 1) % ring.size()].offset;
    ring[i].back_p = ring[(i + ring.size() - 1) % ring.size()].offset;
  }
  return ring;
}

// ---- allocate ----

struct SplitCase {
  int32_t request;     // from one free block of 1000 bytes at kBase
  bool through_cache;  // else the cache is emptied first: found by the walk
  int32_t expected_offset;
  std::vector<Slot> blocks;  // free blocks left
  Slot cache0;               // cache entry 0 afterwards
};
std::ostream &operator<<(std::ostream &os, const SplitCase &c) {
  return os << "request " << c.request << (c.through_cache ? " via cache" : " via walk");
}

class AllocSplit : public AllocTest, public testing::WithParamInterface<SplitCase> {};

TEST_P(AllocSplit, RemainderDecidesSplitAndCache) {
  const SplitCase &c = GetParam();
  Layout(1000, {{0, 1000}});
  ASSERT_EQ(Cache(1), (std::vector<Slot>{{kBase, 1000}}));
  if (!c.through_cache) clear_free_cache(*ds_);
  int32_t got = -1;
  InTxn([&](DSETHDR &h) { got = allocate(fd(), &h, c.request); });
  EXPECT_EQ(got, c.expected_offset);
  EXPECT_EQ(FreeList(), Ring(c.blocks));
  EXPECT_EQ(Cache(1)[0], (c.through_cache ? c.cache0 : Slot{0, 0}));
  EXPECT_EQ(FileSize(path_), kBase + 1000);  // never grown
}

INSTANTIATE_TEST_SUITE_P(Cases, AllocSplit,
                         testing::Values(
                             // Exact fit: the block leaves the list; the caller gets its offset.
                             SplitCase{1000, true, kBase, {}, {kBase, 0}},
                             SplitCase{1000, false, kBase, {}, {}},
                             // 19 left: too small to keep; they belong to nothing from now on.
                             SplitCase{981, true, kBase + 19, {}, {kBase, 0}},
                             SplitCase{981, false, kBase + 19, {}, {}},
                             // 20 left: split, but the block leaves the cache.
                             SplitCase{980, true, kBase + 20, {{kBase, 20}}, {kBase, 0}},
                             SplitCase{980, false, kBase + 20, {{kBase, 20}}, {}},
                             // 21 left: split and still cached with its true size.
                             SplitCase{979, true, kBase + 21, {{kBase, 21}}, {kBase, 21}},
                             SplitCase{979, false, kBase + 21, {{kBase, 21}}, {}}));

TEST_F(AllocTest, TakingAMiddleBlockRelinksItsNeighboursInOrder) {
  // Released middle first, so it is cache entry 0 and is chosen.
  Layout(600, {{200, 100}, {0, 100}, {400, 100}});
  ASSERT_EQ(FreeList(), Ring({{kBase, 100}, {kBase + 200, 100}, {kBase + 400, 100}}));
  InTxn([&](DSETHDR &h) {
    ASSERT_EQ(allocate(fd(), &h, 100), kBase + 200);
    // The following block's header is written before the preceding one's.
    ASSERT_EQ(pending_segments().size(), 2u);
    EXPECT_EQ(pending_segments()[0].seg_offset, kBase + 400);
    EXPECT_EQ(pending_segments()[1].seg_offset, kBase);
  });
  EXPECT_EQ(FreeList(), Ring({{kBase, 100}, {kBase + 400, 100}}));
}

TEST_F(AllocTest, WalkIsFirstFitAndLeavesCacheAlone) {
  Layout(1000, {{0, 100}, {200, 300}, {600, 400}});
  clear_free_cache(*ds_);
  InTxn([&](DSETHDR &h) {
    h.cache[5] = {kBase + 600, 400};                        // a cached block later in the list
    ASSERT_EQ(allocate(fd(), &h, 200), kBase + 600 + 200);  // cache wins over the walk
    h.cache[5] = {0, 0};
  });
  InTxn([&](DSETHDR &h) { ASSERT_EQ(allocate(fd(), &h, 150), kBase + 200 + 150); });
  EXPECT_EQ(Cache(8), std::vector<Slot>(8, Slot{0, 0}));
  EXPECT_EQ(FreeList(), Ring({{kBase, 100}, {kBase + 200, 150}, {kBase + 600, 200}}));
}

TEST_F(AllocTest, FileGrowsAtTheCommitAndNotForAnAbandonedTransaction) {
  InTxn(
      [&](DSETHDR &h) {
        ASSERT_EQ(allocate(fd(), &h, 100), kBase);
        EXPECT_EQ(FileSize(path_), kBase);  // nothing grows before the commit
        ASSERT_EQ(allocate(fd(), &h, 24), kBase + 100);
      },
      /*commit=*/false);
  EXPECT_EQ(FileSize(path_), kBase);
  EXPECT_EQ(FreeList(), Ring({}));
  const writertest::Report r = writertest::RunReport(*ds_);
  EXPECT_EQ(r.out.find("Lost Space"), std::string::npos) << r.out;
  EXPECT_EQ(r.result, 1);

  InTxn([&](DSETHDR &h) {
    ASSERT_EQ(allocate(fd(), &h, 100), kBase);
    ASSERT_EQ(allocate(fd(), &h, 24), kBase + 100);
    // Space taken at the end reads as zeros until the commit.
    FREEHDR zeros{1, 1, 1};
    EXPECT_EQ(read_freehdr(fd(), kBase + 100, &zeros), 0);
    EXPECT_EQ(zeros.size, 0);
  });
  EXPECT_EQ(FileSize(path_), kBase + 124);
}

TEST_F(AllocTest, GrowthStopsAtTheLargestFileSize) {
  constexpr int32_t kLimit = 2147483647;
  ASSERT_EQ(ftruncate(fd(), kLimit - 100), 0);
  InTxn([&](DSETHDR &h) {
    EXPECT_EQ(allocate(fd(), &h, 101), -1);
    EXPECT_EQ(allocate(fd(), &h, 100), kLimit - 100);
    EXPECT_EQ(allocate(fd(), &h, 24), -1);
    EXPECT_EQ(FileSize(path_), kLimit - 100);
  });
  EXPECT_EQ(FileSize(path_), kLimit);
}

TEST_F(AllocTest, CachedBlockOutsideTheListIsDroppedFromTheCache) {
  Layout(1000, {{0, 100}});
  // A cache entry naming a block that is not in the list (its neighbours do
  // not point back to it): the entry is emptied and the walk takes over.
  InTxn([&](DSETHDR &) {
    FREEHDR fake{kHead, kHead, 500};
    write_freehdr(kBase + 400, &fake);
  });
  InTxn([&](DSETHDR &h) {
    h.cache[1] = h.cache[0];
    h.cache[0] = {kBase + 400, 500};
    EXPECT_EQ(allocate(fd(), &h, 80), kBase + 20);  // from the listed block
    EXPECT_EQ(h.cache[0].size, 0);
    EXPECT_EQ(h.cache[1].size, 0);                     // split down to 20 bytes
    EXPECT_EQ(allocate(fd(), &h, 200), kBase + 1000);  // never inside the fake block
  });
  EXPECT_EQ(FreeList(), Ring({{kBase, 20}}));
}

TEST_F(AllocTest, CacheEntryLargerThanItsBlockIsNotTrusted) {
  Layout(1000, {{0, 100}});
  InTxn([&](DSETHDR &h) {
    h.cache[0] = {kBase, 5000};  // damaged: the block holds 100
    // Nothing below the block's first byte: the walk finds no block and the
    // file grows instead; the entry is brought back to the block's size.
    EXPECT_EQ(allocate(fd(), &h, 200), kBase + 1000);
    EXPECT_EQ(h.cache[0].size, 100);
  });
  EXPECT_EQ(FreeList(), Ring({{kBase, 100}}));
}

TEST_F(AllocTest, UnreadableFreeListHeaderFailsTheAllocation) {
  Layout(1000, {{0, 100}});
  // The list head's forward link points beyond the end of the file.
  InTxn([&](DSETHDR &) {
    FREEHDR head{999999, kBase, 12};
    write_freehdr(kHead, &head);
  });
  check_consistent_ = false;
  ASSERT_EQ(begin_transaction(16384), 0);
  DSETHDR h = Header();
  h.cache[0] = {0, 0};
  EXPECT_EQ(allocate(fd(), &h, 200), -1);  // walk meets the bad link
  h.cache[0] = {999999, 400};
  EXPECT_EQ(allocate(fd(), &h, 200), -1);  // cached block outside the file
  EXPECT_TRUE(pending_segments().empty());
  EXPECT_EQ(FileSize(path_), kBase + 1000);
  // release walks the same link: nothing is changed.
  const DSETHDR before = h;
  EXPECT_EQ(release(fd(), &h, 2000000, 100), -1);
  EXPECT_TRUE(pending_segments().empty());
  EXPECT_EQ(std::memcmp(before.cache, h.cache, sizeof h.cache), 0);
  abandon_transaction();
  end_transaction(fd());
  EXPECT_EQ(Consistent(*ds_), 0);  // the report sees the bad link too
}

// ---- release ----

struct ReleaseCase {
  const char *what;
  std::vector<Slot> free_before;  // released after growing 1000 bytes (offsets from kBase)
  Slot range;                     // the release under test (offset from kBase)
  std::vector<Slot> blocks;       // free list afterwards (absolute)
  std::vector<Slot> cache;        // first cache entries afterwards
  std::vector<int32_t> segments;  // FREEHDR segment offsets, in order: a new block first
};
std::ostream &operator<<(std::ostream &os, const ReleaseCase &c) { return os << c.what; }

class Release : public AllocTest, public testing::WithParamInterface<ReleaseCase> {};

TEST_P(Release, MergesLinksAndCaches) {
  const ReleaseCase &c = GetParam();
  Layout(1000, c.free_before);
  InTxn([&](DSETHDR &h) {
    ASSERT_EQ(release(fd(), &h, kBase + c.range.offset, c.range.size), 0);
    std::vector<int32_t> segments;
    for (const SEGMENT &seg : pending_segments()) segments.push_back(seg.seg_offset);
    EXPECT_EQ(segments, c.segments);
  });
  EXPECT_EQ(FreeList(), Ring(c.blocks));
  EXPECT_EQ(Cache(static_cast<int>(c.cache.size())), c.cache);
}

constexpr int32_t B = kBase;
INSTANTIATE_TEST_SUITE_P(
    Cases, Release,
    testing::Values(
        ReleaseCase{"into an empty list", {}, {0, 200}, {{B, 200}}, {{B, 200}, {0, 0}}, {B, kHead}},
        ReleaseCase{"insertion between blocks takes the lowest empty entry",
                    {{0, 100}, {400, 100}},
                    {200, 100},
                    {{B, 100}, {B + 200, 100}, {B + 400, 100}},
                    {{B, 100}, {B + 400, 100}, {B + 200, 100}, {0, 0}},
                    {B + 200, B, B + 400}},
        ReleaseCase{"backward merge keeps the cache's size true",
                    {{0, 100}, {400, 100}},
                    {100, 50},
                    {{B, 150}, {B + 400, 100}},
                    {{B, 150}, {B + 400, 100}},
                    {B, B + 400}},
        ReleaseCase{"touching both sides leaves one block",
                    {{0, 100}, {200, 100}},
                    {100, 100},
                    {{B, 300}},
                    {{B, 300}, {0, 0}},
                    {B, kHead}},
        ReleaseCase{"forward merge moves the cache entry",
                    {{0, 100}, {400, 100}},
                    {300, 100},
                    {{B, 100}, {B + 300, 200}},
                    {{B, 100}, {B + 300, 200}},
                    {B + 300, B, kHead}},
        ReleaseCase{"forward merge into the first block",
                    {{400, 100}},
                    {300, 100},
                    {{B + 300, 200}},
                    {{B + 300, 200}},
                    {B + 300, kHead}},
        ReleaseCase{"last block grows backward, head rewritten unchanged",
                    {{0, 100}},
                    {100, 100},
                    {{B, 200}},
                    {{B, 200}},
                    {B, kHead}}));

TEST_F(AllocTest, RangeRightBehindTheListHeadIsRefused) {
  // In a file laid out as usual the bytes behind the list head are the
  // first index block: never a range that was allocated.
  Layout(1000, {{0, 100}});
  const std::vector<Member> before = FreeList();
  InTxn([&](DSETHDR &h) {
    EXPECT_EQ(release(fd(), &h, kHead + FREEHDR_ALLOC, 40), -1);
    EXPECT_EQ(dataset_errno, DS_INCONSISTENT);
    EXPECT_TRUE(pending_segments().empty());
  });
  EXPECT_EQ(FreeList(), before);
  EXPECT_EQ(Cache(2), (std::vector<Slot>{{kBase, 100}, {0, 0}}));
}

TEST_F(AllocTest, ReleasedSpaceIsAllocatedAgain) {
  Layout(1000, {{0, 400}, {600, 400}});
  InTxn([&](DSETHDR &h) {
    EXPECT_EQ(allocate(fd(), &h, 400), kBase);
    EXPECT_EQ(allocate(fd(), &h, 300), kBase + 600 + 100);
  });
  EXPECT_EQ(FreeList(), Ring({{kBase + 600, 100}}));
  EXPECT_EQ(Cache(2), (std::vector<Slot>{{kBase, 0}, {kBase + 600, 100}}));
}

// ---- the cache ----

TEST(CacheInsert, FillsEmptyThenDisplacesOnlyStrictlySmaller) {
  FREE_CACHE cache[fmt::kFreeCacheEntries] = {};
  cache[0] = {100, 50};
  cache_insert(cache, 200, 10);
  EXPECT_EQ(cache[1].offset, 200);  // lowest empty entry, whatever the size
  EXPECT_EQ(cache[1].size, 10);

  for (int i = 0; i < fmt::kFreeCacheEntries; ++i) cache[i] = {1000 + i, 100};
  cache[5].size = 50;
  cache[9].size = 50;
  struct {
    int32_t size;
    int slot;  // entry replaced, or -1 for none
  } const kRows[] = {{40, -1}, {50, -1}, {60, 5}, {70, 9}, {90, 5}};
  for (const auto &row : kRows) {
    FREE_CACHE before[fmt::kFreeCacheEntries];
    std::memcpy(before, cache, sizeof cache);
    cache_insert(cache, 7000 + row.size, row.size);
    for (int i = 0; i < fmt::kFreeCacheEntries; ++i) {
      if (i == row.slot) {
        EXPECT_EQ(cache[i].offset, 7000 + row.size) << "size " << row.size;
        EXPECT_EQ(cache[i].size, row.size);
      } else {
        EXPECT_EQ(cache[i].offset, before[i].offset) << "size " << row.size << " entry " << i;
        EXPECT_EQ(cache[i].size, before[i].size);
      }
    }
  }
}

TEST(CacheModify, ChangesOneEntryWithTheKeyTheOneInUseFirst) {
  FREE_CACHE cache[fmt::kFreeCacheEntries] = {};
  cache[2] = {500, 0};  // an empty entry still naming 500
  cache[7] = {500, 80};
  cache[9] = {500, 80};
  cache_modify(cache, 500, 600, 90);
  EXPECT_EQ(cache[7].offset, 600);  // the first entry in use
  EXPECT_EQ(cache[7].size, 90);
  EXPECT_EQ(cache[2].offset, 500);
  EXPECT_EQ(cache[2].size, 0);
  EXPECT_EQ(cache[9].offset, 500);
  cache[9] = {0, 0};
  cache_modify(cache, 500, 700, 40);  // none in use: the first empty one
  EXPECT_EQ(cache[2].offset, 700);
  EXPECT_EQ(cache[2].size, 40);
  cache_modify(cache, 12345, 1, 1);  // no entry: nothing changes
  for (int i = 0; i < fmt::kFreeCacheEntries; ++i) EXPECT_NE(cache[i].offset, 1);
}

TEST_F(AllocTest, ClearFreeCacheEmptiesEveryEntryAndKeepsTheList) {
  Layout(1000, {{0, 100}, {200, 100}, {400, 100}});
  const std::vector<Member> list = FreeList();
  const uint32_t generation = Header().generation;
  ASSERT_EQ(Cache(1)[0].size, 100);

  // A read-only handle changes nothing.
  ASSERT_TRUE(ds_->Reopen(DS_MODE_READ));
  const std::string bytes = testutil::ReadFile(path_);
  clear_free_cache(*ds_);
  EXPECT_EQ(testutil::ReadFile(path_), bytes);

  ASSERT_TRUE(ds_->Reopen(DS_MODE_WRITE));
  clear_free_cache(*ds_);
  EXPECT_EQ(Cache(fmt::kFreeCacheEntries), std::vector<Slot>(fmt::kFreeCacheEntries, Slot{0, 0}));
  EXPECT_EQ(FreeList(), list);
  EXPECT_EQ(Header().generation, generation);
}

// Free space over long sequences of writes and resets, through the public
// writers: the cache must keep naming free blocks of their true size,
// whatever stale offsets its empty entries still hold.
class SpaceTest : public testing::Test {
 protected:
  void SetUp() override {
    {
      Dataset create(path_, DS_MODE_CREATE);
      ASSERT_TRUE(create);
    }
    ds_ = std::make_unique<Dataset>(path_, DS_MODE_WRITE);
    ASSERT_TRUE(*ds_);
  }
  DATASET *ds() const { return ds_->get(); }

  int AddRecord() {
    writertest::Object obj(writertest::MakeAcquisition("rec", F_XPS, F_SPECTRUM, 4));
    EXPECT_EQ(write_new_object(ds(), obj), 0);
    return obj->objno;
  }
  // A processed version of `record` taking `bytes` of the file (length
  // word included); -1 when no OBJECT of the builder has that size.
  int AddProcessed(int record, int32_t bytes) {
    for (int n = 0; n < 4096; ++n) {
      writertest::Object obj(writertest::MakeAcquisition("p", F_XPS, F_SPECTRUM, n));
      if (obj_calculate_xdr_size(obj) + 4 != bytes) continue;
      obj->objno = record;
      return write_new_processed_version(ds(), obj);
    }
    ADD_FAILURE() << "no OBJECT of " << bytes << " bytes";
    return -1;
  }

  testutil::TempDir dir_;
  std::string path_ = dir_.file("space.dset");
  std::unique_ptr<Dataset> ds_;
};

TEST_F(SpaceTest, MergesUpdateTheCacheEntryInUseNotAStaleOne) {
  constexpr int32_t kT = 100;  // bytes of each processed version
  for (int r = 1; r <= 5; ++r) ASSERT_EQ(AddRecord(), r);
  // Processed versions p1..p5 side by side at the end of the file.
  for (int r = 1; r <= 5; ++r) ASSERT_EQ(AddProcessed(r, kT), 0);
  const int32_t p1 = writertest::ReadEntry(ds(), 1).newest;
  const int32_t p2 = writertest::ReadEntry(ds(), 2).newest;
  ASSERT_EQ(writertest::ReadEntry(ds(), 5).newest, p1 + 4 * kT);

  ASSERT_EQ(reset_object(ds(), 2), 0);  // p2 free: cache entry 0
  ASSERT_EQ(reset_object(ds(), 4), 0);  // p4 free: cache entry 1
  ASSERT_EQ(AddProcessed(2, kT), 0);    // takes all of p2: entry 0 empty, still at p2
  ASSERT_EQ(writertest::ReadEntry(ds(), 2).newest, p2);
  ASSERT_EQ(reset_object(ds(), 3), 0);  // p3 joins p4: entry 1 moves to p3
  ASSERT_EQ(reset_object(ds(), 2), 0);  // p2 joins them: entry 1 moves to p2
  ASSERT_EQ(reset_object(ds(), 1), 0);  // p1 joins them: the entry naming p2 moves to p1
  DSETHDR h = writertest::ReadHeader(ds());
  int live = 0;
  for (const FREE_CACHE &c : h.cache) {
    if (c.size == 0) continue;
    ++live;
    EXPECT_EQ(c.offset, p1);
    EXPECT_EQ(c.size, 4 * kT);
  }
  EXPECT_EQ(live, 1);
  writertest::Report r = writertest::RunReport(ds());
  ASSERT_EQ(r.result, 1) << r.out;

  // Using the cache afterwards finds only free space.
  ASSERT_EQ(AddProcessed(1, 4 * kT - 24), 0);  // leaves 24 bytes cached at p1
  ASSERT_EQ(AddProcessed(3, kT), 0);           // too big for them: the file grows
  r = writertest::RunReport(ds());
  EXPECT_EQ(r.result, 1) << r.out;
}

}  // namespace
