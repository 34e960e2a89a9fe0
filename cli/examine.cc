// One pass over a dataset for `dset check` and `dset recover`: the storage
// map of the library, every version of every record read through the
// public reader, and the damage said in the file's own terms.
//
// What counts as damage (status 1) and what as a note (status 0, counted):
//  - damage: a version that cannot be read; any library message while a
//    version is read (the decoder met a value the dictionary refuses); a
//    decoded record holding a field ID twice or out of ascending order; an
//    entry whose bytes belong to another record (another entry's bytes, or
//    an OBJECT of another number); an entry whose kind bits do not match
//    its record; a record the header counts that the index cannot reach; a
//    record no entry refers to; every finding of the storage map.
//  - note: an entry whose detail bits differ from its record's (the raw
//    version was rewritten); a journal left beside the file; more than one
//    hard link (journaled writers refuse the file).
// An entry's name may differ from its record's once a version was written
// (a new version keeps the entry's name): that is neither.
#include "examine.h"

#include <dset/fields.h>
#include <dset/queue.h>
#include <dset/record_run.h>
#include <dset/vital.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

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
constexpr int kNameChars = 15;  // an entry's name: at most 15 characters and a NUL

const char *VersionWord(int processed) { return processed ? "processed" : "raw"; }

// The name an entry gets from an OBJECT, as the writers make it: field 37's
// characters up to the first NUL, at most 15 (read without changing the
// field or saying anything about an unterminated text).
std::string RecordName(OBJECT *object) {
  int32_t count = 0;
  char *text = nullptr;
  if (obj_get_char_array(object, kRegionName, &count, &text) != 0 || text == nullptr) return {};
  return std::string(text, strnlen(text, static_cast<size_t>(std::min(count, kNameChars))));
}

// A field ID met twice or out of ascending order in a decoded record: the
// exports and the Python module key fields by ID, so such a record cannot
// be written out as it reads. Empty when the fields are in order.
std::string FieldOrderProblem(const OBJECT *object) {
  bool first = true;
  int32_t last = 0;
  for (const void *e = Q_Next(object->fields); e != object->fields; e = Q_Next(e)) {
    const int32_t id = static_cast<const FIELD *>(e)->id;
    if (!first && id == last) return fmt::format("field {} appears twice", id);
    if (!first && id < last) return fmt::format("field {} comes after field {}", id, last);
    first = false;
    last = id;
  }
  return {};
}

// The region of the map at `offset` of the given record version, or null.
const DSET_MAP_REGION *RegionOf(const DSET_STORAGE_MAP &map, int64_t offset, int record) {
  const DSET_MAP_REGION *r = map.regions;
  const DSET_MAP_REGION *end = r + map.region_count;
  const DSET_MAP_REGION *at = std::lower_bound(
      r, end, offset, [](const DSET_MAP_REGION &m, int64_t o) { return m.offset < o; });
  for (; at != end && at->offset == offset; ++at)
    if (record == 0 || (at->kind == DSET_REGION_RECORD && at->record == record)) return at;
  return nullptr;
}

std::string RegionWords(const DSET_MAP_REGION &r) {
  switch (r.kind) {
    case DSET_REGION_HEADER:
      return "the header";
    case DSET_REGION_FREE:
    case DSET_REGION_CACHED_FREE:
      return fmt::format("the free block at offset {}", r.offset);
    case DSET_REGION_INDEX:
      return fmt::format("the index block at offset {}", r.offset);
    case DSET_REGION_RECORD:
      return fmt::format("record {}'s {} version at offset {}", r.record,
                         r.is_newest ? "processed" : "raw", r.offset);
    default:
      return "the end of the file";
  }
}

// One version of each of a list of records, read in runs (one hold of the
// header lock per run) and taken in order.
class RunReader {
 public:
  RunReader(DATASET *ds, std::vector<int> numbers, int processed)
      : ds_(ds), numbers_(std::move(numbers)), processed_(processed), run_(create_record_run()) {}
  ~RunReader() { destroy_record_run(run_); }
  RunReader(const RunReader &) = delete;
  RunReader &operator=(const RunReader &) = delete;

  // The OBJECT of numbers[i] (the caller's), i ascending; null as
  // read_object answers. Taking an i skips those before it unread.
  OBJECT *Take(size_t i) {
    if (run_ == nullptr) return read_object(ds_, numbers_[i], processed_);
    if (i < base_ || i >= base_ + have_) {
      const int count = static_cast<int>(std::min<size_t>(numbers_.size() - i, INT32_MAX));
      const int n = fetch_record_run(run_, ds_, numbers_.data() + i, count, processed_);
      if (n <= 0) return read_object(ds_, numbers_[i], processed_);
      base_ = i;
      have_ = static_cast<size_t>(n);
    }
    return take_run_object(run_, static_cast<int>(i - base_));
  }

 private:
  DATASET *ds_;
  std::vector<int> numbers_;
  int processed_;
  RECORD_RUN *run_;
  size_t base_ = 0;
  size_t have_ = 0;
};

class Examiner {
 public:
  Examiner(DATASET *ds, const char *path, FILE *err, Examination *x)
      : ds_(ds), path_(path), err_(err), x_(x) {}

  void Run(const DSET_STORAGE_MAP &map, bool report) {
    map_ = &map;
    FillSnapshot(map, &x_->snap);
    x_->header_ok = map.header_readable != 0;
    x_->storage_consistent = map.consistent != 0;
    x_->lost_space = map.lost_bytes;
    for (size_t k = 0; k < map.carved_count; ++k) x_->carved.push_back(map.carved[k]);
    if (!x_->header_ok) {
      Damage(0, "", -1, "the dataset header cannot be read");
      x_->summary.push_back("The dataset header cannot be read.");
    }
    if (ds_ != nullptr) ReadRecords();
    Unreachable();
    Storage();
    Carved();
    Journal();
    HardLinks();
    if (!x_->storage_consistent && x_->problems.empty())
      Damage(0, "", -1, "storage: the storage report finds the file inconsistent");
    Summary();
    if (report && ds_ != nullptr) {
      LibraryMessages lines;
      verify_dataset(ds_, 1, 0, 0);
      for (const auto &item : lines.TakeItems())
        if (item.kind == DSET_MSG_REPORT) x_->report.push_back(item.text);
    }
  }

 private:
  void Damage(int record, const std::string &name, int64_t offset, std::string what) {
    x_->problems.push_back({record, name, offset, std::move(what), false});
  }
  void Note(int record, const std::string &name, int64_t offset, std::string what) {
    x_->notes.push_back({record, name, offset, std::move(what), false});
  }

  // Why a version whose bytes do not read cannot be read, from the map.
  std::string WhyUnreadable(const IndexRow &row, int processed) {
    const int64_t offset = processed ? row.newest : row.oldest;
    const int64_t size = processed ? row.newest_size : row.oldest_size;
    const int64_t file = map_->file_size;
    if (size < 0 || offset + 4 > file)
      return fmt::format("{} version cannot be read: it lies past the end of the file ({} bytes)",
                         VersionWord(processed), file);
    if (offset + size > file) {
      const DSET_MAP_REGION *r = RegionOf(*map_, offset, row.number);
      const bool last = r != nullptr && r + 1 < map_->regions + map_->region_count &&
                        r[1].kind == DSET_REGION_END_OF_FILE;
      if (last && size - 4 <= file) {
        if (cut_.empty())
          cut_ = fmt::format("record {} (cut at byte {} of {})", row.number, file - offset, size);
        return fmt::format("{} version cannot be read: the file ends inside it (cut at byte {} "
                           "of {})",
                           VersionWord(processed), file - offset, size);
      }
      return fmt::format("{} version cannot be read: its length word ({}) is impossible, it "
                         "runs {} bytes past the end of the file",
                         VersionWord(processed), size - 4, offset + size - file);
    }
    if ((size - 4) % 4 != 0)
      return fmt::format("{} version cannot be read: its length word ({}) is impossible, not a "
                         "multiple of 4",
                         VersionWord(processed), size - 4);
    const DSET_MAP_REGION *r = RegionOf(*map_, offset, row.number);
    if (r != nullptr && r->gap < 0 && r + 1 < map_->regions + map_->region_count &&
        r[1].offset > r->offset)
      return fmt::format("{} version cannot be read: its length word ({}) is impossible, it runs "
                         "{} bytes into {}",
                         VersionWord(processed), size - 4, -r->gap, RegionWords(r[1]));
    return fmt::format("{} version cannot be read or decoded", VersionWord(processed));
  }

  // An entry no record was ever written to: both offsets 0 (the block's
  // unused entries, behind a record count that lies).
  static bool Empty(const IndexRow &row) { return row.oldest == 0 && row.newest == 0; }

  void ReadRecords() {
    const std::vector<IndexRow> &rows = x_->snap.rows;
    x_->held = rows.size();
    while (x_->held > 0 && Empty(rows[x_->held - 1])) --x_->held;
    Progress progress(err_, "checking", static_cast<long long>(rows.size()));
    std::unordered_map<int64_t, std::pair<int, int>> owner;  // offset -> record, processed
    owner.reserve(rows.size() * 2);
    long long done = 0;
    LibraryMessages messages;
    // The versions are read in runs, the raw ones and the processed ones,
    // in the order of the rows.
    std::vector<int> raw_numbers, processed_numbers;
    for (size_t k = 0; k < x_->held; ++k) {
      if (Empty(rows[k])) continue;
      raw_numbers.push_back(rows[k].number);
      if (rows[k].newest != rows[k].oldest) processed_numbers.push_back(rows[k].number);
    }
    RunReader raw_reader(ds_, std::move(raw_numbers), 0);
    RunReader processed_reader(ds_, std::move(processed_numbers), 1);
    size_t raw_at = 0, processed_at = 0;
    for (size_t k = 0; k < x_->held; ++k) {
      const IndexRow &row = rows[k];
      if ((++done & 255) == 0) progress.Update(done);
      if (Empty(row)) {
        ++x_->versions_lost;
        Damage(row.number, row.name, -1, "its index entry is empty: no record was written to it");
        continue;
      }
      const bool two = row.newest != row.oldest;
      OBJECT *versions[2] = {nullptr, nullptr};
      bool whole = true;
      for (int v = 0; v < (two ? 2 : 1); ++v) {
        const int64_t offset = v == 0 ? row.oldest : row.newest;
        const size_t at = v == 0 ? raw_at++ : processed_at++;
        const auto [it, fresh] = owner.emplace(offset, std::make_pair(row.number, v));
        if (!fresh) {
          whole = false;
          ++x_->duplicates;
          ++x_->versions_lost;
          x_->duplicate_of.emplace(row.number, it->second.first);
          Damage(row.number, row.name, offset,
                 fmt::format("its {} version points at the bytes of record {}'s {} version; "
                             "its own data is lost (copied once, as record {})",
                             VersionWord(v), it->second.first, VersionWord(it->second.second),
                             it->second.first));
          continue;
        }
        versions[v] = v == 0 ? raw_reader.Take(at) : processed_reader.Take(at);
        TellMessages(messages, row, offset, fmt::format("reading its {} version", VersionWord(v)));
        if (versions[v] == nullptr) {
          whole = false;
          ++x_->versions_lost;
          Damage(row.number, row.name, offset, WhyUnreadable(row, v));
          continue;
        }
        x_->readable.push_back({row.number, v, offset});
        readable_.insert(offset);
        // A version that reads but overlaps its neighbour: its length word
        // against what the record really takes.
        if (const DSET_MAP_REGION *r = RegionOf(*map_, offset, row.number); r && r->gap < 0)
          encoded_[offset] = obj_calculate_xdr_size(versions[v]);
        if (const std::string order = FieldOrderProblem(versions[v]); !order.empty())
          Damage(row.number, row.name, offset,
                 fmt::format("its {} version's {}", VersionWord(v), order));
      }
      if (whole) ++x_->records_whole;
      Entry(row, versions);
      for (OBJECT *object : versions) obj_destroy(object);
      // What the checks of the entry said (the kind of a record is worked
      // out from its values) belongs to this record too.
      TellMessages(messages, row, row.oldest, "checking its entry");
    }
  }

  // Every library message since the last: on err with the file's name and
  // the record's number, and as damage under the record.
  void TellMessages(LibraryMessages &messages, const IndexRow &row, int64_t offset,
                    const std::string &doing) {
    for (const auto &item : messages.TakeItems()) {
      std::string text = item.text;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      Error(err_, path_, fmt::format("record {}: {}", row.number, text));
      ++x_->messages;
      Damage(row.number, row.name, offset, fmt::format("{}: {}", doing, text));
    }
  }

  // The entry against its record: the number, the kind bits, the name.
  void Entry(const IndexRow &row, OBJECT *const versions[2]) {
    bool kind_match = false, detail_match = false, name_match = false, rewritten = false;
    bool any = false;
    int32_t found = 0;
    std::string found_name;
    for (int v = 0; v < 2; ++v) {
      OBJECT *object = versions[v];
      if (object == nullptr) continue;
      any = true;
      if (object->objno != row.number) {
        Damage(row.number, row.name, v == 0 ? row.oldest : row.newest,
               fmt::format("its {} version holds record {} (the entry points at another "
                           "record's bytes)",
                           VersionWord(v), object->objno));
      }
      rewritten = rewritten || object->version > 0;
      const int32_t vital = obj_determine_vital_info(object);
      kind_match = kind_match || (vital & kKindBits) == (row.vital & kKindBits);
      detail_match = detail_match || (vital & kDetailBits) == (row.vital & kDetailBits);
      const std::string name = RecordName(object);
      name_match = name_match || name == row.name;
      if (found_name.empty()) found_name = name;
      if (found == 0) found = vital;
    }
    if (!any) return;
    const int32_t known = kKindBits | kDetailBits | kVersionBits;
    if ((row.vital & ~known) != 0 || !kind_match) {
      Damage(row.number, row.name, row.oldest,
             fmt::format("index vital word {:#x} does not match the record ({:#x}: {})",
                         static_cast<uint32_t>(row.vital), static_cast<uint32_t>(found),
                         KindName(found)));
    } else if (!detail_match) {
      Note(row.number, row.name, row.oldest,
           fmt::format("index vital word {:#x} differs in detail from the record ({:#x}); the "
                       "record was rewritten",
                       static_cast<uint32_t>(row.vital), static_cast<uint32_t>(found)));
    }
    // A new version keeps the entry's name: only a record never rewritten
    // must carry it.
    if (!name_match && !rewritten) {
      Damage(row.number, row.name, row.oldest,
             fmt::format("index name '{}' does not match the record's '{}'", row.name,
                         found_name));
    }
  }

  // Records the header counts that the index cannot reach: one line, not
  // one per record (a lying count costs nothing).
  void Unreachable() {
    const IndexSnapshot &s = x_->snap;
    if (ds_ != nullptr && x_->held < s.rows.size()) {
      // Empty entries at the end: the count lies.
    } else if (!x_->header_ok || s.index_complete) {
      return;
    }
    const long long held = static_cast<long long>(ds_ != nullptr ? x_->held : 0);
    x_->unreachable = s.nrecords - held;
    const long long plausible = s.file_size / 16;
    std::string what = fmt::format("the header claims {} records but the index holds {}",
                                   s.nrecords, held);
    if (s.nrecords > plausible)
      what += fmt::format(" (the file could hold {} at most)", plausible);
    Damage(0, "", -1, what);
    Damage(0, "", -1,
           fmt::format("records {}-{}: lost, {}", held + 1, s.nrecords,
                       s.index_complete ? "their index entries are empty"
                                        : "the index holds no entry for them"));
    what[0] = 'T';  // "the header claims" begins the sentence
    x_->summary.push_back(what + ".");
  }

  // The map's findings in the file's terms (versions already told about
  // are left to their records).
  void Storage() {
    const DSET_STORAGE_MAP &map = *map_;
    for (size_t k = 0; k < map.finding_count; ++k) {
      const DSET_MAP_FINDING &f = map.findings[k];
      switch (f.kind) {
        case DSET_FIND_FREE_UNREADABLE:
          Damage(0, "", f.offset,
                 fmt::format("storage: the free list leads to offset {}, where no free block "
                             "can be read",
                             f.offset));
          break;
        case DSET_FIND_FREE_UNTERMINATED:
          Damage(0, "", f.offset,
                 fmt::format("storage: the free list does not lead back to its head (it ends "
                             "at offset {})",
                             f.offset));
          break;
        case DSET_FIND_CACHE_INVALID:
          Damage(0, "", f.offset,
                 fmt::format("storage: the free-space cache names a free block of {} bytes at "
                             "offset {} that the free list does not hold",
                             f.size, f.offset));
          break;
        case DSET_FIND_CHAIN_UNREADABLE:
          Damage(0, "", -1,
                 fmt::format("storage: the index chain cannot be read after {} blocks", f.count));
          break;
        case DSET_FIND_OVERLAP: {
          const DSET_MAP_REGION *r = RegionOf(map, f.offset, f.record);
          if (r == nullptr) break;
          // The regions of empty entries (offset 0) are told as those.
          const bool next = r + 1 < map.regions + map.region_count;
          const auto empty = [](const DSET_MAP_REGION &m) {
            return m.kind == DSET_REGION_RECORD && m.offset == 0;
          };
          if (empty(*r) || (next && empty(r[1]))) break;
          // A version that does not read is told with its record.
          if (r->kind == DSET_REGION_RECORD && ds_ != nullptr && !readable_.count(r->offset))
            break;
          const std::string other = next ? RegionWords(r[1]) : "the next region";
          std::string what =
              fmt::format("storage: {} overlaps {} by {} bytes", RegionWords(*r), other, f.size);
          if (const auto it = encoded_.find(r->offset);
              it != encoded_.end() && it->second != r->size - 4) {
            what = fmt::format("storage: its length word says {} bytes but the record takes {}; "
                               "it overlaps {} by {} bytes",
                               r->size - 4, it->second, other, f.size);
          }
          if (r->kind == DSET_REGION_RECORD)
            Damage(r->record, RowName(r->record), r->offset, what);
          else
            Damage(0, "", r->offset, what);
          break;
        }
        default:
          break;  // the header, the chain's length and length words: told above
      }
    }
  }

  std::string RowName(int record) const {
    const auto &rows = x_->snap.rows;
    return record >= 1 && static_cast<size_t>(record) <= rows.size() ? rows[record - 1].name : "";
  }

  void Carved() {
    for (const DSET_MAP_CARVED &c : x_->carved) {
      Problem p;
      p.name = c.name;
      p.offset = c.offset;
      p.unindexed = true;
      p.what = fmt::format(
          "a record that no index entry refers to (its entry is lost or points elsewhere; it "
          "calls itself record {}); dset recover --scan copies it",
          c.objno);
      x_->problems.push_back(std::move(p));
    }
  }

  void Journal() {
    const int state = x_->snap.journal_state;
    if (state == DS_JOURNAL_LIVE || state == DS_JOURNAL_STALE || state == DS_JOURNAL_UNUSABLE) {
      const std::string words = JournalWords(state, x_->snap.journal_path);
      Note(0, "", -1, "journal " + words);
      x_->summary.push_back("The journal is " + words + ".");
    }
  }

  void HardLinks() {
    if (ds_ == nullptr) return;
    x_->hard_links = std::max(dataset_hard_links(ds_), 0);
    if (const std::string words = HardLinkWords(x_->hard_links, get_dataset_name(ds_)); !words.empty()) {
      Note(0, "", -1, words);
      std::string sentence = words;
      sentence[0] = 'T';
      sentence += '.';
      x_->summary.push_back(std::move(sentence));
    }
  }

  void Summary() {
    std::vector<std::string> &s = x_->summary;
    if (!cut_.empty()) s.insert(s.begin(), "The file ends inside " + cut_ + ".");
    const long long records = static_cast<long long>(x_->held);
    if (x_->problems.empty()) return;
    std::string line =
        records == 0 ? std::string("No record can be reached through the index")
                     : fmt::format("{} of {} indexed records read in full", x_->records_whole, records);
    if (x_->versions_lost > 0)
      line += fmt::format("; {} version{} cannot be read", x_->versions_lost,
                          x_->versions_lost == 1 ? "" : "s");
    if (x_->duplicates > 0)
      line += fmt::format("; {} {} at another record's bytes", x_->duplicates,
                          x_->duplicates == 1 ? "entry points" : "entries point");
    if (x_->unreachable > 0 && records > 0)
      line += fmt::format("; {} cannot be reached", x_->unreachable);
    if (!x_->carved.empty())
      line += fmt::format("; scanning found {} record{} that no entry refers to",
                          x_->carved.size(), x_->carved.size() == 1 ? "" : "s");
    if (x_->messages > 0)
      line += fmt::format("; {} message{} while reading", x_->messages,
                          x_->messages == 1 ? "" : "s");
    long long storage = 0;
    for (const Problem &p : x_->problems) storage += p.what.rfind("storage: ", 0) == 0;
    if (storage > 0)
      line += fmt::format("; the storage map finds {} inconsistenc{}", storage,
                          storage == 1 ? "y" : "ies");
    s.push_back(line + ".");
    if (!x_->carved.empty())
      s.push_back("dset recover --scan copies every version that reads into a new file.");
    else if (!x_->readable.empty() && (x_->versions_lost > 0 || x_->unreachable > 0))
      s.push_back("dset recover copies every version that reads into a new file.");
  }

  DATASET *ds_;
  const char *path_;
  FILE *err_;
  Examination *x_;
  const DSET_STORAGE_MAP *map_ = nullptr;
  std::string cut_;  // "record N (cut at byte B of L)" when the file ends inside a record
  std::unordered_set<int64_t> readable_;  // offsets of the versions that read
  std::unordered_map<int64_t, int64_t> encoded_;  // overlapping versions that read: their size
};

}  // namespace

void Examine(DATASET *ds, const char *path, FILE *err, bool carve, bool report, Examination *x,
             DSET_STORAGE_MAP **map_out) {
  *x = Examination{};
  if (map_out != nullptr) *map_out = nullptr;
  DSET_STORAGE_MAP *map = nullptr;
  {
    LibraryMessages quiet;  // making the map prints nothing; a failure is said below
    map = dataset_storage_map(ds, carve ? DSET_MAP_CARVE : 0);
  }
  if (map == nullptr) {
    x->map_error = dataset_errno;
    x->problems.push_back({0, "", -1,
                           std::string("the file cannot be mapped: ") + dataset_perror("map"),
                           false});
    x->summary.push_back("The file cannot be mapped.");
    return;
  }
  Examiner(ds, path, err, x).Run(*map, report);
  if (map_out != nullptr)
    *map_out = map;
  else
    dataset_free_storage_map(map);
}

bool ExamineUnopenable(const char *path, FILE *err, Examination *x, DSET_STORAGE_MAP **map_out) {
  *x = Examination{};
  *map_out = nullptr;
  const std::string file = DatasetFileName(path);
  if (OpenInThisProcess(file)) return false;  // its handle's locks would go
  DSET_STORAGE_MAP *map = dataset_storage_map_file(file.c_str());
  if (map == nullptr) {
    Error(err, path, std::string("cannot be scanned: ") + dataset_perror("scan"));
    return false;
  }
  Examiner(nullptr, path, err, x).Run(*map, false);
  x->summary.insert(x->summary.begin(),
                    "The file is no dataset the library can open (its magic number is "
                    "damaged); only scanning finds its records.");
  *map_out = map;
  return true;
}

std::string ProblemText(const Problem &p) {
  if (p.record == 0 && p.offset < 0) return p.what;
  if (p.unindexed) return fmt::format("unindexed '{}' at offset {}: {}", p.name, p.offset, p.what);
  if (p.record == 0) return fmt::format("at offset {}: {}", p.offset, p.what);
  return fmt::format("record {} '{}' at offset {}: {}", p.record, p.name, p.offset, p.what);
}

}  // namespace dset::tool
