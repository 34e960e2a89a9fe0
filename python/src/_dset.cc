// The extension module dset._dset: a thin binding of the C API. The Python
// package on top (python/dset/) gives it the mapping, record and dataset
// idioms; this file only moves values between OBJECTs and Python and keeps
// memory and the library's process-wide state safe. It reaches the library
// through its public headers and the command's record layer (cli/) alone.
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
//  - The library's own messages (decoder remarks, warnings, diagnostics) are
//    queued by its message function and handed to Python (dset._messages)
//    as each binding call returns, with the GIL held: taking the GIL inside
//    the message function could deadlock against a thread that holds the
//    GIL and waits for g_library.
//  - Texts cross as bytes wherever the package decides their characters
//    (names, identity, paths); field texts are decoded here with the
//    encoding of the Object's root, never failing (surrogateescape).
#include <dset/dataset.h>
#include <dset/message.h>
#include <dset/obj_dump.h>
#include <dset/obj_utils.h>
#include <dset/vital.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <stdio.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#ifdef DSET_WITH_TOOL
#include "cli/common.h"
#include "cli/records.h"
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

// ---- The library's messages ----

struct PendingMessage {
  int kind;
  int stream;
  std::string text;
};

std::mutex g_messages;  // guards g_pending, which the message function fills
// Never released: a message may come after the interpreter has gone.
auto *const g_pending = new std::vector<PendingMessage>;

void QueueMessage(void *, int kind, int stream, const char *text) {
  if (kind == DSET_MSG_FATAL) {  // the library ends the process next: say it now
    dset_default_message(nullptr, kind, stream, text);
    return;
  }
  try {
    std::lock_guard<std::mutex> lock(g_messages);
    g_pending->push_back({kind, stream, text});
  } catch (...) {  // no memory for the queue: print it where the library would
    dset_default_message(nullptr, kind, stream, text);
  }
}

// Hands the queued messages to dset._messages.deliver; called with the GIL.
void DeliverMessages() noexcept {
  std::vector<PendingMessage> batch;
  {
    std::lock_guard<std::mutex> lock(g_messages);
    if (g_pending->empty()) return;
    batch.swap(*g_pending);
  }
  try {
    static py::object *deliver =
        new py::object(py::module_::import("dset._messages").attr("deliver"));
    for (const PendingMessage &m : batch) {
      try {
        (*deliver)(m.kind, m.stream, py::bytes(m.text));
      } catch (py::error_already_set &e) {
        e.discard_as_unraisable("dset: delivering a library message");
      }
    }
  } catch (...) {  // the package cannot be imported: print them
    for (const PendingMessage &m : batch)
      dset_default_message(nullptr, m.kind, m.stream, m.text.c_str());
  }
}

// Call guard of every binding call that may enter the library: the
// messages of the call reach Python as it returns.
struct MessagesOut {
  MessagesOut() = default;
  MessagesOut(const MessagesOut &) = delete;
  MessagesOut &operator=(const MessagesOut &) = delete;
  ~MessagesOut() { DeliverMessages(); }
};

// While alive, the library's messages take the default way (the command's
// code captures some of them itself), and the package's function is put
// back afterwards.
class DefaultMessages {
 public:
  DefaultMessages() {
    dset_get_message_function(&fn_, &context_);
    dset_set_message_function(nullptr, nullptr);
  }
  ~DefaultMessages() { dset_set_message_function(fn_, context_); }
  DefaultMessages(const DefaultMessages &) = delete;
  DefaultMessages &operator=(const DefaultMessages &) = delete;

 private:
  DSET_MESSAGE_FN fn_ = nullptr;
  void *context_ = nullptr;
};

// ---- The built-in types, one row per position of g_typetab ----

using Value = decltype(FIELD::u);

template <typename T, T Value::*kMember>
py::object ReadScalar(const Value &v) {
  return py::cast(v.*kMember);
}
// The package has range-checked the value; the cast cannot lose anything.
template <typename T, T Value::*kMember>
void StoreScalar(py::handle value, Value *v) {
  v->*kMember = value.cast<T>();
}
template <typename T>
py::dtype DtypeOf() {
  return py::dtype::of<T>();
}

enum class Shape { kNumber, kText, kVoid, kObject };

// What the binding does with each built-in type: its numpy type and how a
// scalar moves between the FIELD's value union and Python. Enum types use
// the int row's accessors (their values are 32-bit ints).
struct BuiltInType {
  Shape shape;
  py::dtype (*dtype)();                     // kNumber: the numpy type of one element
  py::object (*read)(const Value &);        // kNumber: a scalar's value
  void (*store)(py::handle, Value *);       // kNumber, kText (a char's code): a scalar's value
};

constexpr std::array<BuiltInType, TYPE_EN_LAST_BUILT_IN + 1> kBuiltIns = {{
    {Shape::kText, nullptr, nullptr, StoreScalar<char, &Value::c>},  // char
    {Shape::kNumber, DtypeOf<int16_t>, ReadScalar<short, &Value::s>, StoreScalar<short, &Value::s>},
    {Shape::kNumber, DtypeOf<int32_t>, ReadScalar<int32_t, &Value::i>,
     StoreScalar<int32_t, &Value::i>},  // int
    {Shape::kNumber, DtypeOf<int32_t>, ReadScalar<int32_t, &Value::i>,
     StoreScalar<int32_t, &Value::i>},  // long: 32 bits in memory
    {Shape::kNumber, DtypeOf<float>, ReadScalar<float, &Value::f>, StoreScalar<float, &Value::f>},
    {Shape::kNumber, DtypeOf<double>, ReadScalar<double, &Value::d>,
     StoreScalar<double, &Value::d>},
    {Shape::kNumber, DtypeOf<uint8_t>, ReadScalar<unsigned char, &Value::uc>,
     StoreScalar<unsigned char, &Value::uc>},
    {Shape::kNumber, DtypeOf<uint16_t>, ReadScalar<unsigned short, &Value::us>,
     StoreScalar<unsigned short, &Value::us>},
    {Shape::kNumber, DtypeOf<uint32_t>, ReadScalar<uint32_t, &Value::ui>,
     StoreScalar<uint32_t, &Value::ui>},  // unsigned int
    {Shape::kNumber, DtypeOf<uint32_t>, ReadScalar<uint32_t, &Value::ui>,
     StoreScalar<uint32_t, &Value::ui>},  // unsigned long: 32 bits in memory
    {Shape::kVoid, nullptr, nullptr, nullptr},
    {Shape::kObject, nullptr, nullptr, nullptr},
}};

// The row for a type, with enum types read as their int values; null for
// struct rows, which no OBJECT holds.
const BuiltInType *BuiltInFor(const TYPE_ENTRY *type) {
  if (type->kind == TYPE_KIND_ENUM) return &kBuiltIns[TYPE_EN_INT];
  const int position = TypePosition(type);
  if (position < TYPE_EN_FIRST_BUILT_IN || position > TYPE_EN_LAST_BUILT_IN) return nullptr;
  return &kBuiltIns[static_cast<size_t>(position)];
}

// Text of a field decoded by `encoding`; bytes that the encoding cannot read
// come back as surrogate escapes, so no stored byte ever makes a field
// unreadable, and encoding with surrogateescape gives them back exactly.
py::str Decode(const char *text, size_t n, const std::string &encoding) {
  PyObject *s = encoding == "latin-1"
                    ? PyUnicode_DecodeLatin1(text, static_cast<Py_ssize_t>(n), nullptr)
                    : PyUnicode_Decode(text, static_cast<Py_ssize_t>(n), encoding.c_str(),
                                       "surrogateescape");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// The one spelling of a Python codec name ("latin-1" for every spelling of
// Latin-1, else the codec's own name); ValueError for no codec.
std::string CodecName(const std::string &encoding) {
  std::string name;
  try {
    name = py::str(py::module_::import("codecs").attr("lookup")(encoding).attr("name"));
  } catch (py::error_already_set &) {
    throw py::value_error("unknown text encoding '" + encoding + "'");
  }
  return name == "iso8859-1" ? "latin-1" : name;
}

// A file name for messages: as os.fsdecode spells it, with the bytes that
// are no characters shown as escapes (a message is UTF-8 text).
std::string ShownName(const py::bytes &name) {
  py::object text = py::module_::import("os").attr("fsdecode")(name);
  return py::bytes(text.attr("encode")("utf-8", "backslashreplace"));
}

py::bytes Bytes(const char *text, size_t size) {
  return py::bytes(text, strnlen(text, size));
}

// ---- Objects ----

class Object {
 public:
  explicit Object(std::string encoding = "latin-1")
      : object_(obj_create()), owned_(true), root_(this), encoding_(std::move(encoding)) {
    if (object_ == nullptr) throw std::bad_alloc();
  }
  // Takes an OBJECT the caller owned.
  Object(OBJECT *adopted, std::string encoding)
      : object_(adopted), owned_(true), root_(this), encoding_(std::move(encoding)) {}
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
  // The encoding of every text in this tree of OBJECTs.
  const std::string &Encoding() const { return root_->encoding_; }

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
  // record of exported FIELDs, the graveyard and the encoding, since
  // whatever views a FIELD keeps the root alive whichever Object of the
  // tree it came from.
  OBJECT *object_;
  bool owned_;
  py::object owner_;                      // keeps a nested OBJECT's owner alive
  Object *root_;                          // the owner of the outermost OBJECT
  std::string encoding_;                  // root: the texts' Python codec
  std::unordered_set<FIELD *> exported_;  // root: FIELDs Python holds views of
  std::vector<FIELD *> graveyard_;        // root: unlinked FIELDs freed with it
};

py::object EnumValue(int position, int32_t value) {
  // Never released: it would be released after the interpreter has gone.
  static py::object *wrap = new py::object(py::module_::import("dset._enums").attr("wrap"));
  return (*wrap)(position, value);
}

py::object NestedObject(OBJECT *nested, py::object self) {
  return py::cast(new Object(nested, std::move(self)), py::return_value_policy::take_ownership);
}

py::object ScalarValue(const TYPE_ENTRY *type, FIELD *field, py::object self) {
  const BuiltInType *row = BuiltInFor(type);
  if (row == nullptr) return py::none();  // struct rows never reach an OBJECT
  if (type->kind == TYPE_KIND_ENUM) return EnumValue(TypePosition(type), field->u.i);
  switch (row->shape) {
    case Shape::kNumber:
      return row->read(field->u);
    case Shape::kText:
      return field->u.c == '\0' ? py::str("")
                                : Decode(&field->u.c, 1, self.cast<Object &>().Encoding());
    case Shape::kVoid:
      return py::bool_(true);
    case Shape::kObject:
      self.cast<Object &>().Export(field);
      return NestedObject(field->u.object, self);
  }
  return py::none();
}

// True with the map's shape when field `id` holds the counts of a map.
bool MapShape(const OBJECT *object, int32_t id, int32_t *lines, int32_t *points) {
#ifdef DSET_WITH_TOOL
  dset::tool::Grid grid;
  if (id != FID_map_counts || !dset::tool::GridOf(object, &grid)) return false;
  *lines = grid.lines;
  *points = grid.points;
  return true;
#else
  (void)object, (void)id, (void)lines, (void)points;
  return false;
#endif
}

py::object ArrayValue(const TYPE_ENTRY *type, FIELD *field, py::object self) {
  const BuiltInType *row = BuiltInFor(type);
  if (row == nullptr) return py::none();
  const int32_t count = field->count > 0 && field->u.values != nullptr ? field->count : 0;
  Object &owner = self.cast<Object &>();
  if (type->kind == TYPE_KIND_ENUM) {
    py::list list;
    const auto *values = static_cast<const int32_t *>(field->u.values);
    for (int32_t k = 0; k < count; ++k) list.append(EnumValue(TypePosition(type), values[k]));
    return list;
  }
  switch (row->shape) {
    case Shape::kText: {
      const char *text = static_cast<const char *>(field->u.values);
      return Decode(text, count > 0 ? strnlen(text, static_cast<size_t>(count)) : 0,
                    owner.Encoding());
    }
    case Shape::kNumber: {
      static char empty;
      void *data = count > 0 ? field->u.values : &empty;
      owner.Export(field);
      // A map's counts as its lines of points, the shape of the HDF5 export.
      int32_t lines = 0, points = 0;
      if (MapShape(owner.get(), field->id, &lines, &points)) {
        const auto stride = static_cast<ssize_t>(type->size);
        return py::array(row->dtype(), {lines, points}, {stride * points, stride}, data, self);
      }
      return py::array(row->dtype(), {count}, {type->size}, data, self);
    }
    case Shape::kVoid: {
      py::list list;
      for (int32_t k = 0; k < field->count; ++k) list.append(py::bool_(true));
      return list;
    }
    case Shape::kObject: {
      py::list list;
      owner.Export(field);
      auto **objects = static_cast<OBJECT **>(field->u.values);
      for (int32_t k = 0; k < count; ++k) list.append(NestedObject(objects[k], self));
      return list;
    }
  }
  return py::none();
}

// The stored bytes of a text field (up to its NUL), or None when the field
// is no text.
py::object TextBytes(const Object &self, int32_t id) {
  FIELD *field = get_field(self.get(), id);
  if (field == nullptr) throw py::key_error(std::to_string(id));
  const DICT_ENTRY *entry = getdictbynumber(id);
  if (entry == nullptr || TypePosition(entry->type) != TYPE_EN_CHAR) return py::none();
  if (!entry->is_array) return field->u.c == '\0' ? py::bytes("") : py::bytes(&field->u.c, 1);
  if (field->count <= 0 || field->u.values == nullptr) return py::bytes("");
  return Bytes(static_cast<const char *>(field->u.values), static_cast<size_t>(field->count));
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

// A field's count is a signed 32-bit word in memory and on the wire: a
// longer value is refused, never cut.
int32_t CountFor(const DICT_ENTRY *entry, size_t n) {
  if (n > static_cast<size_t>(INT32_MAX))
    throw py::value_error(std::string("field '") + entry->name + "': " + std::to_string(n) +
                          " elements; a field holds at most 2147483647");
  return static_cast<int32_t>(n);
}

// Stores a scalar already converted and range-checked by the package (ints,
// floats, a char's code).
void PutScalar(Object &self, int32_t id, py::handle value) {
  const DICT_ENTRY *entry = EntryForPut(id);
  if (entry->is_array) throw py::type_error(std::string("field '") + entry->name + "' is an array");
  const BuiltInType *row = BuiltInFor(entry->type);
  FIELD scratch{};  // its value union holds one value of any scalar type
  if (row->shape == Shape::kObject)
    throw py::type_error(std::string("field '") + entry->name + "' holds an OBJECT");
  if (row->store != nullptr) row->store(value, &scratch.u);
  const bool is_void = row->shape == Shape::kVoid;
  // The value lives inline in the FIELD, where no view can see it, and the
  // put overwrites it in place.
  std::lock_guard<std::mutex> lock(g_library);
  const int type_code =
      entry->type->kind == TYPE_KIND_ENUM ? OBJ_TYPE_CODE_ENUM : TypePosition(entry->type);
  if (obj_put_scalar(self.get(), id, is_void ? nullptr : &scratch.u, type_code, 0) != 0)
    PutFailed(entry);
}

// Stores a contiguous 1-D numpy array whose dtype the package has matched to
// the field (numeric and enum arrays), a text's bytes without NULs (char
// arrays; the terminating NUL is added here) or a count (void arrays).
void PutArray(Object &self, int32_t id, py::handle value) {
  const DICT_ENTRY *entry = EntryForPut(id);
  if (!entry->is_array)
    throw py::type_error(std::string("field '") + entry->name + "' is a scalar");
  const BuiltInType *row = BuiltInFor(entry->type);
  const bool is_enum = entry->type->kind == TYPE_KIND_ENUM;
  void *block = nullptr;
  int32_t count = 0;
  if (row->shape == Shape::kText) {
    const std::string text = value.cast<py::bytes>();
    if (std::memchr(text.data(), '\0', text.size()) != nullptr)
      throw py::value_error(std::string("field '") + entry->name +
                            "': a text cannot hold a NUL, which ends it in the file");
    count = CountFor(entry, text.size() + 1);
    block = std::malloc(text.size() + 1);
    if (block != nullptr) std::memcpy(block, text.c_str(), text.size() + 1);
  } else if (row->shape == Shape::kVoid) {
    const auto n = value.cast<long long>();
    count = CountFor(entry, n < 0 ? SIZE_MAX : static_cast<size_t>(n));
    block = std::malloc(1);
  } else if (row->shape == Shape::kNumber) {
    py::dtype want = row->dtype();
    // The length is checked before a contiguous copy could be made of it.
    auto given = py::array::ensure(value);
    if (given && given.ndim() == 1) CountFor(entry, static_cast<size_t>(given.shape(0)));
    auto array = py::array::ensure(value, py::array::c_style);
    if (!array || !array.dtype().is(want) || array.ndim() != 1)
      throw py::type_error(std::string("field '") + entry->name + "' needs a 1-D array of " +
                           std::string(py::str(want)));
    count = CountFor(entry, static_cast<size_t>(array.shape(0)));
    const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(entry->type->size);
    block = std::malloc(bytes > 0 ? bytes : 1);
    if (block != nullptr && bytes > 0) std::memcpy(block, array.data(), bytes);
  } else {
    throw py::type_error(std::string("field '") + entry->name + "' is not a plain array");
  }
  if (block == nullptr) throw std::bad_alloc();
  std::lock_guard<std::mutex> lock(g_library);
  self.Remove(id);
  const int type_code = is_enum ? OBJ_TYPE_CODE_ENUM : TypePosition(entry->type);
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
  const int32_t count = CountFor(entry, values.size());
  for (const Object *value : values) {
    if (value != nullptr && value->Encoding() != self.Encoding())
      throw py::value_error(std::string("field '") + entry->name + "': an element's texts are " +
                            value->Encoding() + ", this Object's " + self.Encoding());
  }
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
    if (obj_put_OBJECT_array(self.get(), id, count, block) != 0) {
      free_array_of_objects(block, count);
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

// The dump's text, decoded as the Object's texts are (it quotes them).
py::str DumpText(const Object &self, const std::string &format, int max_elements) {
  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  if (stream == nullptr) throw std::bad_alloc();
  int result;
  {
    std::lock_guard<std::mutex> lock(g_library);  // the dump's static buffers
    result = obj_dump(self.get(), dump_fprintf, stream, format.c_str(), max_elements);
  }
  std::fclose(stream);
  std::string out(text != nullptr ? text : "", size);
  std::free(text);
  if (result != 0) throw py::value_error("the OBJECT cannot be dumped");
  return Decode(out.data(), out.size(), self.Encoding());
}

// A dictionary entry as a tuple (id, name, description, type position, type
// name, is_array, units, substitute), or None.
py::object EntryTuple(const DICT_ENTRY *entry) {
  if (entry == nullptr) return py::none();
  return py::make_tuple(
      entry->id, entry->name, entry->description, TypePosition(entry->type), gettypename(entry->type),
      entry->is_array != 0,
      entry->units != nullptr ? py::object(py::str(entry->units)) : py::none(), entry->substitute);
}

// ---- Datasets ----

// The last of records 1..count whose index entry marks a written version
// (every write sets VITAL_RAW or VITAL_PROCESSED), or 0: slots past the
// records, which a count too high lists, are empty.
int LastWritten(DATASET *handle, int count) {
  constexpr int kBatch = 200;
  ENTRY_INFO items[kBatch];
  while (count > 0) {
    const int first = count > kBatch ? count - kBatch + 1 : 1;
    const int n = get_index_entries(handle, first, count - first + 1, items);
    if (n != count - first + 1) return count;  // unreadable: leave it to the reader
    for (int k = n - 1; k >= 0; --k) {
      if (items[k].vital & (VITAL_RAW | VITAL_PROCESSED)) return first + k;
    }
    count = first - 1;
  }
  return 0;
}

class Dataset {
 public:
  Dataset(const py::bytes &path, int mode) {
    const std::string file = path;
    if (file.find('\0') != std::string::npos)
      throw py::value_error("a path cannot hold a NUL character");
    DATASET *handle;
    int code;
    {
      LibraryCall call;
      dataset_errno = 0;
      handle = open_dataset(file.c_str(), mode, UNKNOWN_FIELDS_KEEP);
      code = dataset_errno;
    }
    if (handle == nullptr) {
      const std::string shown = ShownName(path);
      RaiseFailure(code, code != 0 ? shown : shown + ": cannot be opened");
    }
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
  py::bytes Name() const { return py::bytes(name_); }
  int Mode() const {
    Handle();
    return get_dataset_mode(handle_);
  }

  // The number of records the index holds: the header's count when its last
  // entry can be listed, else the longest readable run from record 1, less
  // the slots at its end that no version was ever written to (a damaged
  // header's count is never believed beyond the index).
  int Count() {
    int count, code;
    {
      LibraryCall call;
      dataset_errno = 0;
      count = get_next_object_number(Handle());
      code = dataset_errno;
      if (count >= 0) {
        count = count > 0 ? count - 1 : 0;
        ENTRY_INFO item{};
        const bool listed = count > 0 && get_index_entries(handle_, count, 1, &item) == 1;
        if (count > 0 && !listed) {
          int lo = 0, hi = count;  // entry lo is listed (or lo is 0), entry hi is not
          while (hi - lo > 1) {
            const int mid = lo + (hi - lo) / 2;
            (get_index_entries(handle_, mid, 1, &item) == 1 ? lo : hi) = mid;
          }
          count = lo;
        }
        if (!listed || !(item.vital & (VITAL_RAW | VITAL_PROCESSED)))
          count = LastWritten(handle_, count);
      }
    }
    if (count < 0) RaiseFailure(code, Shown() + ": the header cannot be read", DS_INCONSISTENT);
    return count;
  }

  // (number, name as stored, vital) of up to `max` records from `first` on.
  py::list Entries(int first, int max) {
    std::vector<ENTRY_INFO> items(static_cast<size_t>(max > 0 ? max : 0));
    int n, code;
    {
      LibraryCall call;
      dataset_errno = 0;
      n = get_index_entries(Handle(), first, max, items.data());
      code = dataset_errno;
    }
    if (n < 0) RaiseFailure(code, Shown() + ": the index cannot be read", DS_INCONSISTENT);
    py::list out;
    for (int k = 0; k < n; ++k) {
      const ENTRY_INFO &e = items[static_cast<size_t>(k)];
      out.append(py::make_tuple(first + k, Bytes(e.name, sizeof e.name), e.vital));
    }
    return out;
  }

  Object *Read(int record, bool processed, const std::string &encoding) {
    OBJECT *object;
    int code;
    {
      LibraryCall call;
      dataset_errno = 0;
      object = read_object(Handle(), record, processed ? 1 : 0);
      code = dataset_errno;
    }
    if (object == nullptr)
      RaiseFailure(code, Shown() + ": record " + std::to_string(record) + " cannot be read",
                   DS_INCONSISTENT);
    return new Object(object, encoding);
  }

  // The identity and the comment as stored.
  py::tuple Identity() {
    std::string identity, comment;
    {
      LibraryCall call;
      char *id = nullptr, *text = nullptr;
      read_dataset_identity(Handle(), &id, &text);
      identity = id != nullptr ? id : "";
      comment = text != nullptr ? text : "";
    }
    return py::make_tuple(py::bytes(identity), py::bytes(comment));
  }

  int Append(Object &object) {
    int result, code;
    {
      LibraryCall call;
      dataset_errno = 0;
      result = write_new_object(Handle(), object.get());
      code = dataset_errno;
    }
    if (result != 0) RaiseFailure(code, Shown() + ": the record cannot be written");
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
      RaiseFailure(code, Shown() + ": record " + std::to_string(record) + " cannot be written");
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
      RaiseFailure(code, Shown() + ": record " + std::to_string(record) + " cannot be reset");
  }

  // Texts as bytes the package has encoded and checked (no NUL, at most 79
  // bytes); None leaves that text as it was.
  void SetIdentity(const std::optional<py::bytes> &identity,
                   const std::optional<py::bytes> &comment) {
    std::optional<std::string> id, text;
    if (identity) id = std::string(*identity);
    if (comment) text = std::string(*comment);
    int result, code;
    {
      LibraryCall call;
      dataset_errno = 0;
      result = add_dataset_identity(Handle(), id ? id->c_str() : nullptr,
                                    text ? text->c_str() : nullptr);
      code = dataset_errno;
    }
    if (result != 0) RaiseFailure(code, Shown() + ": the identity cannot be written");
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
    if (result != 0) RaiseFailure(code, Shown() + ": a batch cannot begin");
  }
  void EndBatch(bool commit) {
    int result, code;
    {
      LibraryCall call;
      dataset_errno = 0;
      result = end_dataset_batch(Handle(), commit ? 1 : 0);
      code = dataset_errno;
    }
    if (result != 0) RaiseFailure(code, Shown() + ": the batch cannot be committed");
  }

 private:
  DATASET *Handle() const {
    if (handle_ == nullptr) throw py::value_error("I/O operation on a closed dataset");
    return handle_;
  }
  // The file's name for messages, as the file system spells it.
  std::string Shown() const {
    py::gil_scoped_acquire gil;
    return ShownName(py::bytes(name_));
  }

  DATASET *handle_ = nullptr;
  std::string name_;
};

#ifdef DSET_WITH_TOOL
// Runs `body` with two memory streams for its output and messages: the
// status and both texts as bytes (they may quote stored texts).
template <typename Body>
py::tuple Captured(Body body) {
  char *out_text = nullptr, *err_text = nullptr;
  size_t out_size = 0, err_size = 0;
  int status;
  {
    LibraryCall call;
    DefaultMessages library_prints;
    FILE *out = open_memstream(&out_text, &out_size);
    FILE *err = open_memstream(&err_text, &err_size);
    status = out != nullptr && err != nullptr ? body(out, err) : 2;
    if (out != nullptr) std::fclose(out);
    if (err != nullptr) std::fclose(err);
  }
  py::tuple result = py::make_tuple(status, py::bytes(out_text ? out_text : "", out_size),
                                    py::bytes(err_text ? err_text : "", err_size));
  std::free(out_text);
  std::free(err_text);
  return result;
}
#endif

}  // namespace

PYBIND11_MODULE(_dset, m) {
  m.doc() = "Binding of the dset C library; use the dset package, not this module.";
  dset_set_message_function(QueueMessage, nullptr);
  const auto messages = py::call_guard<MessagesOut>();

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
      "position, type name, is_array, units, substitute), or None.");
  m.def(
      "field_entry", [](const std::string &name) { return EntryTuple(getdictbyname(name.c_str())); },
      "The dictionary row named `name`, as above, or None (also for the shared name ALIAS).");
  m.def(
      "field_rows",
      [] {
        py::list rows;
        const int n = getdictcount();
        for (int i = 0; i < n; ++i) rows.append(EntryTuple(getdictbyindex(i)));
        return rows;
      },
      "Every row of the dictionary in ascending ID order, as field_entry gives them.");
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
  m.def("codec_name", &CodecName,
        "The one spelling of a text encoding's name (\"latin-1\" for Latin-1); ValueError "
        "for no such codec.");

  py::class_<Object>(m, "Object", "One record's OBJECT: typed fields in ascending ID order.")
      .def(py::init([](const std::string &encoding) { return new Object(CodecName(encoding)); }),
           py::arg("encoding") = "latin-1",
           "A new empty OBJECT whose texts are encoded with `encoding` (a Python codec).")
      .def_property(
          "objno", [](const Object &o) { return o.get()->objno; },
          [](Object &o, int32_t v) { o.get()->objno = v; },
          "Record number in its dataset; 0 if never written.")
      .def_property(
          "version", [](const Object &o) { return o.get()->version; },
          [](Object &o, int32_t v) { o.get()->version = v; },
          "0 for a new OBJECT, raised by each version written.")
      .def_property_readonly("encoding", &Object::Encoding,
                             "The Python codec of this Object's texts.")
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
      .def("_text_bytes", &TextBytes)
      .def("_remove",
           [](Object &o, int32_t id) {
             std::lock_guard<std::mutex> lock(g_library);
             o.Remove(id);
           })
      .def("_put_scalar", &PutScalar, messages)
      .def("_put_array", &PutArray, messages)
      .def("_put_objects", &PutObjects, messages)
      .def(
          "copy",
          [](const Object &o) {
            std::lock_guard<std::mutex> lock(g_library);
            OBJECT *copy = obj_copy(o.get());
            if (copy == nullptr) throw std::bad_alloc();
            return new Object(copy, o.Encoding());
          },
          "A deep copy (objno and version 0).")
      .def("dump", &DumpText, messages, py::arg("format") = "id", py::arg("max_elements") = 0,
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
      .def(py::init<const py::bytes &, int>(), py::arg("path"), py::arg("mode"), messages)
      .def("close", &Dataset::Close, messages)
      .def_property_readonly("closed", &Dataset::Closed)
      .def_property_readonly("name", &Dataset::Name)
      .def_property_readonly("mode", &Dataset::Mode)
      .def("count", &Dataset::Count, messages)
      .def("entries", &Dataset::Entries, py::arg("first"), py::arg("max"), messages)
      .def("read", &Dataset::Read, messages, py::arg("record"), py::arg("processed"),
           py::arg("encoding") = "latin-1")
      .def("identity", &Dataset::Identity, messages)
      .def("append", &Dataset::Append, messages)
      .def("write_version", &Dataset::WriteVersion, messages, py::arg("record"), py::arg("object"),
           py::arg("processed"))
      .def("reset", &Dataset::Reset, messages)
      .def("set_identity", &Dataset::SetIdentity, messages)
      .def("begin_batch", &Dataset::BeginBatch, messages)
      .def("end_batch", &Dataset::EndBatch, messages, py::arg("commit"));

#ifdef DSET_WITH_TOOL
  m.attr("HAVE_TOOL") = true;
  m.def("kind_name", [](int32_t vital) { return std::string(dset::tool::KindName(vital)); });
  m.def(
      "kind_detail",
      [](int32_t vital, bool processed) { return dset::tool::KindDetail(vital, processed); },
      "The record's kind in words, as `dset ls` shows it.");
  m.def(
      "lock_holder",
      [](const py::bytes &file, bool write) {
        const std::string name = file;
        // Inside the library's mutex: an open of the same file by another
        // thread cannot slip between the probe's check that this process
        // holds no descriptor of it and the probe's close, which would give
        // back that open's locks.
        LibraryCall call;
        return static_cast<long>(dset::tool::LockHolder(name, write));
      },
      "The process holding the lock an open of `file` would wait for, or 0.");
  m.def(
      "validate_selection",
      [](const std::string &numbers, const std::string &name, const std::string &kind) {
        dset::tool::Selection sel{numbers, name, kind};
        std::string error;
        return dset::tool::ValidateSelection(sel, &error) ? std::string() : error + "\n";
      },
      "An empty text when the selection is well formed, else the message.");
  m.def("selected", [](const std::string &numbers, const py::bytes &name, const std::string &kind,
                       int number, const py::bytes &entry_name, int32_t vital) {
    dset::tool::Selection sel{numbers, name, kind};
    const std::string stored = entry_name;
    return dset::tool::Selected(sel, number, stored.c_str(), vital);
  });
  m.def("spectrum_of", [](const Object &o) -> py::object {
    std::vector<double> abscissa, ordinate;
    if (!dset::tool::SpectrumOf(o.get(), &abscissa, &ordinate)) return py::none();
    return py::make_tuple(py::array_t<double>(abscissa.size(), abscissa.data()),
                          py::array_t<double>(ordinate.size(), ordinate.data()));
  });
  m.def(
      "map_shape",
      [](const Object &o) -> py::object {
        dset::tool::Grid grid;
        if (!dset::tool::GridOf(o.get(), &grid)) return py::none();
        return py::make_tuple(grid.lines, grid.points);
      },
      "(lines, points) of a map or image record's counts, as the HDF5 export shapes them, "
      "or None.");
  m.def(
      "spectrum_axes",
      [](const Object &o, bool index_abscissa) -> py::object {
        dset::tool::Spectrum s;
        if (!dset::tool::SpectrumOfRecord(o.get(), &s, index_abscissa)) return py::none();
        static const char *const kSources[] = {"values", "start_step", "index", "none"};
        const auto text = [&](const std::string &t) { return Decode(t.data(), t.size(), o.Encoding()); };
        py::dict out;
        out["abscissa"] = py::array_t<double>(s.abscissa.size(), s.abscissa.data());
        out["ordinate"] = py::array_t<double>(s.ordinate.size(), s.ordinate.data());
        out["source"] = kSources[static_cast<int>(s.source)];
        out["abscissa_label"] = text(s.abscissa_label);
        out["abscissa_units"] = text(s.abscissa_units);
        out["ordinate_label"] = text(s.ordinate_label);
        out["ordinate_units"] = text(s.ordinate_units);
        return out;
      },
      py::arg("object"), py::arg("index_abscissa") = false,
      "The spectrum with its axes as the exports see them: a dict of abscissa, ordinate, "
      "source (values, start_step, index or none), labels and units; None without one.");
  m.def(
      "closest_fields",
      [](const std::string &name, size_t most) { return dset::tool::ClosestFields(name, most); },
      py::arg("name"), py::arg("most") = 3, "The identifiers closest to `name`, best first.");
  m.def(
      "check",
      [](const py::bytes &path, bool json, bool quiet, bool all, bool report) {
        const std::string file = path;
        dset::tool::CheckOptions options;
        options.json = json;
        options.quiet = quiet;
        options.all = all;
        options.report = report;
        return Captured([&](FILE *out, FILE *err) {
          return dset::tool::Check(file.c_str(), out, err, options);
        });
      },
      py::arg("path"), py::arg("json"), py::arg("quiet"), py::arg("all") = false,
      py::arg("report") = false);
  m.def("export",
        [](const py::bytes &path, const std::string &format, const py::bytes &out_path,
           const std::string &numbers, const py::bytes &name, const std::string &kind,
           bool processed, const std::string &field) {
          dset::tool::Selection sel{numbers, name, kind};
          const std::string file = path, out = out_path;
          return Captured([&](FILE *, FILE *err) {
            return dset::tool::Export(file.c_str(), format, out, sel, processed, field, err);
          });
        });
#else
  m.attr("HAVE_TOOL") = false;
#endif
}
