/* The object text dump: an OBJECT as readable lines of text.
 *
 * Conventions:
 *  - Output goes only through the caller's print function, called like
 *    fprintf with the caller's stream as its first argument; a negative
 *    result from it is a failure. Nothing is built in memory and nothing is
 *    printed anywhere else.
 *  - Functions return 0 when everything was printed and -1 on failure; text
 *    printed before a failure stays printed. There are no messages.
 *  - The dump only reads the OBJECT and the dictionary; it allocates
 *    nothing and the caller keeps ownership of everything it passes.
 *  - One line per FIELD, in field order: the format's columns ('i' the
 *    field ID, right-aligned; 'd' the description; 'n' the symbolic name;
 *    each followed by a space), "= " and the value. Nested OBJECTs are
 *    indented blocks, four spaces per level.
 */
#ifndef DSET_OBJ_DUMP_H
#define DSET_OBJ_DUMP_H

#include <dset/fields.h>
#include <dset/obj_utils.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An fprintf-like output function: (stream, format, arguments...). */
typedef int (*DUMP_PRINT_FN)(void *stream, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* Prints every FIELD of `object` as one line (a nested OBJECT as a block of
 * lines). `format` null or empty means "id". `max_elements` limits the
 * elements printed per array: longer arrays show their first and last
 * elements around " ... N unprinted elements ... "; 1 counts as 2, and 0 or
 * a negative value means no limit. Char arrays are texts and never cut.
 * Returns 0, or -1 on a format letter other than d, i or n (nothing is
 * printed), a null OBJECT or print function, a FIELD whose ID has no
 * dictionary entry, or the first failing print call. */
int obj_dump(const OBJECT *object, DUMP_PRINT_FN print, void *stream, const char *format,
             int max_elements);

/* A DUMP_PRINT_FN for standard I/O streams: vfprintf to (FILE *)stream. */
int dump_fprintf(void *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* ---- Lower level: the dump's recursive steps ----
 *
 * obj_dump is built from these; most programs never call them. They serve a
 * caller that prints part of an OBJECT, or one value, in the dump's own
 * form, with a context it fills in itself. */

/* State of one obj_dump call; nested OBJECTs share it. */
typedef struct DUMP_CONTEXT {
  DUMP_PRINT_FN print; /* output function */
  void *stream;        /* first argument of every print call */
  const char *format;  /* column letters in output order ('d', 'i', 'n') */
  int format_len;      /* length of format */
  int max_elements;    /* normalised: elements printed per array, >= 2 */
  int indent;          /* nesting depth; a field line starts with 4 x indent spaces */
} DUMP_CONTEXT;

/* Prints the field lines of `object` at the context's current depth. The
 * column widths are computed over this OBJECT's own fields. 0 or -1; an
 * OBJECT holding a FIELD without a dictionary entry prints none of its
 * lines. */
int vobj_dump(DUMP_CONTEXT *context, const OBJECT *object);

/* Prints the value part of one field line: what follows "= ", without the
 * line's newline. Arrays in braces (char arrays as plain text), OBJECT
 * arrays as a block, scalars followed by " " and the entry's unit if it
 * has one. 0 or -1. */
int dump_field(DUMP_CONTEXT *context, const DICT_ENTRY *entry, const FIELD *field);

/* Prints `n` values of `type` starting at `data` (elements laid out at the
 * type's stride; OBJECT elements are OBJECT pointers), separated by ", " and
 * cut in the middle when n exceeds the context's max_elements. `in_array`
 * is 1 when the values are the elements of an array field (it indents the
 * opening brace of nested OBJECTs). 0 or -1. */
int print_field_values(DUMP_CONTEXT *context, const TYPE_ENTRY *type, const void *data, int n,
                       int in_array);

/* Prints the symbolic name of `value` in the enum `type`, or the value in
 * decimal when the enum has no such value. 0 or -1. */
int print_enum(DUMP_CONTEXT *context, const TYPE_ENTRY *type, int value);

#ifdef __cplusplus
}
#endif

#endif /* DSET_OBJ_DUMP_H */
