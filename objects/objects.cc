// OBJECTs and their field lists: creation, search, deep copy, destruction.
#include <dset/obj_utils.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objects/objects_int.h"

namespace {

// Frees what a FIELD that is not (yet) linked anywhere owns, and the element.
// Used when building a copy fails half-way.
void DiscardUnlinkedCopy(FIELD *field, const DICT_ENTRY *entry, int built_objects) {
  if (entry->is_array) {
    // Only the first built_objects slots hold copies. If the copy of element 2 fails, the count is
    // 2, so elements 0 and 1 are destroyed before their block is freed.
    if (field->u.values != nullptr && is_object_type(entry->type)) {
      auto **objects = static_cast<OBJECT **>(field->u.values);
      for (int k = 0; k < built_objects; ++k) obj_destroy(objects[k]);
    }
    std::free(field->u.values);
  }
  Q_Free(field);
}

// Builds the copy completely before linking it as the last step, so a failure leaves the
// destination list as it was. Returns -1 when the ID has no dictionary entry or an allocation or
// nested copy fails.
int CopyOneField(const FIELD *source, void *destination) {
  const DICT_ENTRY *entry = getdictbynumber(source->id);
  if (entry == nullptr) return -1;
  const int size = entry->type->size;
  FIELD *copy = nullptr;
  if (entry->is_array) {
    copy = static_cast<FIELD *>(Q_Alloc_no_abort(FIELD_ARRAY_SIZE));
    if (copy == nullptr) return -1;
    copy->id = source->id;
    copy->count = source->count;
    // An empty array still gets a block, so null here means a real failure.
    copy->u.values = dset::objects::AllocValues(source->count, size);
    if (copy->u.values == nullptr) {
      Q_Free(copy);
      return -1;
    }
    if (is_object_type(entry->type)) {
      auto *const *from = static_cast<OBJECT *const *>(source->u.values);
      auto **to = static_cast<OBJECT **>(copy->u.values);
      for (int k = 0; k < source->count; ++k) {
        to[k] = obj_copy(from[k]);
        if (to[k] == nullptr) {
          DiscardUnlinkedCopy(copy, entry, k);
          return -1;
        }
      }
    } else if (source->count > 0) {
      // Reached only for a positive count, because an empty source array may have a null values
      // pointer.
      std::memcpy(copy->u.values, source->u.values,
                  static_cast<size_t>(source->count) * static_cast<size_t>(size));
    }
  } else {
    copy = static_cast<FIELD *>(Q_Alloc_no_abort(FIELD_SCALAR_SIZE(size)));
    if (copy == nullptr) return -1;
    copy->id = source->id;
    if (is_object_type(entry->type)) {
      OBJECT *nested = obj_copy(source->u.object);
      if (nested == nullptr) {
        Q_Free(copy);
        return -1;
      }
      copy->u.object = nested;
    } else if (size > 0) {
      std::memcpy(&copy->u, &source->u, static_cast<size_t>(size));
    }
  }
  // The destination is a list head, and inserting before the head puts the copy at the end of the
  // list.
  Q_Insert(destination, copy);
  return 0;
}

}  // namespace

void *dset::objects::AllocValues(int32_t count, int32_t size) {
  // Negative numbers must be refused before the casts, since -1 as size_t would become a huge
  // count.
  if (count < 0 || size < 0) return nullptr;
  const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(size);
  if (bytes == 0) return std::calloc(1, 1);
  return std::calloc(static_cast<size_t>(count), static_cast<size_t>(size));
}

extern "C" {

OBJECT *obj_create(void) {
  auto *object = static_cast<OBJECT *>(std::malloc(sizeof(OBJECT)));
  if (object == nullptr) return nullptr;
  object->fields = Q_Create_no_abort();
  if (object->fields == nullptr) {
    std::free(object);
    return nullptr;
  }
  object->objno = 0;
  object->version = 0;
  return object;
}

// Each pass releases the first field, which also unlinks it, so Q_Next(head) moves on until the
// list is empty. On -1 the OBJECT, its head and the fields not yet released remain, so the call
// can be repeated once the cause is gone.
int obj_destroy(OBJECT *object) {
  if (object == nullptr) return 0;
  void *head = object->fields;
  while (Q_Next(head) != head) {
    if (remove_field_from_queue_and_free(static_cast<FIELD *>(Q_Next(head))) != 0) return -1;
  }
  Q_Free(head);
  std::free(object);
  return 0;
}

// The dictionary entry tells whether the FIELD owns a block, a nested OBJECT or nothing more.
// Without an entry that is unknown, so the FIELD stays linked and untouched.
int remove_field_from_queue_and_free(FIELD *field) {
  const DICT_ENTRY *entry = getdictbynumber(field->id);
  if (entry == nullptr) return -1;
  if (entry->is_array) {
    if (field->u.values != nullptr) {
      if (is_object_type(entry->type)) {
        auto **objects = static_cast<OBJECT **>(field->u.values);
        for (int k = 0; k < field->count; ++k) {
          if (obj_destroy(objects[k]) != 0) return -1;
          objects[k] = nullptr;  // a retry after a failure must not free it twice
        }
      }
      std::free(field->u.values);
      field->u.values = nullptr;
    }
  } else if (is_object_type(entry->type)) {
    if (obj_destroy(field->u.object) != 0) return -1;
    field->u.object = nullptr;
  }
  Q_Free(Q_Remove(field));
  return 0;
}

// Returns either n empty OBJECTs or null. Null also answers n <= 0, so it does not by itself mean
// that memory ran out.
OBJECT **create_object_array(int n) {
  if (n <= 0) return nullptr;
  auto **objects = static_cast<OBJECT **>(std::calloc(static_cast<size_t>(n), sizeof(OBJECT *)));
  if (objects == nullptr) return nullptr;
  for (int k = 0; k < n; ++k) {
    objects[k] = obj_create();
    if (objects[k] == nullptr) {
      for (int j = 0; j < k; ++j) obj_destroy(objects[j]);
      std::free(objects);
      return nullptr;
    }
  }
  return objects;
}

// One failing element does not stop the loop. The block is freed in any case, so unlike
// obj_destroy this call cannot be repeated after -1.
int free_array_of_objects(OBJECT **objects, int n) {
  if (objects == nullptr) return 0;
  int result = 0;
  for (int k = 0; k < n; ++k) {
    if (obj_destroy(objects[k]) != 0) result = -1;
  }
  std::free(objects);
  return result;
}

// Recurses through copy_fields and CopyOneField for nested OBJECTs. Only fields are copied: objno
// and version keep the zeros from obj_create.
OBJECT *obj_copy(const OBJECT *object) {
  if (object == nullptr) return nullptr;
  OBJECT *copy = obj_create();
  if (copy == nullptr) return nullptr;
  if (copy_fields(object->fields, copy->fields) != 0) {
    obj_destroy(copy);
    return nullptr;
  }
  return copy;
}

// Both arguments are list heads. Fields are appended without sorting or replacing, so ascending
// order holds only if the destination is empty or ends below the first source ID. After a failure,
// the fields already copied stay in the destination.
int copy_fields(void *source, void *destination) {
  for (void *e = Q_Next(source); e != source; e = Q_Next(e)) {
    if (CopyOneField(static_cast<const FIELD *>(e), destination) != 0) return -1;
  }
  return 0;
}

// Gives the first field whose ID is not below id, or the list head cast to FIELD when there is
// none. Inserting before the result keeps IDs ascending. With 3, 10 and 37 present, 11 gives field
// 37 and 50 gives the head.
FIELD *find_insert_place(const OBJECT *object, int32_t id) {
  void *head = object->fields;
  void *e = Q_Next(head);
  while (e != head && static_cast<FIELD *>(e)->id < id) e = Q_Next(e);
  return static_cast<FIELD *>(e);
}

FIELD *get_field(const OBJECT *object, int32_t id) {
  FIELD *place = find_insert_place(object, id);
  // The head is compared first because it is not a FIELD and has no ID to read.
  if (static_cast<void *>(place) == object->fields || place->id != id) return nullptr;
  return place;
}

// An absent field counts as success; -1 means the field was found but could not be released.
int obj_remove_field(OBJECT *object, int32_t id) {
  FIELD *field = get_field(object, id);
  if (field == nullptr) return 0;
  return remove_field_from_queue_and_free(field);
}

int obj_has_field(const OBJECT *object, int32_t id) { return get_field(object, id) != nullptr; }

int obj_has_at_least_one_field(const OBJECT *object) {
  return Q_Next(object->fields) != object->fields;
}

int32_t obj_get_objno(const OBJECT *object) { return object->objno; }

// Compares the row's address, not its contents, so callers must pass the pointer from the
// dictionary entry rather than a copied row.
int is_object_type(const TYPE_ENTRY *type) { return type == &g_typetab[TYPE_EN_OBJECT]; }

OBJECT *get_obj_from_element(const FIELD *field) { return field->u.object; }

void put_obj_into_element(FIELD *field, OBJECT *object) { field->u.object = object; }

const char *get_field_description(int32_t id) {
  // "There is no field with id " and the longest 32-bit number fit exactly.
  static char message[38];
  const DICT_ENTRY *entry = getdictbynumber(id);
  // A placeholder entry has ID 0 and is reported like a missing one. That text lives in one static
  // buffer, which the next such call overwrites.
  if (entry != nullptr && entry->id != 0) return entry->description;
  std::snprintf(message, sizeof message, "There is no field with id %d", static_cast<int>(id));
  return message;
}

}  // extern "C"
