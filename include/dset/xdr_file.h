/* The buffered file XDR stream: an XDR stream over a window of an open file
 * descriptor, with a buffer of up to 1 MiB in between.
 *
 * Conventions:
 *  - The window is `length` bytes starting at the descriptor's offset when
 *    the stream is created. The stream never seeks: the caller places the
 *    offset and leaves the descriptor alone while the stream is in use.
 *  - The stream does not own the descriptor and never closes it.
 *  - The caller owns the XDR structure (typically on its stack). After a
 *    successful xdrfile_create it must call XDR_DESTROY (xdrfile_destroy) on
 *    every path; that flushes an encoding stream and frees the buffer and the
 *    private record.
 *  - XDR procedures return 1 on success and 0 on failure. Nothing is printed
 *    except the warning of a failed final flush at destroy.
 *  - Every long moves exactly 4 bytes (big-endian), whatever the width of
 *    `long` on the platform.
 */
#ifndef DSET_XDR_FILE_H
#define DSET_XDR_FILE_H

#include <rpc/types.h>
#include <rpc/xdr.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Held in x_handy of every file stream; how a file stream is recognised. */
#define XDRFILE_TAG 0x4B656C70u

/* Buffer sizes of a decoding and an encoding stream (the window's length
 * when that is smaller). Both are multiples of 4. */
#define DEFAULT_READ_BUFFER_SIZE 0x100000
#define DEFAULT_WRITE_BUFFER_SIZE 0x100000

/* The stream's private record (x_private), allocated by xdrfile_create and
 * freed by xdrfile_destroy. Invariants: buffer <= cursor <= limit <=
 * buffer + buffer_size; buffer_pos + (cursor - buffer) is the stream
 * position. */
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

/* Sets up `stream` as a file stream over the `length` bytes that start at
 * fd's current offset, in `direction` (XDR_ENCODE or XDR_DECODE), carrying
 * `unknown_field_response` for the object decoder. Returns 1, or 0 when
 * length is negative or not a multiple of 4, memory runs out or the offset
 * cannot be obtained (nothing stays allocated then). */
bool_t xdrfile_create(XDR *stream, int fd, int32_t length, int unknown_field_response,
                      enum xdr_op direction);

/* The unknown-field response given at creation for a file stream; 0 for
 * any other XDR stream. */
int xdrfile_unknown_field_response(XDR *stream);

/* The operations of the file stream, in the XDR library's order. They are
 * reached through the library's primitives and macros (XDR_GETPOS,
 * XDR_DESTROY, ...); they are declared here for completeness. */

/* Reads the next 4 bytes as a big-endian 32-bit integer. 1 or 0. */
bool_t xdrfile_getlong(XDR *stream, long *value);
/* Appends the low 32 bits of *value as 4 big-endian bytes. 1 or 0. */
bool_t xdrfile_putlong(XDR *stream, const long *value);
/* Reads the next count bytes into address. 1 or 0. */
bool_t xdrfile_getbytes(XDR *stream, char *address, u_int count);
/* Appends count bytes from address. 1 or 0. */
bool_t xdrfile_putbytes(XDR *stream, const char *address, u_int count);
/* Bytes consumed or produced since the window's start, unflushed output
 * included. */
u_int xdrfile_getpos(XDR *stream);
/* Not supported: returns 0 and changes nothing. */
bool_t xdrfile_setpos(XDR *stream, u_int position);
/* Not supported: returns null. */
int32_t *xdrfile_inline(XDR *stream, u_int count);
/* Flushes an encoding stream's pending output (warning on standard error if
 * that fails) and frees the buffer and the private record. The descriptor
 * stays open. */
void xdrfile_destroy(XDR *stream);

#ifdef __cplusplus
}
#endif

#endif /* DSET_XDR_FILE_H */
