// The extension module dset._dset: a thin binding of the C API. The Python
// package on top (python/dset/) gives it the mapping, record and dataset
// idioms; this file only moves values between OBJECTs and Python and keeps
// memory and the library's process-wide state safe.
//
// Safety rules kept here:
//  - One thread in the library at a time: the store's registry, its error
//    word and its one transaction are process-wide and unguarded, so every
//    call into the store holds g_library. File I/O runs with the GIL
//    released (the mutex is taken after the GIL is given up, so a thread
//    waiting for the mutex never holds the GIL that the holder needs).
//  - Numeric arrays are numpy views of a FIELD's own block whose base is the
//    Python Object that owns the OBJECT. A FIELD that Python has seen into is
//    never freed while its Object lives: replacing or deleting it unlinks it
//    into the Object's graveyard, released when the Object is.
//  - A nested OBJECT is handed out as an Object that refers to its owner, so
//    the owner (and the nested OBJECT) outlives every view of it.
#include <dset/dataset.h>
#include <dset/obj_dump.h>
#include <dset/obj_utils.h>
#include <dset/vital.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fields/fields_int.h"

#ifdef DSET_WITH_TOOL
#include "cli/tool.h"
#endif

namespace py = pybind11;

namespace {

std::mutex g_library;  // held by whoever is inside the store

// Gives up the GIL, then enters the library.
struct LibraryCall {
  py::gil_scoped_release release;
  std::lock_guard<std::mutex> lock{g_library};
};

int TypePosition(const TYPE_ENTRY *type) { return static_cast<int>(type - g_typetab); }

// Raises the package's exception for a store failure: dset._errors maps the
// code to its class.
[[noreturn]] void RaiseStoreError(int code, const std::string &text) {
  py::object error = py::module_::import("dset._errors").attr("error_for")(code, text);
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// The store's message for an error code, without dataset_perror's prefix.
std::string StoreMessage(int code) {
  std::lock_guard<std::mutex> lock(g_library);
  const int saved = dataset_errno;
  dataset_errno = code;
  std::string text = dataset_perror("");
  dataset_errno = saved;
  return text.size() >= 2 ? text.substr(2) : text;
}

// After a failed store call made with dataset_errno cleared: the code the
// store left with its message, or `fallback` and `what` alone when it left
// none (some failures keep dataset_errno as it was).
[[noreturn]] void RaiseFailure(int code, const std::string &what, int fallback = 0) {
  if (code != 0) RaiseStoreError(code, what + ": " + StoreMessage(code));
  RaiseStoreError(fallback, what);
}

const std::unordered_map<std::string, const DICT_ENTRY *> &NameIndex() {
  static const auto *index = [] {
    auto *map = new std::unordered_map<std::string, const DICT_ENTRY *>;
    for (const DICT_ENTRY &row : dset::fields::FieldTable()) map->emplace(row.name, &row);
    return map;
  }();
  return *index;
}

const DICT_ENTRY *EntryForName(const std::string &name) {
  const auto &index = NameIndex();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// ---- Objects ----

class Object {
 public:
  Object() : object_(obj_create()), owned_(true), root_(this) {
    if (object_ == nullptr) throw std::bad_alloc();
  }
  // Takes an OBJECT the caller owned.
  explicit Object(OBJECT *adopted) : object_(adopted), owned_(true), root_(this) {}
  // Refers to an OBJECT inside the OBJECT of `owner` (an Object).
  Object(OBJECT *nested, py::object owner)
      : object_(nested),
        owned_(false),
        owner_(std::move(owner)),
        root_(owner_.cast<Object &>().root_) {}
  Object(const Object &) = delete;
  Object &operator=(const Object &) = delete;
  ~Object() {
    for (FIELD *field : graveyard_) remove_field_from_queue_and_free(field);
    if (owned_) obj_destroy(object_);
  }

  OBJECT *get() const { return object_; }

  std::vector<int32_t> Ids() const {
    std::vector<int32_t> ids;
    for (void *e = Q_Next(object_->fields); e != object_->fields; e = Q_Next(e))
      ids.push_back(static_cast<FIELD *>(e)->id);
    return ids;
  }

  size_t Size() const {
    size_t n = 0;
    for (void *e = Q_Next(object_->fields); e != object_->fields; e = Q_Next(e)) ++n;
    return n;
  }

  // Marks the FIELD as seen into by Python (views or nested Objects).
  void Export(FIELD *field) { root_->exported_.insert(field); }

  // Takes the FIELD out of the OBJECT; freed now unless Python sees into it.
  void Remove(int32_t id) {
    FIELD *field = get_field(object_, id);
    if (field == nullptr) return;
    if (root_->exported_.erase(field) != 0) {
      Q_Remove(field);
      root_->graveyard_.push_back(field);
    } else if (remove_field_from_queue_and_free(field) != 0) {
      throw std::runtime_error("field " + std::to_string(id) + " cannot be released");
    }
  }

 private:
  // Every Object of one tree of OBJECTs refers, through its owners, to the
  // Object that owns the outermost OBJECT: its root. The root keeps the
  // record of exported FIELDs and the graveyard, since whatever views a
  // FIELD keeps the root alive whichever Object of the tree it came from.
  OBJECT *object_;
  bool owned_;
  py::object owner_;                      // keeps a nested OBJECT's owner alive
  Object *root_;                          // the owner of the outermost OBJECT
  std::unordered_set<FIELD *> exported_;  // root: FIELDs Python holds views of
  std::vector<FIELD *> graveyard_;        // root: unlinked FIELDs freed with it
};

const char *const kBuiltInNames[] = {
    "char",          "short",          "int",          "long",          "float", "double",
    "unsigned char", "unsigned short", "unsigned int", "unsigned long", "void",  "OBJECT"};

// The numpy type of a built-in numeric type position, or none.
py::dtype NumpyType(int position) {
  switch (position) {
    case TYPE_EN_SHORT:
      return py::dtype::of<int16_t>();
    case TYPE_EN_INT:
    case TYPE_EN_LONG:
      return py::dtype::of<int32_t>();
    case TYPE_EN_FLOAT:
      return py::dtype::of<float>();
    case TYPE_EN_DOUBLE:
      return py::dtype::of<double>();
    case TYPE_EN_UNSIGNED_CHAR:
      return py::dtype::of<uint8_t>();
    case TYPE_EN_UNSIGNED_SHORT:
      return py::dtype::of<uint16_t>();
    case TYPE_EN_UNSIGNED_INT:
    case TYPE_EN_UNSIGNED_LONG:
      return py::dtype::of<uint32_t>();
    default:
      throw std::logic_error("not a numeric type");
  }
}

bool IsNumeric(int position) {
  return position >= TYPE_EN_SHORT && position <= TYPE_EN_UNSIGNED_LONG;
}

py::object EnumValue(int position, int32_t value) {
  // Never released: it would be released after the interpreter has gone.
  static py::object *wrap = new py::object(py::module_::import("dset._enums").attr("wrap"));
  return (*wrap)(position, value);
}

py::str Latin1(const char *text, size_t n) {
  PyObject *s = PyUnicode_DecodeLatin1(text, static_cast<Py_ssize_t>(n), nullptr);
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::object ScalarValue(const TYPE_ENTRY *type, const FIELD *field, py::object self) {
  const int position = TypePosition(type);
  switch (position) {
    case TYPE_EN_CHAR:
      return field->u.c == '\0' ? py::str("") : Latin1(&field->u.c, 1);
    case TYPE_EN_SHORT:
      return py::int_(field->u.s);
    case TYPE_EN_INT:
    case TYPE_EN_LONG:
      return py::int_(field->u.i);
    case TYPE_EN_FLOAT:
      return py::float_(field->u.f);
    case TYPE_EN_DOUBLE:
      return py::float_(field->u.d);
    case TYPE_EN_UNSIGNED_CHAR:
      return py::int_(field->u.uc);
    case TYPE_EN_UNSIGNED_SHORT:
      return py::int_(field->u.us);
    case TYPE_EN_UNSIGNED_INT:
    case TYPE_EN_UNSIGNED_LONG:
      return py::int_(field->u.ui);
    case TYPE_EN_VOID:
      return py::bool_(true);
    case TYPE_EN_OBJECT: {
      self.cast<Object &>().Export(const_cast<FIELD *>(field));
      return py::cast(new Object(field->u.object, self), py::return_value_policy::take_ownership);
    }
    default:
      break;
  }
  if (type->kind == TYPE_KIND_ENUM) return EnumValue(position, field->u.i);
  return py::none();  // struct rows never reach an OBJECT
}

py::object ArrayValue(const TYPE_ENTRY *type, FIELD *field, py::object self) {
  const int position = TypePosition(type);
  const int count = field->count > 0 && field->u.values != nullptr ? field->count : 0;
  if (position == TYPE_EN_CHAR) {
    const char *text = static_cast<const char *>(field->u.values);
    return Latin1(text, count > 0 ? strnlen(text, static_cast<size_t>(count)) : 0);
  }
  if (IsNumeric(position)) {
    static char empty;
    void *data = count > 0 ? field->u.values : &empty;
    self.cast<Object &>().Export(field);
    return py::array(NumpyType(position), {count}, {type->size}, data, self);
  }
  py::list list;
  if (position == TYPE_EN_VOID) {
    for (int k = 0; k < field->count; ++k) list.append(py::bool_(true));
  } else if (position == TYPE_EN_OBJECT) {
    self.cast<Object &>().Export(field);
    auto **objects = static_cast<OBJECT **>(field->u.values);
    for (int k = 0; k < count; ++k)
      list.append(py::cast(new Object(objects[k], self), py::return_value_policy::take_ownership));
  } else if (type->kind == TYPE_KIND_ENUM) {
    const auto *values = static_cast<const int32_t *>(field->u.values);
    for (int k = 0; k < count; ++k) list.append(EnumValue(position, values[k]));
  } else {
    return py::none();
  }
  return list;
}

// The entry a put may store under, or a KeyError/TypeError naming the field.
const DICT_ENTRY *EntryForPut(int32_t id) {
  const DICT_ENTRY *entry = getdictbynumber(id);
  if (entry == nullptr || entry->id == 0)
    throw py::key_error("no field with ID " + std::to_string(id) + " in the dictionary");
  if (entry->substitute != 0)
    throw py::key_error(std::string("field '") + entry->name + "' is an alias of ID " +
                        std::to_string(entry->substitute) + "; store that field instead");
  if (entry->type->kind == TYPE_KIND_STRUCT)
    throw py::type_error(std::string("field '") + entry->name +
                         "' has a structure type, which records cannot hold");
  return entry;
}

void PutFailed(const DICT_ENTRY *entry) {
  throw py::type_error(std::string("field '") + entry->name + "' refused the value");
}

// Stores a scalar already converted by the package (ints, floats, 1-char str).
void PutScalar(Object &self, int32_t id, py::handle value) {
  const DICT_ENTRY *entry = EntryForPut(id);
  if (entry->is_array) throw py::type_error(std::string("field '") + entry->name + "' is an array");
  const int position = TypePosition(entry->type);
  FIELD scratch{};  // its value union holds one value of any scalar type
  auto &v = scratch.u;
  switch (position) {
    case TYPE_EN_CHAR:
      v.c = static_cast<char>(value.cast<int>());
      break;
    case TYPE_EN_SHORT:
      v.s = value.cast<short>();
      break;
    case TYPE_EN_INT:
    case TYPE_EN_LONG:
      v.i = value.cast<int32_t>();
      break;
    case TYPE_EN_FLOAT:
      v.f = value.cast<float>();
      break;
    case TYPE_EN_DOUBLE:
      v.d = value.cast<double>();
      break;
    case TYPE_EN_UNSIGNED_CHAR:
      v.uc = value.cast<unsigned char>();
      break;
    case TYPE_EN_UNSIGNED_SHORT:
      v.us = value.cast<unsigned short>();
      break;
    case TYPE_EN_UNSIGNED_INT:
    case TYPE_EN_UNSIGNED_LONG:
      v.ui = value.cast<uint32_t>();
      break;
    case TYPE_EN_VOID:
      break;
    default:
      if (entry->type->kind != TYPE_KIND_ENUM)
        throw py::type_error(std::string("field '") + entry->name + "' is not a plain scalar");
      v.i = value.cast<int32_t>();
  }
  // The value lives inline in the FIELD, where no view can see it, and the
  // put overwrites it in place.
  std::lock_guard<std::mutex> lock(g_library);
  const int type_code = entry->type->kind == TYPE_KIND_ENUM ? OBJ_TYPE_CODE_ENUM : position;
  if (obj_put_scalar(self.get(), id, position == TYPE_EN_VOID ? nullptr : &v, type_code, 0) != 0)
    PutFailed(entry);
}

// Stores a contiguous 1-D numpy array whose dtype the package has matched to
// the field (numeric and enum arrays), a bytes text (char arrays) or a count
// (void arrays).
void PutArray(Object &self, int32_t id, py::handle value) {
  const DICT_ENTRY *entry = EntryForPut(id);
  if (!entry->is_array)
    throw py::type_error(std::string("field '") + entry->name + "' is a scalar");
  const int position = TypePosition(entry->type);
  const bool is_enum = entry->type->kind == TYPE_KIND_ENUM;
  void *block = nullptr;
  int32_t count = 0;
  if (position == TYPE_EN_CHAR) {
    std::string text = value.cast<py::bytes>();
    count = static_cast<int32_t>(text.size());
    block = std::malloc(text.size() > 0 ? text.size() : 1);
    if (block != nullptr) std::memcpy(block, text.data(), text.size());
  } else if (position == TYPE_EN_VOID) {
    count = value.cast<int32_t>();
    block = std::malloc(1);
  } else if (IsNumeric(position) || is_enum) {
    py::dtype want = is_enum ? py::dtype::of<int32_t>() : NumpyType(position);
    auto array = py::array::ensure(value, py::array::c_style);
    if (!array || !array.dtype().is(want) || array.ndim() != 1)
      throw py::type_error(std::string("field '") + entry->name + "' needs a 1-D array of " +
                           std::string(py::str(want)));
    count = static_cast<int32_t>(array.shape(0));
    const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(entry->type->size);
    block = std::malloc(bytes > 0 ? bytes : 1);
    if (block != nullptr && bytes > 0) std::memcpy(block, array.data(), bytes);
  } else {
    throw py::type_error(std::string("field '") + entry->name + "' is not a plain array");
  }
  if (block == nullptr) throw std::bad_alloc();
  std::lock_guard<std::mutex> lock(g_library);
  self.Remove(id);
  const int type_code = is_enum ? OBJ_TYPE_CODE_ENUM : position;
  if (obj_put_array(self.get(), id, count, block, type_code, 0) != 0) {
    std::free(block);
    PutFailed(entry);
  }
}

// Stores copies of the Objects: the caller's Objects stay theirs.
void PutObjects(Object &self, int32_t id, const std::vector<Object *> &values) {
  const DICT_ENTRY *entry = EntryForPut(id);
  if (!is_object_type(entry->type))
    throw py::type_error(std::string("field '") + entry->name + "' does not hold OBJECTs");
  if (!entry->is_array && values.size() != 1)
    throw py::type_error(std::string("field '") + entry->name + "' holds one OBJECT");
  std::lock_guard<std::mutex> lock(g_library);
  auto **block = static_cast<OBJECT **>(std::calloc(values.size() + 1, sizeof(OBJECT *)));
  if (block == nullptr) throw std::bad_alloc();
  for (size_t k = 0; k < values.size(); ++k) {
    block[k] = values[k] == nullptr ? nullptr : obj_copy(values[k]->get());
    if (block[k] == nullptr) {
      free_array_of_objects(block, static_cast<int>(k));
      throw py::type_error(std::string("field '") + entry->name + "': an element cannot be copied");
    }
  }
  self.Remove(id);
  if (entry->is_array) {
    if (obj_put_OBJECT_array(self.get(), id, static_cast<int32_t>(values.size()), block) != 0) {
      free_array_of_objects(block, static_cast<int>(values.size()));
      PutFailed(entry);
    }
  } else {
    OBJECT *nested = block[0];
    std::free(block);
    if (obj_put_OBJECT(self.get(), id, nested) != 0) {
      obj_destroy(nested);
      PutFailed(entry);
    }
  }
}

std::string DumpText(const Object &self, const std::string &format, int max_elements) {
  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  if (stream == nullptr) throw std::bad_alloc();
  const int result = obj_dump(self.get(), dump_fprintf, stream, format.c_str(), max_elements);
  std::fclose(stream);
  std::string out(text != nullptr ? text : "", size);
  std::free(text);
  if (result != 0) throw py::value_error("the OBJECT cannot be dumped");
  return out;
}

py::object EntryTuple(const DICT_ENTRY *entry) {
  if (entry == nullptr) return py::none();
  const int position = TypePosition(entry->type);
  const char *kind = entry->type->kind == TYPE_KIND_ENUM     ? "enum"
                     : entry->type->kind == TYPE_KIND_STRUCT ? "struct"
                                                             : kBuiltInNames[position];
  return py::make_tuple(
      entry->id, entry->name, entry->description, position, kind, entry->is_array != 0,
      entry->units != nullptr ? py::object(py::str(entry->units)) : py::none(), entry->substitute);
}

// ---- Datasets ----

class Dataset {
 public:
  Dataset(const std::string &path, int mode) : name_(path) {
    DATASET *handle;
    int code;
    {
      LibraryCall call;
      dataset_errno = 0;
      handle = open_dataset(path.c_str(), mode, UNKNOWN_FIELDS_KEEP);
      code = dataset_errno;
    }
    if (handle == nullptr) RaiseFailure(code, code != 0 ? path : path + ": cannot be opened");
    handle_ = handle;
    name_ = get_dataset_name(handle);
  }
  Dataset(const Dataset &) = delete;
  Dataset &operator=(const Dataset &) = delete;
  ~Dataset() {
    if (handle_ != nullptr) {
      std::lock_guard<std::mutex> lock(g_library);
      close_dataset(handle_);
    }
  }

  void Close() {
    if (handle_ == nullptr) return;
    LibraryCall call;
    close_dataset(handle_);
    handle_ = nullptr;
  }
  bool Closed() const { return handle_ == nullptr; }
  const std::string &Name() const { return name_; }
  int Mode() const {
    Handle();
    return get_dataset_mode(handle_);
  }

  int Count() {
    int next, code;
    {
      LibraryCall call;
      dataset_errno = 0;
      next = get_next_object_number(Handle());
      code = dataset_errno;
    }
    if (next < 0) RaiseFailure(code, name_ + ": the header cannot be read", DS_INCONSISTENT);
    return next - 1;
  }

  // (number, name, vital) of up to `max` records from `first` on.
  std::vector<std::tuple<int, std::string, int32_t>> Entries(int first, int max) {
    std::vector<ENTRY_INFO> items(static_cast<size_t>(max > 0 ? max : 0));
    int n, code;
    {
      LibraryCall call;
      dataset_errno = 0;
      n = get_index_entries(Handle(), first, max, items.data());
      code = dataset_errno;
    }
    if (n < 0) RaiseFailure(code, name_ + ": the index cannot be read", DS_INCONSISTENT);
    std::vector<std::tuple<int, std::string, int32_t>> out;
    for (int k = 0; k < n; ++k) {
      const ENTRY_INFO &e = items[static_cast<size_t>(k)];
      out.emplace_back(first + k, std::string(e.name, strnlen(e.name, sizeof e.name)), e.vital);
    }
    return out;
  }

  Object *Read(int record, bool processed) {
    OBJECT *object;
    int code;
    {
      LibraryCall call;
      dataset_errno = 0;
      object = read_object(Handle(), record, processed ? 1 : 0);
      code = dataset_errno;
    }
    if (object == nullptr)
      RaiseFailure(code, name_ + ": record " + std::to_string(record) + " cannot be read",
                   DS_INCONSISTENT);
    return new Object(object);
  }

  std::pair<std::string, std::string> Identity() {
    char *identity = nullptr, *comment = nullptr;
    std::pair<std::string, std::string> out;
    LibraryCall call;
    read_dataset_identity(Handle(), &identity, &comment);
    out.first = identity != nullptr ? identity : "";
    out.second = comment != nullptr ? comment : "";
    return out;
  }

  int Append(Object &object) {
    int result, code;
    {
      LibraryCall call;
      dataset_errno = 0;
      result = write_new_object(Handle(), object.get());
      code = dataset_errno;
    }
    if (result != 0) RaiseFailure(code, name_ + ": the record cannot be written");
    return object.get()->objno;
  }

  void WriteVersion(int record, Object &object, bool processed) {
    int result, code;
    {
      LibraryCall call;
      dataset_errno = 0;
      OBJECT *o = object.get();
      const int32_t objno = o->objno;
      o->objno = record;
      result =
          processed ? write_new_processed_version(Handle(), o) : write_new_raw_version(Handle(), o);
      if (result != 0 && o->objno == record) o->objno = objno;
      code = dataset_errno;
    }
    if (result != 0)
      RaiseFailure(code, name_ + ": record " + std::to_string(record) + " cannot be written");
  }

  void Reset(int record) {
    int result, code;
    {
      LibraryCall call;
      dataset_errno = 0;
      result = reset_object(Handle(), record);
      code = dataset_errno;
    }
    if (result != 0)
      RaiseFailure(code, name_ + ": record " + std::to_string(record) + " cannot be reset");
  }

  void SetIdentity(const std::string &identity, const std::string &comment) {
    int result, code;
    {
      LibraryCall call;
      dataset_errno = 0;
      result = add_dataset_identity(Handle(), identity.c_str(), comment.c_str());
      code = dataset_errno;
    }
    if (result != 0) RaiseFailure(code, name_ + ": the identity cannot be written");
  }

  // Opens a batch (begin_dataset_batch) or ends it, committing or not.
  void BeginBatch() {
    int result, code;
    {
      LibraryCall call;
      dataset_errno = 0;
      result = begin_dataset_batch(Handle());
      code = dataset_errno;
    }
    if (result != 0) RaiseFailure(code, name_ + ": a batch cannot begin");
  }
  void EndBatch(bool commit) {
    int result, code;
    {
      LibraryCall call;
      dataset_errno = 0;
      result = end_dataset_batch(Handle(), commit ? 1 : 0);
      code = dataset_errno;
    }
    if (result != 0) RaiseFailure(code, name_ + ": the batch cannot be committed");
  }

 private:
  DATASET *Handle() const {
    if (handle_ == nullptr) throw py::value_error("I/O operation on a closed dataset");
    return handle_;
  }

  DATASET *handle_ = nullptr;
  std::string name_;
};

// Runs `body` with two memory streams for its output and messages.
template <typename Body>
std::tuple<int, std::string, std::string> Captured(Body body) {
  char *out_text = nullptr, *err_text = nullptr;
  size_t out_size = 0, err_size = 0;
  int status;
  {
    LibraryCall call;
    FILE *out = open_memstream(&out_text, &out_size);
    FILE *err = open_memstream(&err_text, &err_size);
    status = out != nullptr && err != nullptr ? body(out, err) : 2;
    if (out != nullptr) std::fclose(out);
    if (err != nullptr) std::fclose(err);
  }
  std::tuple<int, std::string, std::string> result(status,
                                                   std::string(out_text ? out_text : "", out_size),
                                                   std::string(err_text ? err_text : "", err_size));
  std::free(out_text);
  std::free(err_text);
  return result;
}

}  // namespace

PYBIND11_MODULE(_dset, m) {
  m.doc() = "Binding of the dset C library; use the dset package, not this module.";

  m.attr("MODE_READ") = DS_MODE_READ;
  m.attr("MODE_WRITE") = DS_MODE_WRITE;
  m.attr("MODE_CREATE") = DS_MODE_CREATE;
  m.attr("BAD_MAGIC") = DS_BAD_MAGIC;
  m.attr("LOCKED") = DS_LOCKED;
  m.attr("INCONSISTENT") = DS_INCONSISTENT;
  m.attr("RANGE") = DS_RANGE;
  m.attr("ALREADY_OPEN") = DS_ALREADY_OPEN;
  m.attr("BATCH_TOO_LARGE") = DS_BATCH_TOO_LARGE;
  py::dict vital;
  vital["ACQUISITION"] = VITAL_ACQUISITION;
  vital["STATE"] = VITAL_STATE;
  vital["RAW"] = VITAL_RAW;
  vital["PROCESSED"] = VITAL_PROCESSED;
  vital["SPEC"] = VITAL_SPEC;
  vital["CONFIG"] = VITAL_CONFIG;
  m.attr("VITAL") = vital;

  m.def(
      "field_entry", [](int32_t id) { return EntryTuple(getdictbynumber(id)); },
      "The dictionary entry of a field ID as a tuple (id, name, description, type "
      "position, type kind, is_array, units, substitute), or None.");
  m.def(
      "field_entry", [](const std::string &name) { return EntryTuple(EntryForName(name)); },
      "The dictionary row named `name`, as above, or None.");
  m.def("field_names", [] {
    std::vector<std::string> names;
    for (const DICT_ENTRY &row : dset::fields::FieldTable()) names.emplace_back(row.name);
    return names;
  });
  m.def(
      "enum_values",
      [](int position) {
        std::vector<std::pair<std::string, int32_t>> values;
        if (position < 0 || position >= TYPE_TABLE_ROWS) throw py::index_error("no such type");
        const TYPE_ENTRY &type = g_typetab[position];
        for (int k = 0; k < type.enum_count; ++k)
          values.emplace_back(type.enum_table[k].name, type.enum_table[k].value);
        return values;
      },
      "The (name, value) pairs of the enum type at `position` of the type table.");
  m.def(
      "vital_of",
      [](const Object &object) {
        std::lock_guard<std::mutex> lock(g_library);
        return obj_determine_vital_info(object.get());
      },
      "The vital word the store would index the OBJECT under.");
  m.def("store_message", &StoreMessage, "The store's message for an error code.");

  py::class_<Object>(m, "Object", "One record's OBJECT: typed fields in ascending ID order.")
      .def(py::init<>(), "A new empty OBJECT.")
      .def_property(
          "objno", [](const Object &o) { return o.get()->objno; },
          [](Object &o, int32_t v) { o.get()->objno = v; },
          "Record number in its dataset; 0 if never written.")
      .def_property(
          "version", [](const Object &o) { return o.get()->version; },
          [](Object &o, int32_t v) { o.get()->version = v; },
          "0 for a new OBJECT, raised by each version written.")
      .def("_ids", &Object::Ids)
      .def("__len__", &Object::Size)
      .def("_has", [](const Object &o, int32_t id) { return obj_has_field(o.get(), id) != 0; })
      .def("_get",
           [](py::object self, int32_t id) -> py::object {
             Object &o = self.cast<Object &>();
             FIELD *field = get_field(o.get(), id);
             if (field == nullptr) throw py::key_error(std::to_string(id));
             const DICT_ENTRY *entry = getdictbynumber(id);
             if (entry == nullptr) return py::none();
             return entry->is_array ? ArrayValue(entry->type, field, self)
                                    : ScalarValue(entry->type, field, self);
           })
      .def("_remove",
           [](Object &o, int32_t id) {
             std::lock_guard<std::mutex> lock(g_library);
             o.Remove(id);
           })
      .def("_put_scalar", &PutScalar)
      .def("_put_array", &PutArray)
      .def("_put_objects", &PutObjects)
      .def(
          "copy",
          [](const Object &o) {
            std::lock_guard<std::mutex> lock(g_library);
            OBJECT *copy = obj_copy(o.get());
            if (copy == nullptr) throw std::bad_alloc();
            return new Object(copy);
          },
          "A deep copy (objno and version 0).")
      .def("dump", &DumpText, py::arg("format") = "id", py::arg("max_elements") = 0,
           "The library's text dump of the fields (format letters i, d, n).")
      .def(
          "vital",
          [](const Object &o) {
            std::lock_guard<std::mutex> lock(g_library);
            return obj_determine_vital_info(o.get());
          },
          "The vital word the store would index this OBJECT under.")
      .def(
          "xdr_size", [](const Object &o) { return obj_calculate_xdr_size(o.get()); },
          "Bytes of the OBJECT's encoding, or -1 when it cannot be encoded.");

  py::class_<Dataset>(m, "Dataset", "An open dataset file.")
      .def(py::init<const std::string &, int>(), py::arg("path"), py::arg("mode"))
      .def("close", &Dataset::Close)
      .def_property_readonly("closed", &Dataset::Closed)
      .def_property_readonly("name", &Dataset::Name)
      .def_property_readonly("mode", &Dataset::Mode)
      .def("count", &Dataset::Count)
      .def("entries", &Dataset::Entries, py::arg("first"), py::arg("max"))
      .def("read", &Dataset::Read, py::arg("record"), py::arg("processed"))
      .def("identity", &Dataset::Identity)
      .def("append", &Dataset::Append)
      .def("write_version", &Dataset::WriteVersion, py::arg("record"), py::arg("object"),
           py::arg("processed"))
      .def("reset", &Dataset::Reset)
      .def("set_identity", &Dataset::SetIdentity)
      .def("begin_batch", &Dataset::BeginBatch)
      .def("end_batch", &Dataset::EndBatch, py::arg("commit"));

#ifdef DSET_WITH_TOOL
  m.attr("HAVE_TOOL") = true;
  m.def("kind_name", [](int32_t vital) { return std::string(dset::tool::KindName(vital)); });
  m.def(
      "validate_selection",
      [](const std::string &numbers, const std::string &name, const std::string &kind) {
        dset::tool::Selection sel{numbers, name, kind};
        std::string error;
        return dset::tool::ValidateSelection(sel, &error) ? std::string() : error + "\n";
      },
      "An empty text when the selection is well formed, else the message.");
  m.def("selected", [](const std::string &numbers, const std::string &name, const std::string &kind,
                       int number, const std::string &entry_name, int32_t vital) {
    dset::tool::Selection sel{numbers, name, kind};
    return dset::tool::Selected(sel, number, entry_name.c_str(), vital);
  });
  m.def("spectrum_of", [](const Object &o) -> py::object {
    std::vector<double> abscissa, ordinate;
    if (!dset::tool::SpectrumOf(o.get(), &abscissa, &ordinate)) return py::none();
    return py::make_tuple(py::array_t<double>(abscissa.size(), abscissa.data()),
                          py::array_t<double>(ordinate.size(), ordinate.data()));
  });
  m.def(
      "check",
      [](const std::string &path, bool json, bool quiet) {
        return Captured([&](FILE *out, FILE *err) {
          return dset::tool::Check(path.c_str(), out, err, json, quiet);
        });
      },
      py::arg("path"), py::arg("json"), py::arg("quiet"));
  m.def("export",
        [](const std::string &path, const std::string &format, const std::string &out_path,
           const std::string &numbers, const std::string &name, const std::string &kind,
           bool processed, const std::string &field) {
          dset::tool::Selection sel{numbers, name, kind};
          return Captured([&](FILE *, FILE *err) {
            return dset::tool::Export(path.c_str(), format, out_path, sel, processed, field, err);
          });
        });
#else
  m.attr("HAVE_TOOL") = false;
#endif
}
