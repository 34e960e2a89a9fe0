// The XDR encoding of OBJECTs, the form in which the store keeps records.
//
// An encoded OBJECT: objno, version, a reserved word (0), the first field
// list, 0, the second field list (the encoder writes none), 0. A FIELD is its
// ID, its element count when the dictionary says it is an array, then its
// value(s) through the type's XDR procedure. Nothing on the wire says what a
// field's type is: that comes from the dictionary entry of its ID.
#include <dset/obj_utils.h>
#include <dset/xdr_file.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objects/codec_int.h"
#include "objects/objects_int.h"
#include "util/message.h"
#include "xdr/xdr_file_int.h"

extern "C" const int g_xdr_sizes[TYPE_EN_VOID + 1] = {4, 4, 4, 4, 4, 8, 4, 4, 4, 4, 0};

namespace {

// Header (objno, version, reserved) and the two list terminators.
constexpr int64_t kEmptyObjectSize = 20;

// Depth of xdr_OBJECT calls in progress, the outermost counting 1. Bounds the
// recursion a crafted record can cause.
thread_local int m_nesting = 0;

// Void elements that decoding the outermost OBJECT may still produce. They
// take no wire bytes, so the data does not bound them: the limit must hold
// for a whole record, nested OBJECTs included, or a small record of many
// void arrays would decode (and print) billions of elements.
thread_local int64_t m_void_budget = 0;

// The memory stream DecodeObject decodes from, and the unknown-field
// response it stands in for; a file stream carries its own.
thread_local const XDR *m_memory_stream = nullptr;
thread_local int m_memory_response = 0;

int UnknownFieldResponse(XDR *xdrs) {
  return xdrs == m_memory_stream ? m_memory_response : xdrfile_unknown_field_response(xdrs);
}

class NestingGuard {
 public:
  NestingGuard() { ++m_nesting; }
  ~NestingGuard() { --m_nesting; }
  NestingGuard(const NestingGuard &) = delete;
  NestingGuard &operator=(const NestingGuard &) = delete;
};

bool IsStructType(const TYPE_ENTRY *type) { return type->kind == TYPE_KIND_STRUCT; }

bool IsPlaceholder(const DICT_ENTRY *entry) { return entry->id == 0; }

// Position of a built-in type row other than OBJECT, or -1.
int PlainBuiltinPosition(const TYPE_ENTRY *type) {
  const auto pos = type - g_typetab;
  if (pos < TYPE_EN_FIRST_BUILT_IN || pos > TYPE_EN_VOID) return -1;
  return static_cast<int>(pos);
}

// The fewest wire bytes one value of the type can take.
int64_t MinWireSize(const TYPE_ENTRY *type) {
  if (is_object_type(type)) return kEmptyObjectSize;
  if (type->kind != TYPE_KIND_BUILT_IN) return 4;  // enums: 4; structs: at least 4
  const int pos = PlainBuiltinPosition(type);
  return pos < 0 ? 4 : g_xdr_sizes[pos];
}

// Whether a decoded element count can be honoured: never negative, and its
// values must fit in what the stream has left, so a damaged count cannot
// drive a huge allocation. Zero-byte elements come out of the record's
// budget (a FIELD decoded on its own has the whole limit).
bool CountIsPlausible(XDR *xdrs, const TYPE_ENTRY *type, int32_t count) {
  if (count < 0) return false;
  const int64_t unit = MinWireSize(type);
  if (unit == 0) {
    if (m_nesting == 0) return count <= OBJ_XDR_MAX_VOID_ELEMENTS;
    if (count > m_void_budget) return false;
    m_void_budget -= count;
    return true;
  }
  const int64_t left = dset::xdr::BytesLeft(xdrs);
  return left < 0 || static_cast<int64_t>(count) * unit <= left;
}

template <typename T, bool_t (*Proc)(XDR *, T *)>
bool_t CallTyped(XDR *xdrs, void *value) {
  return Proc(xdrs, static_cast<T *>(value));
}

// The library's own procedures that a type row may hold, called with their
// real types: a call through the variadic xdrproc_t is what the XDR library
// does, but it is undefined behaviour, and the function-type sanitizer
// rejects it for procedures compiled with it. The row's procedure still
// decides; the XDR library's primitives go through the pointer as usual.
struct TypedProc {
  xdrproc_t proc;
  bool_t (*call)(XDR *, void *);
};

const TypedProc kTypedProcs[] = {
    {reinterpret_cast<xdrproc_t>(xdr_OBJECT), CallTyped<OBJECT *, xdr_OBJECT>},
    {reinterpret_cast<xdrproc_t>(xdr_long32), CallTyped<int32_t, xdr_long32>},
    {reinterpret_cast<xdrproc_t>(xdr_u_long32), CallTyped<uint32_t, xdr_u_long32>},
    {reinterpret_cast<xdrproc_t>(xdr_f_annotation), CallTyped<f_annotation, xdr_f_annotation>},
    {reinterpret_cast<xdrproc_t>(xdr_f_region), CallTyped<f_region, xdr_f_region>},
    {reinterpret_cast<xdrproc_t>(xdr_f_comp_arg), CallTyped<f_comp_arg, xdr_f_comp_arg>},
    {reinterpret_cast<xdrproc_t>(xdr_f_component), CallTyped<f_component, xdr_f_component>},
    {reinterpret_cast<xdrproc_t>(xdr_f_chamber), CallTyped<f_chamber, xdr_f_chamber>},
    {reinterpret_cast<xdrproc_t>(xdr_f_rack), CallTyped<f_rack, xdr_f_rack>},
    {reinterpret_cast<xdrproc_t>(xdr_f_mag_entry), CallTyped<f_mag_entry, xdr_f_mag_entry>},
    {reinterpret_cast<xdrproc_t>(xdr_f_tpair), CallTyped<f_tpair, xdr_f_tpair>},
};

// Codes values of one type row; the procedure is resolved once per FIELD.
class ValueCoder {
 public:
  explicit ValueCoder(const TYPE_ENTRY *type) : proc_(type->xdr_proc) {
    for (const TypedProc &typed : kTypedProcs) {
      if (typed.proc == proc_) typed_ = typed.call;
    }
  }
  // Whether a value is the XDR library's char or unsigned char: one byte,
  // decoded as the low byte of a 4-byte unit.
  bool CharsFromLowBytes() const {
    return typed_ == nullptr && (proc_ == reinterpret_cast<xdrproc_t>(xdr_char) ||
                                 proc_ == reinterpret_cast<xdrproc_t>(xdr_u_char));
  }
  // Whether a value is one 4-byte word that the XDR library writes as its
  // bits in big-endian order (int, unsigned int, IEEE float).
  bool Words() const {
    return typed_ == nullptr && (proc_ == reinterpret_cast<xdrproc_t>(xdr_int) ||
                                 proc_ == reinterpret_cast<xdrproc_t>(xdr_u_int) ||
                                 proc_ == reinterpret_cast<xdrproc_t>(xdr_float));
  }
  bool operator()(XDR *xdrs, void *value) const {
    return (typed_ != nullptr ? typed_(xdrs, value) : proc_(xdrs, value)) != 0;
  }

 private:
  xdrproc_t proc_;
  bool_t (*typed_)(XDR *, void *) = nullptr;
};

// The value step, both directions: the count of an array and every value.
bool CodeValues(XDR *xdrs, const DICT_ENTRY *entry, FIELD *field) {
  const TYPE_ENTRY *type = entry->type;
  const ValueCoder code_one(type);
  if (!entry->is_array) return code_one(xdrs, &field->u);
  if (!xdr_int(xdrs, &field->count)) return false;
  if (xdrs->x_op == XDR_DECODE) {
    if (!CountIsPlausible(xdrs, type, field->count)) {
      field->count = 0;
      return false;
    }
    field->u.values = dset::objects::AllocValues(field->count, type->size);
    if (field->u.values == nullptr) {
      field->count = 0;
      return false;
    }
  }
  auto *element = static_cast<char *>(field->u.values);
  if (xdrs->x_op == XDR_DECODE && xdrs == m_memory_stream && field->count > 0 &&
      type->size == 1 && code_one.CharsFromLowBytes()) {
    // A character is the low byte of its 4-byte unit: a record's texts are
    // taken straight from the memory stream's bytes (the count is plausible,
    // so its units are all there).
    const auto *units = reinterpret_cast<const unsigned char *>(
        XDR_INLINE(xdrs, static_cast<u_int>(field->count) * 4u));
    if (units != nullptr) {
      for (int32_t k = 0; k < field->count; ++k) element[k] = static_cast<char>(units[4 * k + 3]);
      return true;
    }
  }
  if (xdrs->x_op == XDR_ENCODE && field->count > 0 && field->count < (1 << 28) &&
      type->size == 4 && code_one.Words()) {
    // A spectrum's values are written straight into a memory stream's
    // buffer, the same bytes as one call per value (a stream without
    // inline room answers null and takes the loop below).
    auto *out = reinterpret_cast<unsigned char *>(
        XDR_INLINE(xdrs, static_cast<u_int>(field->count) * 4u));
    if (out != nullptr) {
      for (int32_t k = 0; k < field->count; ++k, out += 4) {
        uint32_t word;
        memcpy(&word, element + 4 * static_cast<size_t>(k), 4);
        out[0] = static_cast<unsigned char>(word >> 24);
        out[1] = static_cast<unsigned char>(word >> 16);
        out[2] = static_cast<unsigned char>(word >> 8);
        out[3] = static_cast<unsigned char>(word);
      }
      return true;
    }
  }
  for (int32_t k = 0; k < field->count; ++k, element += type->size) {
    if (!code_one(xdrs, element)) return false;
  }
  return true;
}

// The encoded size of the OBJECT, or -1 when it holds a FIELD the encoder
// refuses. With `skip_unknown_ids` a FIELD without dictionary entry is passed
// over instead, so that the encoder can report it itself. `void_elements`
// counts the void array elements of the whole tree, which the decoder would
// refuse beyond the limit.
int64_t WalkSize(const OBJECT *object, int depth, bool skip_unknown_ids, int64_t *void_elements) {
  if (object == nullptr || depth >= OBJ_XDR_MAX_NESTING) return -1;
  int64_t total = kEmptyObjectSize;
  void *head = object->fields;
  for (void *e = Q_Next(head); e != head; e = Q_Next(e)) {
    const auto *field = static_cast<const FIELD *>(e);
    total += 4;
    const DICT_ENTRY *entry = getdictbynumber(field->id);
    if (entry == nullptr) {
      if (skip_unknown_ids) continue;
      return -1;
    }
    const TYPE_ENTRY *type = entry->type;
    if (IsStructType(type)) return -1;
    int64_t n = 1;
    if (entry->is_array) {
      total += 4;
      if (field->count < 0 || (field->count > 0 && field->u.values == nullptr)) return -1;
      n = field->count;
    }
    if (is_object_type(type)) {
      OBJECT *const *nested =
          entry->is_array ? static_cast<OBJECT *const *>(field->u.values) : &field->u.object;
      for (int64_t k = 0; k < n; ++k) {
        const int64_t size = WalkSize(nested[k], depth + 1, skip_unknown_ids, void_elements);
        if (size < 0) return -1;
        total += size;
        if (total > INT_MAX) return -1;
      }
    } else if (type->kind == TYPE_KIND_ENUM) {
      total += 4 * n;
    } else {
      const int pos = PlainBuiltinPosition(type);
      if (pos < 0) return -1;
      // Void scalars take their ID's 4 bytes, so the data bounds them;
      // only array elements, which take none, count against the limit.
      if (pos == TYPE_EN_VOID && entry->is_array) {
        *void_elements += n;
        if (*void_elements > OBJ_XDR_MAX_VOID_ELEMENTS) return -1;
      }
      total += n * g_xdr_sizes[pos];
    }
    if (total > INT_MAX) return -1;
  }
  return total;
}

// Whether the encoder can write this FIELD, given its dictionary entry.
bool FieldIsEncodable(const DICT_ENTRY *entry, const FIELD *field) {
  if (IsStructType(entry->type)) return false;
  if (entry->is_array) {
    if (field->count < 0 || (field->count > 0 && field->u.values == nullptr)) return false;
    if (is_object_type(entry->type)) {
      auto *const *nested = static_cast<OBJECT *const *>(field->u.values);
      for (int32_t k = 0; k < field->count; ++k) {
        if (nested[k] == nullptr) return false;
      }
    }
    return true;
  }
  return !is_object_type(entry->type) || field->u.object != nullptr;
}

bool EncodeField(XDR *xdrs, FIELD *field) {
  if (field == nullptr) return false;
  int32_t id = field->id;
  const DICT_ENTRY *entry = getdictbynumber(id);
  if (entry != nullptr && !FieldIsEncodable(entry, field)) return false;
  if (!xdr_int(xdrs, &id)) {
    dset::util::Message(DSET_MSG_DECODE, dset::util::kStderr,
                        "xdr_field(XDR_ENCODE) xdr_int failed\n");
    return false;
  }
  if (entry == nullptr) {
    dset::util::Message(DSET_MSG_DECODE, dset::util::kStderr,
                        "xdr_field(XDR_ENCODE) unknown field id %d\n", static_cast<int>(id));
    return false;
  }
  return CodeValues(xdrs, entry, field);
}

// Decodes one FIELD; *entry_ref is its dictionary entry (after any
// substitution) when the FIELD is not the list's end.
bool DecodeField(XDR *xdrs, FIELD **field_ref, const DICT_ENTRY **entry_ref) {
  int32_t id = 0;
  if (!xdr_int(xdrs, &id)) {
    dset::util::Message(DSET_MSG_DECODE, dset::util::kStderr,
                        "xdr_field(XDR_DECODE) xdr_int failed\n");
    return false;
  }
  if (id == 0) {
    *field_ref = nullptr;
    return true;
  }
  const DICT_ENTRY *entry = getdictbynumber(id);
  if (entry != nullptr && entry->substitute != 0) {
    dset::util::Message(DSET_MSG_DECODE, dset::util::kStdout,
                        "Substituting field ID %#.10x for %#.10x\n",
                        static_cast<unsigned>(entry->substitute), static_cast<unsigned>(id));
    id = entry->substitute;
    entry = getdictbynumber(id);
  }
  if (entry == nullptr ||
      (IsPlaceholder(entry) && UnknownFieldResponse(xdrs) == UNKNOWN_FIELDS_REJECT)) {
    dset::util::Message(DSET_MSG_DECODE, dset::util::kStderr,
                        "xdr_field(XDR_DECODE) unknown field id %d\n", static_cast<int>(id));
    return false;
  }
  const int bytes = entry->is_array ? FIELD_ARRAY_SIZE : FIELD_SCALAR_SIZE(entry->type->size);
  auto *field = static_cast<FIELD *>(Q_Alloc_no_abort(bytes));
  if (field == nullptr) return false;
  std::memset(field, 0, static_cast<size_t>(bytes));
  field->id = id;
  if (!CodeValues(xdrs, entry, field)) {
    // Everything the FIELD got so far is zero or owned by it.
    remove_field_from_queue_and_free(field);
    *field_ref = nullptr;
    return false;
  }
  *field_ref = field;
  *entry_ref = entry;
  return true;
}

// Whether the first field list drops this decoded FIELD.
bool DropFromFirstList(const DICT_ENTRY *entry, int32_t id, int response) {
  if (IsStructType(entry->type)) return true;
  if (!IsPlaceholder(entry)) return false;
  if (response == UNKNOWN_FIELDS_DISCARD) return true;
  return response == UNKNOWN_FIELDS_KEEP_UNMARKED &&
         (static_cast<uint32_t>(id) & TYPED_ID_DISCARDABLE) != 0;
}

bool CodeHeader(XDR *xdrs, OBJECT *object) {
  long reserved = 0;  // written as 0; whatever is read is dropped
  return xdr_int(xdrs, &object->objno) && xdr_int(xdrs, &object->version) &&
         xdr_long(xdrs, &reserved);
}

bool EncodeOneObject(XDR *xdrs, OBJECT *object) {
  if (object == nullptr) return false;
  // Check the whole tree first, so that a refused OBJECT writes nothing and
  // the size computation and the bytes written can never disagree.
  int64_t void_elements = 0;
  if (m_nesting == 1 && WalkSize(object, 0, true, &void_elements) < 0) return false;
  if (!CodeHeader(xdrs, object)) return false;
  void *head = object->fields;
  for (void *e = Q_Next(head); e != head; e = Q_Next(e)) {
    auto *field = static_cast<FIELD *>(e);
    if (!xdr_field(xdrs, &field)) return false;
  }
  int terminator = 0;
  if (!xdr_int(xdrs, &terminator)) return false;
  terminator = 0;
  return xdr_int(xdrs, &terminator);
}

bool DecodeOneObject(XDR *xdrs, OBJECT **object_ref) {
  if (*object_ref == nullptr) {
    *object_ref = obj_create();
    if (*object_ref == nullptr) return false;
  }
  OBJECT *object = *object_ref;
  if (m_nesting == 1) m_void_budget = OBJ_XDR_MAX_VOID_ELEMENTS;
  if (!CodeHeader(xdrs, object)) return false;
  const int response = UnknownFieldResponse(xdrs);

  // The first list is in ascending order as the encoder wrote it: append.
  // (A decoded FIELD always has its dictionary entry.)
  for (;;) {
    FIELD *field = nullptr;
    const DICT_ENTRY *entry = nullptr;
    if (!DecodeField(xdrs, &field, &entry)) return false;
    if (field == nullptr) break;
    if (DropFromFirstList(entry, field->id, response)) {
      remove_field_from_queue_and_free(field);
    } else {
      Q_Insert(object->fields, field);
    }
  }

  // The second list may be in any order: insert each at its place.
  for (;;) {
    FIELD *field = nullptr;
    const DICT_ENTRY *entry = nullptr;
    if (!DecodeField(xdrs, &field, &entry)) return false;
    if (field == nullptr) break;
    if (IsPlaceholder(entry)) {
      remove_field_from_queue_and_free(field);
      return false;
    }
    if (IsStructType(entry->type)) {
      remove_field_from_queue_and_free(field);
    } else {
      Q_Insert(find_insert_place(object, field->id), field);
    }
  }
  return true;
}

}  // namespace

extern "C" {

bool_t xdr_OBJECT(XDR *xdrs, OBJECT **object_ref) {
  if (object_ref == nullptr) return FALSE;
  if (xdrs->x_op == XDR_FREE) return TRUE;  // OBJECTs are released by obj_destroy
  NestingGuard guard;
  if (m_nesting > OBJ_XDR_MAX_NESTING) return FALSE;
  if (xdrs->x_op == XDR_ENCODE) return EncodeOneObject(xdrs, *object_ref) ? TRUE : FALSE;
  return DecodeOneObject(xdrs, object_ref) ? TRUE : FALSE;
}

bool_t xdr_field(XDR *xdrs, FIELD **field_ref) {
  if (field_ref == nullptr) return FALSE;
  switch (xdrs->x_op) {
    case XDR_ENCODE:
      return EncodeField(xdrs, *field_ref) ? TRUE : FALSE;
    case XDR_DECODE: {
      const DICT_ENTRY *entry = nullptr;
      return DecodeField(xdrs, field_ref, &entry) ? TRUE : FALSE;
    }
    default:
      return TRUE;  // a FIELD owns nothing the XDR library could release
  }
}

int obj_calculate_xdr_size(const OBJECT *object) {
  int64_t void_elements = 0;
  return static_cast<int>(WalkSize(object, 0, false, &void_elements));
}

}  // extern "C"

namespace dset::codec {

bool DecodeObject(const char *bytes, int32_t length, int response, OBJECT **object) {
  *object = nullptr;
  if (length < 0) return false;
  XDR stream;
  // The memory stream only reads the buffer in the decoding direction.
  xdrmem_create(&stream, const_cast<char *>(bytes), static_cast<u_int>(length), XDR_DECODE);
  const XDR *outer_stream = m_memory_stream;
  const int outer_response = m_memory_response;
  m_memory_stream = &stream;
  m_memory_response = response;
  OBJECT *decoded = nullptr;
  const bool ok = xdr_OBJECT(&stream, &decoded);
  m_memory_stream = outer_stream;
  m_memory_response = outer_response;
  XDR_DESTROY(&stream);
  if (!ok) {
    obj_destroy(decoded);
    return false;
  }
  *object = decoded;
  return true;
}

}  // namespace dset::codec
