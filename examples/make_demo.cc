// make_demo <path>: builds a small example dataset with the library's write
// API, for trying out recprint:
//
//   make_demo examples/demo.dset && recprint examples/demo.dset ALL
//
// It writes, in this order: the dataset identity and comment; acquisitions
// of four scan types (a survey spectrum with a table of positions, a map, a
// line scan and a depth profile); a state change;
// an acquisition specification; an instrument configuration; and then a
// processed version of the survey. The content is fixed, so every run gives the same file.
//
// The pattern for library users: build an OBJECT with the typed puts (each
// put of an array block or of a nested OBJECT hands it to the OBJECT), write
// it, destroy it. Every call reports failure by its result.
#include <dset/dset.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool failed = false;

// Records the first failure of a library call; the demo carries on so that
// every failing step is reported.
void check(int result, const char *what) {
  if (result != 0) {
    std::fprintf(stderr, "make_demo: %s failed\n", what);
    failed = true;
  }
}

// An array block from the system allocator, as the array puts require.
template <typename T>
T *new_block(int count) {
  return static_cast<T *>(std::calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(T)));
}

// A spectrum of `n` points: a flat background with Gaussian peaks, rounded
// to whole counts so that the text is the same on every machine.
float *spectrum(int n, double start, double step, const double (*peaks)[3], int npeaks) {
  float *values = new_block<float>(n);
  for (int k = 0; k < n; ++k) {
    const double e = start + k * step;
    double counts = 1500.0 + 20.0 * k;  // background rising towards low energies
    for (int p = 0; p < npeaks; ++p) {
      const double d = (e - peaks[p][0]) / peaks[p][1];
      counts += peaks[p][2] * std::exp(-0.5 * d * d);
    }
    values[k] = static_cast<float>(std::floor(counts + 0.5));
  }
  return values;
}

OBJECT *position(const char *name, double x, double y, double z) {
  OBJECT *p = obj_create();
  if (p == nullptr) return nullptr;
  check(obj_dupe_put_string(p, FID_position_name, name), "position name");
  check(obj_put_double(p, FID_xcoord, x), "x");
  check(obj_put_double(p, FID_ycoord, y), "y");
  check(obj_put_double(p, FID_zcoord, z), "z");
  return p;
}

void put_positions(OBJECT *o, int n, OBJECT *const *list) {
  OBJECT **block = new_block<OBJECT *>(n);
  for (int k = 0; k < n; ++k) block[k] = list[k];
  if (obj_put_OBJECT_array(o, FID_position_table, n, block) != 0) {
    check(-1, "position table");
    free_array_of_objects(block, n);
  }
}

void acquisition_heading(OBJECT *o, int32_t technique, int32_t scan, const char *name) {
  check(obj_put_enum(o, AID_technique, technique), "technique");
  check(obj_put_enum(o, AID_scan_type, scan), "scan type");
  check(obj_dupe_put_string(o, AID_region_name, name), "region name");
  check(obj_dupe_put_string(o, AID_sample_name, "Silicon wafer, native oxide"), "sample name");
  check(obj_dupe_put_string(o, AID_operator_name, "demo"), "operator");
  check(obj_dupe_put_string(o, AID_date_and_time, "2024-03-01 10:15:00"), "date");
}

// Peaks of the survey: binding energy, width and height (O KLL, O 1s, C 1s,
// Si 2s).
constexpr double kSurveyPeaks[][3] = {
    {980.0, 20.0, 3000.0}, {532.0, 10.0, 9000.0}, {285.0, 10.0, 2500.0}, {150.0, 10.0, 2000.0}};
constexpr int kSurveyPoints = 40;
// The step is signed: the abscissa of point k is start + k * step, here
// descending in binding energy.
constexpr double kSurveyStart = 1100.0, kSurveyStep = -25.0;

// The survey: 40 points from 1100 eV down in steps of 25 eV.
OBJECT *survey(bool processed) {
  OBJECT *o = obj_create();
  if (o == nullptr) return nullptr;
  acquisition_heading(o, F_XPS, F_SPECTRUM, "Survey");
  check(obj_put_double(o, AID_spectrum_start, kSurveyStart), "start");
  check(obj_put_double(o, AID_spectrum_step_size, kSurveyStep), "step");
  check(obj_put_double(o, AID_dwell_time, 0.05), "dwell");
  check(obj_dupe_put_string(o, FID_abscissa_label, "Binding Energy"), "abscissa label");
  check(obj_dupe_put_string(o, FID_abscissa_units, "eV"), "abscissa units");
  check(obj_dupe_put_string(o, FID_ordinate_label, "Counts"), "ordinate label");
  check(obj_put_int(o, FID_no_abscissa_values, kSurveyPoints), "count");
  float *values = spectrum(kSurveyPoints, kSurveyStart, kSurveyStep, kSurveyPeaks, 4);
  if (processed) {
    // Three-point smoothing, as a processing step would store it.
    float *smooth = new_block<float>(kSurveyPoints);
    for (int k = 0; k < kSurveyPoints; ++k) {
      const int a = k > 0 ? k - 1 : k, b = k + 1 < kSurveyPoints ? k + 1 : k;
      smooth[k] = std::floor((values[a] + values[k] + values[b]) / 3.0f + 0.5f);
    }
    std::free(values);
    values = smooth;
    int32_t *steps = new_block<int32_t>(1);
    steps[0] = F_PROC_SMOOTH;
    if (obj_put_enum_array(o, FID_process_ids, 1, steps) != 0) {
      check(-1, "process ids");
      std::free(steps);
    }
    check(obj_dupe_put_string(o, FID_history, "Smoothed: 3 points"), "history");
  }
  if (obj_put_float_array(o, FID_ordinate_values, kSurveyPoints, values) != 0) {
    check(-1, "ordinates");
    std::free(values);
  }
  OBJECT *points[] = {position("Point 1", 12.5, 30.0, 8.25), position("Point 2", 14.0, 30.0, 8.25)};
  put_positions(o, 2, points);
  return o;
}

OBJECT *map() {
  OBJECT *o = obj_create();
  if (o == nullptr) return nullptr;
  acquisition_heading(o, F_AES, F_MAPPING, "Si map");
  check(obj_put_int(o, AID_coord_n_points_x, 8), "points x");
  check(obj_put_int(o, AID_coord_n_lines_y, 8), "lines y");
  int32_t *counts = new_block<int32_t>(64);
  for (int k = 0; k < 64; ++k) counts[k] = 100 + ((k % 8) * (k / 8) * 37) % 400;
  if (obj_put_int_array(o, FID_map_counts, 64, counts) != 0) {
    check(-1, "map counts");
    std::free(counts);
  }
  const unsigned char palette[] = {0, 64, 128, 255};
  check(obj_dupe_put_unsigned_char_array(o, FID_colour_array, 4, palette), "colours");
  OBJECT *points[] = {position("Map centre", 13.0, 31.5, 8.25)};
  put_positions(o, 1, points);
  return o;
}

OBJECT *linescan() {
  OBJECT *o = obj_create();
  if (o == nullptr) return nullptr;
  acquisition_heading(o, F_XPS, F_LINESCAN, "O 1s line");
  check(obj_put_double(o, AID_spectrum_start, 532.0), "start");
  const float values[] = {410, 980, 2210, 2890, 2950, 2870, 2240, 1020, 430, 395};
  check(obj_dupe_put_float_array(o, FID_ordinate_values, 10, values), "ordinates");
  OBJECT *points[] = {position("Line start", 10.0, 30.0, 8.25),
                      position("Line end", 16.0, 30.0, 8.25)};
  put_positions(o, 2, points);
  return o;
}

OBJECT *profile() {
  OBJECT *o = obj_create();
  if (o == nullptr) return nullptr;
  acquisition_heading(o, F_XPS, F_PROFILE_SCAN, "Depth profile");
  check(obj_put_double(o, FID_total_etch_time, 600.0), "etch time");
  const float values[] = {52.1, 48.7, 30.2, 12.9, 4.4, 1.2, 0.6, 0.5};
  check(obj_dupe_put_float_array(o, FID_profile_raw_data, 8, values), "profile");
  return o;
}

OBJECT *state_change() {
  OBJECT *o = obj_create();
  if (o == nullptr) return nullptr;
  check(obj_put_enum(o, FID_change_of_state, F_POSITION), "change of state");
  check(obj_dupe_put_string(o, AID_region_name, "Move to point 2"), "region name");
  check(obj_put_enum(o, FID_position_type, F_ABSOLUTE), "position type");
  check(obj_put_double(o, FID_xcoord, 14.0), "x");
  check(obj_put_double(o, FID_ycoord, 30.0), "y");
  check(obj_put_double(o, FID_zcoord, 8.25), "z");
  return o;
}

OBJECT *acquisition_specification() {
  OBJECT *o = obj_create();
  if (o == nullptr) return nullptr;
  check(obj_put_int(o, AID_acquisition_specification, 1), "acquisition specification");
  check(obj_put_enum(o, AID_technique, F_XPS), "technique");
  check(obj_put_enum(o, AID_scan_type, F_SPECTRUM), "scan type");
  check(obj_dupe_put_string(o, AID_region_name, "C 1s narrow"), "region name");
  check(obj_put_double(o, AID_spectrum_start, 295.0), "start");
  check(obj_put_double(o, AID_spectrum_step_size, 0.1), "step");
  check(obj_put_double(o, AID_dwell_time, 0.1), "dwell");
  return o;
}

OBJECT *excitation_source(int32_t technique, int32_t code) {
  OBJECT *s = obj_create();
  if (s == nullptr) return nullptr;
  check(obj_put_enum(s, CID_excitation_technique, technique), "excitation technique");
  check(obj_put_int(s, CID_xray_excitation_code, code), "x-ray code");
  return s;
}

OBJECT *instrument_configuration() {
  OBJECT *o = obj_create();
  if (o == nullptr) return nullptr;
  check(obj_dupe_put_string(o, AID_region_name, "Configuration"), "region name");
  check(obj_dupe_put_string(o, CID_instrument_name, "Demo XPS 300"), "instrument name");
  const int32_t techniques[] = {F_XPS, F_AES, F_ISS};
  check(obj_dupe_put_enum_array(o, CID_techniques_available, 3, techniques), "techniques");
  check(obj_put_float(o, CID_xray_photon_energy, 1486.6f), "photon energy");
  OBJECT **sources = new_block<OBJECT *>(2);
  sources[0] = excitation_source(F_XPS, 1);
  sources[1] = excitation_source(F_AES, 0);
  if (obj_put_OBJECT_array(o, CID_excitation_source_array, 2, sources) != 0) {
    check(-1, "excitation sources");
    free_array_of_objects(sources, 2);
  }
  return o;
}

// Writes `object` as a new record and destroys it; returns its record number
// (0 on failure).
int write_record(DATASET *dataset, OBJECT *object, const char *what) {
  int record = 0;
  if (object == nullptr) {
    check(-1, what);
  } else if (write_new_object(dataset, object) != 0) {
    check(-1, what);
  } else {
    record = obj_get_objno(object);
  }
  obj_destroy(object);
  return record;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: make_demo <path>.dset\n");
    return 2;
  }
  const char *path = argv[1];
  // Start from an empty file: opening for creation adds to an existing one.
  if (unlink(path) != 0 && errno != ENOENT) {
    std::perror(path);
    return 1;
  }

  DATASET *dataset = open_dataset(path, DS_MODE_CREATE, UNKNOWN_FIELDS_REJECT);
  if (dataset == nullptr) {
    std::fprintf(stderr, "make_demo: %s\n", dataset_perror(path));
    return 1;
  }
  check(add_dataset_identity(dataset, "Demo XPS 300 #1", "Demonstration dataset"), "identity");
  const int survey_record = write_record(dataset, survey(false), "survey");
  write_record(dataset, map(), "map");
  write_record(dataset, linescan(), "line scan");
  write_record(dataset, profile(), "profile");
  write_record(dataset, state_change(), "state change");
  write_record(dataset, acquisition_specification(), "acquisition specification");
  write_record(dataset, instrument_configuration(), "instrument configuration");
  close_dataset(dataset);

  // Processed versions need the file open for rewriting.
  dataset = open_dataset(path, DS_MODE_WRITE, UNKNOWN_FIELDS_REJECT);
  if (dataset == nullptr) {
    std::fprintf(stderr, "make_demo: %s\n", dataset_perror(path));
    return 1;
  }
  OBJECT *processed = survey(true);
  if (processed != nullptr && survey_record != 0) {
    // The OBJECT names its record through objno; version counts the
    // versions written before this one.
    processed->objno = survey_record;
    check(write_new_processed_version(dataset, processed), "processed survey");
  }
  obj_destroy(processed);
  close_dataset(dataset);

  if (failed) return 1;
  std::printf("%s: 7 records\n", path);
  return 0;
}
