// Where records may lie in a file, and the record length word read so that
// it can be trusted: the checks every writer (and reader) makes before it
// uses an offset or a length that came from the file.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "dataset/dataset_int.h"
#include "dataset/format.h"

int64_t first_record_byte(const DSETHDR *header) {
  // The list head and the first index block sit at the offsets the header
  // names; nothing placed by the allocator may lie in front of either.
  const int64_t after_head = int64_t{header->free_p} + FREEHDR_ALLOC;
  const int64_t after_index = int64_t{header->index_p} + IBLOCK_ALLOC;
  return std::max({int64_t{DSETHDR_ALLOC}, after_head, after_index});
}

int64_t dataset_file_size(int fd) {
  // An open batch knows the size: the file does not change under it.
  if (const int64_t kept = batch_file_size(fd); kept >= 0)
    return std::max(kept, transaction_end(fd));
  struct stat st {};
  if (dset::sys::calls.fstat(fd, &st) != 0) return -1;
  // Space the open transaction (or batch) took at the end is the file's to it.
  return std::max(static_cast<int64_t>(st.st_size), transaction_end(fd));
}

bool overlaps_pending_object(int64_t offset, int64_t size) {
  for (const SEGMENT &seg : pending_segments()) {
    if (seg.seg_obj == nullptr) continue;
    if (offset < int64_t{seg.seg_offset} + seg.seg_len && int64_t{seg.seg_offset} < offset + size)
      return true;
  }
  return false;
}

int read_record_length(int fd, const DSETHDR *header, int32_t offset, int32_t *length) {
  if (offset < first_record_byte(header)) return -1;
  const int64_t end = dataset_file_size(fd);
  if (end < 0) return -2;
  if (int64_t{offset} + dset::format::kRecordLengthSize > end) return -1;
  if (overlaps_pending_object(offset, dset::format::kRecordLengthSize)) return -1;
  uint32_t word = 0;
  if (ReadWordAt(fd, offset, &word) != 0) return -2;
  const int32_t value = static_cast<int32_t>(word);
  if (value < 0 || int64_t{offset} + dset::format::kRecordLengthSize + value > end) return -1;
  *length = value;
  return 0;
}
