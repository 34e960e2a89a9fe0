// The HDF5 export, laid out in the NeXus conventions: the root an NXroot and
// a default chain from it to the first spectrum or map. Two layouts:
//
//  records (the default): one NXentry group per record; scalars as
//    attributes (units in "<name>_units"), arrays as datasets, texts as
//    strings, enums by name, nested OBJECTs as NXcollection subgroups, for
//    every spectrum an NXdata group "spectrum" whose signal and axes name its
//    ordinate and abscissa, for every map an NXdata group "map" with its
//    counts as an image.
//  stacked: the spectra of the first spectrum's length and axis as one
//    NXdata "spectra/data": a (records x points) ordinate, the axes "record"
//    and "abscissa", and the records' scalar fields as columns (1-D datasets
//    of one row per record) beside it. Every other record is written as its
//    own entry, as in the default layout, and said.
//
// Size and speed: the file uses the 1.10 format (version 2 object headers,
// compact link and attribute storage kept far past the library's default of
// eight, no modification times), so a record's group, its attributes and its
// small datasets live in a few object headers instead of a heap and B-trees
// each. Arrays of up to kCompactBytes are stored in their object header,
// arrays up to kChunkFromBytes contiguously, larger ones chunked, shuffled
// and deflated. A record's entry is built as an anonymous group and linked
// into the file only once all of it is written, so a record that cannot be
// written leaves nothing behind.
#include <dset/fields.h>
#include <fmt/format.h>
#include <hdf5.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "export.h"
#include "field_view.h"
#include "known_fields.h"
#include "text_encoding.h"

namespace dset::tool {

namespace {

constexpr size_t kCompactBytes = 8192;     // arrays up to this live in their object header
constexpr size_t kChunkFromBytes = 65536;  // arrays from this size are chunked and deflated
constexpr hsize_t kChunkBytes = 1 << 20;   // bytes per chunk of a chunked array
constexpr unsigned kMaxCompact = 4096;     // links and attributes kept in the object header
constexpr unsigned kMinDense = 4000;
constexpr int kDeflateLevel = 6;
constexpr int kStackDeflateLevel = 1;  // the stack is large and written at once: speed first
constexpr int kMisfitsSaid = 10;
constexpr size_t kMetadataCacheBytes = 8 << 20;       // records named in messages before a count

// An HDF5 identifier, closed at scope end.
class Id {
 public:
  Id() = default;
  Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  Id(Id &&other) noexcept : id_(std::exchange(other.id_, -1)), close_(other.close_) {}
  Id &operator=(Id &&other) noexcept {
    if (this != &other) {
      Reset();
      id_ = std::exchange(other.id_, -1);
      close_ = other.close_;
    }
    return *this;
  }
  Id(const Id &) = delete;
  Id &operator=(const Id &) = delete;
  ~Id() { Reset(); }

  hid_t get() const { return id_; }
  bool ok() const { return id_ >= 0; }
  // Closes now; false when closing failed (a write that did not land).
  bool Close() {
    const bool ok = id_ < 0 || close_(id_) >= 0;
    id_ = -1;
    return ok;
  }

 private:
  void Reset() {
    if (id_ >= 0) close_(id_);
    id_ = -1;
  }
  hid_t id_ = -1;
  herr_t (*close_)(hid_t) = nullptr;
};

Id Plist(hid_t cls) { return Id(H5Pcreate(cls), H5Pclose); }
Id Space(hid_t id) { return Id(id, H5Sclose); }
Id Type(hid_t id) { return Id(id, H5Tclose); }
Id Dataset(hid_t id) { return Id(id, H5Dclose); }
Id GroupId(hid_t id) { return Id(id, H5Gclose); }

Id StringType() {
  Id t = Type(H5Tcopy(H5T_C_S1));
  H5Tset_size(t.get(), H5T_VARIABLE);
  H5Tset_cset(t.get(), H5T_CSET_UTF8);
  return t;
}

// The property lists every object of the file is created with, made once.
struct Plists {
  Id group;       // groups: compact links and attributes, creation order tracked
  Id compact;     // small arrays, in their object header
  Id contiguous;  // middle-sized arrays
  Id chunked;     // large arrays: the chunk size is set per dataset on a copy
  Id texts;       // arrays of variable-length texts, which need a fill value

  bool Make() {
    group = Plist(H5P_GROUP_CREATE);
    compact = Plist(H5P_DATASET_CREATE);
    contiguous = Plist(H5P_DATASET_CREATE);
    chunked = Plist(H5P_DATASET_CREATE);
    texts = Plist(H5P_DATASET_CREATE);
    if (!group.ok() || !compact.ok() || !contiguous.ok() || !chunked.ok() || !texts.ok())
      return false;
    // Tracked without an index, which would cost a B-tree per group.
    bool ok = H5Pset_link_creation_order(group.get(), H5P_CRT_ORDER_TRACKED) >= 0 &&
              H5Pset_link_phase_change(group.get(), kMaxCompact, kMinDense) >= 0;
    for (const Id *p : {&group, &compact, &contiguous, &chunked, &texts}) {
      ok = ok && H5Pset_obj_track_times(p->get(), 0) >= 0 &&
           H5Pset_attr_phase_change(p->get(), kMaxCompact, kMinDense) >= 0;
    }
    ok = ok && H5Pset_layout(compact.get(), H5D_COMPACT) >= 0 &&
         H5Pset_layout(contiguous.get(), H5D_CONTIGUOUS) >= 0;
    // Every element is written at creation: no fill pass before it.
    for (const Id *p : {&compact, &contiguous, &chunked})
      ok = ok && H5Pset_fill_time(p->get(), H5D_FILL_TIME_NEVER) >= 0;
    return ok && H5Pset_shuffle(chunked.get()) >= 0 &&
           H5Pset_deflate(chunked.get(), kDeflateLevel) >= 0;
  }
};

// Attribute writers. A name taken already (a field whose identifier meets
// another's "_units" attribute) keeps its first value.
// Texts of attributes are fixed-length UTF-8 strings, NUL-terminated: a
// variable-length one would add a global heap object per attribute.
Id FixedStringType(size_t longest) {
  Id t = Type(H5Tcopy(H5T_C_S1));
  if (t.ok() && (H5Tset_size(t.get(), longest + 1) < 0 ||
                 H5Tset_cset(t.get(), H5T_CSET_UTF8) < 0)) {
    return {};
  }
  return t;
}

bool AttrString(hid_t loc, const std::string &name, const std::string &value) {
  if (H5Aexists(loc, name.c_str()) > 0) return true;
  const Id type = FixedStringType(value.size());
  const Id space = Space(H5Screate(H5S_SCALAR));
  Id attr(H5Acreate2(loc, name.c_str(), type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT),
          H5Aclose);
  return attr.ok() && H5Awrite(attr.get(), type.get(), value.c_str()) >= 0 && attr.Close();
}

bool AttrScalar(hid_t loc, const std::string &name, hid_t type, const void *value) {
  if (H5Aexists(loc, name.c_str()) > 0) return true;
  const Id space = Space(H5Screate(H5S_SCALAR));
  Id attr(H5Acreate2(loc, name.c_str(), type, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  return attr.ok() && H5Awrite(attr.get(), type, value) >= 0 && attr.Close();
}

// Sets a text attribute, replacing one of that name.
bool SetAttrString(hid_t loc, const char *name, const std::string &value) {
  if (H5Aexists(loc, name) > 0 && H5Adelete(loc, name) < 0) return false;
  return AttrString(loc, name, value);
}

// A 1-D attribute of texts.
bool AttrStrings(hid_t loc, const char *name, const std::vector<std::string> &values) {
  size_t longest = 0;
  for (const std::string &v : values) longest = std::max(longest, v.size());
  std::vector<char> data(values.size() * (longest + 1), '\0');
  for (size_t i = 0; i < values.size(); ++i)
    std::memcpy(data.data() + i * (longest + 1), values[i].data(), values[i].size());
  const Id type = FixedStringType(longest);
  const hsize_t n = values.size();
  const Id space = Space(H5Screate_simple(1, &n, nullptr));
  Id attr(H5Acreate2(loc, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  return attr.ok() && H5Awrite(attr.get(), type.get(), data.data()) >= 0 && attr.Close();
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

// Groups and datasets of the file, created with its property lists.
class Objects {
 public:
  explicit Objects(const Plists &p) : p_(p) {}

  // A new group `name` in `loc` with its NX_class, or -1.
  Id Group(hid_t loc, const std::string &name, const char *nx_class) const {
    Id g = GroupId(H5Gcreate2(loc, name.c_str(), H5P_DEFAULT, p_.group.get(), H5P_DEFAULT));
    if (g.ok() && !AttrString(g.get(), "NX_class", nx_class)) return {};
    return g;
  }

  // A new group in the file that no link reaches yet.
  Id AnonymousGroup(hid_t file, const char *nx_class) const {
    Id g = GroupId(H5Gcreate_anon(file, p_.group.get(), H5P_DEFAULT));
    if (g.ok() && !AttrString(g.get(), "NX_class", nx_class)) return {};
    return g;
  }

  // A dataset of `rank` (1 or 2) dimensions holding `data`, stored by its
  // size: compact, contiguous, or chunked by whole rows and deflated.
  Id Array(hid_t loc, const std::string &name, hid_t type, int rank, const hsize_t *dims,
           const void *data) const {
    const Id space = Space(H5Screate_simple(rank, dims, nullptr));
    const hsize_t n = rank == 1 ? dims[0] : dims[0] * dims[1];
    const bool text = H5Tis_variable_str(type) > 0;
    const size_t bytes = static_cast<size_t>(n) * H5Tget_size(type);
    Id copy;
    hid_t dcpl = text ? p_.texts.get() : p_.contiguous.get();
    if (text) {
      // contiguous, whatever the size
    } else if (bytes <= kCompactBytes && n > 0) {
      dcpl = p_.compact.get();
    } else if (bytes >= kChunkFromBytes) {
      const hsize_t row = rank == 2 && dims[1] > 0 ? dims[1] : 1;
      const hsize_t per_chunk = std::max<hsize_t>(1, kChunkBytes / H5Tget_size(type) / row);
      hsize_t chunk[2] = {std::min(rank == 2 ? dims[0] : n, per_chunk), row};
      copy = Id(H5Pcopy(p_.chunked.get()), H5Pclose);
      if (!copy.ok() || H5Pset_chunk(copy.get(), rank, chunk) < 0) return {};
      dcpl = copy.get();
    }
    Id ds = Dataset(H5Dcreate2(loc, name.c_str(), type, space.get(), H5P_DEFAULT, dcpl,
                               H5P_DEFAULT));
    if (ds.ok() && n > 0 && H5Dwrite(ds.get(), type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0)
      return {};
    return ds;
  }

  Id Array1D(hid_t loc, const std::string &name, hid_t type, hsize_t n, const void *data) const {
    return Array(loc, name, type, 1, &n, data);
  }

  const Plists &plists() const { return p_; }

 private:
  const Plists &p_;
};

// ---- the per-record layout ----

bool WriteFields(const Objects &h, hid_t group, const OBJECT *object);

// An array of OBJECTs whose items hold the same flat fields (numbers,
// enums, texts, voids; each ID once, in the same order) as one compound
// dataset: a row per item, a column per field, enums by name, texts as
// fixed-length UTF-8, a void as 1; the units of a column in the attribute
// "<column>_units". False with nothing written when the items are not such
// a table.
bool WriteTable(const Objects &h, hid_t group, const FieldView &v, bool *written) {
  *written = false;
  if (v.count <= 0) return true;
  std::vector<std::vector<FieldView>> rows;
  for (int32_t i = 0; i < v.count; ++i) {
    rows.push_back(FieldsOf(v.Object(i)));
    const std::vector<FieldView> &r = rows.back();
    if (r.empty() || r.size() != rows.front().size()) return true;
    for (size_t k = 0; k < r.size(); ++k) {
      const FieldView &f = r[k];
      if (f.id != rows.front()[k].id || (k > 0 && f.id == r[k - 1].id)) return true;
      if (f.kind == ValueKind::kObject || f.kind == ValueKind::kStruct) return true;
      if (f.is_array && f.kind != ValueKind::kText) return true;
      if (f.kind == ValueKind::kNumber && NativeType(f.builtin) < 0) return true;
    }
  }
  // The columns: their types and offsets in a row.
  const std::vector<FieldView> &first = rows.front();
  struct ColumnType {
    Id text;         // fixed-length string type of a text or enum column
    hid_t type = -1;
    size_t offset = 0, size = 0;
  };
  std::vector<ColumnType> columns(first.size());
  std::vector<std::vector<std::string>> texts(first.size());
  size_t row_size = 0;
  for (size_t k = 0; k < first.size(); ++k) {
    ColumnType &c = columns[k];
    const FieldView &f = first[k];
    if (f.kind == ValueKind::kText || f.kind == ValueKind::kEnum) {
      size_t longest = 0;
      for (const std::vector<FieldView> &r : rows) {
        const FieldView &x = r[k];
        texts[k].push_back(x.kind == ValueKind::kEnum ? x.EnumName(0) : x.Utf8Text());
        longest = std::max(longest, texts[k].back().size());
      }
      c.text = FixedStringType(longest);
      if (!c.text.ok()) return false;
      c.type = c.text.get();
    } else {
      c.type = f.kind == ValueKind::kVoid ? H5T_NATIVE_INT32 : NativeType(f.builtin);
    }
    c.size = H5Tget_size(c.type);
    c.offset = row_size;
    row_size += c.size;
  }
  const Id row_type = Type(H5Tcreate(H5T_COMPOUND, row_size));
  if (!row_type.ok()) return false;
  for (size_t k = 0; k < first.size(); ++k) {
    if (H5Tinsert(row_type.get(), first[k].identifier.c_str(), columns[k].offset,
                  columns[k].type) < 0) {
      return false;
    }
  }
  std::vector<unsigned char> data(row_size * rows.size(), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    unsigned char *row = data.data() + i * row_size;
    for (size_t k = 0; k < first.size(); ++k) {
      const FieldView &f = rows[i][k];
      unsigned char *at = row + columns[k].offset;
      if (!texts[k].empty()) {
        std::memcpy(at, texts[k][i].data(), texts[k][i].size());
      } else if (f.kind == ValueKind::kVoid) {
        const int32_t present = 1;
        std::memcpy(at, &present, sizeof present);
      } else {
        std::memcpy(at, f.data, columns[k].size);
      }
    }
  }
  const Id ds = h.Array1D(group, v.identifier, row_type.get(), rows.size(), data.data());
  bool ok = ds.ok() && AttrScalar(ds.get(), "field_id", H5T_NATIVE_INT32, &v.id);
  for (size_t k = 0; ok && k < first.size(); ++k) {
    if (first[k].units != nullptr)
      ok = AttrString(ds.get(), first[k].identifier + "_units", first[k].units);
  }
  *written = ok;
  return ok;
}

bool WriteField(const Objects &h, hid_t group, const FieldView &v) {
  const std::string &name = v.identifier;
  switch (v.kind) {
    case ValueKind::kStruct:
      return true;  // never in OBJECTs
    case ValueKind::kObject: {
      bool table = false;
      if (v.is_array && (!WriteTable(h, group, v, &table) || table)) return table;
      const Id sub = h.Group(group, name, "NXcollection");
      if (!sub.ok()) return false;
      if (!v.is_array) return WriteFields(h, sub.get(), v.Object(0));
      for (int32_t i = 0; i < v.count; ++i) {
        const Id item = h.Group(sub.get(), fmt::format("item_{}", i), "NXcollection");
        if (!item.ok() || !WriteFields(h, item.get(), v.Object(i))) return false;
      }
      return true;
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
      const Id type = StringType();
      return h.Array1D(group, name, type.get(), ptrs.size(), ptrs.data()).ok();
    }
    case ValueKind::kText:
      return AttrString(group, name, v.Utf8Text());
    case ValueKind::kNumber:
      break;
  }
  const hid_t type = NativeType(v.builtin);
  if (type < 0) return true;
  if (!v.is_array) {
    return AttrScalar(group, name, type, v.data) &&
           (v.units == nullptr || AttrString(group, name + "_units", v.units));
  }
  Id ds = h.Array1D(group, name, type, static_cast<hsize_t>(v.count), v.data);
  return ds.ok() && AttrScalar(ds.get(), "field_id", H5T_NATIVE_INT32, &v.id) &&
         AttrString(ds.get(), "long_name", *v.description != '\0' ? v.description : name) &&
         (v.units == nullptr || AttrString(ds.get(), "units", v.units)) && ds.Close();
}

bool WriteFields(const Objects &h, hid_t group, const OBJECT *object) {
  for (const FieldView &v : FieldsOf(object)) {
    if (!WriteField(h, group, v)) return false;
  }
  return true;
}

// The record's own dataset `field` linked into `data` as `link` when it
// holds `n` elements (so the values are stored once), else a new dataset.
Id LinkOrWrite(const Objects &h, hid_t entry, int32_t field, hid_t data, const char *link,
               hid_t type, hsize_t n, const void *values) {
  const DICT_ENTRY *e = getdictbynumber(field);
  if (e != nullptr && e->name != nullptr && H5Lexists(entry, e->name, H5P_DEFAULT) > 0) {
    bool same = false;
    {
      const Id ds = Dataset(H5Dopen2(entry, e->name, H5P_DEFAULT));
      const Id space = Space(ds.ok() ? H5Dget_space(ds.get()) : -1);
      same = space.ok() && H5Sget_simple_extent_npoints(space.get()) == static_cast<hssize_t>(n);
    }
    if (same && H5Lcreate_hard(entry, e->name, data, link, H5P_DEFAULT, H5P_DEFAULT) >= 0)
      return Dataset(H5Dopen2(data, link, H5P_DEFAULT));
  }
  return h.Array1D(data, link, type, n, values);
}

// The labels and units of a spectrum's axes.
struct AxisText {
  std::string ylabel, yunits, xlabel, xunits;
};

AxisText AxisTextOf(OBJECT *object) {
  AxisText t{StoredToUtf8(StringField(object, kOrdinateLabel)),
             StoredToUtf8(StringField(object, kOrdinateUnits)),
             StoredToUtf8(StringField(object, kAbscissaLabel)),
             StoredToUtf8(StringField(object, kAbscissaUnits))};
  if (t.xunits.empty() && !obj_has_field(object, kAbscissaValues) &&
      obj_has_field(object, kSpectrumStart)) {
    t.xunits = "eV";  // the unit of the scan's start and step
  }
  return t;
}

bool LabelAxes(hid_t ys, hid_t xs, const AxisText &t) {
  return (t.ylabel.empty() || SetAttrString(ys, "long_name", t.ylabel)) &&
         (t.yunits.empty() || SetAttrString(ys, "units", t.yunits)) &&
         (t.xlabel.empty() || SetAttrString(xs, "long_name", t.xlabel)) &&
         (t.xunits.empty() || SetAttrString(xs, "units", t.xunits));
}

// The abscissae computed from a scan's start and step, each written once
// and hard-linked from every later spectrum on the same axis with the same
// label and units (most spectra of a file share a few axes).
class AxisCache {
 public:
  // The dataset of such an axis written before, or -1.
  hid_t Find(const std::vector<double> &x, const AxisText &t) const {
    for (const Entry &e : entries_) {
      if (e.x == x && e.label == t.xlabel && e.units == t.xunits) return e.dataset.get();
    }
    return -1;
  }
  // Keeps `dataset` (opened anew) as the axis x; the oldest goes when full.
  void Add(const std::vector<double> &x, const AxisText &t, hid_t dataset) {
    if (entries_.size() == kAxes) entries_.erase(entries_.begin());
    entries_.push_back({x, t.xlabel, t.xunits, Dataset(SecondId(dataset))});
  }
  void Clear() { entries_.clear(); }

 private:
  static constexpr size_t kAxes = 8;
  // A second identifier of the same object, so that the cache's outlives
  // the caller's.
  static hid_t SecondId(hid_t dataset) {
    return H5Iinc_ref(dataset) >= 0 ? dataset : -1;
  }
  struct Entry {
    std::vector<double> x;
    std::string label, units;
    Id dataset;
  };
  std::vector<Entry> entries_;
};

// The NXdata group of a spectrum. Its ordinate (and abscissa, when the
// record has abscissa values) are the record's own datasets, linked; a
// computed abscissa is shared with the spectra before it on that axis.
bool WriteSpectrum(const Objects &h, hid_t entry, OBJECT *object, const std::vector<double> &x,
                   const std::vector<double> &y, AxisCache *axes) {
  const Id data = h.Group(entry, "spectrum", "NXdata");
  if (!data.ok() || !AttrString(data.get(), "signal", "ordinate") ||
      !AttrString(data.get(), "axes", "abscissa")) {
    return false;
  }
  const std::vector<float> yf(y.begin(), y.end());
  const Id ys = LinkOrWrite(h, entry, kOrdinateValues, data.get(), "ordinate", H5T_NATIVE_FLOAT,
                            yf.size(), yf.data());
  if (!ys.ok()) return false;
  const AxisText text = AxisTextOf(object);
  const bool computed = !obj_has_field(object, kAbscissaValues);
  const hid_t shared = computed ? axes->Find(x, text) : -1;
  if (shared >= 0) {
    AxisText y_only = text;
    y_only.xlabel.clear();
    y_only.xunits.clear();
    return H5Olink(shared, data.get(), "abscissa", H5P_DEFAULT, H5P_DEFAULT) >= 0 &&
           LabelAxes(ys.get(), shared, y_only);
  }
  const Id xs = LinkOrWrite(h, entry, kAbscissaValues, data.get(), "abscissa", H5T_NATIVE_DOUBLE,
                            x.size(), x.data());
  if (!xs.ok() || !LabelAxes(ys.get(), xs.get(), text)) return false;
  if (computed) axes->Add(x, text, xs.get());
  return true;
}

// The NXdata group of a map: its counts as an image of lines by points,
// when the record's dimensions account for every count. False when the
// record holds no such map.
bool WriteMap(const Objects &h, hid_t entry, OBJECT *object, bool *ok) {
  int32_t n = 0, points = 0, lines = 0;
  int32_t *counts = nullptr;
  if (obj_get_int_array(object, kMapCounts, &n, &counts) != 0 ||
      obj_get_int(object, kMapPointsX, &points) != 0 ||
      obj_get_int(object, kMapLinesY, &lines) != 0 || points <= 0 || lines <= 0 ||
      static_cast<long long>(points) * lines != n) {
    return false;
  }
  const Id data = h.Group(entry, "map", "NXdata");
  *ok = data.ok() && AttrString(data.get(), "signal", "counts") &&
        AttrString(data.get(), "interpretation", "image");
  const hsize_t dims[2] = {static_cast<hsize_t>(lines), static_cast<hsize_t>(points)};
  if (*ok) {
    const Id ds = h.Array(data.get(), "counts", H5T_NATIVE_INT32, 2, dims, counts);
    *ok = ds.ok() && AttrString(ds.get(), "interpretation", "image");
  }
  return true;
}

// What a record's entry holds besides its fields, for the default chain.
enum class Shown { kNothing, kSpectrum, kMap };

// Writes the record's entry and links it into the file as `name` once all
// of it is written; on a failure nothing is linked and the anonymous group
// is freed when closed.
bool WriteEntry(const Objects &h, hid_t file, const std::string &name, const ExportRecord &rec,
                AxisCache *axes, Shown *shown) {
  *shown = Shown::kNothing;
  const Id entry = h.AnonymousGroup(file, "NXentry");
  if (!entry.ok()) return false;
  const hid_t e = entry.get();
  const int32_t number = rec.row->number;
  bool ok = AttrScalar(e, "record", H5T_NATIVE_INT32, &number) &&
            AttrString(e, "name", StoredToUtf8(rec.row->name)) &&
            AttrString(e, "kind", KindName(rec.row->vital)) &&
            AttrScalar(e, "version", H5T_NATIVE_INT32, &rec.object->version) &&
            WriteFields(h, e, rec.object);
  std::vector<double> x, y;
  if (ok && SpectrumOf(rec.object, &x, &y)) {
    ok = WriteSpectrum(h, e, rec.object, x, y, axes) && AttrString(e, "default", "spectrum");
    *shown = Shown::kSpectrum;
  } else if (ok && WriteMap(h, e, rec.object, &ok)) {
    ok = ok && AttrString(e, "default", "map");
    *shown = Shown::kMap;
  }
  return ok && H5Olink(e, file, name.c_str(), H5P_DEFAULT, H5P_DEFAULT) >= 0;
}

// ---- the stacked layout ----

// One column of the stack: a 1-D dataset of one element per row, its rows
// gathered in memory until the stack writes a block of them.
class Column {
 public:
  // type: a native number type, or -1 for texts.
  Column(std::string name, hid_t type, const char *units)
      : name_(std::move(name)), type_(type), units_(units != nullptr ? units : "") {
    size_ = type_ >= 0 ? H5Tget_size(type_) : 0;
  }

  void AddNumber(const void *value) {
    const auto *b = static_cast<const unsigned char *>(value);
    numbers_.insert(numbers_.end(), b, b + size_);
  }
  void AddText(std::string text) { texts_.push_back(std::move(text)); }
  // The fill of a row without the field: NaN for a floating type, zero for
  // an integer type, an empty text.
  void AddFill() {
    if (type_ < 0) {
      texts_.emplace_back();
    } else if (H5Tget_class(type_) == H5T_FLOAT) {
      const double d = std::numeric_limits<double>::quiet_NaN();
      const float f = std::numeric_limits<float>::quiet_NaN();
      AddNumber(size_ == sizeof f ? static_cast<const void *>(&f) : &d);
    } else {
      numbers_.insert(numbers_.end(), size_, 0);
    }
  }
  size_t pending() const { return type_ < 0 ? texts_.size() : numbers_.size() / size_; }

  // Creates the dataset with `rows` rows of fill already written, then
  // appends the pending rows after them.
  bool Flush(hid_t group, const Plists &p, hsize_t rows) {
    const hsize_t n = pending();
    if (!dataset_.ok() && !Create(group, p, rows)) return false;
    const hsize_t total = rows + n;
    if (H5Dset_extent(dataset_.get(), &total) < 0) return false;
    const Id file_space = Space(H5Dget_space(dataset_.get()));
    const Id mem_space = Space(H5Screate_simple(1, &n, nullptr));
    if (!file_space.ok() || !mem_space.ok() ||
        H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, &rows, nullptr, &n, nullptr) < 0) {
      return false;
    }
    bool ok;
    if (type_ < 0) {
      std::vector<const char *> ptrs;
      for (const std::string &t : texts_) ptrs.push_back(t.c_str());
      const Id type = StringType();
      ok = H5Dwrite(dataset_.get(), type.get(), mem_space.get(), file_space.get(), H5P_DEFAULT,
                    ptrs.data()) >= 0;
    } else {
      ok = H5Dwrite(dataset_.get(), type_, mem_space.get(), file_space.get(), H5P_DEFAULT,
                    numbers_.data()) >= 0;
    }
    numbers_.clear();
    texts_.clear();
    return ok;
  }

  bool Close() { return dataset_.Close(); }

 private:
  bool Create(hid_t group, const Plists &p, hsize_t rows) {
    const hsize_t unlimited = H5S_UNLIMITED, chunk = 4096;
    const Id space = Space(H5Screate_simple(1, &rows, &unlimited));
    const Id dcpl(H5Pcopy(p.chunked.get()), H5Pclose);
    const Id text_type = StringType();
    const hid_t type = type_ >= 0 ? type_ : text_type.get();
    if (!dcpl.ok() || H5Pset_chunk(dcpl.get(), 1, &chunk) < 0 ||
        H5Pset_fill_time(dcpl.get(), H5D_FILL_TIME_IFSET) < 0 ||
        H5Pset_deflate(dcpl.get(), kStackDeflateLevel) < 0) {
      return false;
    }
    if (type_ >= 0 && H5Tget_class(type_) == H5T_FLOAT) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      if (H5Pset_fill_value(dcpl.get(), H5T_NATIVE_DOUBLE, &nan) < 0) return false;
    }
    dataset_ = Dataset(H5Dcreate2(group, name_.c_str(), type, space.get(), H5P_DEFAULT, dcpl.get(),
                                  H5P_DEFAULT));
    return dataset_.ok() && (units_.empty() || AttrString(dataset_.get(), "units", units_));
  }

  std::string name_;
  hid_t type_;
  size_t size_;
  std::string units_;
  std::vector<unsigned char> numbers_;
  std::vector<std::string> texts_;
  Id dataset_;
};

// The spectra of one length and axis as one NXdata group, written a block
// of rows at a time (a block is about kChunkBytes of ordinate values).
class Stack {
 public:
  bool started() const { return started_; }
  // A block of rows could not be written (or the stack not made): the
  // stack is left out of the file.
  bool failed() const { return failed_; }
  hsize_t points() const { return points_; }

  // Starts the stack with the first spectrum: its axis and labels.
  bool Start(const Objects &h, hid_t file, OBJECT *object, const std::vector<double> &x) {
    started_ = true;
    failed_ = !Make(h, file, object, x);
    return !failed_;
  }

  bool Make(const Objects &h, hid_t file, OBJECT *object, const std::vector<double> &x) {
    axis_ = x;
    text_ = AxisTextOf(object);
    points_ = x.size();
    block_ = std::max<size_t>(1, kChunkBytes / sizeof(float) / std::max<size_t>(1, points_));
    // Linked into the file as "spectra" only when whole (Close).
    entry_ = h.AnonymousGroup(file, "NXentry");
    data_ = entry_.ok() ? h.Group(entry_.get(), "data", "NXdata") : Id();
    if (!data_.ok() || !AttrString(entry_.get(), "default", "data")) return false;
    const std::vector<std::string> axes = {"record", "abscissa"};
    const int32_t zero = 0, one = 1;
    if (!AttrString(data_.get(), "signal", "ordinate") || !AttrStrings(data_.get(), "axes", axes) ||
        !AttrScalar(data_.get(), "record_indices", H5T_NATIVE_INT32, &zero) ||
        !AttrScalar(data_.get(), "abscissa_indices", H5T_NATIVE_INT32, &one)) {
      return false;
    }
    const hsize_t dims[2] = {0, points_}, max[2] = {H5S_UNLIMITED, points_};
    const hsize_t chunk[2] = {block_, std::max<hsize_t>(1, points_)};
    const Id space = Space(H5Screate_simple(2, dims, max));
    const Id dcpl(H5Pcopy(h.plists().chunked.get()), H5Pclose);
    if (!dcpl.ok() || H5Pset_chunk(dcpl.get(), 2, chunk) < 0 ||
        H5Pset_deflate(dcpl.get(), kStackDeflateLevel) < 0) {
      return false;
    }
    signal_ = Dataset(H5Dcreate2(data_.get(), "ordinate", H5T_NATIVE_FLOAT, space.get(),
                                 H5P_DEFAULT, dcpl.get(), H5P_DEFAULT));
    const Id xs = h.Array1D(data_.get(), "abscissa", H5T_NATIVE_DOUBLE, points_, axis_.data());
    return signal_.ok() && xs.ok() && AttrString(signal_.get(), "interpretation", "image") &&
           LabelAxes(signal_.get(), xs.get(), text_);
  }

  // True when the spectrum has the stack's length and axis.
  bool Fits(OBJECT *object, const std::vector<double> &x) const {
    return x == axis_ && AxisTextOf(object).xunits == text_.xunits;
  }

  // Adds the record as a row: its ordinate and its scalar fields. The names
  // of fields that have no place in a row are added to *left_out.
  bool Add(const Objects &h, const ExportRecord &rec, const std::vector<double> &y,
           std::map<std::string, long long> *left_out) {
    ordinates_.insert(ordinates_.end(), y.begin(), y.end());
    const int32_t number = rec.row->number;
    record_.AddNumber(&number);
    name_.AddText(StoredToUtf8(rec.row->name));
    version_.AddNumber(&rec.object->version);
    for (const FieldView &v : FieldsOf(rec.object)) {
      if (v.id == kOrdinateValues || v.id == kAbscissaValues) continue;  // the signal and axis
      Column *c = ColumnFor(v);
      if (c == nullptr) {
        ++(*left_out)[v.identifier];
        continue;
      }
      if (c->pending() > pending_) continue;  // a repeated field: its first value
      if (v.kind == ValueKind::kNumber) {
        c->AddNumber(v.data);
      } else if (v.kind == ValueKind::kVoid) {
        const int32_t present = 1;
        c->AddNumber(&present);
      } else if (v.kind == ValueKind::kEnum) {
        c->AddText(v.EnumName(0));
      } else {
        c->AddText(v.Utf8Text());
      }
    }
    ++pending_;
    for (auto &[id, c] : columns_) {
      while (c.pending() < pending_) c.AddFill();
    }
    return pending_ < block_ || Flush(h);
  }

  // Writes the pending rows.
  bool Flush(const Objects &h) {
    if (pending_ == 0) return true;
    const hsize_t total[2] = {rows_ + pending_, points_};
    bool ok = H5Dset_extent(signal_.get(), total) >= 0;
    const Id file_space = Space(ok ? H5Dget_space(signal_.get()) : -1);
    const hsize_t start[2] = {rows_, 0}, count[2] = {pending_, points_};
    const Id mem_space = Space(H5Screate_simple(2, count, nullptr));
    ok = ok && file_space.ok() && mem_space.ok() &&
         H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) >=
             0 &&
         H5Dwrite(signal_.get(), H5T_NATIVE_FLOAT, mem_space.get(), file_space.get(), H5P_DEFAULT,
                  ordinates_.data()) >= 0;
    for (Column *c : {&record_, &name_, &version_}) ok = ok && c->Flush(data_.get(), h.plists(), rows_);
    for (auto &[id, c] : columns_) ok = ok && c.Flush(data_.get(), h.plists(), rows_);
    ordinates_.clear();
    rows_ += pending_;
    pending_ = 0;
    if (!ok) failed_ = true;
    return ok;
  }

  // Writes the last rows and, when every row was written, links the stack
  // into the file as "spectra"; false (nothing linked) otherwise.
  bool Close(const Objects &h, hid_t file) {
    bool ok = !failed_ && Flush(h);
    for (Column *c : {&record_, &name_, &version_}) ok = c->Close() && ok;
    for (auto &[id, c] : columns_) ok = c.Close() && ok;
    ok = signal_.Close() && ok;
    ok = data_.Close() && ok;
    ok = ok && H5Olink(entry_.get(), file, "spectra", H5P_DEFAULT, H5P_DEFAULT) >= 0;
    return entry_.Close() && ok;
  }

 private:
  // The column of a scalar field, made at its first row; null for a field
  // that has no place in a row (arrays, nested OBJECTs).
  Column *ColumnFor(const FieldView &v) {
    const bool text = v.kind == ValueKind::kText;
    if (v.is_array && !text) return nullptr;
    hid_t type = -1;
    if (v.kind == ValueKind::kNumber) {
      type = NativeType(v.builtin);
      if (type < 0) return nullptr;
    } else if (v.kind == ValueKind::kVoid) {
      type = H5T_NATIVE_INT32;
    } else if (v.kind != ValueKind::kEnum && !text) {
      return nullptr;
    }
    auto it = columns_.find(v.id);
    if (it == columns_.end()) {
      it = columns_.emplace(v.id, Column(v.identifier, type, v.units)).first;
      for (size_t k = 0; k < pending_; ++k) it->second.AddFill();
    }
    return &it->second;
  }

  bool started_ = false, failed_ = false;
  std::vector<double> axis_;
  AxisText text_;
  hsize_t points_ = 0;
  hsize_t block_ = 1;  // rows written at once
  hsize_t rows_ = 0;   // rows written
  hsize_t pending_ = 0;
  std::vector<float> ordinates_;  // the pending rows' ordinates
  Column record_{"record", H5T_NATIVE_INT32, nullptr};
  Column name_{"name", -1, nullptr};
  Column version_{"version", H5T_NATIVE_INT32, nullptr};
  std::map<int32_t, Column> columns_;
  Id entry_, data_, signal_;
};

class Hdf5Sink : public ExportSink {
 public:
  Hdf5Sink(const std::string &path, const std::string &source, bool stacked, FILE *err)
      : path_(path), source_(source), stacked_(stacked), err_(err) {}
  ~Hdf5Sink() override {
    stack_ = Stack();
    axes_.Clear();
    plists_ = Plists();
    file_.Close();
  }

  bool Begin(const IndexSnapshot &snap) override {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const Id fapl = Plist(H5P_FILE_ACCESS);
    const Id fcpl = Plist(H5P_FILE_CREATE);
    // The 1.10 format: version 2 object headers and the compact storage
    // of links and attributes in them.
    bool ok = fapl.ok() && fcpl.ok() &&
              H5Pset_libver_bounds(fapl.get(), H5F_LIBVER_V110, H5F_LIBVER_LATEST) >= 0 &&
              H5Pset_link_creation_order(fcpl.get(),
                                         H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED) >= 0 &&
              H5Pset_obj_track_times(fcpl.get(), 0) >= 0;
    // The metadata cache bounded at a few megabytes: records are written
    // once, in order, so a larger cache only holds more of what is done.
    H5AC_cache_config_t mdc;
    mdc.version = H5AC__CURR_CACHE_CONFIG_VERSION;
    ok = ok && H5Pget_mdc_config(fapl.get(), &mdc) >= 0;
    mdc.set_initial_size = 1;
    mdc.initial_size = 1 << 20;
    mdc.min_size = 1 << 20;
    mdc.max_size = kMetadataCacheBytes;
    ok = ok && H5Pset_mdc_config(fapl.get(), &mdc) >= 0;
    if (ok) file_ = Id(H5Fcreate(path_.c_str(), H5F_ACC_TRUNC, fcpl.get(), fapl.get()), H5Fclose);
    if (!file_.ok()) {
      Error(err_, path_, "cannot create the HDF5 file");
      return false;
    }
    ok = plists_.Make() && AttrString(file_.get(), "NX_class", "NXroot") &&
         AttrString(file_.get(), "creator", std::string("dset ") + Version()) &&
         AttrString(file_.get(), "file_name", NameToUtf8(source_)) &&
         AttrString(file_.get(), "identity", StoredToUtf8(snap.identity)) &&
         AttrString(file_.get(), "comment", StoredToUtf8(snap.comment));
    if (!ok) Error(err_, path_, "cannot write the HDF5 file");
    return ok;
  }

  bool Record(const ExportRecord &rec) override {
    const Objects h(plists_);
    if (stacked_) {
      std::vector<double> x, y;
      if (SpectrumOf(rec.object, &x, &y)) {
        if (!stack_.started()) {
          if (stack_.Start(h, file_.get(), rec.object, x)) {
            first_spectrum_ = "spectra";
          } else {
            failed_ = true;
            Error(err_, path_,
                  "the stack of spectra cannot be made; spectra written as their own entries");
          }
        }
        if (!stack_.failed() && stack_.Fits(rec.object, x)) {
          if (!stack_.Add(h, rec, y, &left_out_)) return Failed(rec);
          ++written;
          ++stacked_rows_;
          return true;
        }
      }
      if (!stack_.failed() && misfits_++ < kMisfitsSaid) {
        Error(err_, path_,
              stack_.started()
                  ? fmt::format("record {} ({}) is not a spectrum of {} points on the stack's "
                                "axis; written as its own entry",
                                rec.row->number, rec.row->name, stack_.points())
                  : fmt::format("record {} ({}) is not a spectrum; written as its own entry",
                                rec.row->number, rec.row->name));
      }
    }
    const std::string name = fmt::format("record_{}", rec.row->number);
    Shown shown = Shown::kNothing;
    if (!WriteEntry(h, file_.get(), name, rec, &axes_, &shown)) return Failed(rec);
    if (shown == Shown::kSpectrum && first_spectrum_.empty()) first_spectrum_ = name;
    if (shown == Shown::kSpectrum && first_entry_spectrum_.empty()) first_entry_spectrum_ = name;
    if (shown == Shown::kMap && first_map_.empty()) first_map_ = name;
    ++written;
    return true;
  }

  bool End() override {
    bool ok = file_.ok();
    if (stack_.started()) {
      if (!stack_.Close(Objects(plists_), file_.get())) {
        ok = false;
        first_spectrum_ = first_entry_spectrum_;
        Error(err_, path_, "the stack of spectra cannot be written; left out");
      }
    }
    if (misfits_ > kMisfitsSaid) {
      Error(err_, path_,
            fmt::format("{} more records written as their own entries", misfits_ - kMisfitsSaid));
    }
    if (!left_out_.empty()) {
      std::string names;
      for (const auto &[name, count] : left_out_)
        names += fmt::format("{}{} ({} of {})", names.empty() ? "" : ", ", name, count, stacked_rows_);
      Error(err_, path_, "the stack leaves out the fields that are not scalars: " + names);
    }
    const std::string &first = first_spectrum_.empty() ? first_map_ : first_spectrum_;
    if (ok && !first.empty()) ok = AttrString(file_.get(), "default", first);
    axes_.Clear();
    plists_ = Plists();
    if (!file_.Close()) ok = false;
    if (!ok && !failed_) Error(err_, path_, "cannot finish the HDF5 file");
    return ok && !failed_;
  }

 private:
  bool Failed(const ExportRecord &rec) {
    Error(err_, path_,
          fmt::format("record {} ({}) cannot be written to the HDF5 file; left out",
                      rec.row->number, rec.row->name));
    failed_ = true;
    return false;
  }

  std::string path_, source_;
  bool stacked_;
  FILE *err_;
  Id file_;
  Plists plists_;
  Stack stack_;
  AxisCache axes_;
  long long misfits_ = 0;       // records written as their own entries in the stacked layout
  long long stacked_rows_ = 0;
  std::map<std::string, long long> left_out_;  // field identifier: records
  std::string first_spectrum_, first_map_;
  std::string first_entry_spectrum_;  // the first spectrum written as its own entry
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<ExportSink> MakeHdf5Sink(const std::string &path, const std::string &source,
                                         bool stacked, FILE *err) {
  return std::make_unique<Hdf5Sink>(path, source, stacked, err);
}

}  // namespace dset::tool
