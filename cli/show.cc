// `dset show`: the selected records under one heading each; by default the
// library's object dump, with --header every field but the arrays'
// elements (each array as its type, length and first values), with
// --fields only the chosen fields. Control characters are shown escaped.
#include <dset/obj_dump.h>
#include <fmt/format.h>
#include <stdio.h>

#include <cstdlib>
#include <vector>

#include "common.h"
#include "library_messages.h"
#include "record_reader.h"
#include "field_view.h"
#include "records.h"
#include "where.h"

namespace dset::tool {

namespace {

// Array elements the header shows.
constexpr int32_t kHeaderValues = 5;

// PrintField calls this for a single value (i = 0) and for each array element it shows. The kinds
// PrintField writes itself never get here, so the empty string is only a fallback.
std::string Value(const FieldView &v, int32_t i) {
  switch (v.kind) {
    case ValueKind::kNumber:
      return v.NumberText(i);
    case ValueKind::kEnum:
      return v.EnumName(i);
    default:
      return {};
  }
}

// One field as a line (nested OBJECTs: their fields below, indented);
// limit: array elements shown, 0 all.
void PrintField(std::string *out, const FieldView &v, int32_t limit, int depth) {
  // Depth 0 indents by two spaces and each level adds two more. Elements of an OBJECT array go
  // down two levels, since their "[i]" line takes the level between.
  const std::string indent(static_cast<size_t>(2 + 2 * depth), ' ');
  *out += fmt::format("{}{} ({:#x}) {}: ", indent, v.identifier, static_cast<uint32_t>(v.id),
                      Printable(v.description));
  const std::string type = std::string(v.type) + (v.is_array ? fmt::format("[{}]", v.count) : "");
  switch (v.kind) {
    // A text that is no array is a single char with no terminator after it, so a string of length
    // one is built from it instead of reading data as a C string.
    case ValueKind::kText:
      *out += '"';
      *out += Printable(v.is_array ? v.Text() : std::string(1, *static_cast<const char *>(v.data)));
      *out += "\"\n";
      return;
    case ValueKind::kVoid:
      *out += v.is_array ? type + "\n" : "(present)\n";
      return;
    case ValueKind::kStruct:
      *out += type + "\n";
      return;
    case ValueKind::kObject:
      *out += type + "\n";
      for (int32_t i = 0; i < v.count; ++i) {
        // The count of shown elements is i, so with limit 2 and five elements, [0] and [1] are
        // printed and then "... 3 more". A single OBJECT is never cut.
        if (v.is_array && limit > 0 && i == limit) {
          *out += fmt::format("{}  ... {} more\n", indent, v.count - limit);
          break;
        }
        if (v.is_array) *out += fmt::format("{}  [{}]\n", indent, i);
        for (const FieldView &inner : FieldsOf(v.Object(i))) {
          PrintField(out, inner, limit, depth + (v.is_array ? 2 : 1));
        }
      }
      return;
    default:
      break;
  }
  if (!v.is_array) {
    *out += Value(v, 0);
    // Units may be null or empty; the space before them is written only when there is something to
    // follow it.
    if (v.units != nullptr && *v.units != '\0') {
      *out += ' ';
      *out += Printable(v.units);
    }
    *out += "\n";
    return;
  }
  *out += type;
  // With limit 5 and 12 elements, five are listed and ", ..." follows; limit 0, or one not below
  // the count, lists them all without the dots.
  const int32_t shown = limit > 0 && limit < v.count ? limit : v.count;
  for (int32_t i = 0; i < shown; ++i) {
    *out += i == 0 ? " " : ", ";
    *out += Value(v, i);
  }
  if (shown < v.count) *out += ", ...";
  if (v.units != nullptr && *v.units != '\0') {
    *out += ' ';
    *out += Printable(v.units);
  }
  *out += "\n";
}

// The library's dump of the OBJECT with control characters escaped (line
// breaks kept: they are the dump's own).
bool Dump(OBJECT *object, int limit, std::string *out) {
  // The stream allocates the buffer, and both buffer and size are settled only once it is closed,
  // hence fclose before the text is used and free after. A failed dump still appends what it
  // wrote, and the false result tells the caller that it is partial.
  char *buffer = nullptr;
  size_t size = 0;
  FILE *memory = open_memstream(&buffer, &size);
  if (memory == nullptr) return false;
  const bool ok = obj_dump(object, dump_fprintf, memory, nullptr, limit) == 0;
  std::fclose(memory);
  *out += Printable(std::string_view(buffer, size), true);
  std::free(buffer);
  return ok;
}

int RunShow(const char *path, const Selection &sel, const ShowOptions &opt, FILE *out,
            FILE *err) {
  // PrintField takes any limit that is not above 0 as "all", so a negative one has to be refused
  // here.
  if (opt.limit < 0) {
    Error(err, path, "the limit must not be negative");
    return kExitUsage;
  }
  std::string message;
  // A parse error is told by the message, not by the pointer: a null expression is accepted
  // further down as no condition.
  const std::unique_ptr<WhereExpr> where = WhereExpr::Parse(opt.where, &message);
  if (!message.empty()) {
    Error(err, path, message);
    return kExitUsage;
  }
  // --fields: IDs or identifiers, each checked before the file is opened.
  std::vector<int32_t> chosen;
  // After the last item, at becomes size + 1, which ends the loop. For "a," the first pass sets at
  // to 2, the second finds an empty item and skips it, and at = 3 stops.
  for (size_t at = 0; !opt.fields.empty() && at <= opt.fields.size();) {
    const size_t comma = opt.fields.find(',', at);
    const std::string item =
        opt.fields.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? opt.fields.size() + 1 : comma + 1;
    if (item.empty()) continue;
    const DICT_ENTRY *entry = FindField(item, &message);
    long long id = 0;
    if (entry == nullptr) {
      Error(err, path, "--fields: " + message);
      return kExitUsage;
    }
    // An entry with ID 0 does not carry the number that was typed, so that number is used. Signed
    // and unsigned spellings meet in one ID: 4278190083 and -16777213 are the same 32 bits.
    if (entry->id == 0 && ParseInteger(item, INT32_MIN, UINT32_MAX, &id)) {
      chosen.push_back(static_cast<int32_t>(static_cast<uint32_t>(id & 0xFFFFFFFF)));
    } else {
      chosen.push_back(entry->id);
    }
  }
  Session session;
  int status = session.Start(path, &sel, out, err);
  if (status != kExitOk) return status;
  DATASET *ds = session.ds;
  const IndexSnapshot &snap = session.snap;
  if (!MissingRecords(sel, snap.nrecords, &message)) {
    Error(err, path, message);
    return kExitUsage;
  }
  Output &o = session.out;
  LibraryMessagesTo messages(err);
  bool first = true;
  long long shown = 0, holding = 0;
  // These three run in parallel: position i in each belongs to the same record, and the callback
  // gets that i. The row pointers lead into snap.rows, which must stay unchanged until reading is
  // done.
  std::vector<const IndexRow *> rows;
  std::vector<Pick> picks;
  std::vector<int> numbers;
  for (const IndexRow &row : snap.rows) {
    const Pick pick = PickRow(sel, row.number, row.name, row.vital);
    if (pick == Pick::kNo) continue;
    rows.push_back(&row);
    picks.push_back(pick);
    numbers.push_back(row.number);
  }
  // Called with each record read. One that cannot be read sets the exit status but does not stop
  // the others from being shown.
  auto one = [&](size_t i, OBJECT *object) {
    const IndexRow &row = *rows[i];
    if (object == nullptr) {
      Error(err, path, fmt::format("record {} ({}) cannot be read", row.number, row.name));
      status = kExitDamaged;
      return;
    }
    // A pick by full name is provisional, because the index row alone could not settle it; the
    // record's own contents decide here. Records turned away do not count as shown.
    if ((picks[i] == Pick::kByFullName && !FullNameMatches(sel, object)) ||
        (where != nullptr && !where->Matches(object))) {
      return;
    }
    ++shown;
    const bool has_processed = row.newest != row.oldest;
    std::string text =
        fmt::format("{}== record {}: {} ({}, version {}) ==\n", first ? "" : "\n", row.number,
                    Printable(row.name), KindDetail(row.vital, opt.processed && has_processed),
                    object->version);
    first = false;
    bool ok = true;
    // Chosen fields win over --header and come in the order given, not the record's. A field the
    // record lacks is passed over, so a heading may stand with nothing below it.
    if (!chosen.empty()) {
      bool any = false;
      for (const int32_t id : chosen) {
        FieldView v;
        if (!FieldOf(object, id, &v)) continue;
        PrintField(&text, v, opt.limit, 0);
        any = true;
      }
      if (any) ++holding;
    } else if (opt.header) {
      for (const FieldView &v : FieldsOf(object)) {
        // Here limit 0 means five values, whereas for --fields and the dump it is passed on as it
        // is.
        PrintField(&text, v, opt.limit > 0 ? opt.limit : kHeaderValues, 0);
      }
    } else {
      ok = Dump(object, opt.limit, &text);
    }
    // Written before the error is reported, so a dump that failed midway still shows the part it
    // produced.
    std::fwrite(text.data(), 1, text.size(), o.get());
    if (!ok) {
      Error(err, path, fmt::format("record {} cannot be printed in full", row.number));
      status = kExitDamaged;
    }
  };
  if (!ReadRecords(ds, numbers, opt.processed, one)) {
    Error(err, path, "the records cannot be read: " + std::string(dataset_perror("read")));
    status = kExitDamaged;
  }
  if (shown == 0 && !snap.rows.empty()) NothingSelected(path, sel, opt.where, err);
  // This is only a message: the exit status stays as it was.
  if (shown > 0 && !chosen.empty() && holding == 0) {
    Error(err, path, "no selected record holds " + opt.fields);
  }
  if (ReportUnreachable(path, snap, "cannot be shown", err) != kExitOk) status = kExitDamaged;
  // A failure to finish the output overrides even the damaged status.
  if (!o.Close()) return kExitUsage;
  return status;
}

}  // namespace

int Show(const char *path, const Selection &sel, const ShowOptions &options, FILE *out,
         FILE *err) {
  return Guarded(path, err, [&] { return RunShow(path, sel, options, out, err); });
}

int Show(const char *path, const Selection &sel, bool processed, int limit, FILE *out, FILE *err) {
  ShowOptions options;
  options.processed = processed;
  options.limit = limit;
  return Show(path, sel, options, out, err);
}

}  // namespace dset::tool
