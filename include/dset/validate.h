/* Parameter and path validation.
 *
 * Conventions:
 *  - Nothing here prints or keeps state.
 *  - The name validators return null for an acceptable text, otherwise one
 *    of the module's constant message texts, which the caller shows and
 *    never frees or changes.
 *  - Paths use '/' as their only separator.
 */
#ifndef DSET_VALIDATE_H
#define DSET_VALIDATE_H

#ifdef __cplusplus
extern "C" {
#endif

/* A real-number parameter and its inclusive bounds. */
typedef struct DOUBLE_PARAM {
  double value;   /* the accepted value, written only on success */
  double minimum; /* inclusive lower bound */
  double maximum; /* inclusive upper bound */
} DOUBLE_PARAM;

/* 0 and param->value set when `text` is a complete real number (strtod) from
 * minimum to maximum inclusive; -1 otherwise, leaving the record unchanged. */
int validate_double_parameter(const char *text, DOUBLE_PARAM *param);

/* null, or "System Error : No string to validate", "No file name",
 * "illegal space/tab in file name". */
const char *validate_filename_string(const char *text);

/* null, or "System Error : No string to validate", "No .dset extension",
 * "Path to file does not exist", "illegal space/tab in dataset name",
 * "Trailing Characters After .dset" (in that priority). */
const char *validate_dataset_filename_string(const char *text);

/* Pointer into `path` just after its last '/', or `path` itself. */
const char *get_filename_from_path(const char *path);

/* 0: no status (absent, unreachable); 1: regular file; 2: exists, not a
 * regular file. */
int file_exists(const char *path);

/* 1 when the path exists and is a directory, else 0. */
int directory_exists(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* DSET_VALIDATE_H */
