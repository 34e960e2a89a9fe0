// Folding one OBJECT's fields into another, flat or through the structure.
// Everything taken from the source is copied first and stored through the
// generic puts, which either complete or leave the field as it was; so on
// any failure only the new copy has to be released and the destination
// stays valid.
#include <dset/obj_utils.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "objects/objects_int.h"

namespace {

// Results of obj_merge, one per failing step.
enum FlatMergeResult {
  kFlatNoEntry = -1,
  kFlatNoMemory = -2,
  kFlatCopyElement = -3,
  kFlatStoreObjectArray = -4,
  kFlatStoreArray = -5,
  kFlatCopyNested = -6,
  kFlatStoreNested = -7,
  kFlatStoreScalar = -8,
};

// Results of obj_recursive_merge, one per failing step.
enum RecursiveMergeResult {
  kDeepNoEntry = -1,
  kDeepNoMemory = -2,
  kDeepMergeElement = -3,
  kDeepCopyTailElement = -4,
  kDeepStoreObjectArray = -5,
  kDeepStoreArray = -6,
  kDeepMergeNested = -7,
  kDeepCopyNested = -8,
  kDeepStoreNested = -9,
  kDeepStoreScalar = -10,
};

constexpr int kAllowUnknown = 1;

// Stores a copy of the source's nested OBJECT under its ID; 0, or the
// caller's code for the step that failed.
int PutNestedCopy(OBJECT *destination, const FIELD *s, int copy_failed, int store_failed) {
  OBJECT *copy = obj_copy(s->u.object);
  if (copy == nullptr) return copy_failed;
  if (obj_put_scalar(destination, s->id, &copy, TYPE_EN_OBJECT, kAllowUnknown) != 0) {
    obj_destroy(copy);
    return store_failed;
  }
  return 0;
}

size_t bytes_of(int32_t count, int32_t size) {
  return static_cast<size_t>(count) * static_cast<size_t>(size);
}

int flat_merge_field(OBJECT *destination, const FIELD *s) {
  const DICT_ENTRY *entry = getdictbynumber(s->id);
  if (entry == nullptr) return kFlatNoEntry;
  const int32_t size = entry->type->size;

  if (entry->is_array) {
    void *block = dset::objects::AllocValues(s->count, size);
    if (block == nullptr) return kFlatNoMemory;
    if (is_object_type(entry->type)) {
      auto *const from = static_cast<OBJECT *const *>(s->u.values);
      auto **to = static_cast<OBJECT **>(block);
      for (int32_t k = 0; k < s->count; ++k) {
        to[k] = obj_copy(from[k]);
        if (to[k] == nullptr) {
          free_array_of_objects(to, k);
          return kFlatCopyElement;
        }
      }
      if (obj_put_array(destination, s->id, s->count, block, TYPE_EN_OBJECT, kAllowUnknown) != 0) {
        free_array_of_objects(to, s->count);
        return kFlatStoreObjectArray;
      }
      return 0;
    }
    if (s->count > 0 && size > 0) std::memcpy(block, s->u.values, bytes_of(s->count, size));
    if (obj_put_array(destination, s->id, s->count, block, OBJ_TYPE_CODE_ANY, kAllowUnknown) != 0) {
      std::free(block);
      return kFlatStoreArray;
    }
    return 0;
  }

  if (is_object_type(entry->type))
    return PutNestedCopy(destination, s, kFlatCopyNested, kFlatStoreNested);
  if (obj_put_scalar(destination, s->id, &s->u, OBJ_TYPE_CODE_ANY, kAllowUnknown) != 0) {
    return kFlatStoreScalar;
  }
  return 0;
}

int recursive_merge_object_array(OBJECT *destination, const FIELD *s, const FIELD *d) {
  const int32_t d_count = d != nullptr ? d->count : 0;
  const int32_t n = std::max(s->count, d_count);
  const int32_t common = std::min(s->count, d_count);
  auto **block = static_cast<OBJECT **>(dset::objects::AllocValues(n, sizeof(OBJECT *)));
  if (block == nullptr) return kDeepNoMemory;
  auto *const from_s = static_cast<OBJECT *const *>(s->u.values);
  auto *const from_d = d != nullptr ? static_cast<OBJECT *const *>(d->u.values) : nullptr;

  for (int32_t k = 0; k < common; ++k) {
    block[k] = obj_copy(from_d[k]);
    if (block[k] == nullptr) {
      free_array_of_objects(block, k);
      return kDeepMergeElement;
    }
    if (obj_recursive_merge(block[k], from_s[k]) != 0) {
      free_array_of_objects(block, k + 1);
      return kDeepMergeElement;
    }
  }
  auto *const longer = d_count > s->count ? from_d : from_s;
  for (int32_t k = common; k < n; ++k) {
    block[k] = obj_copy(longer[k]);
    if (block[k] == nullptr) {
      free_array_of_objects(block, k);
      return kDeepCopyTailElement;
    }
  }
  // None of the destination's old elements is in the new block, so the put
  // destroys them all.
  if (obj_put_array(destination, s->id, n, block, TYPE_EN_OBJECT, kAllowUnknown) != 0) {
    free_array_of_objects(block, n);
    return kDeepStoreObjectArray;
  }
  return 0;
}

int recursive_merge_array(OBJECT *destination, const FIELD *s, const FIELD *d, int32_t size) {
  const int32_t d_count = d != nullptr ? d->count : 0;
  const int32_t n = std::max(s->count, d_count);
  auto *block = static_cast<char *>(dset::objects::AllocValues(n, size));
  if (block == nullptr) return kDeepNoMemory;
  if (size > 0) {
    if (s->count > 0) std::memcpy(block, s->u.values, bytes_of(s->count, size));
    if (d_count > s->count) {
      std::memcpy(block + bytes_of(s->count, size),
                  static_cast<const char *>(d->u.values) + bytes_of(s->count, size),
                  bytes_of(d_count - s->count, size));
    }
  }
  if (obj_put_array(destination, s->id, n, block, OBJ_TYPE_CODE_ANY, kAllowUnknown) != 0) {
    std::free(block);
    return kDeepStoreArray;
  }
  return 0;
}

int recursive_merge_field(OBJECT *destination, const FIELD *s) {
  const DICT_ENTRY *entry = getdictbynumber(s->id);
  if (entry == nullptr) return kDeepNoEntry;
  const FIELD *d = get_field(destination, s->id);

  if (entry->is_array) {
    if (is_object_type(entry->type)) return recursive_merge_object_array(destination, s, d);
    return recursive_merge_array(destination, s, d, entry->type->size);
  }

  if (is_object_type(entry->type)) {
    if (d != nullptr) {
      if (obj_recursive_merge(d->u.object, s->u.object) != 0) return kDeepMergeNested;
      return 0;
    }
    return PutNestedCopy(destination, s, kDeepCopyNested, kDeepStoreNested);
  }
  if (obj_put_scalar(destination, s->id, &s->u, OBJ_TYPE_CODE_ANY, kAllowUnknown) != 0) {
    return kDeepStoreScalar;
  }
  return 0;
}

// True when `target` is `object` or an OBJECT nested in it at any depth
// (a field of OBJECT type or an element of an OBJECT array).
bool reaches(const OBJECT *object, const OBJECT *target) {
  if (object == target) return true;
  for (const void *e = Q_Next(object->fields); e != object->fields; e = Q_Next(e)) {
    const FIELD *f = static_cast<const FIELD *>(e);
    const DICT_ENTRY *entry = getdictbynumber(f->id);
    if (entry == nullptr || !is_object_type(entry->type)) continue;
    if (entry->is_array) {
      auto *const elements = static_cast<OBJECT *const *>(f->u.values);
      for (int32_t k = 0; k < f->count; ++k) {
        if (elements[k] != nullptr && reaches(elements[k], target)) return true;
      }
    } else if (f->u.object != nullptr && reaches(f->u.object, target)) {
      return true;
    }
  }
  return false;
}

// Merges every field of `source` with `merge_field`. A source that lies in
// the destination would be freed by the very puts that replace its
// fields, so it is merged from a copy.
int merge_fields(OBJECT *destination, const OBJECT *source,
                 int (*merge_field)(OBJECT *, const FIELD *), int no_memory) {
  OBJECT *copy = nullptr;
  if (reaches(destination, source)) {
    copy = obj_copy(source);
    if (copy == nullptr) return no_memory;
    source = copy;
  }
  int result = 0;
  for (const void *e = Q_Next(source->fields); e != source->fields && result == 0; e = Q_Next(e)) {
    result = merge_field(destination, static_cast<const FIELD *>(e));
  }
  obj_destroy(copy);
  return result;
}

}  // namespace

extern "C" {

int obj_merge(OBJECT *destination, const OBJECT *source) {
  return merge_fields(destination, source, flat_merge_field, kFlatNoMemory);
}

int obj_recursive_merge(OBJECT *destination, const OBJECT *source) {
  return merge_fields(destination, source, recursive_merge_field, kDeepNoMemory);
}

}  // extern "C"
