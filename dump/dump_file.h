/* The dump of a dataset file as text, the core of the recprint command.
 *
 * Conventions:
 *  - Functions return 0 on success and -1 on failure.
 *  - The dump goes to standard output; these functions print no messages of
 *    their own (the command prints them).
 *  - Texts handed back on the heap are the caller's to free().
 */
#ifndef DSET_DUMP_DUMP_FILE_H
#define DSET_DUMP_DUMP_FILE_H

#include <dset/dataset.h>
#include <dset/obj_dump.h>
#include <dset/obj_utils.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An integer argument and its inclusive bounds. */
typedef struct INT_PARAM {
  int32_t value;   /* the accepted value, written only on success */
  int32_t minimum; /* inclusive lower bound */
  int32_t maximum; /* inclusive upper bound */
} INT_PARAM;

/* 0 and param->value set when `text` is a complete decimal integer (leading
 * blanks and a sign allowed, nothing after the digits) from minimum to
 * maximum inclusive; -1 otherwise, leaving the record unchanged. The text is
 * converted as a 32-bit strtol would: a value beyond the 32-bit range counts
 * as the range's end. */
int validate_integer_parameter(const char *text, INT_PARAM *param);

/* Hands back in *name a heap copy of the object's AID_region_name text
 * and in *length its strlen. 0, or -1 when the object is null,
 * the field cannot be read as a string or the copy cannot be made (then
 * *name and *length are untouched). The caller frees *name. */
int get_object_name(OBJECT *object, char **name, int *length);

/* The data-type words of the command line. 0 and the selection when `word`
 * is one of ALL, RAW, PROCESSED, STATE, CONFIG or SPEC, all upper or all
 * lower case: *mask is tested against each index entry's vital word and
 * *processed chooses the version read (1 the newest, 0 the oldest). -1 for
 * any other word (outputs untouched). */
int match_data_type(const char *word, uint32_t *mask, int *processed);

/* Dumps, on standard output, every record of the open dataset whose index
 * entry's vital word shares a bit with `mask`, in record-number order: the
 * version chosen by `processed`, three heading lines (`filename` as given,
 * the dataset comment, the object name with the record number) and the
 * object's fields through obj_dump with at most `limit` elements per array
 * (0: no limit). Records that cannot be read are skipped. 0 when the whole
 * index was read to its end; -1 when a part of it could not be read (every
 * record before that part is printed all the same). With standard output
 * and standard error on one file, standard output is flushed before each
 * record is read, so that the decoder's messages follow the records before
 * them. */
int dump_data_set_file(DATASET *dataset, int processed, uint32_t mask, int limit,
                       const char *filename);

/* Hands a print stream's buffered text on to its destination; 0 or -1. */
typedef int (*DUMP_FLUSH_FN)(void *stream);

/* dump_data_set_file with every line, headings included, printed through
 * `print` and `stream` (called like fprintf, as obj_dump calls them).
 * `flush`, unless null, is called with the stream before each record is
 * read, so that what the reading itself prints (the decoder's messages)
 * comes after the text of the records before it. dump_data_set_file is
 * this with dump_fprintf, standard output and no flush. */
int dump_data_set_file_to(DATASET *dataset, int processed, uint32_t mask, int limit,
                          const char *filename, DUMP_PRINT_FN print, void *stream,
                          DUMP_FLUSH_FN flush);

#ifdef __cplusplus
}
#endif

#endif /* DSET_DUMP_DUMP_FILE_H */
