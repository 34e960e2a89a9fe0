// Helpers for tests that need dataset files: building files of records
// from raw segments through the store's own transactions, and editing their
// bytes. Files built through the public writers come from
// writer_testutil.h, which includes this one: together they are one set,
// with PutWord as its one word patcher.
#ifndef DSET_TESTS_DATASET_TESTUTIL_H
#define DSET_TESTS_DATASET_TESTUTIL_H

#include <dset/dataset.h>
#include <dset/obj_utils.h>
#include <dset/vital.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dataset/dataset_int.h"
#include "testutil.h"

namespace dstest {

namespace fmt = dset::format;

// Big-endian word at `offset` of `bytes`.
inline uint32_t GetWord(const std::string &bytes, size_t offset) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data() + offset);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Overwrites bytes of the file in place.
inline bool PatchFile(const std::string &path, off_t offset, const void *bytes, size_t n) {
  const int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool ok = pwrite(fd, bytes, n, offset) == static_cast<ssize_t>(n);
  close(fd);
  return ok;
}

// Overwrites one big-endian word of the file.
inline bool PutWord(const std::string &path, off_t offset, uint32_t value) {
  const unsigned char w[4] = {
      static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
      static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
  return PatchFile(path, offset, w, sizeof w);
}

inline bool Truncate(const std::string &path, off_t size) {
  return truncate(path.c_str(), size) == 0;
}

// A new empty dataset file at `path` (which must not exist), through
// create_dataset. False on failure.
inline bool CreateEmpty(const std::string &path) {
  const int fd = create_dataset(path.c_str());
  if (fd < 0) return false;
  close(fd);
  return true;
}

// What BuildDataset writes for record r (1-based).
struct RecordPlan {
  int32_t version = 0;        // the OBJECT's version of the raw version
  bool processed = false;     // also write a processed version (version + 1000)
  int32_t vital = VITAL_RAW;  // the entry's vital word as stored
  std::string name;           // the entry's name (at most 15 characters)
};

// The OBJECT written for one version: no fields, so it needs nothing from
// the dictionary; objno and version tell the records apart.
inline int32_t ProcessedVersion(int32_t version) { return version + 1000; }

// Writes a fresh dataset file of `n` records at `path`: the records packed
// from offset 2832 (each raw version, then its processed version when
// planned), the further index blocks after them, then the header with
// `nrecords` n, `generation` 2 and `header_version`. `plan(r)` describes
// record r; by default record r has version r, one version and name
// "rec<r>". Uses the store's transactions: one byte segment per region.
inline bool BuildDataset(const std::string &path, int n, int header_version = fmt::kVersion,
                         std::function<RecordPlan(int)> plan = nullptr) {
  if (!plan)
    plan = [](int r) {
      RecordPlan p;
      p.version = r;
      p.name = "rec" + std::to_string(r);
      return p;
    };
  const int fd = create_dataset(path.c_str());
  if (fd < 0) return false;
  DSETHDR header;
  bool ok = read_dsethdr(fd, &header) == 0;

  const int blocks = n == 0 ? 1 : (n + fmt::kEntriesPerBlock - 1) / fmt::kEntriesPerBlock;
  std::vector<IBLOCK> index(blocks);
  std::memset(index.data(), 0, sizeof(IBLOCK) * index.size());

  // Records, encoded into one byte segment at the end of the new file.
  const int32_t empty_size = 20;  // an OBJECT without fields
  const int32_t record_size = fmt::kRecordLengthSize + empty_size;
  int32_t records_bytes = 0;
  for (int r = 1; r <= n; ++r) records_bytes += record_size * (plan(r).processed ? 2 : 1);
  const int32_t blocks_at = fmt::kFreshFileSize + records_bytes;
  ok = ok && begin_transaction(records_bytes + blocks * IBLOCK_ALLOC + DSETHDR_ALLOC) == 0;
  if (ok && n > 0) {
    begin_segment(fmt::kFreshFileSize);
    int32_t at = fmt::kFreshFileSize;
    for (int r = 1; r <= n && ok; ++r) {
      const RecordPlan p = plan(r);
      IENTRY &e = index[(r - 1) / fmt::kEntriesPerBlock].entries[(r - 1) % fmt::kEntriesPerBlock];
      e.vital = p.vital;
      std::strncpy(e.name, p.name.c_str(), sizeof e.name - 1);
      for (int v = 0; v < (p.processed ? 2 : 1); ++v) {
        OBJECT *obj = obj_create();
        obj->objno = r;
        obj->version = v == 0 ? p.version : ProcessedVersion(p.version);
        int32_t len = obj_calculate_xdr_size(obj);
        ok = ok && len == empty_size && xdr_int32_t(segment_stream(), &len) &&
             xdr_OBJECT(segment_stream(), &obj);
        obj_destroy(obj);
        (v == 0 ? e.oldest : e.newest) = at;
        if (v == 0) e.newest = at;
        at += record_size;
      }
    }
    end_segment();
  }
  for (int b = 0; b < blocks && ok; ++b) {
    const int32_t where = b == 0 ? fmt::kFirstIndexBlock : blocks_at + (b - 1) * IBLOCK_ALLOC;
    if (b + 1 < blocks) index[b].next = blocks_at + b * IBLOCK_ALLOC;
    write_index_block(where, &index[b]);
  }
  header.version = header_version;
  header.nrecords = n;
  header.generation = 2;
  if (ok) write_dsethdr(&header);
  if (!ok) abandon_transaction();
  ok = end_transaction(fd) == 0 && ok;
  close(fd);
  return ok;
}

// Runs `body` in a forked child and returns its exit status (-1 when it
// did not exit normally).
inline int RunInChild(const std::function<int()> &body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child process that opens `path` in `mode`, signals the parent through a
// pipe, and holds the handle until the parent lets it go.
class HoldingChild {
 public:
  HoldingChild(const std::string &path, int mode, bool hold_header_lock = false) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(go[1]);
      DATASET *ds = open_dataset(path.c_str(), mode, UNKNOWN_FIELDS_KEEP);
      if (ds != nullptr && hold_header_lock) wait_for_header_lock(ds);
      const char status = ds != nullptr ? 'y' : 'n';
      if (write(ready[1], &status, 1) != 1) _exit(2);
      char c;
      (void)!read(go[0], &c, 1);  // until the parent closes its end
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    go_ = go[1];
    char status = 0;
    opened_ = read(ready[0], &status, 1) == 1 && status == 'y';
    close(ready[0]);
  }
  // Lets the child close its handle and exit.
  void Release() {
    if (go_ >= 0) close(go_);
    go_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~HoldingChild() { Release(); }
  bool opened() const { return opened_; }
  HoldingChild(const HoldingChild &) = delete;
  HoldingChild &operator=(const HoldingChild &) = delete;

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool opened_ = false;
};

}  // namespace dstest

#endif  // DSET_TESTS_DATASET_TESTUTIL_H
