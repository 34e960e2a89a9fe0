/* The field dictionary: types, enum values and fields, and lookup by ID,
 * by name and by position.
 *
 * Conventions:
 *  - Every table is constant data built at compile time; nothing here
 *    allocates, and the caller never frees or changes an entry.
 *  - A built-in type is identified by its row of g_typetab (pointer identity
 *    or distance from the table's start), never by comparing members.
 *  - The lookups answer null for an ID, name or position that names nothing.
 *  - The XDR procedures return 1 on success and 0 on failure.
 *  - <dset/field_ids.h>, included here, names every field ID and enum value
 *    as a constant (AID_technique, F_XPS).
 */
#ifndef DSET_FIELDS_H
#define DSET_FIELDS_H

#include <stdint.h>
#include <rpc/types.h>
#include <rpc/xdr.h>

#include <dset/field_ids.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of type rows. */
#define TYPE_KIND_BUILT_IN 0
#define TYPE_KIND_ENUM 1
#define TYPE_KIND_STRUCT 2

/* Positions of the built-in types in g_typetab. */
#define TYPE_EN_CHAR 0
#define TYPE_EN_SHORT 1
#define TYPE_EN_INT 2
#define TYPE_EN_LONG 3
#define TYPE_EN_FLOAT 4
#define TYPE_EN_DOUBLE 5
#define TYPE_EN_UNSIGNED_CHAR 6
#define TYPE_EN_UNSIGNED_SHORT 7
#define TYPE_EN_UNSIGNED_INT 8
#define TYPE_EN_UNSIGNED_LONG 9
#define TYPE_EN_VOID 10
#define TYPE_EN_OBJECT 11
#define TYPE_EN_FIRST_BUILT_IN 0
#define TYPE_EN_LAST_BUILT_IN 11

/* Number of rows of g_typetab. */
#define TYPE_TABLE_ROWS 159

/* Field-ID layout. */
#define TYPED_ID_MASK 0xE0000000u      /* top three bits; 001 marks a typed ID */
#define TYPED_ID_MARK 0x20000000u      /* value of the top bits of a typed ID */
#define TYPED_ID_ARRAY 0x10000000u     /* array field */
#define TYPED_ID_DISCARDABLE 0x01000000u /* may be dropped by unknown-field response 3 */
#define TYPED_ID_TYPE_MASK 0x00F00000u /* built-in type position that carries the value */
#define TYPED_ID_TYPE_SHIFT 20

/* One row of g_typetab. */
typedef struct TYPE_ENTRY {
  int32_t kind;                   /* TYPE_KIND_BUILT_IN, TYPE_KIND_ENUM or TYPE_KIND_STRUCT */
  int32_t size;                   /* bytes one value occupies in memory (array stride) */
  xdrproc_t xdr_proc;             /* encodes, decodes or frees one value */
  int32_t enum_count;             /* number of ENUM_ENTRYs of an enum type; 0 otherwise */
  const struct ENUM_ENTRY *enum_table; /* first value of an enum type; null otherwise */
} TYPE_ENTRY;

/* One value of an enum type. */
typedef struct ENUM_ENTRY {
  const char *name; /* symbolic name, e.g. "F_XPS" */
  int32_t value;    /* its integer value */
} ENUM_ENTRY;

/* One row of the field table (or a placeholder entry, whose id is 0). */
typedef struct DICT_ENTRY {
  int32_t id;               /* field ID; the search key */
  int32_t substitute;       /* ALIAS rows: the ID decoding puts in its place; else 0 */
  int32_t is_array;         /* 1: counted array of `type`; 0: one value */
  const char *name;         /* symbolic name, e.g. "AID_technique" */
  const char *description;  /* text shown by the dump, e.g. "Technique" */
  const TYPE_ENTRY *type;   /* a row of g_typetab */
  const char *units;        /* unit text printed after a scalar; null when none */
} DICT_ENTRY;

/* The type table: built-ins at 0..11, then enum and struct rows. */
extern const TYPE_ENTRY g_typetab[TYPE_TABLE_ROWS];

/* The entry for `id`: its row (an ALIAS ID gives its ALIAS row; substituting
 * is the decoder's business), else for a typed ID without a row the
 * placeholder of its type and array bit (id 0, name "UNKNOWN"), else null.
 * A typed ID whose type bits hold 12 to 15 names no built-in type and also
 * gives null. The entry is constant: never freed or changed. */
const DICT_ENTRY *getdictbynumber(int32_t id);

/* The row named `name` exactly (case counts), the same entry getdictbynumber
 * gives for its ID; null for a null or unknown name, for "UNKNOWN" (the
 * placeholders are no rows) and for "ALIAS", which two rows share. */
const DICT_ENTRY *getdictbyname(const char *name);

/* Every row in ascending ID order: getdictbyindex(i) for i from 0 to
 * getdictcount() - 1; null outside that range. ALIAS rows included. */
int getdictcount(void);
const DICT_ENTRY *getdictbyindex(int index);

/* The name of a type row as shown to people: "char", "short", "int",
 * "long", "float", "double", "unsigned char", "unsigned short", "unsigned
 * int", "unsigned long", "void" and "OBJECT" for the built-ins, "enum" for
 * an enum row, "struct" for a struct row; null for a pointer that is no row
 * of g_typetab. */
const char *gettypename(const TYPE_ENTRY *type);

/* The symbolic name of `value` in the enum row `type` (e.g. "F_XPS"); null
 * when `type` is no enum row or has no such value. */
const char *getenumname(const TYPE_ENTRY *type, int32_t value);

/* The value named `name` (exactly) in the enum row `type`: 0 with *value
 * set, or -1 when `type` is no enum row or has no value of that name. */
int getenumvalue(const TYPE_ENTRY *type, const char *name, int32_t *value);

/* bsearch comparison: a and b point at signed 32-bit IDs (a row's first
 * member is its ID). Negative, 0 or positive in signed order. */
int compare_field_ids(const void *a, const void *b);

/* Structure types of the legacy struct rows. Members in wire order. */
typedef struct f_annotation {
  double d1;
  double d2;
  int32_t i1;
  char text[64];
} f_annotation;

typedef struct f_region {
  int32_t i1;
  char name[16];
  int32_t e1;
  double d1;
  double d2;
  double d3;
  double d4;
  int32_t e2;
  int32_t i2;
  double d5;
  int32_t i3;
  int32_t i4;
} f_region;

typedef struct f_comp_arg {
  int32_t e1;
  double d1;
  double d2;
  double d3;
  double d4;
  int32_t i1;
} f_comp_arg;

typedef struct f_component {
  char name[16];
  char label[16];
  int32_t i1;
  int32_t i2;
  int32_t i3;
  double d1;
  double d2;
  double d3;
  f_comp_arg args[3];
} f_component;

typedef struct f_chamber {
  int32_t i1;
  int32_t e1;
  char text1[64];
  int32_t i2;
  int32_t e2;
  char text2[64];
} f_chamber;

typedef struct f_rack {
  int32_t e1;
  char text[64];
  int32_t i1;
} f_rack;

typedef struct f_mag_entry {
  int32_t i1;
  double d1;
  char text[3];
} f_mag_entry;

typedef struct f_tpair {
  double d1;
  double d2;
} f_tpair;

/* Struct codecs: pass the members in order through the XDR primitives (text
 * blocks as opaque data, zero-padded to a multiple of 4). 1 when every member
 * went through; 0 at the first that failed, later members untouched. */
bool_t xdr_f_annotation(XDR *xdrs, f_annotation *value);
bool_t xdr_f_region(XDR *xdrs, f_region *value);
bool_t xdr_f_comp_arg(XDR *xdrs, f_comp_arg *value);
bool_t xdr_f_component(XDR *xdrs, f_component *value);
bool_t xdr_f_chamber(XDR *xdrs, f_chamber *value);
bool_t xdr_f_rack(XDR *xdrs, f_rack *value);
bool_t xdr_f_mag_entry(XDR *xdrs, f_mag_entry *value);
bool_t xdr_f_tpair(XDR *xdrs, f_tpair *value);

/* 32-bit-safe procedures with the wire form of xdr_long and xdr_u_long (one
 * 4-byte unit): the long and unsigned long rows hold 32-bit values in memory.
 * They use only the stream's get/put long operations. 1 or 0. */
bool_t xdr_long32(XDR *xdrs, int32_t *value);
bool_t xdr_u_long32(XDR *xdrs, uint32_t *value);

#ifdef __cplusplus
}
#endif

#endif /* DSET_FIELDS_H */
