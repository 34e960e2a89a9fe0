// `dset recover`: copies every version of every record that reads (as
// examine.cc finds them, the very versions `dset check` calls readable)
// into a new dataset through the library's writers, with the identity and
// the comment. Record numbers stay those the index gives: a record none of
// whose versions reads becomes an empty record named "(lost)", so that the
// records after it keep their numbers. With --scan the records that no
// index entry refers to (found by carving, also in a file whose magic
// number is destroyed) go back under the number they hold when that
// record lost every version, and follow the last number otherwise. Every loss, move and
// duplicate is said on err; the status is 1 whenever any happened.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <numeric>

#include "common.h"
#include "examine.h"
#include "known_fields.h"

namespace dset::tool {

namespace {

// Which versions of each indexed record read, from the examination.
struct Versions {
  bool raw = false;
  bool processed = false;
  bool two = false;  // the entry has a processed version
};

// "1 record", "2 records".
std::string Count(long long n, const char *one, const char *many = nullptr) {
  if (n == 1) return fmt::format("1 {}", one);
  return many != nullptr ? fmt::format("{} {}", n, many) : fmt::format("{} {}s", n, one);
}

// The placeholder that keeps a lost record's number.
OBJECT *LostRecord() {
  OBJECT *object = obj_create();
  if (object != nullptr && obj_dupe_put_string(object, kRegionName, "(lost)") != 0) {
    obj_destroy(object);
    return nullptr;
  }
  return object;
}

class Copier {
 public:
  Copier(const char *in, const std::string &target, FILE *err) : in_(in), target_(target), err_(err) {}

  // Reads one version through `read`, passing on the library's messages
  // under its record, and writes it as a new record. True when written.
  template <typename Read>
  bool Write(DATASET *dst, int record, Read read, int *written_as) {
    OBJECT *object = read();
    for (const auto &item : messages_.TakeItems()) {
      std::string text = item.text;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      Error(err_, in_, fmt::format("record {}: {}", record, text));
    }
    if (object == nullptr) return false;
    const bool ok = write_new_object(dst, object) == 0;
    if (!ok) {
      Error(err_, target_,
            fmt::format("record {} cannot be written: {}", record, dataset_perror("write")));
      ++failed_writes;
    } else {
      *written_as = object->objno;
    }
    obj_destroy(object);
    return ok;
  }

  long long failed_writes = 0;
  LibraryMessages messages_;

 private:
  const char *in_;
  std::string target_;
  FILE *err_;
};

}  // namespace

static int RunRecover(const char *in, const char *out_path, FILE *out, FILE *err, bool scan) {
  if (in == nullptr || out_path == nullptr) return kExitUsage;
  const std::string target = DatasetFileName(out_path);
  struct stat st {};
  if (stat(target.c_str(), &st) == 0) {
    Error(err, target, "already exists; recover writes a new dataset only");
    return kExitUsage;
  }
  Session session;
  Examination x;
  DSET_STORAGE_MAP *map = nullptr;
  dataset_errno = 0;  // a refusal below sets its own code
  if (const int status = session.Open(in, nullptr, out, err); status != kExitOk) {
    // Carving a file a live journal guards would copy the interrupted
    // commit's bytes as if they were committed.
    if (!scan || dataset_errno == DS_JOURNAL_PENDING || !session.out.Adopt(out, err))
      return status;
    if (!ExamineUnopenable(in, err, &x, &map)) return status;
    Error(err, in, "scanning the file for records");
  } else {
    Examine(session.ds, in, err, true, false, &x, &map);
  }
  std::unique_ptr<DSET_STORAGE_MAP, void (*)(DSET_STORAGE_MAP *)> map_owner(
      map, dataset_free_storage_map);
  DATASET *src = session.ds;
  const IndexSnapshot &snap = x.snap;
  if (src != nullptr && !x.header_ok && (!scan || x.carved.empty())) {
    Error(err, in, "the dataset header cannot be read; nothing to recover");
    return kExitDamaged;
  }

  std::vector<Versions> versions(snap.rows.size() + 1);
  for (const IndexRow &row : snap.rows) versions[row.number].two = row.newest != row.oldest;
  for (const ReadableVersion &v : x.readable) {
    (v.processed ? versions[v.record].processed : versions[v.record].raw) = true;
  }

  DATASET *dst = open_dataset(target.c_str(), DS_MODE_CREATE, UNKNOWN_FIELDS_KEEP);
  if (dst == nullptr) {
    Error(err, target, std::string("cannot create: ") + dataset_perror("dset"));
    return kExitUsage;
  }
  // A new file that nobody reads yet: a crash leaves an incomplete copy to
  // be made again, so its commits need no journal.
  set_dataset_journal(dst, 0);
  Copier copier(in, target, err);
  long long copied_records = 0, copied_versions = 0, lost = 0, moved = 0, placeholders = 0;
  std::vector<int> processed;  // records whose processed version follows
  // Records found only by scanning, grouped by the number they hold: the
  // first of a group (lowest version, then offset) is its raw version, the
  // last its processed version, any between them records of their own.
  // A group whose number is an indexed record that lost every version goes
  // back under that number; the others follow the last number, in the
  // order of the numbers they hold. Each is said.
  std::vector<size_t> order(x.carved.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const DSET_MAP_CARVED &p = x.carved[a], &q = x.carved[b];
    if (p.objno != q.objno) return p.objno < q.objno;
    if (p.version != q.version) return p.version < q.version;
    return p.offset < q.offset;
  });
  long long carved_copied = 0, carved_records = 0;
  std::vector<std::pair<int, size_t>> carved_processed;  // new record, carved entry
  const auto copy_carved = [&](size_t k) {
    const DSET_MAP_CARVED &c = x.carved[k];
    int written = 0;
    if (copier.Write(dst, 0, [&] { return dataset_read_carved(map, k, UNKNOWN_FIELDS_KEEP); },
                     &written)) {
      ++carved_copied;
      ++carved_records;
      ++copied_versions;
      Error(err, target,
            fmt::format("unindexed '{}' at offset {} (calling itself record {}) copied as record {}",
                        c.name, c.offset, c.objno, written));
      return written;
    }
    ++lost;
    Error(err, in, fmt::format("unindexed '{}' at offset {} no longer reads; lost", c.name,
                               c.offset));
    return 0;
  };
  struct Group {
    size_t first = 0, end = 0;  // of `order`
    int placed = -1;            // -1 not placed; 0 tried, unreadable; else its record
  };
  std::vector<Group> groups;
  std::map<int, size_t> group_of;  // the number carved records hold -> their group
  for (size_t i = 0; scan && i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() && x.carved[order[j]].objno == x.carved[order[i]].objno) ++j;
    group_of.emplace(x.carved[order[i]].objno, groups.size());
    groups.push_back({i, j, -1});
    i = j;
  }
  // Copies the group of carved records calling themselves `record` into
  // that record's lost slot (the next number written); true when it did.
  const auto place_back = [&](int record) {
    const auto it = group_of.find(record);
    if (it == group_of.end()) return false;
    Group &g = groups[it->second];
    g.placed = copy_carved(order[g.first]);
    if (g.placed != 0 && g.end - g.first >= 2)
      carved_processed.emplace_back(g.placed, order[g.end - 1]);
    return g.placed != 0;
  };

  {
    Progress progress(err, "recovering", static_cast<long long>(x.held));
    for (size_t k = 0; k < x.held; ++k) {
      const IndexRow &row = snap.rows[k];
      progress.Update(row.number);
      const Versions &v = versions[row.number];
      int written = 0;
      const long long lost_here = (v.two ? 2 : 1) - (v.raw ? 1 : 0) - (v.processed ? 1 : 0);
      if (v.raw && copier.Write(dst, row.number, [&] { return read_object(src, row.number, 0); },
                                &written)) {
        ++copied_records;
        ++copied_versions;
        if (v.two && v.processed) processed.push_back(row.number);
        if (v.two && !v.processed)
          Error(err, in, fmt::format("record {} ({}): processed version cannot be read; lost",
                                     row.number, row.name));
      } else if (v.processed &&
                 copier.Write(dst, row.number, [&] { return read_object(src, row.number, 1); },
                              &written)) {
        ++copied_records;
        ++copied_versions;
        Error(err, in,
              fmt::format("record {} ({}): raw version cannot be read; its processed version is "
                          "copied as the record's only version",
                          row.number, row.name));
      } else if (place_back(row.number)) {
        const auto dup = x.duplicate_of.find(row.number);
        if (dup != x.duplicate_of.end()) {
          Error(err, in,
                fmt::format("record {} ({}) points at the bytes of record {}, copied once as "
                            "record {}; record {}'s own record, found by scanning, takes its "
                            "number back",
                            row.number, row.name, dup->second, dup->second, row.number));
        } else {
          Error(err, in,
                fmt::format("record {} ({}) cannot be read; the record found by scanning that "
                            "calls itself record {} takes its number",
                            row.number, row.name, row.number));
        }
        written = groups[group_of.at(row.number)].placed;
      } else {
        OBJECT *empty = LostRecord();
        if (empty == nullptr || write_new_object(dst, empty) != 0) {
          Error(err, target, fmt::format("record {} cannot be kept in place", row.number));
          ++copier.failed_writes;
        } else {
          written = empty->objno;
          ++placeholders;
        }
        obj_destroy(empty);
        const auto dup = x.duplicate_of.find(row.number);
        if (dup != x.duplicate_of.end()) {
          Error(err, in,
                fmt::format("record {} ({}) points at the bytes of record {}, copied once as "
                            "record {}; record {} is lost (an empty record \"(lost)\" keeps its "
                            "number)",
                            row.number, row.name, dup->second, dup->second, row.number));
        } else {
          Error(err, in,
                fmt::format("record {} ({}) cannot be read; lost (an empty record \"(lost)\" "
                            "keeps its number)",
                            row.number, row.name));
        }
      }
      lost += lost_here;
      if (written != 0 && written != row.number) {
        Error(err, target, fmt::format("record {} is now record {}", row.number, written));
        ++moved;
      }
    }
  }
  for (const Group &g : groups) {
    const size_t i = g.first, j = g.end;
    const int record = g.placed >= 0 ? g.placed : copy_carved(order[i]);
    for (size_t m = i + 1; m + 1 < j; ++m) copy_carved(order[m]);
    if (j - i >= 2 && record != 0 && g.placed < 0)
      carved_processed.emplace_back(record, order[j - 1]);
    if (j - i >= 2 && record == 0) copy_carved(order[j - 1]);
  }
  if (!scan) lost += static_cast<long long>(x.carved.size());
  if (!scan && !x.carved.empty()) {
    Error(err, in,
          fmt::format("{} record{} that no index entry refers to {} not copied; dset recover "
                      "--scan copies them",
                      x.carved.size(), x.carved.size() == 1 ? "" : "s",
                      x.carved.size() == 1 ? "is" : "are"));
  }
  if (x.header_ok &&
      add_dataset_identity(dst, snap.identity.c_str(), snap.comment.c_str()) != 0 &&
      (!snap.identity.empty() || !snap.comment.empty())) {
    Error(err, target, "the identity and comment cannot be written");
    ++copier.failed_writes;
  }
  // Processed versions can only be written through a read-write handle.
  close_dataset(dst);
  const bool versions_follow = !processed.empty() || !carved_processed.empty();
  dst = versions_follow ? open_dataset(target.c_str(), DS_MODE_WRITE, UNKNOWN_FIELDS_KEEP)
                        : nullptr;
  if (dst != nullptr) set_dataset_journal(dst, 0);
  if (versions_follow && dst == nullptr) {
    Error(err, target, "cannot be opened again to add the processed versions");
    lost += static_cast<long long>(processed.size() + carved_processed.size());
    processed.clear();
    carved_processed.clear();
  }
  for (const int record : processed) {
    OBJECT *version = read_object(src, record, 1);
    for (const auto &item : copier.messages_.TakeItems()) {
      std::string text = item.text;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      Error(err, in, fmt::format("record {}: {}", record, text));
    }
    if (version == nullptr) {
      Error(err, in, fmt::format("record {}: processed version no longer reads; lost", record));
      ++lost;
      continue;
    }
    version->objno = record;
    if (write_new_processed_version(dst, version) != 0) {
      Error(err, target, fmt::format("record {}: processed version cannot be written", record));
      ++copier.failed_writes;
    } else {
      ++copied_versions;
    }
    obj_destroy(version);
  }
  for (const auto &[record, k] : carved_processed) {
    const DSET_MAP_CARVED &c = x.carved[k];
    OBJECT *version = dataset_read_carved(map, k, UNKNOWN_FIELDS_KEEP);
    if (version == nullptr) {
      Error(err, in, fmt::format("unindexed '{}' at offset {} no longer reads; lost", c.name,
                                 c.offset));
      ++lost;
      continue;
    }
    version->objno = record;
    if (write_new_processed_version(dst, version) != 0) {
      Error(err, target, fmt::format("record {}: processed version cannot be written", record));
      ++copier.failed_writes;
    } else {
      ++carved_copied;
      ++copied_versions;
      Error(err, target,
            fmt::format("unindexed '{}' at offset {} (calling itself record {}) copied as record "
                        "{}'s processed version",
                        c.name, c.offset, c.objno, record));
    }
    obj_destroy(version);
  }
  close_dataset(dst);
  if (x.unreachable > 0 && carved_records == 0) {
    Error(err, in,
          fmt::format("records {} to {} lost: the index holds no record for them", x.held + 1,
                      snap.nrecords));
  } else if (x.unreachable > 0) {
    Error(err, in,
          fmt::format("records {} to {} cannot be reached through the index; the records found "
                      "by scanning follow record {}",
                      x.held + 1, snap.nrecords, x.held));
  }
  close_dataset(src);
  session.ds = nullptr;
  std::string text = fmt::format("{}: {} copied, {} lost, {} unreachable", target,
                                 Count(copied_records + carved_records, "record"),
                                 Count(lost, "version"), Count(x.unreachable, "record"));
  if (x.duplicates > 0) text += ", " + Count(x.duplicates, "duplicate entry", "duplicate entries");
  if (placeholders > 0) text += fmt::format(", {} kept as empty records", placeholders);
  if (carved_copied > 0) text += ", " + Count(carved_copied, "version") + " found by scanning";
  if (copier.failed_writes != 0) text += ", " + Count(copier.failed_writes, "write") + " failed";
  text += fmt::format(" ({} in all)\n", Count(copied_versions, "version"));
  Output &o = session.out;
  std::fwrite(text.data(), 1, text.size(), o.get());
  if (!o.Close() || copier.failed_writes != 0) return kExitUsage;
  const bool anything = lost != 0 || x.unreachable != 0 || x.duplicates != 0 || moved != 0 ||
                        carved_copied != 0 || placeholders != 0;
  return anything ? kExitDamaged : kExitOk;
}

int Recover(const char *in, const char *out_path, FILE *out, FILE *err, bool scan) {
  return Guarded(in, err, [&] { return RunRecover(in, out_path, out, err, scan); });
}

int Recover(const char *in, const char *out_path, FILE *out, FILE *err) {
  return Recover(in, out_path, out, err, false);
}

}  // namespace dset::tool
