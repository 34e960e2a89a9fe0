// The logic of the `dset` command as a library, shared by the command and the
// Python module so that both run the very same code. No call here throws.
#ifndef DSET_CLI_TOOL_H
#define DSET_CLI_TOOL_H

#include <dset/obj_utils.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace dset::tool {

// Exit statuses of every subcommand.
inline constexpr int kExitOk = 0;
inline constexpr int kExitDamaged = 1;  // damaged or missing data
inline constexpr int kExitUsage = 2;    // usage error or a file that cannot be opened

// Which records a subcommand works on. Empty members select everything.
struct Selection {
  std::string numbers;       // "5", "3-10", "7,9,12-"
  std::string name_pattern;  // shell-style (fnmatch), on the index entry's name
  std::string kind;          // "", "acquisition", "state", "config", "spec"
};

// Parses sel.numbers and sel.kind; false with a message in *error (may be
// null) when either is malformed.
bool ValidateSelection(const Selection &sel, std::string *error);

// True when record `number` with index name `name` and vital word `vital`
// is selected. A selection that does not validate selects nothing.
bool Selected(const Selection &sel, int number, const char *name, int32_t vital);

// "acquisition", "state", "config", "spec" or "unknown" from a vital word.
const char *KindName(int32_t vital);

// The spectrum of an OBJECT as the CSV export writes it: abscissa from the
// record's abscissa values when present, otherwise start + index * step;
// ordinate from the ordinate values. False when the OBJECT holds no
// spectrum or no abscissa (none is made up; see SpectrumOfRecord in
// records.h for the axes in full).
bool SpectrumOf(const OBJECT *object, std::vector<double> *abscissa, std::vector<double> *ordinate);

// `dset check`: writes its report (text, or JSON with json=true; summary only
// with quiet=true) to out and messages to err. Returns the exit status.
int Check(const char *path, FILE *out, FILE *err, bool json, bool quiet);

// What `dset check` shows beyond the defaults.
struct CheckOptions {
  bool json = false;    // the report as one JSON object (every line)
  bool quiet = false;   // the verdict line (or the JSON counts) only
  bool all = false;     // every detail line, not a screenful
  bool report = false;  // the storage report's own lines after the details
};
int Check(const char *path, FILE *out, FILE *err, const CheckOptions &options);

// What `dset export` writes. Defaults are the export's defaults.
struct ExportOptions {
  std::string format;          // a format of ExportFormats() (records.h)
  std::string out_path = "-";  // a file, or "-" for standard output
  std::string field;           // csv: this one field (ID or identifier)
  std::string layout;          // csv: long | rows (maps); hdf5: records | stacked
  bool processed = false;      // the processed version of each record
  bool index_abscissa = false;  // csv, vamas: point numbers where a record has no abscissa
  bool keyed = false;           // jsonl: "fields" as an object keyed by identifier
  std::string where;            // records whose content matches (where.h); "" all
};

// `dset export`. Returns the exit status, messages to err.
int Export(const char *path, const ExportOptions &options, const Selection &sel, FILE *err);

// The same with the options of the first version: format "jsonl", "csv",
// "hdf5" or "vamas"; out_path a file or "-" (standard output; not allowed
// for hdf5); field: the --field of csv, or "".
int Export(const char *path, const std::string &format, const std::string &out_path,
           const Selection &sel, bool processed, const std::string &field, FILE *err);

// `dset info`: the header in words. Exit status as above.
int Info(const char *path, FILE *out, FILE *err);

// What `dset ls` shows.
struct ListOptions {
  bool json = false;       // one JSON object per record, content and storage
  bool storage = false;    // the versions' sizes and offsets instead of the content
  bool processed = false;  // the content of the processed version
  std::string where;       // records whose content matches (where.h); "" all
};

// `dset ls`: one line (or, with json, one JSON object) per selected record.
int List(const char *path, const Selection &sel, const ListOptions &options, FILE *out,
         FILE *err);

// The storage listing of the first version (ListOptions' storage, or json).
int List(const char *path, const Selection &sel, bool json, FILE *out, FILE *err);

// What `dset show` prints.
struct ShowOptions {
  bool processed = false;  // the processed version of each record
  int limit = 0;           // array elements printed per field (0: all)
  bool header = false;     // every field, arrays as type, length and first values
                           // (five, or limit)
  std::string fields;      // only these fields: IDs or identifiers, comma-separated
  std::string where;       // records whose content matches (where.h); "" all
};

// `dset show`: the selected records, each under a heading.
int Show(const char *path, const Selection &sel, const ShowOptions &options, FILE *out,
         FILE *err);

// The text dump of the selected records; limit is the number of array
// elements printed per field (0: all).
int Show(const char *path, const Selection &sel, bool processed, int limit, FILE *out, FILE *err);

// What `dset fields` prints.
struct FieldsOptions {
  bool names = false;  // the identifiers alone, one per line
  bool json = false;   // one JSON object per field
};

// `dset fields [PATTERN]`: the dictionary's fields whose identifier or
// description matches PATTERN (case-insensitive; a word matches anywhere).
// kExitDamaged with a message when none matches.
int Fields(const std::string &pattern, const FieldsOptions &options, FILE *out, FILE *err);

// `dset recover`: copies every readable record, the identity and the
// comment of `in` into the new dataset `out_path`; what was lost on err, a
// summary on out. 0 only when nothing was lost.
int Recover(const char *in, const char *out_path, FILE *out, FILE *err);
// The same; with scan, the records that no index entry refers to (found by
// carving the file, also one whose header is destroyed) are copied too:
// under the number they hold when that record lost every version, after
// the last record number otherwise.
int Recover(const char *in, const char *out_path, FILE *out, FILE *err, bool scan);

// The library version the command was built with.
const char *Version();

}  // namespace dset::tool

#endif  // DSET_CLI_TOOL_H
