// `dset export`: reads the selected records and feeds them to the sink of
// the chosen format.
#include "export.h"
#include "library_messages.h"
#include "where.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <dset/record_run.h>

#include <iterator>
#include <vector>

namespace dset::tool {

// Formats at float precision: 0.1f gives "0.1", while the same value widened to double would give
// "0.10000000149011612".
std::string ShortestFloat(float v) { return fmt::format("{}", v); }
std::string ShortestDouble(double v) { return fmt::format("{}", v); }


namespace {

// Adapts MakeHdf5Sink to the one signature the format table can hold. Without options the layout
// falls back to one entry per record.
std::unique_ptr<ExportSink> MakeHdf5(const ExportRequest &r) {
  return MakeHdf5Sink(r.path, r.source, r.options != nullptr && r.options->layout == "stacked",
                      r.err);
}

// The formats. Layouts list the default first.
constexpr ExportFormat kFormats[] = {
    {"jsonl", ".jsonl", "", false, false, true, "one JSON object per record", MakeJsonlSink},
    {"csv", ".csv", "long,rows", false, true, true,
     "spectra as record, name, abscissa, ordinate; maps and images by point or by line",
     MakeCsvSink},
    {"hdf5", ".h5", "records,stacked", true, false, true,
     "NeXus-style HDF5, one group per record or the spectra stacked as one image",
     MakeHdf5},
    {"vamas", ".vms", "", false, false, true, "ISO 14976 text, one block per spectrum",
     MakeVamasSink},
};

// True when `layout` is one of the comma-separated `layouts`.
bool HasLayout(std::string_view layouts, std::string_view layout) {
  // For "long,rows" and "rows": the comma is at 4, "long" differs, five characters go, and "rows"
  // then matches as the whole rest. An empty list matches nothing, so a format without layouts
  // refuses whatever layout is named.
  while (!layouts.empty()) {
    const size_t comma = layouts.find(',');
    if (layouts.substr(0, comma) == layout) return true;
    if (comma == std::string_view::npos) break;
    layouts.remove_prefix(comma + 1);
  }
  return false;
}

// The checks on the request come before the dataset and the output are opened, so a mistaken
// option costs no reading and leaves an existing output file as it was.
int RunExport(const char *path, const ExportOptions &opt, const Selection &sel, FILE *err) {
  std::string message;
  if (!ValidateSelection(sel, &message)) {
    Error(err, path, message);
    return kExitUsage;
  }
  const ExportFormat *format = FindExportFormat(opt.format);
  if (format == nullptr) {
    Error(err, path, "unknown export format '" + opt.format + "' (" + ExportFormatList() + ")");
    return kExitUsage;
  }
  if (!opt.field.empty() && !format->takes_field) {
    Error(err, path, std::string("--field is not for the ") + format->name + " format");
    return kExitUsage;
  }
  if (!opt.field.empty() && FindField(opt.field, &message) == nullptr) {
    Error(err, opt.field, message);
    return kExitUsage;
  }
  if (!opt.layout.empty() && !HasLayout(format->layouts, opt.layout)) {
    Error(err, path,
          fmt::format("no layout '{}' for the {} format{}", opt.layout, format->name,
                      *format->layouts != '\0' ? std::string(" (") + format->layouts + ")" : ""));
    return kExitUsage;
  }
  // Failure is told by the message, not by a null result: a null expression means no filter, and
  // the record loop then lets each record through.
  const std::unique_ptr<WhereExpr> where = WhereExpr::Parse(opt.where, &message);
  if (!message.empty()) {
    Error(err, path, message);
    return kExitUsage;
  }
  const std::string &out_path = opt.out_path;
  if (format->needs_file && (out_path.empty() || out_path == "-")) {
    Error(err, path, std::string("the ") + format->name + " format needs an output file (-o FILE)");
    return kExitUsage;
  }
  struct stat in {
  }, out{};
  // Comparing device and inode also catches links and other spellings of the same path. It must
  // precede the creation of the sink's output, which could truncate the dataset. An output that
  // does not exist yet fails stat and passes.
  if (out_path != "-" && !out_path.empty() && stat(DatasetFileName(path).c_str(), &in) == 0 &&
      stat(out_path.c_str(), &out) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
    Error(err, out_path, "is the dataset being exported; choose another output");
    return kExitUsage;
  }
  int status = kExitOk;
  DATASET *ds = OpenDataset(path, err, &status);
  if (ds == nullptr) return status;
  Output o;
  std::unique_ptr<ExportSink> sink;
  // The request carries a pointer to opt, and a sink may keep a reference to it, so opt has to
  // outlive the sink.
  ExportRequest request{nullptr, out_path, path, &opt, err};
  if (format->needs_file) {
    sink = format->make(request);
  } else if (o.Open(out_path, err)) {
    request.out = o.get();
    sink = format->make(request);
  }
  IndexSnapshot snap;
  if (sink == nullptr) {
    close_dataset(ds);
    return kExitUsage;
  }
  if (!ReadSnapshot(ds, &snap)) {
    Error(err, path, "the dataset header cannot be read");
    close_dataset(ds);
    return kExitDamaged;
  }
  if (!MissingRecords(sel, snap.nrecords, &message)) {
    Error(err, path, message);
    close_dataset(ds);
    return kExitUsage;
  }
  if (!sink->Begin(snap)) {
    close_dataset(ds);
    return kExitUsage;
  }
  bool write_ok = true;
  long long chosen = 0;
  {
    LibraryMessagesTo messages(err);
    Progress progress(err, "exporting", static_cast<long long>(snap.rows.size()));
    // The selected records, read a run at a time: one hold of the lock and
    // one read per record instead of a lock, a header read and the record's
    // reads each.
    std::vector<const IndexRow *> rows;
    // Parallel to rows: the same index in all three vectors means the same record. The row
    // pointers refer into snap.rows, which must not change while they are in use.
    std::vector<Pick> picks;
    std::vector<int> numbers;
    for (const IndexRow &row : snap.rows) {
      // Decides from the index row alone. A kByFullName pick is provisional and is settled by
      // FullNameMatches once the object has been read.
      const Pick pick = PickRow(sel, row.number, row.name, row.vital);
      if (pick == Pick::kNo) continue;
      rows.push_back(&row);
      picks.push_back(pick);
      numbers.push_back(row.number);
    }
    const std::unique_ptr<RECORD_RUN, void (*)(RECORD_RUN *)> run(create_record_run(),
                                                                   destroy_record_run);
    long long done = 0;
    const int count = static_cast<int>(numbers.size());
    // A fetch may return fewer records than asked for, so j advances by n: with 1000 numbers and
    // 256 fetched, the next call asks for 744 from index 256.
    for (int j = 0; run != nullptr && j < count;) {
      const int n = fetch_record_run(run.get(), ds, numbers.data() + j, count - j,
                                     opt.processed ? 1 : 0);
      // Without progress j would stay put and the loop would never end. Records already written
      // are kept, and the sink is still finished below.
      if (n <= 0) {
        Error(err, path, fmt::format("records from {} on cannot be read; left out", numbers[j]));
        status = kExitDamaged;
        break;
      }
      for (int i = 0; i < n; ++i) {
        const IndexRow &row = *rows[static_cast<size_t>(j + i)];
        if ((++done & 255) == 0) progress.Update(done);
        // The object taken is ours to destroy, on the filtered path as well as after writing.
        OBJECT *object = take_run_object(run.get(), i);
        if (object == nullptr) {
          Error(err, path,
                fmt::format("record {} ({}) cannot be read; left out", row.number, row.name));
          status = kExitDamaged;
          continue;
        }
        if ((picks[static_cast<size_t>(j + i)] == Pick::kByFullName &&
             !FullNameMatches(sel, object)) ||
            (where != nullptr && !where->Matches(object))) {
          obj_destroy(object);
          continue;
        }
        ++chosen;
        // Record stands on the left of && so that it still runs after an earlier record has
        // failed.
        write_ok = sink->Record({&row, object}) && write_ok;
        obj_destroy(object);
      }
      j += n;
    }
    if (run == nullptr) {
      Error(err, path, "out of memory");
      status = kExitDamaged;
    }
  }
  // When reading failed, that may be why nothing was chosen, so the hint is held back.
  if (chosen == 0 && !snap.rows.empty() && status == kExitOk) {
    NothingSelected(path, sel, opt.where, err);
  }
  if (ReportUnreachable(path, snap, "left out", err) != kExitOk) status = kExitDamaged;
  close_dataset(ds);
  // The sink may still write in End, so it comes before the output is closed. Both run even after
  // a failure, and a write failure overrides a damaged status.
  write_ok = sink->End() && write_ok;
  write_ok = o.Close() && write_ok;
  if (!write_ok) return kExitUsage;
  return status;
}

}  // namespace

std::span<const ExportFormat> ExportFormats() { return kFormats; }

const ExportFormat *FindExportFormat(std::string_view name) {
  for (const ExportFormat &f : kFormats) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

std::string ExportFormatList() {
  std::string text;
  const size_t n = std::size(kFormats);
  for (size_t i = 0; i < n; ++i) {
    // Gives "jsonl, csv, hdf5 or vamas".
    if (i > 0) text += i + 1 == n ? " or " : ", ";
    text += kFormats[i].name;
  }
  return text;
}

int Export(const char *path, const ExportOptions &options, const Selection &sel, FILE *err) {
  // RunExport copies the path into a std::string, which must not be built from null.
  if (path == nullptr) return kExitUsage;
  return Guarded(path, err, [&] { return RunExport(path, options, sel, err); });
}

// Shorthand for callers without a layout or a where expression; options not set here keep their
// defaults.
int Export(const char *path, const std::string &format, const std::string &out_path,
           const Selection &sel, bool processed, const std::string &field, FILE *err) {
  ExportOptions options;
  options.format = format;
  options.out_path = out_path;
  options.processed = processed;
  options.field = field;
  return Export(path, options, sel, err);
}

}  // namespace dset::tool
