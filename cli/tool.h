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

// The spectrum of an OBJECT as the CSV export computes it: abscissa from the
// record's abscissa values when present, otherwise start + index * step;
// ordinate from the ordinate values. False when the OBJECT holds no spectrum.
bool SpectrumOf(const OBJECT *object, std::vector<double> *abscissa, std::vector<double> *ordinate);

// `dset check`: writes its report (text, or JSON with json=true; summary only
// with quiet=true) to out and messages to err. Returns the exit status.
int Check(const char *path, FILE *out, FILE *err, bool json, bool quiet);

// `dset export`: format "jsonl", "csv", "hdf5" or "vamas"; out_path a file or
// "-" (standard output; not allowed for hdf5); field: the --field of csv, or
// "". layout: the --layout of the format ("" its default; hdf5: "records"
// or "stacked"). Returns the exit status, messages to err.
int Export(const char *path, const std::string &format, const std::string &out_path,
           const Selection &sel, bool processed, const std::string &field, FILE *err,
           const std::string &layout = {});

// `dset info`: the header in words. Exit status as above.
int Info(const char *path, FILE *out, FILE *err);

// `dset ls`: one line (or, with json, one JSON object) per selected record.
int List(const char *path, const Selection &sel, bool json, FILE *out, FILE *err);

// `dset show`: the text dump of the selected records; limit is the number
// of array elements printed per field (0: all).
int Show(const char *path, const Selection &sel, bool processed, int limit, FILE *out, FILE *err);

// `dset recover`: copies every readable record, the identity and the
// comment of `in` into the new dataset `out_path`; what was lost on err, a
// summary on out. 0 only when nothing was lost.
int Recover(const char *in, const char *out_path, FILE *out, FILE *err);

// The library version the command was built with.
const char *Version();

}  // namespace dset::tool

#endif  // DSET_CLI_TOOL_H
