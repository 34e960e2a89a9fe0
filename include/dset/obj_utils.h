/* The object model: OBJECTs and their FIELDs in memory, and their XDR
 * encoding.
 *
 * Conventions:
 *  - Functions return 0 on success and -1 on failure unless stated; those
 *    that hand back an OBJECT or FIELD return null on failure. XDR
 *    procedures return 1 on success and 0 on failure.
 *  - An OBJECT owns its field Queue, every FIELD in it, each FIELD's value
 *    block and every nested OBJECT. Everything is allocated with the system
 *    allocator (malloc/calloc/realloc/free): a block handed to a put becomes
 *    the FIELD's, and is freed with free().
 *  - Fields are kept in ascending signed field-ID order, each ID at most once.
 *  - Nothing here prints except where stated.
 */
#ifndef DSET_OBJ_UTILS_H
#define DSET_OBJ_UTILS_H

#include <stddef.h>
#include <stdint.h>
#include <rpc/types.h>
#include <rpc/xdr.h>

#include <dset/fields.h>
#include <dset/queue.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One record in memory. Created only by obj_create. */
typedef struct OBJECT {
  int32_t objno;   /* record number in its dataset; 0 if never written */
  int32_t version; /* 0 for a new object, +1 for each version written */
  void *fields;    /* Queue head of the FIELDs, ascending by id */
} OBJECT;

/* One field: a Queue element in OBJECT.fields. A scalar FIELD is allocated
 * as FIELD_SCALAR_SIZE(type size) bytes and keeps its value inline in `u`;
 * an array FIELD is sizeof(FIELD) bytes and keeps `count` and `u.values`. */
typedef struct FIELD {
  int32_t id;    /* field ID */
  int32_t count; /* array FIELDs: number of elements */
  union {
    void *values; /* array FIELDs: owned block of `count` elements */
    char c;
    short s;
    int32_t i;
    float f;
    double d;
    unsigned char uc;
    unsigned short us;
    uint32_t ui;
    OBJECT *object; /* scalar OBJECT FIELDs: the owned nested OBJECT */
  } u;
} FIELD;

/* Bytes of a scalar FIELD element whose value takes `value_size` bytes. */
#define FIELD_SCALAR_SIZE(value_size) ((int)(offsetof(FIELD, u) + (size_t)(value_size)))
/* Bytes of an array FIELD element. */
#define FIELD_ARRAY_SIZE ((int)sizeof(FIELD))

/* ---- Objects and field lists ---- */

/* New empty OBJECT (objno 0, version 0), or null. */
OBJECT *obj_create(void);
/* Destroys the OBJECT and all it owns; null does nothing. 0, or -1 when a
 * FIELD cannot be released (the OBJECT is then left partly emptied). */
int obj_destroy(OBJECT *object);
/* Block of n pointers to n new empty OBJECTs; null when n <= 0 or out of
 * memory. Free with free_array_of_objects. */
OBJECT **create_object_array(int n);
/* Destroys the first n OBJECTs of the block and frees it. 0, or -1 if any
 * destroy failed. A null block returns 0. */
int free_array_of_objects(OBJECT **objects, int n);
/* Deep copy with objno and version 0, or null. */
OBJECT *obj_copy(const OBJECT *object);
/* The FIELD with this ID, or null. */
FIELD *get_field(const OBJECT *object, int32_t id);
/* 0 when absent, else remove_field_from_queue_and_free's result. */
int obj_remove_field(OBJECT *object, int32_t id);
/* 1 when the OBJECT has a FIELD with this ID, else 0. */
int obj_has_field(const OBJECT *object, int32_t id);
/* 1 when the OBJECT has any FIELD, else 0. */
int obj_has_at_least_one_field(const OBJECT *object);
int32_t obj_get_objno(const OBJECT *object);
/* The ID's description, or "There is no field with id %d" in a static
 * 38-byte buffer that the next such call overwrites. */
const char *get_field_description(int32_t id);

/* ---- Typed field access ----
 *
 * Every accessor checks the field ID against the dictionary first: the ID's
 * entry must have the expected type and shape (scalar or array), or the call
 * returns -1 and changes nothing. Type codes 0..11 are the built-in rows of
 * g_typetab (TYPE_EN_*), OBJ_TYPE_CODE_ENUM accepts any enum type and
 * OBJ_TYPE_CODE_ANY every type; other codes accept nothing. Puts refuse
 * struct types, ALIAS rows (those with a substitute) and, unless
 * allow_unknown is set, placeholder entries (id 0); gets always refuse
 * placeholders. Long and unsigned long values are 32 bits. A put that
 * fails leaves its reason in dataset_errno (<dset/dataset.h>: DS_UNKNOWN_FIELD,
 * DS_WRONG_TYPE, DS_ARRAY_MISMATCH, DS_ALIAS_FIELD, DS_STRUCT_FIELD,
 * DS_BAD_SIZE, DS_NULL_VALUE or ENOMEM) for dataset_perror. An enum value
 * need not be one of its enum's names.
 *
 * Ownership: an array put adopts the caller's block (from malloc), and
 * OBJECT puts adopt the OBJECTs they are given; after a failed put the
 * caller keeps them. Copying puts (obj_dupe_*) copy and leave the source with
 * the caller. Array gets hand back the FIELD's own block, valid until the
 * field is overwritten, removed or its OBJECT destroyed. */

#define OBJ_TYPE_CODE_ENUM 12  /* any enum type */
#define OBJ_TYPE_CODE_ANY (-1) /* any type (generic access) */

/* Stores the scalar at `value` (the type's size in bytes; may be null for
 * void), creating the FIELD at its place or overwriting it. For OBJECT
 * fields `value` points at the OBJECT pointer: a null OBJECT is refused, the
 * stored OBJECT is adopted and a different OBJECT held before is destroyed.
 * 0 or -1. */
int obj_put_scalar(OBJECT *object, int32_t id, const void *value, int type_code, int allow_unknown);
/* Copies the FIELD's value (the type's size in bytes) to `destination`
 * (which may be null to test presence). -1 when the check fails, the entry is
 * a placeholder or the OBJECT has no such FIELD. */
int obj_get_scalar(OBJECT *object, int32_t id, void *destination, int type_code);
/* Stores `count` elements at `block`, adopting the block (which must be
 * non-null even for count 0). Replacing a FIELD frees its old block unless it
 * is the same block; for OBJECT arrays the old elements not among the new
 * block's first `count` are destroyed, and null elements are refused.
 * 0 or -1 (count negative, check failed, or out of memory). */
int obj_put_array(OBJECT *object, int32_t id, int32_t count, void *block, int type_code,
                  int allow_unknown);
/* Copies `count` (at least 1) elements of `element_size` bytes, which must
 * be the type's size, from `source` into a new block and stores it with
 * obj_put_array (allow_unknown off). 0 or -1; the source stays the caller's. */
int obj_dupe_put_array(OBJECT *object, int32_t id, int32_t count, int element_size,
                       const void *source, int type_code);
/* Hands back the element count and the FIELD's own block, each only where a
 * destination is given (both null: a presence test). -1 as obj_get_scalar. */
int obj_get_array(OBJECT *object, int32_t id, int32_t *count, void **values, int type_code);

/* The typed families fix the type code (and, for the copying puts, the
 * element size) and otherwise behave as the generic calls above. */
int obj_put_char(OBJECT *object, int32_t id, char value);
int obj_get_char(OBJECT *object, int32_t id, char *destination);
int obj_put_char_array(OBJECT *object, int32_t id, int32_t count, char *block);
int obj_dupe_put_char_array(OBJECT *object, int32_t id, int32_t count, const char *source);
int obj_get_char_array(OBJECT *object, int32_t id, int32_t *count, char **values);

int obj_put_short(OBJECT *object, int32_t id, short value);
int obj_get_short(OBJECT *object, int32_t id, short *destination);
int obj_put_short_array(OBJECT *object, int32_t id, int32_t count, short *block);
int obj_dupe_put_short_array(OBJECT *object, int32_t id, int32_t count, const short *source);
int obj_get_short_array(OBJECT *object, int32_t id, int32_t *count, short **values);

int obj_put_int(OBJECT *object, int32_t id, int32_t value);
int obj_get_int(OBJECT *object, int32_t id, int32_t *destination);
int obj_put_int_array(OBJECT *object, int32_t id, int32_t count, int32_t *block);
int obj_dupe_put_int_array(OBJECT *object, int32_t id, int32_t count, const int32_t *source);
int obj_get_int_array(OBJECT *object, int32_t id, int32_t *count, int32_t **values);

int obj_put_long(OBJECT *object, int32_t id, int32_t value);
int obj_get_long(OBJECT *object, int32_t id, int32_t *destination);
int obj_put_long_array(OBJECT *object, int32_t id, int32_t count, int32_t *block);
int obj_dupe_put_long_array(OBJECT *object, int32_t id, int32_t count, const int32_t *source);
int obj_get_long_array(OBJECT *object, int32_t id, int32_t *count, int32_t **values);

int obj_put_float(OBJECT *object, int32_t id, float value);
int obj_get_float(OBJECT *object, int32_t id, float *destination);
int obj_put_float_array(OBJECT *object, int32_t id, int32_t count, float *block);
int obj_dupe_put_float_array(OBJECT *object, int32_t id, int32_t count, const float *source);
int obj_get_float_array(OBJECT *object, int32_t id, int32_t *count, float **values);

int obj_put_double(OBJECT *object, int32_t id, double value);
int obj_get_double(OBJECT *object, int32_t id, double *destination);
int obj_put_double_array(OBJECT *object, int32_t id, int32_t count, double *block);
int obj_dupe_put_double_array(OBJECT *object, int32_t id, int32_t count, const double *source);
int obj_get_double_array(OBJECT *object, int32_t id, int32_t *count, double **values);

int obj_put_unsigned_char(OBJECT *object, int32_t id, unsigned char value);
int obj_get_unsigned_char(OBJECT *object, int32_t id, unsigned char *destination);
int obj_put_unsigned_char_array(OBJECT *object, int32_t id, int32_t count, unsigned char *block);
int obj_dupe_put_unsigned_char_array(OBJECT *object, int32_t id, int32_t count,
                                     const unsigned char *source);
int obj_get_unsigned_char_array(OBJECT *object, int32_t id, int32_t *count, unsigned char **values);

int obj_put_unsigned_short(OBJECT *object, int32_t id, unsigned short value);
int obj_get_unsigned_short(OBJECT *object, int32_t id, unsigned short *destination);
int obj_put_unsigned_short_array(OBJECT *object, int32_t id, int32_t count, unsigned short *block);
int obj_dupe_put_unsigned_short_array(OBJECT *object, int32_t id, int32_t count,
                                      const unsigned short *source);
int obj_get_unsigned_short_array(OBJECT *object, int32_t id, int32_t *count,
                                 unsigned short **values);

int obj_put_unsigned_int(OBJECT *object, int32_t id, uint32_t value);
int obj_get_unsigned_int(OBJECT *object, int32_t id, uint32_t *destination);
int obj_put_unsigned_int_array(OBJECT *object, int32_t id, int32_t count, uint32_t *block);
int obj_dupe_put_unsigned_int_array(OBJECT *object, int32_t id, int32_t count,
                                    const uint32_t *source);
int obj_get_unsigned_int_array(OBJECT *object, int32_t id, int32_t *count, uint32_t **values);

int obj_put_unsigned_long(OBJECT *object, int32_t id, uint32_t value);
int obj_get_unsigned_long(OBJECT *object, int32_t id, uint32_t *destination);
int obj_put_unsigned_long_array(OBJECT *object, int32_t id, int32_t count, uint32_t *block);
int obj_dupe_put_unsigned_long_array(OBJECT *object, int32_t id, int32_t count,
                                     const uint32_t *source);
int obj_get_unsigned_long_array(OBJECT *object, int32_t id, int32_t *count, uint32_t **values);

int obj_put_enum(OBJECT *object, int32_t id, int32_t value);
int obj_get_enum(OBJECT *object, int32_t id, int32_t *destination);
int obj_put_enum_array(OBJECT *object, int32_t id, int32_t count, int32_t *block);
int obj_dupe_put_enum_array(OBJECT *object, int32_t id, int32_t count, const int32_t *source);
int obj_get_enum_array(OBJECT *object, int32_t id, int32_t *count, int32_t **values);

/* Stores a void FIELD (no value: its presence is its meaning). 0 or -1. */
int obj_put_void(OBJECT *object, int32_t id);
/* Stores `value` (non-null) as the nested OBJECT, adopting it; a different
 * OBJECT held before is destroyed, the same one is kept. 0 or -1 (the caller
 * then keeps `value`). */
int obj_put_OBJECT(OBJECT *object, int32_t id, OBJECT *value);
/* The nested OBJECT, still owned by the FIELD. 0 or -1. */
int obj_get_OBJECT(OBJECT *object, int32_t id, OBJECT **destination);
/* Adopts `block` (malloc'd, `count` non-null OBJECT pointers) and the
 * OBJECTs in it; old elements absent from the new block are destroyed. */
int obj_put_OBJECT_array(OBJECT *object, int32_t id, int32_t count, OBJECT **block);
/* The count and the FIELD's own block of OBJECT pointers. 0 or -1. */
int obj_get_OBJECT_array(OBJECT *object, int32_t id, int32_t *count, OBJECT ***values);

/* Stores `text` with its terminating NUL as a char array. -1 for null text. */
int obj_dupe_put_string(OBJECT *object, int32_t id, const char *text);
/* Hands back the char array's own text. A text that lacks its final NUL has
 * its last character replaced by NUL in the field, with "Warning: error at
 * line 256 in file: obj_utils" on standard error, and still succeeds. -1 when
 * the field is missing or of the wrong kind, or holds no characters at all. */
int obj_get_string(OBJECT *object, int32_t id, char **text);
/* The element OBJECT at `index` (still owned by the field). -1 when the
 * field is missing or not an OBJECT array, or index is outside 0..count-1. */
int obj_get_OBJECT_array_element(OBJECT *object, int32_t id, int32_t index, OBJECT **destination);
/* Puts `element` (non-null, adopted) in slot `index`; the OBJECT that stood
 * there is not destroyed and goes back to the caller. -1 as above or for a
 * null element. */
int obj_replace_OBJECT_array_element(OBJECT *object, int32_t id, int32_t index, OBJECT *element);
/* Copies an int (double) field from `source` to `destination`, also writing
 * the value to `value` when it is non-null. 1 when the source has no such
 * FIELD (nothing changes), -1 when reading or storing fails, else 0. */
int obj_copy_field_int(OBJECT *source, OBJECT *destination, int32_t id, int32_t *value);
int obj_copy_field_double(OBJECT *source, OBJECT *destination, int32_t id, double *value);

/* ---- Merge ----
 *
 * Both merges fold the fields of `source` into `destination` in ascending ID
 * order, copying everything they take (the source is only read) and storing
 * with allow_unknown on, so fields under placeholder entries travel too. The
 * first failure returns at once: the destination stays a valid OBJECT that
 * holds the fields merged so far, and the failing field keeps its old value.
 * Both OBJECTs stay the caller's. */

/* Every source field replaces the destination's field of that ID as a whole
 * (arrays in full, nested OBJECTs by a copy). 0, or:
 *  -1 a source ID has no dictionary entry
 *  -2 no memory for the copy of an array
 *  -3 copying an element OBJECT of an OBJECT array failed
 *  -4 storing the copied OBJECT array failed
 *  -5 storing the copied array of another type failed
 *  -6 copying a nested OBJECT failed
 *  -7 storing the copied nested OBJECT failed
 *  -8 storing a scalar value failed */
int obj_merge(OBJECT *destination, const OBJECT *source);
/* The source wins wherever it has a value: scalars are replaced, arrays are
 * overwritten from the start for the source's length and keep the
 * destination's further elements, nested OBJECTs and element OBJECTs at
 * common positions are merged by the same rules. 0, or:
 *  -1 a source ID has no dictionary entry
 *  -2 no memory for the merged array
 *  -3 copying a destination element OBJECT, or merging into that copy, failed
 *  -4 copying an element OBJECT of the longer array's tail failed
 *  -5 storing the merged OBJECT array failed
 *  -6 storing the merged array of another type failed
 *  -7 merging into the destination's nested OBJECT failed (it keeps what the
 *     inner merge stored before failing)
 *  -8 copying the source's nested OBJECT failed (the destination had none)
 *  -9 storing that copy failed
 *  -10 storing a scalar value failed
 * Failures inside nested merges report the enclosing step's code. */
int obj_recursive_merge(OBJECT *destination, const OBJECT *source);

/* ---- XDR encoding ---- */

/* Unknown-field responses. */
#define UNKNOWN_FIELDS_REJECT 0
#define UNKNOWN_FIELDS_DISCARD 1
#define UNKNOWN_FIELDS_KEEP 2
#define UNKNOWN_FIELDS_KEEP_UNMARKED 3

/* Limits that keep a damaged or hostile record from exhausting the machine;
 * OBJECTs beyond them are refused by the encoder, the size computation and
 * the decoder alike. OBJ_XDR_MAX_NESTING: OBJECTs in a chain of nested
 * OBJECTs, the outermost included. OBJ_XDR_MAX_VOID_ELEMENTS: elements of
 * void arrays in one OBJECT, nested OBJECTs included; they cost no wire
 * bytes and so are not bounded by the data. */
#define OBJ_XDR_MAX_NESTING 256
#define OBJ_XDR_MAX_VOID_ELEMENTS 0x100000

/* Wire size of one value of the built-in types 0..10. */
extern const int g_xdr_sizes[TYPE_EN_VOID + 1];

/* Encodes, decodes (creating the OBJECT when *object_ref is null) or, in the
 * free direction, does nothing. 1 or 0; after a failed decode the caller
 * destroys *object_ref, which holds what was decoded before the failure.
 * Encoding refuses, before writing anything, an OBJECT that holds a struct-
 * typed FIELD, an OBJECT FIELD without its OBJECT, a negative count or more
 * than the limits above. Decoding refuses an element count that is negative
 * or whose values cannot fit in what is left of the stream; a FIELD that
 * fails half-way is freed. The decoder asks xdrfile_unknown_field_response
 * what to do with typed IDs without a row, prints "Substituting field ID ..."
 * on standard output for an ALIAS ID, and prints its failure messages on
 * standard error. */
bool_t xdr_OBJECT(XDR *xdrs, OBJECT **object_ref);
/* Encodes *field_ref, or decodes a new unlinked FIELD into *field_ref (null
 * after the list terminator). 1 or 0. */
bool_t xdr_field(XDR *xdrs, FIELD **field_ref);
/* Exact number of bytes xdr_OBJECT writes for the OBJECT, or -1 when a FIELD
 * at any depth has no dictionary entry or the OBJECT is one xdr_OBJECT
 * refuses to encode. */
int obj_calculate_xdr_size(const OBJECT *object);

/* ---- Lower level: the field list itself ----
 *
 * Most programs never need these: the typed access calls above create,
 * find, replace and release FIELDs in order. They serve code that walks or
 * edits an OBJECT's field Queue directly (FIELD and the Q_ calls of
 * <dset/queue.h>). */

/* Releases what the FIELD owns, unlinks and frees it. 0 or -1. */
int remove_field_from_queue_and_free(FIELD *field);
/* Appends deep copies of every FIELD of Queue `source` at the tail of Queue
 * `destination`. 0, or -1 at the first failure. */
int copy_fields(void *source, void *destination);
/* The first FIELD whose id is not less than `id`; the fields head if none. */
FIELD *find_insert_place(const OBJECT *object, int32_t id);
/* 1 when `type` is the built-in OBJECT row of g_typetab, else 0. */
int is_object_type(const TYPE_ENTRY *type);
/* The OBJECT pointer held by a scalar OBJECT FIELD. */
OBJECT *get_obj_from_element(const FIELD *field);
/* Stores the pointer into a scalar OBJECT FIELD (no ownership change). */
void put_obj_into_element(FIELD *field, OBJECT *object);
/* The dictionary entry of `id` when its is_array matches want_array (both
 * read as booleans) and type_code accepts its type; else null. Placeholder
 * entries of unknown typed IDs are returned like rows. */
const DICT_ENTRY *getdictbynumber_with_type_checking(int32_t id, int type_code, int want_array);

#ifdef __cplusplus
}
#endif

#endif /* DSET_OBJ_UTILS_H */
