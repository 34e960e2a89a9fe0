// `dset info`: the dataset header in words, with the free list, the index
// chain and the journal as the library's storage map finds them.
#include <fmt/format.h>

#include "common.h"

namespace dset::tool {

// Prints a labelled summary of a dataset, mostly from the snapshot held by the Session, and
// collects the lines in one string before writing. Damage to the free list or index chain is noted
// on its line and does not stop the report; it only changes the final exit status. A failed start
// returns its own status, and a failed close takes precedence over damage.
static int RunInfo(const char *path, FILE *out, FILE *err) {
  Session session;
  if (const int status = session.Start(path, nullptr, out, err); status != kExitOk) return status;
  DATASET *ds = session.ds;
  const IndexSnapshot &snap = session.snap;
  Output &o = session.out;
  std::string text;
  // Labels are padded to 16 columns; the longest, "format version:", has 15 characters and so
  // keeps one space before its value.
  auto line = [&text](const char *label, const std::string &value) {
    text += fmt::format("{:<16}{}\n", label, value);
  };
  // The capacity comes from the array's declared size without needing an object: 40 bytes would
  // give 10 entries.
  constexpr int kCacheEntries = sizeof(DSET_STORAGE_MAP::cache_size) / sizeof(int32_t);
  line("file:", Printable(get_dataset_name(ds)));
  line("format version:", std::to_string(snap.version));
  line("generation:", std::to_string(snap.generation));
  line("records:", std::to_string(snap.nrecords));
  line("file size:", fmt::format("{} bytes", snap.file_size));
  line("free space:", fmt::format("{} bytes in {} blocks{}", snap.free_bytes, snap.free_blocks,
                                  snap.free_complete ? "" : " (free list damaged)"));
  line("free cache:", fmt::format("{} of {} entries used", snap.cache.size(), kCacheEntries));
  line("index blocks:", fmt::format("{}{}", snap.index_blocks.size(),
                                    snap.index_complete ? "" : " (index chain damaged)"));
  line("journal:", JournalWords(snap.journal_state, snap.journal_path));
  // One link is the normal case, so the line appears only from two upwards.
  if (const int links = dataset_hard_links(ds); links > 1)
    line("hard links:", fmt::format("{} (writers that keep a journal refuse the file)", links));
  line("identity:", Printable(snap.identity));
  line("comment:", Printable(snap.comment));
  std::fputs(text.c_str(), o.get());
  if (!o.Close()) return kExitUsage;
  return snap.free_complete && snap.index_complete ? kExitOk : kExitDamaged;
}

int Info(const char *path, FILE *out, FILE *err) {
  return Guarded(path, err, [&] { return RunInfo(path, out, err); });
}

}  // namespace dset::tool
