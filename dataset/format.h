// The dataset file format: every offset, size and constant of the file in
// one place. All values are written to disk; none may ever be renumbered.
//
// A dataset file is made of fixed-size blocks and variable-size records, all
// in XDR form (big-endian 32-bit words; opaque texts of fixed length without
// a length word, vectors of fixed length without a count word).
//
// File layout:
//
//   OFFSET  SIZE  DESCRIPTION
//        0  1024  DSETHDR, the dataset header
//     1024    12  FREEHDR heading the free list (found through free_p)
//     1036  1796  the first IBLOCK (found through index_p)
//     2832   ...  records, further index blocks and free blocks
//
// DSETHDR (1024 bytes at offset 0):
//
//   OFFSET  SIZE  FIELD       DESCRIPTION
//        0     4  magic       0xDE01
//        4     4  version     format version (2; in 1 the raw/processed
//                             vital bits are derived from the offsets)
//        8     4  generation  raised by every write of an index block
//       12     4  free_p      offset of the free-list head
//       16     4  index_p     offset of the first index block
//       20     4  nrecords    highest record number given out
//       24   256  cache[32]   FREE_CACHE entries: (offset, size), size 0
//                             marks an unused slot
//      280    80  identity    NUL-terminated text, at most 79 characters
//      360    80  comment     NUL-terminated text, at most 79 characters
//      440   584  spare[146]  zero on every write
//
// FREEHDR (12 bytes, the first bytes of every free block and the list
// head): forw_p, back_p, size (the whole block, this FREEHDR included). The
// list is circular through the head, in ascending offset order.
//
// IBLOCK (1796 bytes): next (offset of the next index block, 0 for the
// last), then 64 IENTRYs of 28 bytes: vital (flags), name[16] (NUL-padded),
// oldest (offset of the raw version), newest (offset of the processed
// version; equal to oldest while the record has one version). Entry k of
// block n of the chain (both from 0) belongs to record 64 * n + k + 1.
//
// Record: a 4-byte big-endian length N (a multiple of 4), then N bytes of
// the XDR encoding of one OBJECT.
//
// Locks (fcntl record locks, length 1 unless stated): byte 0 shared by
// readers and exclusive by a writer; byte 1 exclusive by a creating handle;
// bytes 4 to 1023 the header lock around every access to the header, the
// free list and the index.
#ifndef DSET_DATASET_FORMAT_H
#define DSET_DATASET_FORMAT_H

#include <cstdint>

// Encoded sizes of the block records (the names are used in the store's
// assertion texts).
#define DSETHDR_ALLOC 1024
#define FREEHDR_ALLOC 12
#define IBLOCK_ALLOC 1796

namespace dset::format {

inline constexpr int32_t kMagic = 0xDE01;
inline constexpr int32_t kVersion = 2;              // version of new files
inline constexpr int32_t kVersionDerivedVital = 1;  // raw/processed bits derived

inline constexpr int kWord = 4;
inline constexpr int kFreeCacheEntries = 32;
inline constexpr int kFreeCacheSize = 8;  // offset, size
inline constexpr int kTextSize = 80;      // identity and comment
inline constexpr int kSpareWords = 146;
inline constexpr int kEntriesPerBlock = 64;
inline constexpr int kNameSize = 16;
inline constexpr int kIentrySize = 28;  // vital, name, oldest, newest

// DSETHDR field offsets.
inline constexpr int kMagicOffset = 0;
inline constexpr int kVersionOffset = 4;
inline constexpr int kGenerationOffset = 8;
inline constexpr int kFreePOffset = 12;
inline constexpr int kIndexPOffset = 16;
inline constexpr int kNrecordsOffset = 20;
inline constexpr int kCacheOffset = 24;
inline constexpr int kIdentityOffset = kCacheOffset + kFreeCacheEntries * kFreeCacheSize;
inline constexpr int kCommentOffset = kIdentityOffset + kTextSize;
inline constexpr int kSpareOffset = kCommentOffset + kTextSize;

// IBLOCK and IENTRY field offsets.
inline constexpr int kNextOffset = 0;
inline constexpr int kEntriesOffset = 4;
inline constexpr int kEntryVitalOffset = 0;
inline constexpr int kEntryNameOffset = 4;
inline constexpr int kEntryOldestOffset = 20;
inline constexpr int kEntryNewestOffset = 24;

// The layout of a new file.
inline constexpr int32_t kFirstFreeHdr = DSETHDR_ALLOC;                     // 1024
inline constexpr int32_t kFirstIndexBlock = DSETHDR_ALLOC + FREEHDR_ALLOC;  // 1036
inline constexpr int32_t kFreshFileSize = kFirstIndexBlock + IBLOCK_ALLOC;  // 2832
inline constexpr int32_t kFirstGeneration = 1;

// A record: the length word, then the OBJECT's encoding.
inline constexpr int kRecordLengthSize = 4;

// Lock bytes.
inline constexpr int kReadWriteLockByte = 0;
inline constexpr int kCreateLockByte = 1;
inline constexpr int kHeaderLockStart = 4;
inline constexpr int kHeaderLockLength = DSETHDR_ALLOC - kHeaderLockStart;  // 1020

// The rollback journal beside the file ("<real file name>-journal"; see
// doc/file_format.md). Its words are big-endian like the file's.
//
//   OFFSET  SIZE  FIELD
//        0     4  magic        kJournalMagic
//        4     4  version      kJournalVersion (1 is still read)
//        8     4  length       L, the whole journal, its checksum included
//       12     4  file size    the dataset's size before the commit
//       16     4  generation   the header's generation before the commit
//       20     4  entries      number of entries, the header's first
//       24   ...  entries
//    L - 4     4  checksum     CRC-32 (IEEE) of bytes 0 .. L - 5
//
// Entry: offset, length n, flags, then by flag:
//   kJournalObject (2): the record's extent, then the n old bytes of its
//                       head (a record goes to free space, where only the
//                       FREEHDR at a block's head is structure).
//   kJournalRuns (4):   CRC-32 of the range's n old bytes, a run count k,
//                       k runs of (start in the range, length m, m old
//                       bytes, m new bytes): the words the commit changes.
//   kJournalWhole (1, version 1 only): the n old bytes, then the n new
//                       bytes.
// Every byte string is padded with zeros to a multiple of 4.
inline constexpr uint32_t kJournalMagic = 0x44534A31;  // "DSJ1"
inline constexpr uint32_t kJournalVersion = 2;
inline constexpr uint32_t kJournalVersionWhole = 1;
inline constexpr int kJournalFixedSize = 24;  // magic .. entry count
inline constexpr int kJournalLengthOffset = 8;
inline constexpr int kJournalEntryHead = 12;  // offset, length, flags
inline constexpr int kJournalRunHead = 8;     // start, length
inline constexpr uint32_t kJournalWhole = 1;
inline constexpr uint32_t kJournalObject = 2;
inline constexpr uint32_t kJournalRuns = 4;
// Of a record written at commit this much of the old bytes is kept.
inline constexpr int kJournalObjectHead = FREEHDR_ALLOC;
// No commit's journal comes near this: larger is not a journal.
inline constexpr int kJournalLargest = 1 << 20;
inline constexpr const char *kJournalSuffix = "-journal";
inline constexpr const char *kStaleJournalSuffix = ".stale";

// Every word of the file is a big-endian 32-bit word; these are the one
// decoder and encoder of one from bytes.
inline uint32_t DecodeWord(const void *bytes) {
  const auto *p = static_cast<const unsigned char *>(bytes);
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline void EncodeWord(uint32_t value, void *bytes) {
  auto *p = static_cast<unsigned char *>(bytes);
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

// Offset of entry k inside an encoded index block.
constexpr int EntryOffset(int k) { return kEntriesOffset + kIentrySize * k; }
// Offset of cache entry i inside the encoded header.
constexpr int CacheEntryOffset(int i) { return kCacheOffset + kFreeCacheSize * i; }

static_assert(kSpareOffset + kSpareWords * kWord == DSETHDR_ALLOC, "header size");
static_assert(kIdentityOffset == 280 && kCommentOffset == 360 && kSpareOffset == 440,
              "header field offsets");
static_assert(kEntryNewestOffset + kWord == kIentrySize, "index entry size");
static_assert(EntryOffset(kEntriesPerBlock) == IBLOCK_ALLOC, "index block size");
static_assert(3 * kWord == FREEHDR_ALLOC, "free-list header size");
static_assert(kFreshFileSize == 2832, "size of a new file");
static_assert(kTextSize % kWord == 0 && kNameSize % kWord == 0, "texts need no padding");

}  // namespace dset::format

#endif  // DSET_DATASET_FORMAT_H
