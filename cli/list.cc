// `dset ls`: one line per selected record. By default what the record is
// (kind, technique, scan type, points or the shape of a map, the abscissa's
// range, the date and the full name, read from the record); with --storage
// the versions' sizes and offsets from the index; with --json both.
#include <fmt/format.h>

#include <dset/vital.h>

#include <cmath>
#include <iterator>
#include <vector>

#include "common.h"
#include "library_messages.h"
#include "record_reader.h"
#include "json.h"
#include "known_fields.h"
#include "records.h"
#include "where.h"

namespace dset::tool {

namespace {

// What `ls` shows of one record's content.
struct Science {
  // False after a null OBJECT, and also in a listing that reads no records; NAME then comes from
  // the index row and the JSON leaves out the content keys.
  bool read = false;     // the record could be read
  std::string name;      // the record's own name, else the index's
  std::string date;      // as the record holds it
  long long points = -1;  // spectrum points or map counts; -1 none
  Grid grid;
  bool spectrum = false;
  Spectrum axes;
};

// Tries the spectrum first and the grid only if that fails, so a record holding both is shown as a
// spectrum and its grid stays at the default. A null OBJECT gives just the index's name.
Science Describe(OBJECT *o, const IndexRow &row) {  // the getters only read
  Science s;
  s.read = o != nullptr;
  s.name = row.name;
  if (o == nullptr) return s;
  if (std::string full = StringField(o, kRegionName); !full.empty()) s.name = std::move(full);
  s.date = StringField(o, kDateAndTime);
  if (SpectrumOfRecord(o, &s.axes)) {
    s.spectrum = true;
    s.points = static_cast<long long>(s.axes.ordinate.size());
  } else if (GridOf(o, &s.grid)) {
    // GridOf accepts a shape only if lines times points equals the length of the count array, so
    // this is also the number of counts: 64 lines of 128 points give 8192.
    s.points = static_cast<long long>(s.grid.lines) * s.grid.points;
  }
  return s;
}

// A grid is shown as its shape, lines first ("64x128"), although points is set for it too; a
// spectrum shows its plain count.
std::string PointsText(const Science &s) {
  if (s.grid.points > 0) return fmt::format("{}x{}", s.grid.lines, s.grid.points);
  return s.points >= 0 ? std::to_string(s.points) : "-";
}

std::string RangeText(const Science &s) {
  // This return also guards front() and back() below, which must not be called on an empty vector.
  if (!s.spectrum || s.axes.abscissa.empty()) return s.spectrum ? "no abscissa" : "-";
  // First and last in stored order, not lowest and highest: a descending abscissa reads "10 .. 0".
  std::string text = fmt::format("{} .. {}", s.axes.abscissa.front(), s.axes.abscissa.back());
  if (!s.axes.abscissa_units.empty()) text += " " + s.axes.abscissa_units;
  return text;
}

// The technique of an acquisition, or what changed in a state record.
std::string Technique(int32_t vital) {
  // Empty unless VITAL_ACQUISITION is set, so a record with both bits shows its technique and the
  // state change is used for the others alone.
  std::string t = TechniqueOf(vital);
  if (t.empty() && (vital & VITAL_STATE)) {
    // The change is a four-bit code, 0 to 15. For a code without a name EnumName returns its
    // digits, which the prefix test leaves as they are.
    t = EnumName(FID_change_of_state, (vital >> VITAL_STATE_CHANGE_SHIFT) & 0xF);
    if (t.rfind("F_", 0) == 0) t.erase(0, 2);
  }
  return t;
}

// Continues a JSON object the caller has opened: it starts with a comma, so a member must come
// before it, and it leaves the closing brace to the caller. Missing points, shape, abscissa or
// date become null, which keeps the set of keys the same for each record that was read.
void AppendScienceJson(std::string *text, const Science &s, int32_t vital) {
  text->append(",\"full_name\":");
  AppendStoredJsonString(text, s.name);
  text->append(",\"technique\":");
  AppendJsonString(text, Technique(vital));
  text->append(",\"scan_type\":");
  AppendJsonString(text, ScanTypeOf(vital));
  if (s.points >= 0) {
    fmt::format_to(std::back_inserter(*text), ",\"points\":{}", s.points);
  } else {
    text->append(",\"points\":null");
  }
  if (s.grid.points > 0) {
    fmt::format_to(std::back_inserter(*text), ",\"shape\":[{},{}]", s.grid.lines, s.grid.points);
  } else {
    text->append(",\"shape\":null");
  }
  if (s.spectrum && !s.axes.abscissa.empty()) {
    // JSON has no NaN or infinity: such an end is null.
    auto number = [](double v) { return std::isfinite(v) ? fmt::format("{}", v) : "null"; };
    fmt::format_to(std::back_inserter(*text), ",\"abscissa\":{{\"first\":{},\"last\":{},\"units\":",
                   number(s.axes.abscissa.front()), number(s.axes.abscissa.back()));
    AppendStoredJsonString(text, s.axes.abscissa_units);
    text->append(",\"label\":");
    AppendStoredJsonString(text, s.axes.abscissa_label);
    text->append("}");
  } else {
    text->append(",\"abscissa\":null");
  }
  text->append(",\"date\":");
  if (s.date.empty()) {
    text->append("null");
  } else {
    AppendStoredJsonString(text, s.date);
  }
}

int RunList(const char *path, const Selection &sel, const ListOptions &opt, FILE *out,
            FILE *err) {
  std::string message;
  // A null result is no error by itself: the message decides that, and further down a null
  // expression means that there is no condition.
  const std::unique_ptr<WhereExpr> where = WhereExpr::Parse(opt.where, &message);
  if (!message.empty()) {
    Error(err, path, message);
    return kExitUsage;
  }
  Session session;
  if (const int status = session.Start(path, &sel, out, err); status != kExitOk) return status;
  DATASET *ds = session.ds;
  const IndexSnapshot &snap = session.snap;
  if (!MissingRecords(sel, snap.nrecords, &message)) {
    Error(err, path, message);
    return kExitUsage;
  }
  Output &o = session.out;
  // --json turns both on, --storage alone leaves the content out, and with neither flag the
  // content alone is shown.
  const bool science = opt.json || !opt.storage;
  const bool storage = opt.json || opt.storage;
  std::string text;
  if (!opt.json && storage) {
    text += fmt::format("{:>6}  {:<15}  {:<34}  {:>8}  {:>10}  {:>8}  {:>10}\n", "RECORD", "NAME",
                        "KIND", "RAW", "AT", "PROC", "AT");
  } else if (!opt.json) {
    text += fmt::format("{:>6}  {:<11}  {:<10}  {:<9}  {:>7}  {:<24}  {:<19}  {}\n", "RECORD",
                        "KIND", "TECHNIQUE", "SCAN", "POINTS", "ABSCISSA", "DATE", "NAME");
  }
  int status = kExitOk;
  long long listed = 0;
  LibraryMessagesTo messages(err);
  // The selected rows; their records are read a run at a time when the
  // listing needs their content.
  std::vector<const IndexRow *> rows;
  std::vector<Pick> picks;
  std::vector<int> numbers;
  // A plain --storage listing needs the index alone and skips reading the records, unless an
  // expression or a full-name match has to look inside them.
  bool read = science || where != nullptr;
  for (const IndexRow &row : snap.rows) {
    const Pick pick = PickRow(sel, row.number, row.name, row.vital);
    if (pick == Pick::kNo) continue;
    // The three vectors grow together, so index i means the same record in each. The rows point
    // into snap.rows, which must stay unchanged until the listing is done.
    rows.push_back(&row);
    picks.push_back(pick);
    numbers.push_back(row.number);
    // One such row is enough to have all the selected records read, because ReadRecords is given
    // the whole list of numbers.
    read = read || pick == Pick::kByFullName;
  }
  // One line (or JSON object) for rows[i], with its record's OBJECT when
  // read (null when it cannot be).
  auto one = [&](size_t i, const OBJECT *object) {
    const IndexRow &row = *rows[i];
    Science s;
    if (read) {
      // An unreadable record makes the status kExitDamaged but is not dropped here: picked as kYes
      // and with no expression to meet, it is still listed from its index row.
      if (object == nullptr) {
        Error(err, path, fmt::format("record {} ({}) cannot be read", row.number, row.name));
        status = kExitDamaged;
      }
      // FullNameMatches runs just for the rows that PickRow could not settle from the index; the
      // expression then narrows either sort.
      const bool keep = (picks[i] == Pick::kYes || FullNameMatches(sel, object)) &&
                        (where == nullptr || where->Matches(object));
      if (!keep) return;
      s = Describe(const_cast<OBJECT *>(object), row);
    }
    // The index row keeps the same offset twice when there is one version, so differing offsets
    // mean a processed one exists.
    const bool processed = row.newest != row.oldest;
    ++listed;
    const std::string detail = KindDetail(row.vital, processed);
    if (opt.json) {
      fmt::format_to(std::back_inserter(text), "{{\"number\":{},\"name\":", row.number);
      AppendStoredJsonString(&text, row.name);
      text += ",\"kind\":";
      AppendJsonString(&text, KindName(row.vital));
      text += ",\"detail\":";
      AppendJsonString(&text, detail);
      if (s.read) AppendScienceJson(&text, s, row.vital);
      const int32_t raw_size = VersionSize(ds, row.oldest);
      const int32_t proc_size = processed ? VersionSize(ds, row.newest) : 0;
      fmt::format_to(std::back_inserter(text),
                     ",\"vital\":{},\"processed\":{},\"versions\":[{{\"offset\":{},\"size\":{}}}",
                     row.vital, processed ? "true" : "false", row.oldest, raw_size);
      if (processed) {
        fmt::format_to(std::back_inserter(text), ",{{\"offset\":{},\"size\":{}}}", row.newest,
                       proc_size);
      }
      text += "]}\n";
    } else if (storage) {
      const int32_t raw_size = VersionSize(ds, row.oldest);
      const int32_t proc_size = processed ? VersionSize(ds, row.newest) : 0;
      text += fmt::format("{:>6}  {:<15}  {:<34}  {:>8}  {:>10}", row.number, Printable(row.name),
                          detail, raw_size, row.oldest);
      if (processed) text += fmt::format("  {:>8}  {:>10}", proc_size, row.newest);
      text += '\n';
    } else {
      text += fmt::format("{:>6}  {:<11}  {:<10}  {:<9}  {:>7}  {:<24}  {:<19}  {}\n", row.number,
                          KindName(row.vital), Technique(row.vital), ScanTypeOf(row.vital),
                          PointsText(s), RangeText(s), Printable(s.date.empty() ? "-" : s.date),
                          Printable(s.read ? s.name : row.name));
    }
    // Tested after a complete line, so the buffer is written in pieces of a little over 65536
    // bytes and no line is split between two writes.
    if (text.size() > (1 << 16)) {
      std::fwrite(text.data(), 1, text.size(), o.get());
      text.clear();
    }
  };
  if (!read) {
    // The null here means "not read" and raises no error, as `one` looks at the object only when
    // read is set.
    for (size_t i = 0; i < rows.size(); ++i) one(i, nullptr);
  } else if (!ReadRecords(ds, numbers, opt.processed, one)) {
    // Records handed on before the failure are already formatted, and the write below still puts
    // them out.
    Error(err, path, "the records cannot be read: " + std::string(dataset_perror("read")));
    status = kExitDamaged;
  }
  std::fwrite(text.data(), 1, text.size(), o.get());
  // A file with no rows at all is not reported as an empty selection.
  if (listed == 0 && !snap.rows.empty()) NothingSelected(path, sel, opt.where, err);
  if (ReportUnreachable(path, snap, "cannot be listed", err) != kExitOk) status = kExitDamaged;
  // A failed Close outranks what was gathered so far: even after damage the result is then
  // kExitUsage.
  if (!o.Close()) return kExitUsage;
  return status;
}

}  // namespace

int List(const char *path, const Selection &sel, const ListOptions &options, FILE *out,
         FILE *err) {
  return Guarded(path, err, [&] { return RunList(path, sel, options, out, err); });
}

// Without json this gives the storage table, which needs no record content unless the selection
// asks for a full-name match.
int List(const char *path, const Selection &sel, bool json, FILE *out, FILE *err) {
  ListOptions options;
  options.json = json;
  options.storage = true;
  return List(path, sel, options, out, err);
}

}  // namespace dset::tool
