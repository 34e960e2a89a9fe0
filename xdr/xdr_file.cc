// The buffered file XDR stream: XDR over a window of a file descriptor.
//
// A decoding stream reads the window forward in loads of up to one buffer; an
// encoding stream collects output in the buffer and writes it when the buffer
// is full and at destroy. The stream never seeks: its position is derived
// from the descriptor's offset, which the caller must leave alone.
#include <arpa/inet.h>
#include <dset/xdr_file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "util/message.h"
#include "util/sys.h"
#include "xdr/xdr_file_int.h"
#include "xdr/xdr_file_private.h"

static_assert(DEFAULT_READ_BUFFER_SIZE % 4 == 0, "DEFAULT_READ_BUFFER_SIZE % 4 == 0");
static_assert(DEFAULT_WRITE_BUFFER_SIZE % 4 == 0, "DEFAULT_WRITE_BUFFER_SIZE % 4 == 0");

namespace {

// The operations table type (a member type of XDR in C++).
using XdrOps = std::remove_pointer_t<decltype(XDR::x_ops)>;

constexpr int kDestroyWarningLine = 726;

bool_t xdrfile_control(XDR *, int, void *) { return FALSE; }

// In the XDR library's order; any further operation answers failure.
XdrOps m_xdrfile_ops = {
    xdrfile_getlong, xdrfile_putlong, xdrfile_getbytes, xdrfile_putbytes, xdrfile_getpos,
    xdrfile_setpos,  xdrfile_inline,  xdrfile_destroy,  xdrfile_control,
};

XDRFILE_PRIVATE *priv(XDR *stream) { return static_cast<XDRFILE_PRIVATE *>(stream->x_private); }

bool is_file_stream(const XDR *stream) {
  // The tag alone could be a memory stream's byte count; the table is not.
  return stream->x_handy == XDRFILE_TAG && stream->x_ops == &m_xdrfile_ops &&
         stream->x_private != nullptr;
}

// The descriptor's offset relative to the window's start, or -1.
int64_t window_offset(const XDRFILE_PRIVATE *p) {
  const off_t offset = dset::sys::calls.lseek(p->fd, 0, SEEK_CUR);
  if (offset < 0) return -1;
  const int64_t relative = static_cast<int64_t>(offset) - p->start;
  if (relative < 0 || relative > p->length) return -1;  // someone moved the descriptor
  return relative;
}

// Loads the next part of the window into the buffer.
bool fill_buffer(XDR *stream) {
  XDRFILE_PRIVATE *p = priv(stream);
  const int64_t offset = window_offset(p);
  if (offset < 0) return false;
  const int64_t remaining = p->length - offset;
  if (remaining == 0) return false;
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(remaining, p->buffer_size));
  if (!dset::sys::ReadFully(p->fd, p->buffer, static_cast<size_t>(n))) return false;
  p->buffer_pos = static_cast<int32_t>(offset);
  p->cursor = p->buffer;
  p->limit = p->buffer + n;
  return true;
}

// Writes the buffered output and makes room for what the window still allows.
// A write that fails, even after part of the buffer reached the file, ends
// the stream's output for good: the bytes already written are counted in
// the position and the buffer is emptied, so that no later flush (destroy's
// included) sends them again from wherever the descriptor now stands.
bool flush_buffer_to_file(XDR *stream) {
  XDRFILE_PRIVATE *p = priv(stream);
  if (p->failed) return false;
  const size_t n = static_cast<size_t>(p->cursor - p->buffer);
  if (n == 0) return true;
  const ssize_t written = dset::sys::WriteFully(p->fd, p->buffer, n);
  const int64_t offset = written == static_cast<ssize_t>(n) ? window_offset(p) : -1;
  if (offset < 0) {
    p->failed = 1;
    p->buffer_pos += static_cast<int32_t>(std::max<ssize_t>(written, 0));
    p->cursor = p->buffer;
    p->limit = p->buffer;
    return false;
  }
  p->buffer_pos = static_cast<int32_t>(offset);
  p->cursor = p->buffer;
  p->limit = p->buffer + std::min<int64_t>(p->buffer_size, p->length - offset);
  return true;
}

bool aligned(const XDRFILE_PRIVATE *p) { return (p->cursor - p->buffer) % 4 == 0; }

// The ops of libtirpc's memory stream (aligned and unaligned buffers), found
// once by making two memory streams.
struct MemoryOps {
  XdrOps *aligned;
  XdrOps *unaligned;
};

const MemoryOps &memory_ops() {
  static const MemoryOps ops = [] {
    alignas(8) static char probe[8];
    XDR a;
    XDR u;
    xdrmem_create(&a, probe, 4, XDR_DECODE);
    xdrmem_create(&u, probe + 1, 4, XDR_DECODE);
    return MemoryOps{a.x_ops, u.x_ops};
  }();
  return ops;
}

}  // namespace

namespace dset::xdr {

int64_t BytesLeft(XDR *stream) {
  if (is_file_stream(stream)) return priv(stream)->length - xdrfile_getpos(stream);
  const MemoryOps &mem = memory_ops();
  if (stream->x_ops == mem.aligned || stream->x_ops == mem.unaligned) return stream->x_handy;
  return -1;
}

}  // namespace dset::xdr

extern "C" {

bool_t xdrfile_create(XDR *stream, int fd, int32_t length, int unknown_field_response,
                      enum xdr_op direction) {
  if (length < 0 || length % 4 != 0) return FALSE;
  if (direction != XDR_ENCODE && direction != XDR_DECODE) return FALSE;
  auto *p = static_cast<XDRFILE_PRIVATE *>(std::calloc(1, sizeof(XDRFILE_PRIVATE)));
  if (p == nullptr) return FALSE;
  p->fd = fd;
  p->unknown_field_response = unknown_field_response;
  const off_t start = dset::sys::calls.lseek(fd, 0, SEEK_CUR);
  // Offsets in the file format are signed 32-bit; a window must end within them.
  if (start < 0 || static_cast<int64_t>(start) + length > INT32_MAX) {
    std::free(p);
    return FALSE;
  }
  p->start = static_cast<int32_t>(start);
  p->length = length;
  const int32_t full =
      direction == XDR_DECODE ? DEFAULT_READ_BUFFER_SIZE : DEFAULT_WRITE_BUFFER_SIZE;
  p->buffer_size = std::min(full, length);
  // One byte at least, so that an empty window does not depend on malloc(0).
  p->buffer = static_cast<char *>(std::malloc(static_cast<size_t>(std::max(p->buffer_size, 1))));
  if (p->buffer == nullptr) {
    std::free(p);
    return FALSE;
  }
  p->buffer_pos = 0;
  p->cursor = p->buffer;
  p->limit = direction == XDR_DECODE ? p->buffer : p->buffer + p->buffer_size;

  stream->x_op = direction;
  stream->x_ops = &m_xdrfile_ops;
  stream->x_private = p;
  stream->x_base = nullptr;
  stream->x_handy = XDRFILE_TAG;
  return TRUE;
}

int xdrfile_unknown_field_response(XDR *stream) {
  if (stream == nullptr || !is_file_stream(stream)) return 0;
  return priv(stream)->unknown_field_response;
}

bool_t xdrfile_getlong(XDR *stream, long *value) {
  XDRFILE_PRIVATE *p = priv(stream);
  if (!aligned(p)) return FALSE;
  if (p->cursor == p->limit && !fill_buffer(stream)) return FALSE;
  if (p->limit - p->cursor < 4) return FALSE;
  uint32_t unit;
  std::memcpy(&unit, p->cursor, 4);
  p->cursor += 4;
  // As the memory stream does: the 32-bit unit, not sign-extended.
  *value = static_cast<long>(ntohl(unit));
  return TRUE;
}

bool_t xdrfile_putlong(XDR *stream, const long *value) {
  XDRFILE_PRIVATE *p = priv(stream);
  if (!aligned(p)) return FALSE;
  if (p->cursor == p->limit) {
    if (!flush_buffer_to_file(stream) || p->cursor == p->limit) return FALSE;
  }
  if (p->limit - p->cursor < 4) return FALSE;
  const uint32_t unit = htonl(static_cast<uint32_t>(*value));
  std::memcpy(p->cursor, &unit, 4);
  p->cursor += 4;
  return TRUE;
}

bool_t xdrfile_getbytes(XDR *stream, char *address, u_int count) {
  XDRFILE_PRIVATE *p = priv(stream);
  if (count > static_cast<u_int>(p->length) - xdrfile_getpos(stream)) return FALSE;
  while (count > 0) {
    if (p->cursor == p->limit && !fill_buffer(stream)) return FALSE;
    const u_int n = std::min<u_int>(count, static_cast<u_int>(p->limit - p->cursor));
    std::memcpy(address, p->cursor, n);
    p->cursor += n;
    address += n;
    count -= n;
  }
  return TRUE;
}

bool_t xdrfile_putbytes(XDR *stream, const char *address, u_int count) {
  XDRFILE_PRIVATE *p = priv(stream);
  if (count > static_cast<u_int>(p->length) - xdrfile_getpos(stream)) return FALSE;
  while (count > 0) {
    if (p->cursor == p->limit) {
      if (!flush_buffer_to_file(stream) || p->cursor == p->limit) return FALSE;
    }
    const u_int n = std::min<u_int>(count, static_cast<u_int>(p->limit - p->cursor));
    std::memcpy(p->cursor, address, n);
    p->cursor += n;
    address += n;
    count -= n;
  }
  return TRUE;
}

u_int xdrfile_getpos(XDR *stream) {
  const XDRFILE_PRIVATE *p = priv(stream);
  return static_cast<u_int>(p->buffer_pos + (p->cursor - p->buffer));
}

bool_t xdrfile_setpos(XDR *, u_int) { return FALSE; }

int32_t *xdrfile_inline(XDR *, u_int) { return nullptr; }

void xdrfile_destroy(XDR *stream) {
  XDRFILE_PRIVATE *p = priv(stream);
  if (p == nullptr) return;
  if (stream->x_op == XDR_ENCODE && (p->failed || !flush_buffer_to_file(stream))) {
    dset::util::Message(DSET_MSG_WARNING, dset::util::kStderr,
                        "Warning: error at line %d in file: %s\n", kDestroyWarningLine, "xdr_file");
  }
  std::free(p->buffer);
  std::free(p);
  stream->x_private = nullptr;
}

}  // extern "C"
