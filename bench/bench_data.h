// The benchmark datasets: what each holds and how its records are built.
// Shared by the generator (bench_gen) and the driver (dset_bench), which
// also writes records of these kinds to measure write_new_object.
#ifndef DSET_BENCH_BENCH_DATA_H
#define DSET_BENCH_BENCH_DATA_H

#include <dset/dset.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

// Field IDs (see the field dictionary).
enum : int32_t {
  kTechnique = AID_technique,  // enum
  kScanType = AID_scan_type,  // enum
  kSpectrumStart = AID_spectrum_start,  // double, eV
  kStepSize = AID_spectrum_step_size,  // double, eV
  kAbscissaLabel = FID_abscissa_label,  // char[]
  kDwellTime = AID_dwell_time,  // double, seconds
  kNumberOfValues = FID_no_abscissa_values,  // int
  kOrdinateValues = FID_ordinate_values,  // float[]
  kSampleName = AID_sample_name,  // char[]
  kX = FID_xcoord,  // double, millimetres
  kY = FID_ycoord,
  kZ = FID_zcoord,
  kPointsX = AID_coord_n_points_x,  // int
  kLinesY = AID_coord_n_lines_y,  // int
  kMapCounts = FID_map_counts,  // int[]
  kRegionName = AID_region_name,  // (char[]): the record's name
  kChangeOfState = FID_change_of_state,  // enum
  kPositionTable = FID_position_table,  // OBJECT[]
  kPositionName = FID_position_name,  // char[]
  kOperator = AID_operator_name,  // char[]
  kDateAndTime = AID_date_and_time,  // char[]
};

// Sizes of the datasets.
inline constexpr int kStateRecords = 100000;
inline constexpr int kStateRecordsSmall = 10000;  // the same records, a tenth as many
inline constexpr int kSpectra = 10000;
inline constexpr int kSpectrumPoints = 1000;
inline constexpr int kPeerSpectra = 2000;  // the spectra also written as a netCDF-4 file
inline constexpr int kPositions = 4;       // rows of each spectrum's position table
inline constexpr int kMaps = 100;
inline constexpr int kMapSide = 256;
inline constexpr int kLargeSide = 2048;  // one map of 2048 x 2048 ints: 16 MiB of counts
inline constexpr int kExportSpectra = 100000;  // the exports' spectra, of kShortPoints floats
inline constexpr int kShortPoints = 200;

enum class Builder { kStateChange, kSpectrum, kSmallMap, kLargeMap, kShortSpectrum };

// One benchmark dataset.
struct DatasetKind {
  const char *file;         // file name inside the data directory
  const char *description;  // as shown in the results
  int records;
  Builder builder;
  bool in_table;  // measured in the main table (the others only in their series)
};

inline constexpr DatasetKind kDatasets[] = {
    {"state10k.dset", "10,000 state changes", kStateRecordsSmall, Builder::kStateChange, true},
    {"state100k.dset", "100,000 state changes", kStateRecords, Builder::kStateChange, true},
    {"spectra.dset", "10,000 spectra of 1,000 floats + position table", kSpectra,
     Builder::kSpectrum, true},
    {"maps.dset", "100 maps of 256 x 256 ints", kMaps, Builder::kSmallMap, true},
    {"large.dset", "one 16 MiB record (2048 x 2048 map)", 1, Builder::kLargeMap, true},
    // The scaling series: state changes, 10,000 to 100,000 records in
    // steps of 10,000 (the first and last are the table's).
    {"state20k.dset", "20,000 state changes", 20000, Builder::kStateChange, false},
    {"state30k.dset", "30,000 state changes", 30000, Builder::kStateChange, false},
    {"state40k.dset", "40,000 state changes", 40000, Builder::kStateChange, false},
    {"state50k.dset", "50,000 state changes", 50000, Builder::kStateChange, false},
    {"state60k.dset", "60,000 state changes", 60000, Builder::kStateChange, false},
    {"state70k.dset", "70,000 state changes", 70000, Builder::kStateChange, false},
    {"state80k.dset", "80,000 state changes", 80000, Builder::kStateChange, false},
    {"state90k.dset", "90,000 state changes", 90000, Builder::kStateChange, false},
    // Beside the peers' dump tools, with spectra2k.nc.
    {"spectra2k.dset", "2,000 spectra of 1,000 floats + position table", kPeerSpectra,
     Builder::kSpectrum, false},
    // The exports against h5py and recprint (bulk_bench).
    {"spectra100k.dset", "100,000 spectra of 200 floats + position table", kExportSpectra,
     Builder::kShortSpectrum, false},
};

// The exports' dataset.
inline constexpr char kExportDataset[] = "spectra100k.dset";

// The scaling series, by record count.
inline constexpr int kSeriesStep = 10000;
inline constexpr int kSeriesCount = 10;
inline std::string SeriesFile(int records) {
  return "state" + std::to_string(records / 1000) + "k.dset";
}

// The peers' copy of spectra2k.dset: the same spectra, the same numbers.
inline constexpr char kPeerDataset[] = "spectra2k.dset";
inline constexpr char kPeerNetcdf[] = "spectra2k.nc";

// Written last by the generator: a data directory without it is completed.
// Each dataset is built under a temporary name and renamed when whole, so a
// dataset that exists is complete.
inline constexpr char kCompleteStamp[] = "complete-3";

// A block for an array put, from the system allocator as the puts require.
template <typename T>
T *NewBlock(size_t count) {
  return static_cast<T *>(std::calloc(count > 0 ? count : 1, sizeof(T)));
}

// Every builder returns a new OBJECT (the caller destroys it) or null.
// Record n's values depend only on n, so every run builds the same files.

// A state change: its type, a position, a name, an operator and a time.
inline OBJECT *MakeStateChange(int n) {
  OBJECT *o = obj_create();
  if (o == nullptr) return nullptr;
  char name[32], when[32];
  std::snprintf(name, sizeof name, "State %d", n);
  std::snprintf(when, sizeof when, "2024-03-%02d %02d:%02d:%02d", 1 + n / 86400 % 28, n / 3600 % 24,
                n / 60 % 60, n % 60);
  const bool ok = obj_put_enum(o, kChangeOfState, n % 4) == 0 &&
                  obj_put_double(o, kX, 0.125 * (n % 400)) == 0 &&
                  obj_put_double(o, kY, 0.25 * (n % 160)) == 0 &&
                  obj_put_double(o, kZ, 12.5) == 0 &&
                  obj_dupe_put_string(o, kRegionName, name) == 0 &&
                  obj_dupe_put_string(o, kOperator, "bench") == 0 &&
                  obj_dupe_put_string(o, kDateAndTime, when) == 0;
  if (!ok) {
    obj_destroy(o);
    return nullptr;
  }
  return o;
}

inline OBJECT *MakePosition(int n, int row) {
  OBJECT *p = obj_create();
  if (p == nullptr) return nullptr;
  char name[32];
  std::snprintf(name, sizeof name, "Point %d.%d", n, row);
  const bool ok =
      obj_dupe_put_string(p, kPositionName, name) == 0 && obj_put_double(p, kX, 1.5 + row) == 0 &&
      obj_put_double(p, kY, 2.25 * row + 0.001 * n) == 0 && obj_put_double(p, kZ, 10.0) == 0;
  if (!ok) {
    obj_destroy(p);
    return nullptr;
  }
  return p;
}

// A survey spectrum of `points` floats with a table of kPositions positions.
inline OBJECT *MakeSpectrum(int n, int points = kSpectrumPoints) {
  OBJECT *o = obj_create();
  if (o == nullptr) return nullptr;
  char name[32];
  std::snprintf(name, sizeof name, "Survey %d", n);
  bool ok =
      obj_put_enum(o, kTechnique, F_XPS) == 0 && obj_put_enum(o, kScanType, F_SPECTRUM) == 0 &&
      obj_put_double(o, kSpectrumStart, 1100.0) == 0 && obj_put_double(o, kStepSize, 1.1) == 0 &&
      obj_dupe_put_string(o, kAbscissaLabel, "Binding Energy") == 0 &&
      obj_put_double(o, kDwellTime, 0.05) == 0 && obj_put_int(o, kNumberOfValues, points) == 0 &&
      obj_dupe_put_string(o, kSampleName, "Silicon wafer, native oxide") == 0 &&
      obj_dupe_put_string(o, kRegionName, name) == 0 &&
      obj_dupe_put_string(o, kOperator, "bench") == 0;
  if (ok) {
    // Counts with a fractional part, as processed spectra have, so that
    // every value prints with several significant digits.
    float *values = NewBlock<float>(static_cast<size_t>(points));
    ok = values != nullptr;
    for (int k = 0; ok && k < points; ++k)
      values[k] = 1500.0f + 20.0f * static_cast<float>(k) +
                  static_cast<float>((k * 7919 + n) % 1000) / 8.0f;
    if (ok && obj_put_float_array(o, kOrdinateValues, points, values) != 0) {
      std::free(values);
      ok = false;
    }
  }
  if (ok) {
    OBJECT **table = NewBlock<OBJECT *>(kPositions);
    ok = table != nullptr;
    for (int row = 0; ok && row < kPositions; ++row)
      ok = (table[row] = MakePosition(n, row)) != nullptr;
    if (ok && obj_put_OBJECT_array(o, kPositionTable, kPositions, table) != 0) ok = false;
    if (!ok && table != nullptr) free_array_of_objects(table, kPositions);
  }
  if (!ok) {
    obj_destroy(o);
    return nullptr;
  }
  return o;
}

// A map of side x side int counts.
inline OBJECT *MakeMap(int n, int side) {
  OBJECT *o = obj_create();
  if (o == nullptr) return nullptr;
  char name[32];
  std::snprintf(name, sizeof name, "Map %d", n);
  const size_t cells = static_cast<size_t>(side) * static_cast<size_t>(side);
  bool ok = obj_put_enum(o, kTechnique, F_XPS) == 0 && obj_put_enum(o, kScanType, F_MAPPING) == 0 &&
            obj_put_int(o, kPointsX, side) == 0 && obj_put_int(o, kLinesY, side) == 0 &&
            obj_dupe_put_string(o, kRegionName, name) == 0;
  if (ok) {
    int32_t *counts = NewBlock<int32_t>(cells);
    ok = counts != nullptr;
    for (size_t k = 0; ok && k < cells; ++k)
      counts[k] = static_cast<int32_t>(200 + (k * 7919 + static_cast<size_t>(n)) % 50000);
    if (ok && obj_put_int_array(o, kMapCounts, static_cast<int32_t>(cells), counts) != 0) {
      std::free(counts);
      ok = false;
    }
  }
  if (!ok) {
    obj_destroy(o);
    return nullptr;
  }
  return o;
}

}  // namespace bench

#endif  // DSET_BENCH_BENCH_DATA_H
