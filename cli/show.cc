// `dset show`: the text dump of the selected records, a heading once per
// record and then the library's object dump.
#include <dset/obj_dump.h>
#include <fmt/format.h>

#include "common.h"

namespace dset::tool {

static int RunShow(const char *path, const Selection &sel, bool processed, int limit, FILE *out,
                   FILE *err) {
  if (limit < 0) {
    Error(err, path, "the limit must not be negative");
    return kExitUsage;
  }
  Session session;
  int status = session.Start(path, &sel, out, err);
  if (status != kExitOk) return status;
  DATASET *ds = session.ds;
  const IndexSnapshot &snap = session.snap;
  Output &o = session.out;
  LibraryMessages quiet;
  bool first = true;
  for (const IndexRow &row : snap.rows) {
    if (!Selected(sel, row.number, row.name.c_str(), row.vital)) continue;
    OBJECT *object = read_object(ds, row.number, processed ? 1 : 0);
    const std::string notes = quiet.Take();
    if (!notes.empty()) std::fputs(notes.c_str(), err);
    if (object == nullptr) {
      Error(err, path, fmt::format("record {} ({}) cannot be read", row.number, row.name));
      status = kExitDamaged;
      continue;
    }
    const bool has_processed = row.newest != row.oldest;
    std::fprintf(o.get(), "%s== record %d: %s (%s, version %d) ==\n", first ? "" : "\n", row.number,
                 row.name.c_str(), KindDetail(row.vital, processed && has_processed).c_str(),
                 object->version);
    first = false;
    if (obj_dump(object, dump_fprintf, o.get(), nullptr, limit) != 0) {
      Error(err, path, fmt::format("record {} cannot be printed in full", row.number));
      status = kExitDamaged;
    }
    obj_destroy(object);
  }
  if (ReportUnreachable(path, snap, "cannot be shown", err) != kExitOk) status = kExitDamaged;
  if (!o.Close()) return kExitUsage;
  return status;
}

int Show(const char *path, const Selection &sel, bool processed, int limit, FILE *out, FILE *err) {
  return Guarded(path, err, [&] { return RunShow(path, sel, processed, limit, out, err); });
}

}  // namespace dset::tool
