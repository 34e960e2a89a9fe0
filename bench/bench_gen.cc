// bench_gen <data-directory>
//
// Builds the benchmark datasets (see bench_data.h) through the public
// writers: open_dataset in DS_MODE_CREATE, write_new_object for every
// record, add_dataset_identity. Each write is a committed, synced
// transaction, so building the large files takes a while; a directory
// whose stamp exists is left as it is, and datasets that exist are kept.
//
// It also writes the peers' copy of spectra2k.dset: a CDL text of the
// numbers read back from the dataset, made into a netCDF-4 file by ncgen
// (skipped, with a message, when ncgen is not installed).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_data.h"

namespace {

using BuildFn = OBJECT *(*)(int n);

OBJECT *StateChange(int n) { return bench::MakeStateChange(n); }
OBJECT *Spectrum(int n) { return bench::MakeSpectrum(n); }
OBJECT *SmallMap(int n) { return bench::MakeMap(n, bench::kMapSide); }
OBJECT *LargeMap(int n) { return bench::MakeMap(n, bench::kLargeSide); }
OBJECT *ShortSpectrum(int n) { return bench::MakeSpectrum(n, bench::kShortPoints); }

BuildFn BuilderFor(const bench::DatasetKind &kind) {
  switch (kind.builder) {
    case bench::Builder::kStateChange:
      return StateChange;
    case bench::Builder::kSpectrum:
      return Spectrum;
    case bench::Builder::kSmallMap:
      return SmallMap;
    case bench::Builder::kShortSpectrum:
      return ShortSpectrum;
    default:
      return LargeMap;
  }
}

bool Build(const std::string &final_path, const bench::DatasetKind &kind) {
  if (access(final_path.c_str(), F_OK) == 0) return true;  // renamed only when whole
  const std::string path = final_path + ".part.dset";
  unlink(path.c_str());
  const auto start = std::chrono::steady_clock::now();
  DATASET *ds = open_dataset(path.c_str(), DS_MODE_CREATE, UNKNOWN_FIELDS_REJECT);
  if (ds == nullptr) {
    std::fprintf(stderr, "bench_gen: %s\n", dataset_perror(path.c_str()));
    return false;
  }
  bool ok = add_dataset_identity(ds, "dset benchmark", kind.description) == 0;
  const BuildFn build = BuilderFor(kind);
  // The exports' 100,000 records go in batches of kBatch where the library
  // has batches, else without the journal: the file is renamed into place
  // only when whole, so an interrupted build loses nothing.
  const bool bulk = kind.builder == bench::Builder::kShortSpectrum;
#ifdef DSET_BENCH_HAVE_BATCH
  constexpr int kBatch = 2000;
#else
  if (bulk) set_dataset_journal(ds, 0);
#endif
  for (int n = 1; ok && n <= kind.records; ++n) {
#ifdef DSET_BENCH_HAVE_BATCH
    if (bulk && n % kBatch == 1) ok = begin_dataset_batch(ds) == 0;
#endif
    OBJECT *o = build(n);
    ok = ok && o != nullptr && write_new_object(ds, o) == 0;
    obj_destroy(o);
#ifdef DSET_BENCH_HAVE_BATCH
    if (bulk && (n % kBatch == 0 || n == kind.records || !ok))
      ok = end_dataset_batch(ds, ok ? 1 : 0) == 0 && ok;
#endif
    if (!ok) std::fprintf(stderr, "bench_gen: %s: record %d not written\n", path.c_str(), n);
  }
  close_dataset(ds);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "bench_gen: %-16s %7d records in %.1f s\n", kind.file, kind.records,
               seconds);
  return ok && rename(path.c_str(), final_path.c_str()) == 0;
}

// The CDL text of the spectra of `dataset`: per spectrum its start, step
// and dwell time, its position table (x, y, z) and its ordinate values,
// each value with enough digits to give back the same float or double.
bool WriteCdl(const std::string &dataset, const std::string &cdl) {
  DATASET *ds = open_dataset(dataset.c_str(), DS_MODE_READ, UNKNOWN_FIELDS_REJECT);
  std::FILE *out = std::fopen(cdl.c_str(), "w");
  bool ok = ds != nullptr && out != nullptr;
  const int n = bench::kPeerSpectra, points = bench::kSpectrumPoints;
  if (ok) {
    std::fprintf(out,
                 "netcdf spectra2k {\n"
                 "dimensions:\n  spectrum = %d ;\n  point = %d ;\n  position = %d ;\n"
                 "variables:\n"
                 "  double spectrum_start(spectrum) ;\n    spectrum_start:units = \"eV\" ;\n"
                 "  double step_size(spectrum) ;\n    step_size:units = \"eV\" ;\n"
                 "  double dwell_time(spectrum) ;\n    dwell_time:units = \"seconds\" ;\n"
                 "  double x(spectrum, position) ;\n  double y(spectrum, position) ;\n"
                 "  double z(spectrum, position) ;\n"
                 "  float ordinate(spectrum, point) ;\n"
                 "data:\n",
                 n, points, bench::kPositions);
  }
  // One variable at a time, as CDL wants it: each pass reads the records.
  const char *const scalars[] = {"spectrum_start", "step_size", "dwell_time"};
  const int32_t scalar_ids[] = {bench::kSpectrumStart, bench::kStepSize, bench::kDwellTime};
  const char *const coords[] = {"x", "y", "z"};
  const int32_t coord_ids[] = {bench::kX, bench::kY, bench::kZ};
  for (int v = 0; ok && v < 7; ++v) {
    const char *name = v < 3 ? scalars[v] : v < 6 ? coords[v - 3] : "ordinate";
    std::fprintf(out, " %s =\n", name);
    for (int record = 1; ok && record <= n; ++record) {
      OBJECT *o = read_object(ds, record, 0);
      ok = o != nullptr;
      const char *sep = record < n ? "," : " ;";
      if (ok && v < 3) {
        double d = 0;
        ok = obj_get_double(o, scalar_ids[v], &d) == 0;
        std::fprintf(out, "  %.17g%s\n", d, sep);
      } else if (ok && v < 6) {
        int32_t count = 0;
        OBJECT **table = nullptr;
        ok = obj_get_OBJECT_array(o, bench::kPositionTable, &count, &table) == 0 &&
             count == bench::kPositions;
        for (int row = 0; ok && row < count; ++row) {
          double d = 0;
          ok = obj_get_double(table[row], coord_ids[v - 3], &d) == 0;
          std::fprintf(out, "%s%.17g", row == 0 ? "  " : ", ", d);
        }
        std::fprintf(out, "%s\n", sep);
      } else if (ok) {
        int32_t count = 0;
        float *values = nullptr;
        ok =
            obj_get_float_array(o, bench::kOrdinateValues, &count, &values) == 0 && count == points;
        for (int k = 0; ok && k < count; ++k)
          std::fprintf(out, "%s%.9g",
                       k == 0       ? "  "
                       : k % 8 == 0 ? ",\n  "
                                    : ", ",
                       static_cast<double>(values[k]));
        std::fprintf(out, "%s\n", sep);
      }
      obj_destroy(o);
    }
  }
  if (out != nullptr) {
    std::fputs("}\n", out);
    ok = std::fclose(out) == 0 && ok;
  }
  if (ds != nullptr) close_dataset(ds);
  return ok;
}

// spectra2k.nc from spectra2k.dset, unless it exists.
bool BuildNetcdf(const std::string &dir) {
  const std::string nc = dir + "/" + bench::kPeerNetcdf, cdl = dir + "/spectra2k.cdl";
  if (access(nc.c_str(), F_OK) == 0) return true;
  if (std::system("command -v ncgen >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "bench_gen: ncgen not installed; no netCDF copy for the peers\n");
    return true;
  }
  if (!WriteCdl(dir + "/" + bench::kPeerDataset, cdl)) {
    std::fprintf(stderr, "bench_gen: %s: the spectra could not be read back\n", cdl.c_str());
    return false;
  }
  const std::string part = nc + ".part";
  const std::string command = "ncgen -4 -o '" + part + "' '" + cdl + "'";
  const bool ok = std::system(command.c_str()) == 0 && rename(part.c_str(), nc.c_str()) == 0;
  if (!ok) std::fprintf(stderr, "bench_gen: %s failed\n", command.c_str());
  unlink(cdl.c_str());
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
  if (!BuildNetcdf(dir)) return 1;
  std::FILE *f = std::fopen(stamp.c_str(), "w");
  if (f == nullptr || std::fclose(f) != 0) return 1;
  return 0;
}
