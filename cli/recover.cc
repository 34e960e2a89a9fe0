// `dset recover`: copies every readable record (raw version, then the
// processed one where it differs), the identity and the comment into a new
// dataset through the library's writers, and says what it could not read.
#include <fmt/format.h>
#include <sys/stat.h>

#include "common.h"

namespace dset::tool {

namespace {

struct Copied {
  int from;  // record number in the damaged file
  int to;    // record number in the new file
};

}  // namespace

static int RunRecover(const char *in, const char *out_path, FILE *out, FILE *err) {
  if (in == nullptr || out_path == nullptr) return kExitUsage;
  const std::string target = DatasetFileName(out_path);
  struct stat st {};
  if (stat(target.c_str(), &st) == 0) {
    Error(err, target, "already exists; recover writes a new dataset only");
    return kExitUsage;
  }
  Session session;
  if (const int status = session.Open(in, nullptr, out, err); status != kExitOk) return status;
  DATASET *src = session.ds;
  Output &o = session.out;
  IndexSnapshot &snap = session.snap;
  if (!ReadSnapshot(src, &snap)) {
    Error(err, in, "the dataset header cannot be read; nothing to recover");
    return kExitDamaged;
  }
  DATASET *dst = open_dataset(target.c_str(), DS_MODE_CREATE, UNKNOWN_FIELDS_KEEP);
  if (dst == nullptr) {
    Error(err, target, std::string("cannot create: ") + dataset_perror("dset"));
    return kExitUsage;
  }
  long long lost = 0, failed_writes = 0;
  std::vector<Copied> processed;
  std::vector<Copied> copied;
  {
    LibraryQuiet quiet;
    Progress progress(err, "recovering", static_cast<long long>(snap.rows.size()));
    for (const IndexRow &row : snap.rows) {
      progress.Update(row.number);
      OBJECT *raw = read_object(src, row.number, 0);
      const std::string chatter = quiet.Take();
      if (!chatter.empty()) std::fputs(chatter.c_str(), err);
      if (raw == nullptr) {
        Error(err, in, fmt::format("record {} ({}) cannot be read; lost", row.number, row.name));
        ++lost;
        continue;
      }
      if (write_new_object(dst, raw) != 0) {
        Error(err, target,
              fmt::format("record {} cannot be written: {}", row.number, dataset_perror("write")));
        ++failed_writes;
      } else {
        copied.push_back({row.number, raw->objno});
        if (row.newest != row.oldest) processed.push_back({row.number, raw->objno});
      }
      obj_destroy(raw);
    }
    if (add_dataset_identity(dst, snap.identity.c_str(), snap.comment.c_str()) != 0) {
      Error(err, target, "the identity and comment cannot be written");
      ++failed_writes;
    }
    // Processed versions can only be written through a read-write handle.
    close_dataset(dst);
    dst = processed.empty() ? nullptr
                            : open_dataset(target.c_str(), DS_MODE_WRITE, UNKNOWN_FIELDS_KEEP);
    if (!processed.empty() && dst == nullptr) {
      Error(err, target, "cannot be opened again to add the processed versions");
      lost += static_cast<long long>(processed.size());
      processed.clear();
    }
    for (const Copied &c : processed) {
      OBJECT *version = read_object(src, c.from, 1);
      const std::string chatter = quiet.Take();
      if (!chatter.empty()) std::fputs(chatter.c_str(), err);
      if (version == nullptr) {
        Error(err, in, fmt::format("record {}: processed version cannot be read; lost", c.from));
        ++lost;
        continue;
      }
      version->objno = c.to;
      if (write_new_processed_version(dst, version) != 0) {
        Error(err, target, fmt::format("record {}: processed version cannot be written", c.from));
        ++failed_writes;
      }
      obj_destroy(version);
    }
    close_dataset(dst);
  }
  long long missing = 0;
  if (!snap.index_complete) {
    missing = snap.nrecords - static_cast<long long>(snap.rows.size());
    ReportUnreachable(in, snap, "lost", err);
  }
  close_dataset(src);
  session.ds = nullptr;
  std::string text;
  for (const Copied &c : copied) {
    if (c.from != c.to) text += fmt::format("record {} is now record {}\n", c.from, c.to);
  }
  text += fmt::format("{}: {} records copied, {} versions lost, {} records unreachable{}\n", target,
                      copied.size(), lost, missing,
                      failed_writes != 0 ? fmt::format(", {} writes failed", failed_writes) : "");
  std::fwrite(text.data(), 1, text.size(), o.get());
  if (!o.Close() || failed_writes != 0) return kExitUsage;
  return lost == 0 && missing == 0 ? kExitOk : kExitDamaged;
}

int Recover(const char *in, const char *out_path, FILE *out, FILE *err) {
  return Guarded(in, err, [&] { return RunRecover(in, out_path, out, err); });
}

}  // namespace dset::tool
