// cli_fixture: the dataset that the reader tests export, and what the
// library reads from it, for those tests to compare with.
//
//   cli_fixture make FILE      writes the dataset (FILE must not exist)
//   cli_fixture vamas FILE     writes spectra with their set-up, non-finite
//                              values, no step, an odd date, and a map
//   cli_fixture spectra FILE N writes N spectra of 200 floats (for timing)
//   cli_fixture stack FILE [N] spectra that share a length and an axis, and
//                              records that do not (the stacked HDF5 layout);
//                              then N more that share them
//   cli_fixture refused FILE   three spectra, the second with its ordinate
//                              values twice (a record the HDF5 export refuses)
//   cli_fixture dump FILE DIR  writes DIR/manifest.txt and one raw file per
//                              field value, as read through read_object
//
// A manifest line is "VERSION RECORD PATH TYPE COUNT FILE": VERSION raw or
// processed, PATH the field's place ("12", "85[1].14" for field 14 of the
// second element OBJECT of field 85), TYPE the value type (char, short,
// int, float, double, uchar, ushort, uint, enum, text, void, object), COUNT
// the elements (1 for a scalar; 0 for a scalar void and for objects) and
// FILE the raw values in host order (or "-").
#include <dset/dset.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

bool ok_all = true;
void Check(int result, const char *what) {
  if (result != 0) {
    std::fprintf(stderr, "cli_fixture: %s failed\n", what);
    ok_all = false;
  }
}

template <typename T>
T *Block(const std::vector<T> &values) {
  T *block = static_cast<T *>(std::malloc(sizeof(T) * (values.empty() ? 1 : values.size())));
  std::memcpy(block, values.data(), sizeof(T) * values.size());
  return block;
}

OBJECT *Spectrum(const char *name, int technique, std::vector<float> y) {
  OBJECT *o = obj_create();
  Check(obj_put_enum(o, 1, technique), "technique");
  Check(obj_put_enum(o, 2, 0), "scan type");
  Check(obj_dupe_put_string(o, 37, name), "name");
  Check(obj_put_float_array(o, 12, static_cast<int32_t>(y.size()), Block(y)), "ordinate");
  return o;
}

int Make(const char *path) {
  DATASET *ds = open_dataset(path, DS_MODE_CREATE, UNKNOWN_FIELDS_KEEP);
  if (ds == nullptr) return 2;
  Check(add_dataset_identity(ds, "Reader test \"fixture\"", "values that must survive"),
        "identity");

  // 1: a survey with start and step, awkward floats and labels.
  std::vector<float> y = {0.1f,
                          1e-30f,
                          std::numeric_limits<float>::max(),
                          -0.0f,
                          std::numeric_limits<float>::min(),
                          std::numeric_limits<float>::denorm_min(),
                          123456.789f,
                          -7.5f,
                          16777217.0f,
                          3.14159274f};
  OBJECT *o = Spectrum("Survey, \"A\"", 3, y);
  Check(obj_put_double(o, 3, 1486.6), "start");
  Check(obj_put_double(o, 4, -0.1), "step");
  Check(obj_dupe_put_string(o, 5, "Binding Energy"), "abscissa label");
  Check(obj_dupe_put_string(o, 6, "eV"), "abscissa units");
  Check(obj_dupe_put_string(o, 8, "Intensity"), "ordinate label");
  Check(obj_dupe_put_string(o, 9, "counts/s"), "ordinate units");
  // Stored as the instrument stores texts: Latin-1 (0xB5 the micro sign).
  Check(obj_dupe_put_string(o, 13, "Si wafer, \"clean\"\n\xb5-area \\ tab\t"), "sample");
  Check(obj_dupe_put_string(o, 21, "Al K-alpha"), "excitation");
  Check(obj_put_double(o, 22, 1486.6), "excitation energy");
  Check(write_new_object(ds, o), "write 1");
  obj_destroy(o);

  // 2: explicit, uneven abscissa values; a long array (compressed in HDF5).
  const int n = 3000;
  std::vector<float> y2(n);
  std::vector<double> x2(n);
  for (int i = 0; i < n; ++i) {
    y2[static_cast<size_t>(i)] = static_cast<float>(std::sin(i * 0.01) * 1000.0 + 1.0 / (i + 3));
    x2[static_cast<size_t>(i)] = 100.0 + i * 0.05 + 1e-7 * i * i;
  }
  o = Spectrum("Uneven", 3, y2);
  Check(obj_put_double_array(o, 11, n, Block(x2)), "abscissa values");
  Check(write_new_object(ds, o), "write 2");
  obj_destroy(o);

  // 3: a state change.
  o = obj_create();
  Check(obj_put_enum(o, 38, 5), "change of state");
  Check(obj_dupe_put_string(o, 37, "Heat"), "name");
  Check(write_new_object(ds, o), "write 3");
  obj_destroy(o);

  // 4: every kind of value: nested OBJECTs, enums, integers, voids, texts.
  o = obj_create();
  Check(obj_put_enum(o, 1, 0), "technique");
  Check(obj_put_enum(o, 2, 2), "scan type");
  Check(obj_dupe_put_string(o, 37, "Kinds"), "name");
  Check(
      obj_put_int_array(o, 32, 4, Block(std::vector<int32_t>{0, -1, 2147483647, -2147483647 - 1})),
      "int array");
  Check(obj_put_unsigned_char_array(o, 89, 3, Block(std::vector<unsigned char>{0, 128, 255})),
        "uchar array");
  Check(obj_put_unsigned_int_array(o, 5720, 2, Block(std::vector<uint32_t>{0, 4294967295u})),
        "uint array");
  Check(obj_put_enum_array(o, 5001, 3, Block(std::vector<int32_t>{3, 0, 99})), "enum array");
  Check(obj_put_float(o, 33, 1.17549435e-38f), "float scalar");
  Check(obj_put_double(o, 7, 5e-324), "double scalar");
  Check(obj_put_double(o, 14, 0.1), "double scalar");
  Check(obj_put_double(o, 15, std::nan("")), "NaN");
  Check(obj_put_int(o, 24, -42), "int scalar");
  Check(obj_put_int(o, 25, 2), "map points");
  Check(obj_put_int(o, 26, 2), "map lines");
  Check(obj_put_void(o, 110), "void");
  OBJECT *nested = obj_create();
  Check(obj_put_double(nested, 14, 2.5), "nested x");
  Check(obj_dupe_put_string(nested, 97, "inner"), "nested name");
  Check(obj_put_OBJECT(o, 108, nested), "nested");
  OBJECT **items = static_cast<OBJECT **>(std::malloc(2 * sizeof(OBJECT *)));
  for (int i = 0; i < 2; ++i) {
    items[i] = obj_create();
    Check(obj_put_double(items[i], 14, 12.5 + i), "item x");
    Check(obj_dupe_put_string(items[i], 97, i == 0 ? "P1" : "P2"), "item name");
  }
  Check(obj_put_OBJECT_array(o, 85, 2, items), "object array");
  Check(write_new_object(ds, o), "write 4");
  obj_destroy(o);
  close_dataset(ds);

  // A processed version of record 1.
  ds = open_dataset(path, DS_MODE_WRITE, UNKNOWN_FIELDS_KEEP);
  if (ds == nullptr) return 2;
  o = Spectrum("Survey, \"A\"", 3, {10.5f, 20.25f, 30.125f});
  Check(obj_put_double(o, 3, 1000.0), "start");
  Check(obj_put_double(o, 4, 0.5), "step");
  o->objno = 1;
  Check(write_new_processed_version(ds, o), "processed");
  obj_destroy(o);
  close_dataset(ds);
  return ok_all ? 0 : 1;
}

// Spectra for the VAMAS export: one with its acquisition set-up in full,
// one with a NaN count, one with an infinite abscissa value, a linescan
// without a step, one with a date in no known form, and a map.
int Vamas(const char *path) {
  DATASET *ds = open_dataset(path, DS_MODE_CREATE, UNKNOWN_FIELDS_KEEP);
  if (ds == nullptr) return 2;
  OBJECT *o = Spectrum("Si 2p", F_XPS, {100, 250, 180});
  Check(obj_put_double(o, AID_spectrum_start, 110.0), "start");
  Check(obj_put_double(o, AID_spectrum_step_size, -0.25), "step");
  Check(obj_dupe_put_string(o, AID_date_and_time, "2024-03-01 10:15:00"), "date");
  Check(obj_dupe_put_string(o, AID_operator_name, "demo"), "operator");
  Check(obj_dupe_put_string(o, AID_instrument, "Bench 7"), "instrument");
  Check(obj_dupe_put_string(o, FID_excitation_name, "Al K-alpha"), "source");
  Check(obj_put_double(o, FID_excitation_energy, 1486.6), "source energy");
  Check(obj_put_double(o, FID_excitation_strength, 150), "source strength");
  Check(obj_put_enum(o, FID_analyser_mode, F_FAT), "analyser mode");
  Check(obj_put_double(o, AID_pass_energy_nominal, 20), "pass energy");
  Check(obj_put_double(o, AID_work_function, 4.5), "work function");
  Check(obj_put_double(o, AID_dwell_time, 0.2), "dwell");
  Check(obj_dupe_put_string(o, AID_species_label, "Si"), "species");
  Check(obj_dupe_put_string(o, AID_transition_or_charge_state, "2p"), "transition");
  Check(write_new_object(ds, o), "write full");
  obj_destroy(o);

  o = Spectrum("NaN counts", F_XPS, {1, std::nanf(""), 3});
  Check(obj_put_double(o, AID_spectrum_start, 1.0), "start");
  Check(obj_put_double(o, AID_spectrum_step_size, 1.0), "step");
  Check(write_new_object(ds, o), "write nan");
  obj_destroy(o);

  o = Spectrum("Infinite x", F_XPS, {1, 2, 3});
  Check(obj_put_double_array(o, FID_abscissa_values, 3,
                             Block(std::vector<double>{1, 2, std::numeric_limits<double>::infinity()})),
        "abscissa");
  Check(write_new_object(ds, o), "write inf");
  obj_destroy(o);

  o = Spectrum("O 1s line", F_XPS, {5, 6, 7, 8});
  Check(obj_put_double(o, AID_spectrum_start, 532.0), "start");
  Check(write_new_object(ds, o), "write line");
  obj_destroy(o);

  o = Spectrum("Odd date", F_AES, {9, 8});
  Check(obj_put_double(o, AID_spectrum_start, 50.0), "start");
  Check(obj_put_double(o, AID_spectrum_step_size, 1.0), "step");
  Check(obj_dupe_put_string(o, AID_date_and_time, "last Tuesday"), "date");
  Check(write_new_object(ds, o), "write odd date");
  obj_destroy(o);

  o = obj_create();
  Check(obj_put_enum(o, AID_technique, F_AES), "technique");
  Check(obj_dupe_put_string(o, AID_region_name, "Map"), "name");
  Check(obj_put_int_array(o, FID_map_counts, 6, Block(std::vector<int32_t>{1, 2, 3, 4, 5, 6})),
        "counts");
  Check(obj_put_int(o, AID_coord_n_points_x, 3), "points");
  Check(obj_put_int(o, AID_coord_n_lines_y, 2), "lines");
  Check(write_new_object(ds, o), "write map");
  obj_destroy(o);
  close_dataset(ds);
  return ok_all ? 0 : 1;
}

int Spectra(const char *path, int n) {
  DATASET *ds = open_dataset(path, DS_MODE_CREATE, UNKNOWN_FIELDS_KEEP);
  if (ds == nullptr) return 2;
  std::vector<float> y(200);
  for (int r = 1; r <= n && ok_all; ++r) {
    for (size_t i = 0; i < y.size(); ++i)
      y[i] = static_cast<float>(r) + 0.25f * static_cast<float>(i);
    const std::string name = "spectrum " + std::to_string(r);
    OBJECT *o = Spectrum(name.c_str(), 3, y);
    Check(obj_put_double(o, 3, 1000.0 + r), "start");
    Check(obj_put_double(o, 4, 0.1), "step");
    Check(write_new_object(ds, o), "write");
    obj_destroy(o);
  }
  close_dataset(ds);
  return ok_all ? 0 : 1;
}

// A spectrum of `points` values on the axis start + i * step.
OBJECT *AxisSpectrum(const char *name, int points, double start, double step, float scale) {
  std::vector<float> y(static_cast<size_t>(points));
  for (int i = 0; i < points; ++i) y[static_cast<size_t>(i)] = scale * static_cast<float>(i % 97);
  OBJECT *o = Spectrum(name, 3, y);
  Check(obj_put_double(o, 3, start), "start");
  Check(obj_put_double(o, 4, step), "step");
  return o;
}

int Stack(const char *path, int more) {
  DATASET *ds = open_dataset(path, DS_MODE_CREATE, UNKNOWN_FIELDS_KEEP);
  if (ds == nullptr) return 2;
  set_dataset_journal(ds, 0);  // many records, and nothing to lose
  const auto write = [&](OBJECT *o) {
    Check(write_new_object(ds, o), "write");
    obj_destroy(o);
  };
  // 1-5 and 9 stack: 50 points from 100 eV in steps of 0.5 eV. Record 3
  // has no dwell time; record 4 has a position table, which has no column.
  for (int r = 1; r <= 5; ++r) {
    const std::string name = std::string(1, 'S') += std::to_string(r);
    OBJECT *o = AxisSpectrum(name.c_str(), 50, 100.0, 0.5, static_cast<float>(r));
    if (r != 3) Check(obj_put_double(o, 7, 0.1 * r), "dwell time");
    Check(obj_dupe_put_string(o, 13, r % 2 == 0 ? "gold" : "silicon"), "sample");
    if (r == 4) {
      OBJECT **items = static_cast<OBJECT **>(std::malloc(sizeof(OBJECT *)));
      items[0] = obj_create();
      Check(obj_put_double(items[0], 14, 1.0), "item x");
      Check(obj_put_OBJECT_array(o, 85, 1, items), "position table");
    }
    write(o);
  }
  OBJECT *o = obj_create();  // 6: a state change
  Check(obj_put_enum(o, 38, 5), "change of state");
  Check(obj_dupe_put_string(o, 37, "Heat"), "name");
  write(o);
  write(AxisSpectrum("Long", 20000, 100.0, 0.5, 1.0f));  // 7: another length; 80 KB of floats
  write(AxisSpectrum("Shifted", 50, 200.0, 0.5, 1.0f));  // 8: another axis
  write(AxisSpectrum("S9", 50, 100.0, 0.5, 9.0f));       // 9: stacks again
  for (int r = 10; r < 10 + more; ++r) write(AxisSpectrum("More", 50, 100.0, 0.5, 1.0f * r));
  close_dataset(ds);
  return ok_all ? 0 : 1;
}

int Refused(const char *path) {
  DATASET *ds = open_dataset(path, DS_MODE_CREATE, UNKNOWN_FIELDS_KEEP);
  if (ds == nullptr) return 2;
  for (int r = 1; r <= 3; ++r) {
    const std::string name = std::string(1, 'R') += std::to_string(r);
    OBJECT *o = AxisSpectrum(name.c_str(), 10, 100.0, 1.0, 1.0f);
    if (r == 2) {
      // The encoder writes the field list as it is and the decoder keeps
      // it: a second field 12 after the others.
      auto *f = static_cast<FIELD *>(Q_Alloc(FIELD_ARRAY_SIZE));
      f->id = 12;
      f->count = 3;
      f->u.values = Block(std::vector<float>{1, 2, 3});
      Q_Insert(o->fields, f);
    }
    Check(write_new_object(ds, o), "write");
    obj_destroy(o);
  }
  close_dataset(ds);
  return ok_all ? 0 : 1;
}

struct Dumper {
  std::string dir;
  FILE *manifest;
  int files = 0;

  std::string Raw(const void *data, size_t bytes) {
    std::string name = "v";
    name.append(std::to_string(files++)).append(".bin");
    FILE *f = std::fopen((dir + "/" + name).c_str(), "wb");
    if (f == nullptr) return "-";
    if (bytes > 0) std::fwrite(data, 1, bytes, f);
    std::fclose(f);
    return name;
  }

  void Fields(const char *version, int record, const std::string &prefix, const OBJECT *o) {
    for (const void *e = Q_Next(o->fields); e != o->fields; e = Q_Next(e)) {
      const auto *f = static_cast<const FIELD *>(e);
      const DICT_ENTRY *entry = getdictbynumber(f->id);
      if (entry == nullptr) continue;
      const std::string path = prefix + std::to_string(f->id);
      const long pos = entry->type - g_typetab;
      static const char *const kNames[] = {"char",  "short",  "int",  "int",  "float", "double",
                                           "uchar", "ushort", "uint", "uint", "void",  "object"};
      const char *type = entry->type->kind == TYPE_KIND_ENUM ? "enum"
                         : pos >= 0 && pos <= 11             ? kNames[pos]
                                                             : "struct";
      if (entry->is_array && pos == TYPE_EN_CHAR) type = "text";
      const int size = entry->type->size;
      if (pos == TYPE_EN_OBJECT) {
        std::fprintf(manifest, "%s %d %s object %d -\n", version, record, path.c_str(),
                     entry->is_array ? f->count : 0);
        if (!entry->is_array) {
          Fields(version, record, path + ".", f->u.object);
        } else {
          auto *const *items = static_cast<OBJECT *const *>(f->u.values);
          for (int32_t i = 0; i < f->count; ++i) {
            Fields(version, record, path + "[" + std::to_string(i) + "].", items[i]);
          }
        }
      } else if (pos == TYPE_EN_VOID) {
        std::fprintf(manifest, "%s %d %s void %d -\n", version, record, path.c_str(),
                     entry->is_array ? f->count : 0);
      } else if (entry->is_array) {
        const std::string file = Raw(f->u.values, static_cast<size_t>(f->count) * size);
        std::fprintf(manifest, "%s %d %s %s %d %s\n", version, record, path.c_str(), type, f->count,
                     file.c_str());
      } else {
        const std::string file = Raw(&f->u, static_cast<size_t>(size));
        std::fprintf(manifest, "%s %d %s %s 1 %s\n", version, record, path.c_str(), type,
                     file.c_str());
      }
    }
  }
};

int Dump(const char *path, const char *dir) {
  DATASET *ds = open_dataset(path, DS_MODE_READ, UNKNOWN_FIELDS_KEEP);
  if (ds == nullptr) return 2;
  Dumper d{dir, std::fopen((std::string(dir) + "/manifest.txt").c_str(), "w")};
  if (d.manifest == nullptr) return 2;
  const int records = get_next_object_number(ds) - 1;
  for (int r = 1; r <= records; ++r) {
    for (int processed = 0; processed < 2; ++processed) {
      OBJECT *o = read_object(ds, r, processed);
      if (o == nullptr) return 1;
      d.Fields(processed ? "processed" : "raw", r, "", o);
      obj_destroy(o);
    }
  }
  std::fclose(d.manifest);
  close_dataset(ds);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "make") == 0) return Make(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "vamas") == 0) return Vamas(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "dump") == 0) return Dump(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "spectra") == 0)
    return Spectra(argv[2], std::atoi(argv[3]));
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "stack") == 0)
    return Stack(argv[2], argc == 4 ? std::atoi(argv[3]) : 0);
  if (argc == 3 && std::strcmp(argv[1], "refused") == 0) return Refused(argv[2]);
  std::fprintf(stderr,
               "usage: cli_fixture make FILE | vamas FILE | spectra FILE N | stack FILE [N] | "
               "refused FILE | "
               "dump FILE DIR\n");
  return 2;
}
