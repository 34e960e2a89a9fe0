// `dset export`: reads the selected records and feeds them to the sink of
// the chosen format.
#include "export.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <initializer_list>

namespace dset::tool {

std::string ShortestFloat(float v) { return fmt::format("{}", v); }
std::string ShortestDouble(double v) { return fmt::format("{}", v); }

std::string StringField(OBJECT *object, int32_t id) {
  char *text = nullptr;
  if (obj_get_string(object, id, &text) != 0 || text == nullptr) return {};
  return text;
}

namespace {

// The layouts of --layout, by format; the first is the format's default.
struct FormatLayouts {
  const char *format;
  std::initializer_list<const char *> layouts;
};
const FormatLayouts kLayouts[] = {
    {"hdf5", {"records", "stacked"}},
};

// Empty when `layout` is one of the format's (or empty), else the message.
std::string LayoutProblem(const std::string &format, const std::string &layout) {
  if (layout.empty()) return {};
  for (const FormatLayouts &f : kLayouts) {
    if (format != f.format) continue;
    std::string names;
    for (const char *l : f.layouts) {
      if (layout == l) return {};
      names += names.empty() ? l : std::string(", ") + l;
    }
    return "unknown layout '" + layout + "' for the " + format + " format (" + names + ")";
  }
  return "the " + format + " format has no --layout";
}

int RunExport(const char *path, const std::string &format, const std::string &out_path,
              const Selection &sel, bool processed, const std::string &field, FILE *err,
              const std::string &layout) {
  std::string message;
  if (!ValidateSelection(sel, &message)) {
    Error(err, path, message);
    return kExitUsage;
  }
  if (format != "jsonl" && format != "csv" && format != "hdf5" && format != "vamas") {
    Error(err, path, "unknown export format '" + format + "' (jsonl, csv, hdf5 or vamas)");
    return kExitUsage;
  }
  if (!field.empty() && format != "csv") {
    Error(err, path, "--field is for the csv format only");
    return kExitUsage;
  }
  if (const std::string problem = LayoutProblem(format, layout); !problem.empty()) {
    Error(err, path, problem);
    return kExitUsage;
  }
  if (format == "hdf5" && (out_path.empty() || out_path == "-")) {
    Error(err, path, "the hdf5 format needs an output file (-o FILE)");
    return kExitUsage;
  }
  struct stat in {
  }, out{};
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
  if (format == "hdf5") {
    sink = MakeHdf5Sink(out_path, path, layout == "stacked", err);
  } else if (o.Open(out_path, err)) {
    if (format == "jsonl") sink = MakeJsonlSink(o.get());
    if (format == "csv") sink = MakeCsvSink(o.get(), field, err);
    if (format == "vamas") sink = MakeVamasSink(o.get(), path, err);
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
  if (!sink->Begin(snap)) {
    close_dataset(ds);
    return kExitUsage;
  }
  bool write_ok = true;
  {
    LibraryQuiet quiet;
    Progress progress(err, "exporting", static_cast<long long>(snap.rows.size()));
    long long done = 0;
    for (const IndexRow &row : snap.rows) {
      if ((++done & 255) == 0) progress.Update(done);
      if (!Selected(sel, row.number, row.name.c_str(), row.vital)) continue;
      OBJECT *object = read_object(ds, row.number, processed ? 1 : 0);
      const std::string chatter = quiet.Take();
      if (!chatter.empty()) std::fputs(chatter.c_str(), err);
      if (object == nullptr) {
        Error(err, path,
              fmt::format("record {} ({}) cannot be read; left out", row.number, row.name));
        status = kExitDamaged;
        continue;
      }
      write_ok = sink->Record({&row, object}) && write_ok;
      obj_destroy(object);
    }
  }
  if (ReportUnreachable(path, snap, "left out", err) != kExitOk) status = kExitDamaged;
  close_dataset(ds);
  write_ok = sink->End() && write_ok;
  write_ok = o.Close() && write_ok;
  if (!write_ok) return kExitUsage;
  return status;
}

}  // namespace

int Export(const char *path, const std::string &format, const std::string &out_path,
           const Selection &sel, bool processed, const std::string &field, FILE *err,
           const std::string &layout) {
  if (path == nullptr) return kExitUsage;
  return Guarded(path, err, [&] {
    return RunExport(path, format, out_path, sel, processed, field, err, layout);
  });
}

}  // namespace dset::tool
