// The HDF5 export, laid out in the NeXus conventions: the root an NXroot,
// one NXentry group per record, scalars as attributes (units in
// "<name>_units"), arrays as datasets (chunked and deflated when large),
// texts as strings, enums by name, nested OBJECTs as NXcollection subgroups,
// and for every spectrum an NXdata group "spectrum" whose signal and axes
// name its ordinate and abscissa, with a default chain from the root.
#include <dset/fields.h>
#include <fmt/format.h>
#include <hdf5.h>

#include <cstring>

#include "export.h"
#include "json.h"
#include "known_fields.h"

namespace dset::tool {

namespace {

constexpr hsize_t kCompressFrom = 1024;  // elements; smaller arrays stay contiguous
constexpr hsize_t kChunk = 65536;

hid_t StringType() {
  const hid_t t = H5Tcopy(H5T_C_S1);
  H5Tset_size(t, H5T_VARIABLE);
  H5Tset_cset(t, H5T_CSET_UTF8);
  return t;
}

// Attribute writers. A name taken already (a field whose identifier meets
// another's "_units" attribute) keeps its first value.
bool AttrString(hid_t loc, const std::string &name, const std::string &value) {
  if (H5Aexists(loc, name.c_str()) > 0) return true;
  const hid_t type = StringType();
  const hid_t space = H5Screate(H5S_SCALAR);
  const hid_t attr = H5Acreate2(loc, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT);
  const char *text = value.c_str();
  const bool ok = attr >= 0 && H5Awrite(attr, type, &text) >= 0;
  if (attr >= 0) H5Aclose(attr);
  H5Sclose(space);
  H5Tclose(type);
  return ok;
}

bool AttrScalar(hid_t loc, const std::string &name, hid_t type, const void *value) {
  if (H5Aexists(loc, name.c_str()) > 0) return true;
  const hid_t space = H5Screate(H5S_SCALAR);
  const hid_t attr = H5Acreate2(loc, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT);
  const bool ok = attr >= 0 && H5Awrite(attr, type, value) >= 0;
  if (attr >= 0) H5Aclose(attr);
  H5Sclose(space);
  return ok;
}

// The HDF5 type of a built-in type position, or -1.
hid_t NativeType(long pos) {
  switch (pos) {
    case TYPE_EN_CHAR: return H5T_NATIVE_SCHAR;
    case TYPE_EN_SHORT: return H5T_NATIVE_SHORT;
    case TYPE_EN_INT:
    case TYPE_EN_LONG: return H5T_NATIVE_INT32;
    case TYPE_EN_FLOAT: return H5T_NATIVE_FLOAT;
    case TYPE_EN_DOUBLE: return H5T_NATIVE_DOUBLE;
    case TYPE_EN_UNSIGNED_CHAR: return H5T_NATIVE_UCHAR;
    case TYPE_EN_UNSIGNED_SHORT: return H5T_NATIVE_USHORT;
    case TYPE_EN_UNSIGNED_INT:
    case TYPE_EN_UNSIGNED_LONG: return H5T_NATIVE_UINT32;
    default: return -1;
  }
}

// A one-dimensional dataset of `n` elements; large ones chunked and deflated.
hid_t Dataset1D(hid_t loc, const std::string &name, hid_t type, hsize_t n, const void *data) {
  const hid_t space = H5Screate_simple(1, &n, nullptr);
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  if (n >= kCompressFrom) {
    const hsize_t chunk = n < kChunk ? n : kChunk;
    H5Pset_chunk(dcpl, 1, &chunk);
    H5Pset_shuffle(dcpl);
    H5Pset_deflate(dcpl, 6);
  }
  const hid_t ds = H5Dcreate2(loc, name.c_str(), type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  bool ok = ds >= 0;
  if (ok && n > 0) ok = H5Dwrite(ds, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) >= 0;
  H5Pclose(dcpl);
  H5Sclose(space);
  if (!ok && ds >= 0) {
    H5Dclose(ds);
    return -1;
  }
  return ds;
}

const char *EnumText(const TYPE_ENTRY *t, int32_t v, std::string *scratch) {
  for (int32_t k = 0; k < t->enum_count; ++k) {
    if (t->enum_table[k].value == v) return t->enum_table[k].name;
  }
  *scratch = std::to_string(v);
  return scratch->c_str();
}

std::string Text(const FIELD *f) {
  const auto *chars = static_cast<const char *>(f->u.values);
  return chars == nullptr ? std::string() : std::string(chars, strnlen(chars, static_cast<size_t>(f->count)));
}

bool WriteFields(hid_t group, const OBJECT *object);

hid_t Group(hid_t loc, const std::string &name, const char *nx_class) {
  const hid_t g = H5Gcreate2(loc, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  if (g >= 0 && !AttrString(g, "NX_class", nx_class)) {
    H5Gclose(g);
    return -1;
  }
  return g;
}

bool WriteField(hid_t group, const DICT_ENTRY *entry, const FIELD *f) {
  const std::string name = Identifier(entry, f->id);
  const TYPE_ENTRY *t = entry->type;
  const long pos = t - g_typetab;
  if (t->kind == TYPE_KIND_STRUCT) return true;  // never in OBJECTs
  if (pos == TYPE_EN_OBJECT) {
    const hid_t sub = Group(group, name, "NXcollection");
    if (sub < 0) return false;
    bool ok = true;
    if (!entry->is_array) {
      ok = WriteFields(sub, f->u.object);
    } else {
      auto *const *items = static_cast<OBJECT *const *>(f->u.values);
      for (int32_t i = 0; i < f->count && ok; ++i) {
        const hid_t item = Group(sub, fmt::format("item_{}", i), "NXcollection");
        ok = item >= 0 && WriteFields(item, items[i]);
        if (item >= 0) H5Gclose(item);
      }
    }
    H5Gclose(sub);
    return ok;
  }
  if (pos == TYPE_EN_VOID) {
    const int32_t count = entry->is_array ? f->count : 1;
    return AttrScalar(group, name, H5T_NATIVE_INT32, &count);
  }
  if (t->kind == TYPE_KIND_ENUM) {
    std::string scratch;
    if (!entry->is_array) return AttrString(group, name, EnumText(t, f->u.i, &scratch));
    std::vector<std::string> names(static_cast<size_t>(f->count));
    std::vector<const char *> ptrs;
    const auto *values = static_cast<const int32_t *>(f->u.values);
    for (int32_t i = 0; i < f->count; ++i) {
      names[static_cast<size_t>(i)] = EnumText(t, values[i], &scratch);
      ptrs.push_back(names[static_cast<size_t>(i)].c_str());
    }
    const hid_t type = StringType();
    const hid_t ds = Dataset1D(group, name, type, ptrs.size(), ptrs.data());
    H5Tclose(type);
    if (ds < 0) return false;
    H5Dclose(ds);
    return true;
  }
  if (entry->is_array && pos == TYPE_EN_CHAR) return AttrString(group, name, Text(f));
  const hid_t type = NativeType(pos);
  if (type < 0) return true;
  if (!entry->is_array) {
    bool ok = AttrScalar(group, name, type, &f->u);
    if (ok && entry->units != nullptr) ok = AttrString(group, name + "_units", entry->units);
    return ok;
  }
  const hid_t ds = Dataset1D(group, name, type, static_cast<hsize_t>(f->count), f->u.values);
  if (ds < 0) return false;
  bool ok = AttrScalar(ds, "field_id", H5T_NATIVE_INT32, &f->id) &&
            AttrString(ds, "long_name", entry->description != nullptr ? entry->description : name);
  if (ok && entry->units != nullptr) ok = AttrString(ds, "units", entry->units);
  H5Dclose(ds);
  return ok;
}

bool WriteFields(hid_t group, const OBJECT *object) {
  if (object == nullptr) return true;
  for (const void *e = Q_Next(object->fields); e != object->fields; e = Q_Next(e)) {
    const auto *f = static_cast<const FIELD *>(e);
    const DICT_ENTRY *entry = getdictbynumber(f->id);
    if (entry == nullptr) continue;
    if (!WriteField(group, entry, f)) return false;
  }
  return true;
}

std::string StringField(OBJECT *object, int32_t id) {
  char *text = nullptr;
  if (obj_get_string(object, id, &text) != 0 || text == nullptr) return {};
  return text;
}

// The NXdata group of a spectrum.
bool WriteSpectrum(hid_t entry, OBJECT *object, const std::vector<double> &x,
                   const std::vector<double> &y) {
  const hid_t data = Group(entry, "spectrum", "NXdata");
  if (data < 0) return false;
  std::vector<float> yf(y.begin(), y.end());
  bool ok = AttrString(data, "signal", "ordinate") && AttrString(data, "axes", "abscissa");
  const hid_t ys = ok ? Dataset1D(data, "ordinate", H5T_NATIVE_FLOAT, yf.size(), yf.data()) : -1;
  const hid_t xs = ys >= 0 ? Dataset1D(data, "abscissa", H5T_NATIVE_DOUBLE, x.size(), x.data()) : -1;
  ok = ys >= 0 && xs >= 0;
  if (ok) {
    const std::string ylabel = StringField(object, kOrdinateLabel);
    const std::string yunits = StringField(object, kOrdinateUnits);
    const std::string xlabel = StringField(object, kAbscissaLabel);
    std::string xunits = StringField(object, kAbscissaUnits);
    if (xunits.empty() && !obj_has_field(object, kAbscissaValues) &&
        obj_has_field(object, kSpectrumStart)) {
      xunits = "eV";  // the unit of the scan's start and step
    }
    if (!ylabel.empty()) ok = ok && AttrString(ys, "long_name", ylabel);
    if (!yunits.empty()) ok = ok && AttrString(ys, "units", yunits);
    if (!xlabel.empty()) ok = ok && AttrString(xs, "long_name", xlabel);
    if (!xunits.empty()) ok = ok && AttrString(xs, "units", xunits);
  }
  if (ys >= 0) H5Dclose(ys);
  if (xs >= 0) H5Dclose(xs);
  H5Gclose(data);
  return ok;
}

class Hdf5Sink : public ExportSink {
 public:
  Hdf5Sink(const std::string &path, const std::string &source, FILE *err)
      : path_(path), source_(source), err_(err) {}
  ~Hdf5Sink() override {
    if (file_ >= 0) H5Fclose(file_);
  }

  bool Begin(const IndexSnapshot &snap) override {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    H5Pset_libver_bounds(fapl, H5F_LIBVER_V18, H5F_LIBVER_LATEST);
    file_ = H5Fcreate(path_.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
    H5Pclose(fapl);
    if (file_ < 0) {
      Error(err_, path_, "cannot create the HDF5 file");
      return false;
    }
    const bool ok = AttrString(file_, "NX_class", "NXroot") &&
                    AttrString(file_, "creator", std::string("dset ") + Version()) &&
                    AttrString(file_, "file_name", source_) &&
                    AttrString(file_, "identity", snap.identity) &&
                    AttrString(file_, "comment", snap.comment);
    if (!ok) Error(err_, path_, "cannot write the HDF5 file");
    return ok;
  }

  bool Record(const ExportRecord &rec) override {
    const std::string name = fmt::format("record_{}", rec.row->number);
    const hid_t entry = Group(file_, name, "NXentry");
    if (entry < 0) return Failed();
    const int32_t number = rec.row->number;
    bool ok = AttrScalar(entry, "record", H5T_NATIVE_INT32, &number) &&
              AttrString(entry, "name", rec.row->name) &&
              AttrString(entry, "kind", KindName(rec.row->vital)) &&
              AttrScalar(entry, "version", H5T_NATIVE_INT32, &rec.object->version) &&
              WriteFields(entry, rec.object);
    std::vector<double> x, y;
    if (ok && SpectrumOf(rec.object, &x, &y)) {
      ok = WriteSpectrum(entry, rec.object, x, y) && AttrString(entry, "default", "spectrum");
      if (ok && first_spectrum_.empty()) first_spectrum_ = name;
    }
    H5Gclose(entry);
    if (!ok) return Failed();
    ++written;
    return true;
  }

  bool End() override {
    bool ok = file_ >= 0;
    if (ok && !first_spectrum_.empty()) ok = AttrString(file_, "default", first_spectrum_);
    if (file_ >= 0 && H5Fclose(file_) < 0) ok = false;
    file_ = -1;
    if (!ok && !failed_) Error(err_, path_, "cannot finish the HDF5 file");
    return ok && !failed_;
  }

 private:
  bool Failed() {
    if (!failed_) Error(err_, path_, "cannot write a record to the HDF5 file");
    failed_ = true;
    return false;
  }

  std::string path_, source_;
  FILE *err_;
  hid_t file_ = -1;
  std::string first_spectrum_;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<ExportSink> MakeHdf5Sink(const std::string &path, const std::string &source,
                                         FILE *err) {
  return std::make_unique<Hdf5Sink>(path, source, err);
}

}  // namespace dset::tool
