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
/* Releases what the FIELD owns, unlinks and frees it. 0 or -1. */
int remove_field_from_queue_and_free(FIELD *field);
/* Block of n pointers to n new empty OBJECTs; null when n <= 0 or out of
 * memory. Free with free_array_of_objects. */
OBJECT **create_object_array(int n);
/* Destroys the first n OBJECTs of the block and frees it. 0, or -1 if any
 * destroy failed. A null block returns 0. */
int free_array_of_objects(OBJECT **objects, int n);
/* Deep copy with objno and version 0, or null. */
OBJECT *obj_copy(const OBJECT *object);
/* Appends deep copies of every FIELD of Queue `source` at the tail of Queue
 * `destination`. 0, or -1 at the first failure. */
int copy_fields(void *source, void *destination);
/* The FIELD with this ID, or null. */
FIELD *get_field(const OBJECT *object, int32_t id);
/* The first FIELD whose id is not less than `id`; the fields head if none. */
FIELD *find_insert_place(const OBJECT *object, int32_t id);
/* 0 when absent, else remove_field_from_queue_and_free's result. */
int obj_remove_field(OBJECT *object, int32_t id);
/* 1 when the OBJECT has a FIELD with this ID, else 0. */
int obj_has_field(const OBJECT *object, int32_t id);
/* 1 when the OBJECT has any FIELD, else 0. */
int obj_has_at_least_one_field(const OBJECT *object);
int32_t obj_get_objno(const OBJECT *object);
/* 1 when `type` is the built-in OBJECT row of g_typetab, else 0. */
int is_object_type(const TYPE_ENTRY *type);
/* The OBJECT pointer held by a scalar OBJECT FIELD. */
OBJECT *get_obj_from_element(const FIELD *field);
/* Stores the pointer into a scalar OBJECT FIELD (no ownership change). */
void put_obj_into_element(FIELD *field, OBJECT *object);
/* The ID's description, or "There is no field with id %d" in a static
 * 38-byte buffer that the next such call overwrites. */
const char *get_field_description(int32_t id);

/* ---- XDR encoding ---- */

/* Unknown-field responses. */
#define UNKNOWN_FIELDS_REJECT 0
#define UNKNOWN_FIELDS_DISCARD 1
#define UNKNOWN_FIELDS_KEEP 2
#define UNKNOWN_FIELDS_KEEP_UNMARKED 3

/* Limits that keep a damaged or hostile record from exhausting the machine;
 * OBJECTs beyond them are refused by the encoder, the size computation and
 * the decoder alike. OBJ_XDR_MAX_NESTING: OBJECTs in a chain of nested
 * OBJECTs, the outermost included. OBJ_XDR_MAX_VOID_ELEMENTS: elements of a
 * void array, which cost no wire bytes and so are not bounded by the data. */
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

#ifdef __cplusplus
}
#endif

#endif /* DSET_OBJ_UTILS_H */
