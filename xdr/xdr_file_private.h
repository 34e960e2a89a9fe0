// The file stream's private record, held in x_private of every file stream.
// Only xdr_file.cc reads or writes it; callers see the stream through the
// XDR library's operations and the calls of <dset/xdr_file.h>.
#ifndef DSET_XDR_XDR_FILE_PRIVATE_H
#define DSET_XDR_XDR_FILE_PRIVATE_H

#include <stdint.h>

/* Allocated by xdrfile_create and freed by xdrfile_destroy. Invariants:
 * buffer <= cursor <= limit <= buffer + buffer_size; buffer_pos + (cursor -
 * buffer) is the stream position. */
typedef struct XDRFILE_PRIVATE {
  int fd;                     /* the descriptor; not owned */
  int unknown_field_response; /* answered by xdrfile_unknown_field_response */
  int32_t start;              /* file offset of the window's first byte */
  int32_t length;             /* window length in bytes; a multiple of 4 */
  char *buffer;               /* the buffer */
  int32_t buffer_size;        /* bytes in buffer */
  int32_t buffer_pos;         /* window offset of the buffer's first byte */
  char *cursor;               /* next byte of buffer to read or write */
  char *limit;                /* decode: end of the bytes read; encode: end of
                                 the room the window still allows */
  int failed;                 /* encode: a flush failed; nothing more is written */
} XDRFILE_PRIVATE;

#endif  // DSET_XDR_XDR_FILE_PRIVATE_H
