// bench_gen <data-directory>
//
// Builds the benchmark datasets (see bench_data.h) through the public
// writers: open_dataset in DS_MODE_CREATE, write_new_object for every
// record, add_dataset_identity. Each write is a committed, synced
// transaction, so building the 100,000-record file takes a while; a
// directory whose "complete" stamp exists is left as it is.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_data.h"

namespace {

using Builder = OBJECT *(*)(int n);

OBJECT *StateChange(int n) { return bench::MakeStateChange(n); }
OBJECT *Spectrum(int n) { return bench::MakeSpectrum(n); }
OBJECT *SmallMap(int n) { return bench::MakeMap(n, bench::kMapSide); }
OBJECT *LargeMap(int n) { return bench::MakeMap(n, bench::kLargeSide); }

Builder BuilderFor(const bench::DatasetKind &kind) {
  const std::string file = kind.file;
  if (file.rfind("state", 0) == 0) return StateChange;
  if (file == "spectra.dset") return Spectrum;
  if (file == "maps.dset") return SmallMap;
  return LargeMap;
}

bool Build(const std::string &path, const bench::DatasetKind &kind) {
  unlink(path.c_str());
  const auto start = std::chrono::steady_clock::now();
  DATASET *ds = open_dataset(path.c_str(), DS_MODE_CREATE, UNKNOWN_FIELDS_REJECT);
  if (ds == nullptr) {
    std::fprintf(stderr, "bench_gen: %s\n", dataset_perror(path.c_str()));
    return false;
  }
  bool ok = add_dataset_identity(ds, "dset benchmark", kind.description) == 0;
  const Builder build = BuilderFor(kind);
  for (int n = 1; ok && n <= kind.records; ++n) {
    OBJECT *o = build(n);
    ok = o != nullptr && write_new_object(ds, o) == 0;
    obj_destroy(o);
    if (!ok) std::fprintf(stderr, "bench_gen: %s: record %d not written\n", path.c_str(), n);
  }
  close_dataset(ds);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "bench_gen: %-16s %7d records in %.1f s\n", kind.file, kind.records,
               seconds);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_gen <data-directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "bench_gen: %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string stamp = dir + "/" + bench::kCompleteStamp;
  if (access(stamp.c_str(), F_OK) == 0) {
    std::fprintf(stderr, "bench_gen: datasets in %s are complete\n", dir.c_str());
    return 0;
  }
  for (const bench::DatasetKind &kind : bench::kDatasets)
    if (!Build(dir + "/" + kind.file, kind)) return 1;
  std::FILE *f = std::fopen(stamp.c_str(), "w");
  if (f == nullptr || std::fclose(f) != 0) return 1;
  return 0;
}
