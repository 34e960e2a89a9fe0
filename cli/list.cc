// `dset ls`: one line per selected record, from the index alone.
#include <fmt/format.h>

#include <iterator>

#include "common.h"
#include "json.h"

namespace dset::tool {

int List(const char *path, const Selection &sel, bool json, FILE *out, FILE *err) {
  std::string message;
  if (!ValidateSelection(sel, &message)) {
    Error(err, path, message);
    return kExitUsage;
  }
  int status = kExitOk;
  DATASET *ds = OpenDataset(path, err, &status);
  if (ds == nullptr) return status;
  Output o;
  if (!o.Adopt(out, err)) {
    close_dataset(ds);
    return kExitUsage;
  }
  IndexSnapshot snap;
  if (!ReadSnapshot(ds, &snap)) {
    Error(err, path, "the dataset header cannot be read");
    close_dataset(ds);
    return kExitDamaged;
  }
  std::string text;
  if (!json) {
    text += fmt::format("{:>6}  {:<15}  {:<34}  {:>8}  {:>10}  {:>8}  {:>10}\n", "RECORD",
                        "NAME", "KIND", "RAW", "AT", "PROC", "AT");
  }
  for (const IndexRow &row : snap.rows) {
    if (!Selected(sel, row.number, row.name.c_str(), row.vital)) continue;
    const bool processed = row.newest != row.oldest;
    const int32_t raw_size = VersionSize(ds, row.oldest);
    const int32_t proc_size = processed ? VersionSize(ds, row.newest) : 0;
    const std::string detail = KindDetail(row.vital, processed);
    if (json) {
      fmt::format_to(std::back_inserter(text), "{{\"number\":{},\"name\":", row.number);
      AppendJsonString(&text, row.name);
      text += ",\"kind\":";
      AppendJsonString(&text, KindName(row.vital));
      text += ",\"detail\":";
      AppendJsonString(&text, detail);
      fmt::format_to(std::back_inserter(text),
                     ",\"vital\":{},\"processed\":{},\"versions\":[{{\"offset\":{},\"size\":{}}}",
                     row.vital, processed ? "true" : "false", row.oldest, raw_size);
      if (processed) {
        fmt::format_to(std::back_inserter(text), ",{{\"offset\":{},\"size\":{}}}", row.newest,
                       proc_size);
      }
      text += "]}\n";
    } else {
      text += fmt::format("{:>6}  {:<15}  {:<34}  {:>8}  {:>10}", row.number, row.name, detail,
                          raw_size, row.oldest);
      if (processed) text += fmt::format("  {:>8}  {:>10}", proc_size, row.newest);
      text += '\n';
    }
    if (text.size() > (1 << 16)) {
      std::fwrite(text.data(), 1, text.size(), o.get());
      text.clear();
    }
  }
  std::fwrite(text.data(), 1, text.size(), o.get());
  status = kExitOk;
  if (!snap.index_complete) {
    Error(err, path,
          fmt::format("records {} to {} cannot be listed: their index block cannot be read",
                      snap.rows.size() + 1, snap.nrecords));
    status = kExitDamaged;
  }
  close_dataset(ds);
  if (!o.Close()) return kExitUsage;
  return status;
}

}  // namespace dset::tool
