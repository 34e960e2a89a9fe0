// `dset info`: the dataset header in words.
#include <fmt/format.h>

#include "common.h"
#include "dataset/dataset_int.h"

namespace dset::tool {

namespace {

struct FreeSpace {
  long long bytes = 0;
  long long blocks = 0;
  bool complete = true;
};

// Walks the free list from its head as the storage report does: ascending
// offsets, ending at the head.
FreeSpace WalkFreeList(DATASET *ds, const IndexSnapshot &snap) {
  FreeSpace space;
  HeaderLockGuard lock(ds);
  if (!lock.held()) return space;
  int32_t current = snap.free_p;
  FREEHDR hdr;
  if (read_freehdr(ds->fd, current, &hdr) != 0) {
    space.complete = false;
    return space;
  }
  const long long limit = snap.file_size / FREEHDR_ALLOC + 1;
  for (long long steps = 0; hdr.forw_p > current; ++steps) {
    if (steps > limit) {
      space.complete = false;
      break;
    }
    current = hdr.forw_p;
    if (read_freehdr(ds->fd, current, &hdr) != 0) {
      space.complete = false;
      break;
    }
    space.blocks += 1;
    space.bytes += hdr.size;
  }
  if (space.complete && hdr.forw_p != snap.free_p) space.complete = false;
  return space;
}

}  // namespace

static int RunInfo(const char *path, FILE *out, FILE *err) {
  Session session;
  if (const int status = session.Start(path, nullptr, out, err); status != kExitOk) return status;
  DATASET *ds = session.ds;
  const IndexSnapshot &snap = session.snap;
  Output &o = session.out;
  const FreeSpace space = WalkFreeList(ds, snap);
  std::string text;
  auto line = [&text](const char *label, const std::string &value) {
    text += fmt::format("{:<16}{}\n", label, value);
  };
  line("file:", get_dataset_name(ds));
  line("format version:", std::to_string(snap.version));
  line("generation:", std::to_string(snap.generation));
  line("records:", std::to_string(snap.nrecords));
  line("file size:", fmt::format("{} bytes", snap.file_size));
  line("free space:", fmt::format("{} bytes in {} blocks{}", space.bytes, space.blocks,
                                  space.complete ? "" : " (free list damaged)"));
  line("free cache:",
       fmt::format("{} of {} entries used", snap.cache.size(), dset::format::kFreeCacheEntries));
  line("index blocks:", fmt::format("{}{}", snap.index_blocks.size(),
                                    snap.index_complete ? "" : " (index chain damaged)"));
  line("identity:", snap.identity);
  line("comment:", snap.comment);
  std::fputs(text.c_str(), o.get());
  if (!o.Close()) return kExitUsage;
  return space.complete && snap.index_complete ? kExitOk : kExitDamaged;
}

int Info(const char *path, FILE *out, FILE *err) {
  return Guarded(path, err, [&] { return RunInfo(path, out, err); });
}

}  // namespace dset::tool
