// Typed access to the values of an OBJECT's FIELDs: every call checks the ID
// against the field dictionary before it touches the OBJECT. A put that
// refuses leaves its reason in dataset_errno, so that dataset_perror after
// it never shows an earlier call's message.
#include <dset/dataset.h>
#include <dset/obj_utils.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objects/objects_int.h"
#include "util/message.h"

namespace {

// Line and module of the warning for a text that lacks its final NUL; the
// numbers are part of the system's messages.
constexpr int kStringWarningLine = 256;
constexpr const char *kModule = "obj_utils";

// Fails a put for `reason` (a DS_* code or ENOMEM).
int refuse(int reason) {
  dataset_errno = reason;
  return -1;
}

bool TypeCodeAccepts(int type_code, const TYPE_ENTRY *type) {
  if (type_code == OBJ_TYPE_CODE_ANY) return true;
  if (type_code == OBJ_TYPE_CODE_ENUM) return type->kind == TYPE_KIND_ENUM;
  if (type_code >= TYPE_EN_FIRST_BUILT_IN && type_code <= TYPE_EN_LAST_BUILT_IN) {
    return type == &g_typetab[type_code];
  }
  return false;
}

// Why the dictionary check refuses `entry` for this shape and type code, or
// 0 when it accepts it.
int CheckRefusal(const DICT_ENTRY *entry, int type_code, bool want_array) {
  if (entry == nullptr) return DS_UNKNOWN_FIELD;
  if ((entry->is_array != 0) != want_array) return DS_ARRAY_MISMATCH;
  if (!TypeCodeAccepts(type_code, entry->type)) return DS_WRONG_TYPE;
  return 0;
}

// Why a put may not store under `id`, or 0 with the entry in *found. An ID
// the dictionary only knows as a placeholder is reported as unknown before
// its type is looked at. Struct types are never held by an OBJECT (the
// encoder has no room for them). An ALIAS row is a char scalar that only
// exists so old records decode under its substitute, a double: a FIELD under
// the ALIAS ID would be written in a form that reads back wrongly.
int PutRefusal(int32_t id, int type_code, bool want_array, int allow_unknown,
                const DICT_ENTRY **found) {
  const DICT_ENTRY *entry = getdictbynumber(id);
  if (entry != nullptr && !allow_unknown && entry->id == 0) return DS_UNKNOWN_FIELD;
  if (const int reason = CheckRefusal(entry, type_code, want_array)) return reason;
  if (entry->type->kind == TYPE_KIND_STRUCT) return DS_STRUCT_FIELD;
  if (entry->substitute != 0) return DS_ALIAS_FIELD;
  *found = entry;
  return 0;
}

// The FIELD a get reads, or null; placeholder entries are never read.
FIELD *FieldForGet(OBJECT *object, int32_t id, int type_code, bool want_array) {
  const DICT_ENTRY *entry = getdictbynumber_with_type_checking(id, type_code, want_array);
  if (entry == nullptr || entry->id == 0) return nullptr;
  return get_field(object, id);
}

bool IsFieldOf(const OBJECT *object, const FIELD *place, int32_t id) {
  return static_cast<const void *>(place) != object->fields && place->id == id;
}

bool BlockHolds(OBJECT *const *block, int32_t count, const OBJECT *wanted) {
  for (int32_t k = 0; k < count; ++k) {
    if (block[k] == wanted) return true;
  }
  return false;
}

}  // namespace

extern "C" {

const DICT_ENTRY *getdictbynumber_with_type_checking(int32_t id, int type_code, int want_array) {
  const DICT_ENTRY *entry = getdictbynumber(id);
  return CheckRefusal(entry, type_code, want_array != 0) == 0 ? entry : nullptr;
}

int obj_put_scalar(OBJECT *object, int32_t id, const void *value, int type_code,
                   int allow_unknown) {
  const DICT_ENTRY *entry = nullptr;
  if (const int reason = PutRefusal(id, type_code, false, allow_unknown, &entry)) {
    return refuse(reason);
  }
  const int size = entry->type->size;
  if (size > 0 && value == nullptr) return refuse(DS_NULL_VALUE);
  const bool holds_object = is_object_type(entry->type);
  OBJECT *nested = nullptr;
  if (holds_object) {
    std::memcpy(&nested, value, sizeof nested);
    if (nested == nullptr) return refuse(DS_NULL_VALUE);
  }

  FIELD *place = find_insert_place(object, id);
  FIELD *field = nullptr;
  if (IsFieldOf(object, place, id)) {
    field = place;
    // The field owns its OBJECT: one it no longer holds is released, but
    // storing the same OBJECT again must not destroy it.
    if (holds_object && field->u.object != nested) obj_destroy(field->u.object);
  } else {
    field = static_cast<FIELD *>(Q_Alloc_no_abort(FIELD_SCALAR_SIZE(size)));
    if (field == nullptr) return refuse(ENOMEM);
    field->id = id;
    Q_Insert(place, field);
  }
  if (size > 0) std::memcpy(&field->u, value, static_cast<size_t>(size));
  return 0;
}

int obj_get_scalar(OBJECT *object, int32_t id, void *destination, int type_code) {
  const FIELD *field = FieldForGet(object, id, type_code, false);
  if (field == nullptr) return -1;
  const int size = getdictbynumber(id)->type->size;
  if (destination != nullptr && size > 0) {
    std::memcpy(destination, &field->u, static_cast<size_t>(size));
  }
  return 0;
}

int obj_put_array(OBJECT *object, int32_t id, int32_t count, void *block, int type_code,
                  int allow_unknown) {
  if (count < 0) return refuse(DS_BAD_SIZE);
  if (block == nullptr) return refuse(DS_NULL_VALUE);
  const DICT_ENTRY *entry = nullptr;
  if (const int reason = PutRefusal(id, type_code, true, allow_unknown, &entry)) {
    return refuse(reason);
  }
  const bool holds_objects = is_object_type(entry->type);
  auto *const objects = static_cast<OBJECT **>(block);
  if (holds_objects) {
    for (int32_t k = 0; k < count; ++k) {
      if (objects[k] == nullptr) return refuse(DS_NULL_VALUE);
    }
  }

  FIELD *place = find_insert_place(object, id);
  FIELD *field = nullptr;
  if (IsFieldOf(object, place, id)) {
    field = place;
    if (field->u.values != block) {
      if (holds_objects && field->u.values != nullptr) {
        // Elements carried over into the new block stay alive; the rest
        // were owned by this field alone.
        auto *const old = static_cast<OBJECT **>(field->u.values);
        for (int32_t k = 0; k < field->count; ++k) {
          if (!BlockHolds(objects, count, old[k])) obj_destroy(old[k]);
        }
      }
      std::free(field->u.values);
    }
  } else {
    field = static_cast<FIELD *>(Q_Alloc_no_abort(FIELD_ARRAY_SIZE));
    if (field == nullptr) return refuse(ENOMEM);
    field->id = id;
    Q_Insert(place, field);
  }
  field->count = count;
  field->u.values = block;
  return 0;
}

int obj_dupe_put_array(OBJECT *object, int32_t id, int32_t count, int element_size,
                       const void *source, int type_code) {
  if (count < 1) return refuse(DS_BAD_SIZE);
  if (source == nullptr) return refuse(DS_NULL_VALUE);
  // The checks of the put below, made before the copy is allocated.
  const DICT_ENTRY *entry = nullptr;
  if (const int reason = PutRefusal(id, type_code, true, 0, &entry)) return refuse(reason);
  // A block of another stride than the type's would be read past its end by
  // every later copy, merge or encoding of the field.
  if (entry->type->size != element_size) return refuse(DS_BAD_SIZE);
  // A byte copy of a block of OBJECT pointers would give every OBJECT two
  // owners, and the second release would free them again.
  if (is_object_type(entry->type)) return refuse(DS_WRONG_TYPE);
  const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(element_size);
  void *copy = dset::objects::AllocValues(count, element_size);
  if (copy == nullptr) return refuse(ENOMEM);
  if (bytes > 0) std::memcpy(copy, source, bytes);
  if (obj_put_array(object, id, count, copy, type_code, 0) != 0) {
    std::free(copy);
    return -1;
  }
  return 0;
}

int obj_get_array(OBJECT *object, int32_t id, int32_t *count, void **values, int type_code) {
  const FIELD *field = FieldForGet(object, id, type_code, true);
  if (field == nullptr) return -1;
  if (count != nullptr) *count = field->count;
  if (values != nullptr) *values = field->u.values;
  return 0;
}

// One family per value type. The type rows are sized by these same C types,
// so the generic calls copy exactly one value.
#define DSET_DEFINE_TYPED_ACCESS(name, ctype, code)                                              \
  int obj_put_##name(OBJECT *object, int32_t id, ctype value) {                                  \
    return obj_put_scalar(object, id, &value, code, 0);                                          \
  }                                                                                              \
  int obj_get_##name(OBJECT *object, int32_t id, ctype *destination) {                           \
    return obj_get_scalar(object, id, destination, code);                                        \
  }                                                                                              \
  int obj_put_##name##_array(OBJECT *object, int32_t id, int32_t count, ctype *block) {          \
    return obj_put_array(object, id, count, block, code, 0);                                     \
  }                                                                                              \
  int obj_dupe_put_##name##_array(OBJECT *object, int32_t id, int32_t count,                     \
                                  const ctype *source) {                                         \
    return obj_dupe_put_array(object, id, count, static_cast<int>(sizeof(ctype)), source, code); \
  }                                                                                              \
  int obj_get_##name##_array(OBJECT *object, int32_t id, int32_t *count, ctype **values) {       \
    void *block = nullptr;                                                                       \
    if (obj_get_array(object, id, count, &block, code) != 0) return -1;                          \
    if (values != nullptr) *values = static_cast<ctype *>(block);                                \
    return 0;                                                                                    \
  }

DSET_DEFINE_TYPED_ACCESS(char, char, TYPE_EN_CHAR)
DSET_DEFINE_TYPED_ACCESS(short, short, TYPE_EN_SHORT)
DSET_DEFINE_TYPED_ACCESS(int, int32_t, TYPE_EN_INT)
DSET_DEFINE_TYPED_ACCESS(long, int32_t, TYPE_EN_LONG)
DSET_DEFINE_TYPED_ACCESS(float, float, TYPE_EN_FLOAT)
DSET_DEFINE_TYPED_ACCESS(double, double, TYPE_EN_DOUBLE)
DSET_DEFINE_TYPED_ACCESS(unsigned_char, unsigned char, TYPE_EN_UNSIGNED_CHAR)
DSET_DEFINE_TYPED_ACCESS(unsigned_short, unsigned short, TYPE_EN_UNSIGNED_SHORT)
DSET_DEFINE_TYPED_ACCESS(unsigned_int, uint32_t, TYPE_EN_UNSIGNED_INT)
DSET_DEFINE_TYPED_ACCESS(unsigned_long, uint32_t, TYPE_EN_UNSIGNED_LONG)
DSET_DEFINE_TYPED_ACCESS(enum, int32_t, OBJ_TYPE_CODE_ENUM)
#undef DSET_DEFINE_TYPED_ACCESS

int obj_put_void(OBJECT *object, int32_t id) {
  return obj_put_scalar(object, id, nullptr, TYPE_EN_VOID, 0);
}

int obj_put_OBJECT(OBJECT *object, int32_t id, OBJECT *value) {
  return obj_put_scalar(object, id, &value, TYPE_EN_OBJECT, 0);
}

int obj_get_OBJECT(OBJECT *object, int32_t id, OBJECT **destination) {
  return obj_get_scalar(object, id, destination, TYPE_EN_OBJECT);
}

int obj_put_OBJECT_array(OBJECT *object, int32_t id, int32_t count, OBJECT **block) {
  return obj_put_array(object, id, count, block, TYPE_EN_OBJECT, 0);
}

int obj_get_OBJECT_array(OBJECT *object, int32_t id, int32_t *count, OBJECT ***values) {
  void *block = nullptr;
  if (obj_get_array(object, id, count, &block, TYPE_EN_OBJECT) != 0) return -1;
  if (values != nullptr) *values = static_cast<OBJECT **>(block);
  return 0;
}

int obj_dupe_put_string(OBJECT *object, int32_t id, const char *text) {
  if (text == nullptr) return refuse(DS_NULL_VALUE);
  const size_t length = std::strlen(text);
  if (length >= static_cast<size_t>(INT32_MAX)) return refuse(DS_BAD_SIZE);
  return obj_dupe_put_char_array(object, id, static_cast<int32_t>(length + 1), text);
}

int obj_get_string(OBJECT *object, int32_t id, char **text) {
  int32_t count = 0;
  char *chars = nullptr;
  if (obj_get_char_array(object, id, &count, &chars) != 0) return -1;
  // An array of no characters has no last element to test or to repair.
  if (count < 1 || chars == nullptr) return -1;
  if (chars[count - 1] != '\0') {
    dset::util::Message(DSET_MSG_WARNING, dset::util::kStderr,
                        "Warning: error at line %d in file: %s\n", kStringWarningLine, kModule);
    chars[count - 1] = '\0';
  }
  if (text != nullptr) *text = chars;
  return 0;
}

int obj_get_OBJECT_array_element(OBJECT *object, int32_t id, int32_t index, OBJECT **destination) {
  int32_t count = 0;
  OBJECT **elements = nullptr;
  if (obj_get_OBJECT_array(object, id, &count, &elements) != 0) return -1;
  if (index < 0 || index >= count) return -1;
  if (destination != nullptr) *destination = elements[index];
  return 0;
}

int obj_replace_OBJECT_array_element(OBJECT *object, int32_t id, int32_t index, OBJECT *element) {
  if (element == nullptr) return -1;
  int32_t count = 0;
  OBJECT **elements = nullptr;
  if (obj_get_OBJECT_array(object, id, &count, &elements) != 0) return -1;
  if (index < 0 || index >= count) return -1;
  elements[index] = element;
  return 0;
}

int obj_copy_field_int(OBJECT *source, OBJECT *destination, int32_t id, int32_t *value) {
  if (!obj_has_field(source, id)) return 1;
  int32_t v = 0;
  if (obj_get_int(source, id, &v) != 0 || obj_put_int(destination, id, v) != 0) return -1;
  if (value != nullptr) *value = v;
  return 0;
}

int obj_copy_field_double(OBJECT *source, OBJECT *destination, int32_t id, double *value) {
  if (!obj_has_field(source, id)) return 1;
  double v = 0.0;
  if (obj_get_double(source, id, &v) != 0 || obj_put_double(destination, id, v) != 0) return -1;
  if (value != nullptr) *value = v;
  return 0;
}

}  // extern "C"
