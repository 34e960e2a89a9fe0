// The HDF5 export, laid out in the NeXus conventions: the root an NXroot,
// one NXentry group per record, scalars as attributes (units in
// "<name>_units"), arrays as datasets (chunked and deflated when large),
// texts as strings, enums by name, nested OBJECTs as NXcollection subgroups,
// for every spectrum an NXdata group "spectrum" whose signal and axes name
// its ordinate and abscissa, for every map an NXdata group "map" with its
// counts as an image, and a default chain from the root.
#include <dset/fields.h>
#include <fmt/format.h>
#include <hdf5.h>

#include <cstring>

#include "export.h"
#include "field_view.h"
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
    case TYPE_EN_CHAR:
      return H5T_NATIVE_SCHAR;
    case TYPE_EN_SHORT:
      return H5T_NATIVE_SHORT;
    case TYPE_EN_INT:
    case TYPE_EN_LONG:
      return H5T_NATIVE_INT32;
    case TYPE_EN_FLOAT:
      return H5T_NATIVE_FLOAT;
    case TYPE_EN_DOUBLE:
      return H5T_NATIVE_DOUBLE;
    case TYPE_EN_UNSIGNED_CHAR:
      return H5T_NATIVE_UCHAR;
    case TYPE_EN_UNSIGNED_SHORT:
      return H5T_NATIVE_USHORT;
    case TYPE_EN_UNSIGNED_INT:
    case TYPE_EN_UNSIGNED_LONG:
      return H5T_NATIVE_UINT32;
    default:
      return -1;
  }
}

// A dataset of `rank` (1 or 2) dimensions; large ones chunked (by whole
// rows) and deflated.
hid_t DatasetND(hid_t loc, const std::string &name, hid_t type, int rank, const hsize_t *dims,
                const void *data) {
  const hid_t space = H5Screate_simple(rank, dims, nullptr);
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  const hsize_t n = rank == 1 ? dims[0] : dims[0] * dims[1];
  if (n >= kCompressFrom) {
    hsize_t chunk[2] = {dims[0], rank == 2 ? dims[1] : 1};
    const hsize_t row = rank == 2 && dims[1] > 0 ? dims[1] : 1;
    const hsize_t rows = kChunk / row > 0 ? kChunk / row : 1;
    chunk[0] = dims[0] < rows ? dims[0] : rows;
    if (rank == 1) chunk[0] = n < kChunk ? n : kChunk;
    H5Pset_chunk(dcpl, rank, chunk);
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

hid_t Dataset1D(hid_t loc, const std::string &name, hid_t type, hsize_t n, const void *data) {
  return DatasetND(loc, name, type, 1, &n, data);
}

bool WriteFields(hid_t group, const OBJECT *object);

hid_t Group(hid_t loc, const std::string &name, const char *nx_class) {
  // Links keep their creation order (fields by ID) for readers that list
  // groups in that order; tracked without an index, which would cost a
  // B-tree per group.
  const hid_t gcpl = H5Pcreate(H5P_GROUP_CREATE);
  H5Pset_link_creation_order(gcpl, H5P_CRT_ORDER_TRACKED);
  const hid_t g = H5Gcreate2(loc, name.c_str(), H5P_DEFAULT, gcpl, H5P_DEFAULT);
  H5Pclose(gcpl);
  if (g >= 0 && !AttrString(g, "NX_class", nx_class)) {
    H5Gclose(g);
    return -1;
  }
  return g;
}

bool WriteField(hid_t group, const FieldView &v) {
  const std::string &name = v.identifier;
  switch (v.kind) {
    case ValueKind::kStruct:
      return true;  // never in OBJECTs
    case ValueKind::kObject: {
      const hid_t sub = Group(group, name, "NXcollection");
      if (sub < 0) return false;
      bool ok = true;
      if (!v.is_array) {
        ok = WriteFields(sub, v.Object(0));
      } else {
        for (int32_t i = 0; i < v.count && ok; ++i) {
          const hid_t item = Group(sub, fmt::format("item_{}", i), "NXcollection");
          ok = item >= 0 && WriteFields(item, v.Object(i));
          if (item >= 0) H5Gclose(item);
        }
      }
      H5Gclose(sub);
      return ok;
    }
    case ValueKind::kVoid: {
      const int32_t count = v.is_array ? v.count : 1;
      return AttrScalar(group, name, H5T_NATIVE_INT32, &count);
    }
    case ValueKind::kEnum: {
      if (!v.is_array) return AttrString(group, name, v.EnumName(0));
      std::vector<std::string> names;
      std::vector<const char *> ptrs;
      for (int32_t i = 0; i < v.count; ++i) names.push_back(v.EnumName(i));
      for (const std::string &n : names) ptrs.push_back(n.c_str());
      const hid_t type = StringType();
      const hid_t ds = Dataset1D(group, name, type, ptrs.size(), ptrs.data());
      H5Tclose(type);
      if (ds < 0) return false;
      H5Dclose(ds);
      return true;
    }
    case ValueKind::kText:
      return AttrString(group, name,
                        v.is_array ? v.Text() : std::string(1, *static_cast<const char *>(v.data)));
    case ValueKind::kNumber:
      break;
  }
  const hid_t type = NativeType(v.builtin);
  if (type < 0) return true;
  if (!v.is_array) {
    bool ok = AttrScalar(group, name, type, v.data);
    if (ok && v.units != nullptr) ok = AttrString(group, name + "_units", v.units);
    return ok;
  }
  const hid_t ds = Dataset1D(group, name, type, static_cast<hsize_t>(v.count), v.data);
  if (ds < 0) return false;
  bool ok = AttrScalar(ds, "field_id", H5T_NATIVE_INT32, &v.id) &&
            AttrString(ds, "long_name", *v.description != '\0' ? v.description : name);
  if (ok && v.units != nullptr) ok = AttrString(ds, "units", v.units);
  H5Dclose(ds);
  return ok;
}

bool WriteFields(hid_t group, const OBJECT *object) {
  for (const FieldView &v : FieldsOf(object)) {
    if (!WriteField(group, v)) return false;
  }
  return true;
}

// The NXdata group of a spectrum.
// The record's own dataset `field` linked into `data` as `link` when it
// holds `n` elements (so the values are stored once), else a new dataset.
hid_t LinkOrWrite(hid_t entry, int32_t field, hid_t data, const char *link, hid_t type, hsize_t n,
                  const void *values) {
  const DICT_ENTRY *e = getdictbynumber(field);
  if (e != nullptr && e->name != nullptr && H5Lexists(entry, e->name, H5P_DEFAULT) > 0) {
    const hid_t ds = H5Dopen2(entry, e->name, H5P_DEFAULT);
    const hid_t space = ds >= 0 ? H5Dget_space(ds) : -1;
    const bool same = space >= 0 && H5Sget_simple_extent_npoints(space) == static_cast<hssize_t>(n);
    if (space >= 0) H5Sclose(space);
    if (ds >= 0) H5Dclose(ds);
    if (same && H5Lcreate_hard(entry, e->name, data, link, H5P_DEFAULT, H5P_DEFAULT) >= 0) {
      return H5Dopen2(data, link, H5P_DEFAULT);
    }
  }
  return Dataset1D(data, link, type, n, values);
}

// Sets a text attribute, replacing one of that name.
bool SetAttrString(hid_t loc, const char *name, const std::string &value) {
  if (H5Aexists(loc, name) > 0 && H5Adelete(loc, name) < 0) return false;
  return AttrString(loc, name, value);
}

// The NXdata group of a spectrum. Its ordinate (and abscissa, when the
// record has abscissa values) are the record's own datasets, linked.
bool WriteSpectrum(hid_t entry, OBJECT *object, const std::vector<double> &x,
                   const std::vector<double> &y) {
  const hid_t data = Group(entry, "spectrum", "NXdata");
  if (data < 0) return false;
  std::vector<float> yf(y.begin(), y.end());
  bool ok = AttrString(data, "signal", "ordinate") && AttrString(data, "axes", "abscissa");
  const hid_t ys = ok ? LinkOrWrite(entry, kOrdinateValues, data, "ordinate", H5T_NATIVE_FLOAT,
                                    yf.size(), yf.data())
                      : -1;
  const hid_t xs = ys >= 0 ? LinkOrWrite(entry, kAbscissaValues, data, "abscissa",
                                         H5T_NATIVE_DOUBLE, x.size(), x.data())
                           : -1;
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
    if (!ylabel.empty()) ok = ok && SetAttrString(ys, "long_name", ylabel);
    if (!yunits.empty()) ok = ok && SetAttrString(ys, "units", yunits);
    if (!xlabel.empty()) ok = ok && SetAttrString(xs, "long_name", xlabel);
    if (!xunits.empty()) ok = ok && SetAttrString(xs, "units", xunits);
  }
  if (ys >= 0) H5Dclose(ys);
  if (xs >= 0) H5Dclose(xs);
  H5Gclose(data);
  return ok;
}

// The NXdata group of a map: its counts as an image of lines by points,
// when the record's dimensions account for every count. False when the
// record holds no such map.
bool WriteMap(hid_t entry, OBJECT *object, bool *ok) {
  int32_t n = 0, points = 0, lines = 0;
  int32_t *counts = nullptr;
  if (obj_get_int_array(object, kMapCounts, &n, &counts) != 0 ||
      obj_get_int(object, kMapPointsX, &points) != 0 ||
      obj_get_int(object, kMapLinesY, &lines) != 0 || points <= 0 || lines <= 0 ||
      static_cast<long long>(points) * lines != n) {
    return false;
  }
  const hid_t data = Group(entry, "map", "NXdata");
  *ok = data >= 0 && AttrString(data, "signal", "counts") &&
        AttrString(data, "interpretation", "image");
  const hsize_t dims[2] = {static_cast<hsize_t>(lines), static_cast<hsize_t>(points)};
  const hid_t ds = *ok ? DatasetND(data, "counts", H5T_NATIVE_INT32, 2, dims, counts) : -1;
  *ok = *ok && ds >= 0 && AttrString(ds, "interpretation", "image");
  if (ds >= 0) H5Dclose(ds);
  if (data >= 0) H5Gclose(data);
  return true;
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
    const hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
    H5Pset_link_creation_order(fcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED);
    file_ = H5Fcreate(path_.c_str(), H5F_ACC_TRUNC, fcpl, fapl);
    H5Pclose(fcpl);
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
    } else if (ok && WriteMap(entry, rec.object, &ok)) {
      ok = ok && AttrString(entry, "default", "map");
      if (ok && first_map_.empty()) first_map_ = name;
    }
    H5Gclose(entry);
    if (!ok) return Failed();
    ++written;
    return true;
  }

  bool End() override {
    bool ok = file_ >= 0;
    const std::string &first = first_spectrum_.empty() ? first_map_ : first_spectrum_;
    if (ok && !first.empty()) ok = AttrString(file_, "default", first);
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
  std::string first_spectrum_, first_map_;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<ExportSink> MakeHdf5Sink(const std::string &path, const std::string &source,
                                         FILE *err) {
  return std::make_unique<Hdf5Sink>(path, source, err);
}

}  // namespace dset::tool
