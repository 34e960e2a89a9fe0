// `dset check`: reads every version of every record, checks each index
// entry's vital word and name against its record, runs the storage report
// and sums up. Status 0 when sound, 1 when anything is damaged or lost.
#include <dset/vital.h>
#include <dset/xdr_file.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <sstream>

#include "common.h"
#include "dataset/dataset_int.h"
#include "json.h"
#include "known_fields.h"

namespace dset::tool {

namespace {

// Bits that say what a record is; a mismatch makes selection by kind wrong.
constexpr int32_t kKindBits = VITAL_ACQUISITION | VITAL_STATE | VITAL_SPEC | VITAL_CONFIG;
// Bits that say more about it; a rewritten raw version may change them
// legitimately (the entry keeps those of the record's first version).
constexpr int32_t kDetailBits = VITAL_MAPPING | VITAL_SPECTRUM | VITAL_IRREGULAR | VITAL_LINESCAN |
                                VITAL_PROFILE | (0xF << VITAL_TECHNIQUE_SHIFT) |
                                (0xF << VITAL_STATE_CHANGE_SHIFT);
constexpr int32_t kVersionBits = VITAL_RAW | VITAL_PROCESSED;

struct Problem {
  int record = 0;  // 0: the file as a whole
  std::string name;
  int32_t offset = -1;
  std::string what;
};

// The name an entry gets from an OBJECT: field 37, at most 15 characters.
std::string RecordName(OBJECT *object) {
  char *text = nullptr;
  if (obj_get_string(object, kRegionName, &text) != 0 || text == nullptr) return {};
  return std::string(text, strnlen(text, dset::format::kNameSize - 1));
}

struct CheckState {
  std::vector<std::pair<int32_t, int32_t>> lost_regions;  // offset, size
  std::vector<Problem> problems;
  std::vector<Problem> notes;
  int readable = 0;
  long long lost_space = 0;
  int storage = -1;  // verify_dataset's result
};

void CheckRecord(DATASET *ds, const IndexRow &row, CheckState *st, LibraryQuiet *quiet, FILE *err) {
  OBJECT *versions[2] = {nullptr, nullptr};
  const bool two = row.newest != row.oldest;
  bool ok = true;
  for (int v = 0; v < (two ? 2 : 1); ++v) {
    versions[v] = read_object(ds, row.number, v);
    const std::string chatter = quiet->Take();
    if (!chatter.empty()) std::fputs(chatter.c_str(), err);
    if (versions[v] == nullptr) {
      ok = false;
      st->problems.push_back({row.number, row.name, v == 0 ? row.oldest : row.newest,
                              v == 0 ? "raw version cannot be read or decoded"
                                     : "processed version cannot be read or decoded"});
    }
  }
  if (ok) st->readable += 1;
  // The entry was made from the record's first version; a later raw or
  // processed version may differ in detail, so a word or name that matches
  // either version is sound.
  bool kind_match = false, detail_match = false, name_match = false, any = false;
  int32_t found = 0;
  std::string found_name;
  for (OBJECT *object : versions) {
    if (object == nullptr) continue;
    any = true;
    const int32_t vital = obj_determine_vital_info(object);
    kind_match = kind_match || (vital & kKindBits) == (row.vital & kKindBits);
    detail_match = detail_match || (vital & kDetailBits) == (row.vital & kDetailBits);
    const std::string name = RecordName(object);
    name_match = name_match || name == row.name;
    if (found_name.empty()) found_name = name;
    if (found == 0) found = vital;
  }
  if (any) {
    const int32_t known = kKindBits | kDetailBits | kVersionBits;
    if ((row.vital & ~known) != 0 || !kind_match) {
      st->problems.push_back({row.number, row.name, row.oldest,
                              fmt::format("index vital word {:#x} does not match the record "
                                          "({:#x}: {})",
                                          static_cast<uint32_t>(row.vital),
                                          static_cast<uint32_t>(found), KindName(found))});
    } else if (!detail_match) {
      st->notes.push_back(
          {row.number, row.name, row.oldest,
           fmt::format("index vital word {:#x} differs in detail from the "
                       "record ({:#x}); the record was rewritten",
                       static_cast<uint32_t>(row.vital), static_cast<uint32_t>(found))});
    }
    if (!name_match) {
      st->problems.push_back(
          {row.number, row.name, row.oldest,
           fmt::format("index name '{}' does not match the record's '{}'", row.name, found_name)});
    }
  }
  for (OBJECT *object : versions) obj_destroy(object);
}

// Problems of the storage report: its "***" lines, and the lost space.
void ReadStorageReport(const std::string &report, CheckState *st) {
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("***", 0) == 0) {
      if (line.find("End of report") != std::string::npos) continue;
      st->problems.push_back({0, "", -1, "storage: " + line.substr(line.find_first_not_of("* "))});
    } else if (line.size() > 22 && line.find("Lost Space") != std::string::npos) {
      const long long offset = std::atoll(line.substr(0, 11).c_str());
      const long long size = std::atoll(line.substr(11, 11).c_str());
      st->lost_space += size;
      st->lost_regions.emplace_back(static_cast<int32_t>(offset), static_cast<int32_t>(size));
    }
  }
}

// A record that nothing refers to any more (its index entry was lost or
// points elsewhere) shows as lost space that begins with a length word and
// a decodable OBJECT. Space left behind by allocations is too small to hold
// one, and space the file grew by without a commit holds zeros.
void FindOrphans(DATASET *ds, CheckState *st, LibraryQuiet *quiet) {
  constexpr int32_t kSmallestRecord = 16;  // length word and an empty OBJECT
  for (const auto &[offset, size] : st->lost_regions) {
    if (size < kSmallestRecord || offset < DSETHDR_ALLOC) continue;
    HeaderLockGuard lock(ds);
    if (!lock.held()) continue;
    uint32_t word = 0;
    if (ReadWordAt(ds->fd, offset, &word) != 0) continue;
    const auto length = static_cast<int32_t>(word);
    if (length <= 0 || length % 4 != 0 || length > size - 4) continue;
    if (lseek(ds->fd, offset + 4, SEEK_SET) != offset + 4) continue;
    LibraryQuiet quiet_errors(STDERR_FILENO);  // a probe that fails is no news
    XDR xdrs;
    if (!xdrfile_create(&xdrs, ds->fd, length, UNKNOWN_FIELDS_KEEP, XDR_DECODE)) continue;
    OBJECT *object = nullptr;
    const bool decoded = xdr_OBJECT(&xdrs, &object) != 0;
    xdr_destroy(&xdrs);
    quiet->Take();
    if (decoded && object != nullptr) {
      st->problems.push_back({0, RecordName(object), offset,
                              "a record that no index entry refers to (its entry is lost or "
                              "points elsewhere)"});
    }
    obj_destroy(object);
  }
}

void AppendProblemJson(std::string *out, const Problem &p) {
  fmt::format_to(std::back_inserter(*out), "{{\"record\":{},\"name\":", p.record);
  AppendJsonString(out, p.name);
  fmt::format_to(std::back_inserter(*out), ",\"offset\":{},\"problem\":", p.offset);
  AppendJsonString(out, p.what);
  out->push_back('}');
}

std::string ProblemText(const Problem &p) {
  if (p.record == 0 && p.offset < 0) return p.what;
  if (p.record == 0)
    return fmt::format("unindexed '{}' at offset {}: {}", p.name, p.offset, p.what);
  return fmt::format("record {} '{}' at offset {}: {}", p.record, p.name, p.offset, p.what);
}

}  // namespace

static int RunCheck(const char *path, FILE *out, FILE *err, bool json, bool quiet_mode) {
  Session session;
  if (const int status = session.Open(path, nullptr, out, err); status != kExitOk) return status;
  DATASET *ds = session.ds;
  Output &o = session.out;
  IndexSnapshot &snap = session.snap;
  CheckState st;
  {
    LibraryQuiet quiet;
    if (!ReadSnapshot(ds, &snap)) {
      st.problems.push_back({0, "", -1, "the dataset header cannot be read"});
    } else {
      Progress progress(err, "checking", static_cast<long long>(snap.rows.size()));
      long long done = 0;
      for (const IndexRow &row : snap.rows) {
        CheckRecord(ds, row, &st, &quiet, err);
        if ((++done & 255) == 0) progress.Update(done);
      }
      if (!snap.index_complete) {
        // Records whose index block cannot be reached are lost. A record
        // count beyond what the file could hold is itself the damage.
        // Every record takes at least 16 bytes; twice what the file could
        // hold leaves room for a file cut short.
        long long plausible = 2 * snap.file_size / 16;
        if (snap.nrecords > plausible) {
          st.problems.push_back({0, "", -1,
                                 fmt::format("the header claims {} records, far more than the "
                                             "file can hold ({} at most)",
                                             snap.nrecords, plausible)});
        } else {
          plausible = snap.nrecords;
        }
        for (long long r = static_cast<long long>(snap.rows.size()) + 1; r <= plausible; ++r) {
          st.problems.push_back(
              {static_cast<int>(r), "", -1, "lost: its index block cannot be read"});
        }
      }
      quiet.Take();
      st.storage = verify_dataset(ds, 1, 0, 0);
      ReadStorageReport(quiet.Take(), &st);
      FindOrphans(ds, &st, &quiet);
      if (st.storage == 0 && st.problems.empty()) {
        st.problems.push_back(
            {0, "", -1, "storage: the storage report finds the file inconsistent"});
      }
    }
  }
  close_dataset(ds);  // the report below needs no lock
  session.ds = nullptr;
  const bool sound = st.problems.empty();
  const int records = snap.nrecords;
  std::string text;
  if (json) {
    text += "{\"file\":";
    AppendJsonString(&text, path);
    fmt::format_to(std::back_inserter(text),
                   ",\"sound\":{},\"records\":{},\"readable\":{},\"storage_consistent\":{},"
                   "\"lost_space\":{},\"problems\":[",
                   sound ? "true" : "false", records, st.readable,
                   st.storage == 1 ? "true" : "false", st.lost_space);
    if (!quiet_mode) {
      for (size_t i = 0; i < st.problems.size(); ++i) {
        if (i > 0) text += ',';
        AppendProblemJson(&text, st.problems[i]);
      }
    }
    text += "],\"notes\":[";
    if (!quiet_mode) {
      for (size_t i = 0; i < st.notes.size(); ++i) {
        if (i > 0) text += ',';
        AppendProblemJson(&text, st.notes[i]);
      }
    }
    fmt::format_to(std::back_inserter(text), "],\"problem_count\":{}}}\n", st.problems.size());
  } else {
    if (!quiet_mode) {
      for (const Problem &p : st.problems) text += ProblemText(p) + "\n";
      for (const Problem &p : st.notes) text += "note: " + ProblemText(p) + "\n";
    }
    text += fmt::format("{}: {} records, {} readable, {} problem{}; storage {}{}\n", path, records,
                        st.readable, st.problems.size(), st.problems.size() == 1 ? "" : "s",
                        st.storage == 1 ? "consistent" : "inconsistent",
                        sound ? "; sound" : "; DAMAGED");
  }
  std::fwrite(text.data(), 1, text.size(), o.get());
  if (!o.Close()) return kExitUsage;
  return sound ? kExitOk : kExitDamaged;
}

int Check(const char *path, FILE *out, FILE *err, bool json, bool quiet) {
  return Guarded(path, err, [&] { return RunCheck(path, out, err, json, quiet); });
}

}  // namespace dset::tool
