// What `dset check` finds in a file and `dset recover` copies from it: one
// pass over the library's storage map that reads every version of every
// record, says in the file's own terms what is damaged, and lists the
// versions that read and the records found by carving. check reports it,
// recover copies exactly the versions it lists, so the two always agree.
#ifndef DSET_CLI_EXAMINE_H
#define DSET_CLI_EXAMINE_H

#include <dset/storage_map.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common.h"

namespace dset::tool {

// One finding: damage, or a note that leaves the file sound.
struct Problem {
  int record = 0;  // 0: the file as a whole, or a record no entry refers to
  std::string name;
  int64_t offset = -1;
  std::string what;
  bool unindexed = false;  // a carved record (record 0, name, offset)
};

// A version of a record that reads, by its index entry.
struct ReadableVersion {
  int record = 0;
  int processed = 0;  // 0 raw, 1 processed (as read_object's argument)
  int64_t offset = 0;
};

struct Examination {
  IndexSnapshot snap;
  std::vector<ReadableVersion> readable;  // index order; distinct bytes only
  std::vector<DSET_MAP_CARVED> carved;    // records no entry refers to
  std::vector<Problem> problems;          // damage
  std::vector<Problem> notes;             // no damage, worth knowing
  std::vector<std::string> summary;       // sentences in the file's terms, first things first
  int records_whole = 0;                  // records whose every version reads
  long long versions_lost = 0;            // versions of indexed records that do not read
  long long unreachable = 0;              // records the header counts but the index lacks
  size_t held = 0;                        // rows 1..held are the index's records (the
                                          // rows after are empty entries)
  long long duplicates = 0;               // entries pointing at another entry's bytes
  std::map<int, int> duplicate_of;        // such a record -> the record owning the bytes
  long long messages = 0;                 // library messages while reading records
  long long lost_space = 0;
  bool storage_consistent = false;
  bool header_ok = false;
  int hard_links = 0;                     // names of the file (0 when not known)
  int map_error = 0;                      // dataset_errno when the map could not be made
  std::vector<std::string> report;        // the storage report's lines, when asked for
};

// Reads everything of the open dataset `ds` (opened from `path`) and fills
// *x. Each library message printed while a record is read goes to err as
// "dset: PATH: record N: text" and counts as damage under that record.
// carve: also scan for records that nothing refers to; report: keep the
// storage report's own lines.
// *map_out (may be null): the map itself, kept for dataset_read_carved; the
// caller frees it with dataset_free_storage_map.
void Examine(DATASET *ds, const char *path, FILE *err, bool carve, bool report, Examination *x,
             DSET_STORAGE_MAP **map_out = nullptr);

// The same for a file open_dataset refuses: carving alone finds its records.
// False when the file cannot be read at all (message on err).
bool ExamineUnopenable(const char *path, FILE *err, Examination *x,
                       DSET_STORAGE_MAP **map_out);

// "record N 'name' at offset X: what" or "unindexed 'name' at offset X: what".
std::string ProblemText(const Problem &p);

}  // namespace dset::tool

#endif  // DSET_CLI_EXAMINE_H
