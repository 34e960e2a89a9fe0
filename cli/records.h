// What a record holds, described once for the `dset` subcommands, the
// exports and the Python module: type and enum names, fields found by ID or
// identifier (with the closest identifiers for a misspelt one), kinds, the
// spectrum with its axes, the shape of maps, and the table of export
// formats. The field views themselves are in field_view.h.
#ifndef DSET_CLI_RECORDS_H
#define DSET_CLI_RECORDS_H

#include <dset/fields.h>
#include <dset/obj_utils.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "field_view.h"
#include "tool.h"

namespace dset::tool {

// ---- Types and enum values ----

// The type's name as people read it: "unsigned char", "enum", "OBJECT"...;
// "" for a pointer that is no row of the type table.
const char *TypeName(const TYPE_ENTRY *type);

// The name of `value` in the enum type `type`, or null when it has none.
// The one lookup of enum names: everything in the command goes through it.
const char *KnownEnumName(const TYPE_ENTRY *type, int32_t value);

// Enum value name of field `field_id` for `value`, or the number as text.
std::string EnumName(int32_t field_id, int32_t value);

// ---- Fields by ID or identifier ----

// The dictionary row that `text` names: a field ID (decimal or 0x hex,
// within 32 bits: negative IDs and IDs from 0x80000000 up both allowed) or
// an identifier ("AID_technique"). Null with the reason in *error (may be
// null): a number out of range, or "unknown field 'X'; did you mean 'Y'?".
const DICT_ENTRY *FindField(std::string_view text, std::string *error);

// Up to `most` identifiers closest to `name` (case-insensitive edit
// distance, then a shared word), best first. Empty when nothing is close.
std::vector<std::string> ClosestFields(std::string_view name, size_t most = 3);

// The candidate closest to `word` (edit distance, case-insensitive), or ""
// when none is within a few edits.
std::string ClosestWord(std::string_view word, const std::vector<std::string> &candidates);

// "unknown field 'AID_history'; did you mean 'FID_history'?" (the
// suggestions from ClosestFields, or a pointer to `dset fields`).
std::string UnknownFieldMessage(std::string_view name);

// A number of the command line as a 32-bit signed value: decimal or 0x
// hex, with an optional sign; false when malformed or outside
// [lowest, highest].
bool ParseInteger(std::string_view text, long long lowest, long long highest, long long *value);

// The text of a record's string field; empty when the record has none.
std::string StringField(const OBJECT *object, int32_t id);

// ---- Text for people ----

// `text` with its control characters escaped (\n, \t, \r, \xHH) so that
// a name or text cannot move the cursor or change a terminal's state;
// keep_lines leaves line breaks and tabs as they are (for a dump).
std::string Printable(std::string_view text, bool keep_lines = false);

// ---- Selections ----

// Whether an index row is selected: kByFullName when only --name rules it
// out and the index's name may be cut short (it keeps 15 characters), so
// the record's own name (AID_region_name) decides once it is read.
enum class Pick { kNo, kYes, kByFullName };
Pick PickRow(const Selection &sel, int number, const std::string &index_name, int32_t vital);

// For kByFullName: true when the record's own name matches --name.
bool FullNameMatches(const Selection &sel, const OBJECT *object);

// False with the message in *error when the selection names records past
// the last of `count` ("no record 8: the file holds records 1 to 7"). An
// open range ("5-") names only its first record.
bool MissingRecords(const Selection &sel, int count, std::string *error);

// Says on err that the selection (its --name, --kind or --where) matched no
// record.
void NothingSelected(const char *path, const Selection &sel, const std::string &where, FILE *err);

// ---- Kinds ----

// The technique and scan type of an acquisition's vital word without the
// "F_" prefix ("XPS", "spectrum"); "" when the word holds none.
std::string TechniqueOf(int32_t vital);
const char *ScanTypeOf(int32_t vital);

// The record's kind in words for listings: "acquisition XPS spectrum raw",
// "state ETCH", "config", "spec".
std::string KindDetail(int32_t vital, bool processed);

// ---- The spectrum and its axes ----

// Where a spectrum's abscissa comes from.
enum class AbscissaSource {
  kValues,     // the record's abscissa values
  kStartStep,  // the record's scan start and step size
  kIndex,      // none in the record; the point numbers 0, 1, ... on request
  kNone,       // none in the record: no abscissa
};

struct Spectrum {
  std::vector<double> abscissa;  // as many as the ordinate; empty for kNone
  std::vector<double> ordinate;
  AbscissaSource source = AbscissaSource::kNone;
  // The record's labels and units; the abscissa's units default to the
  // scan start's ("eV") when the axis comes from start and step.
  std::string abscissa_label, abscissa_units, ordinate_label, ordinate_units;
};

// The spectrum of an OBJECT: false when it holds no ordinate values. The
// abscissa is never made up: a record with neither abscissa values nor
// both start and step gets kNone, or kIndex when index_abscissa is set.
bool SpectrumOfRecord(const OBJECT *object, Spectrum *spectrum, bool index_abscissa = false);

// ---- Maps and images ----

// The counts of a map or image as lines by points, the shape the HDF5
// export writes: only when the record's points and lines account for every
// count.
struct Grid {
  int32_t lines = 0;
  int32_t points = 0;
  const int32_t *counts = nullptr;  // lines * points values, line by line
};
bool GridOf(const OBJECT *object, Grid *grid);

// ---- Export formats ----

class ExportSink;
struct ExportRequest;

// One export format: adding a format is one row here (export.cc) and one
// writer file.
struct ExportFormat {
  const char *name;                 // the --format value
  const char *extension;            // of the files it writes
  const char *layouts;              // --layout values, default first ("" none)
  bool needs_file;                  // cannot write to standard output
  bool takes_field;                 // takes --field
  bool offered;                     // the completion offers it
  const char *description;          // for the help and the man page
  std::unique_ptr<ExportSink> (*make)(const ExportRequest &request);
};

std::span<const ExportFormat> ExportFormats();
// The row named `name`, or null.
const ExportFormat *FindExportFormat(std::string_view name);
// "jsonl, csv, hdf5 or vamas" for messages.
std::string ExportFormatList();

}  // namespace dset::tool

#endif  // DSET_CLI_RECORDS_H
