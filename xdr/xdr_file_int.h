// Internal interface of the XDR stream module, for the object codec and the
// module's own tests.
#ifndef DSET_XDR_XDR_FILE_INT_H
#define DSET_XDR_XDR_FILE_INT_H

#include <dset/xdr_file.h>
#include <sys/types.h>

#include <cstdint>

namespace dset::xdr {

// Bytes still available to the stream in its current direction: what is
// left of a file stream's window, or of a memory stream's buffer. -1 when
// the stream is of another kind and its room cannot be known.
int64_t BytesLeft(XDR *stream);

// The system calls the file stream transfers with; tests replace them to
// inject interrupted or short transfers and to count calls. SetIo(nullptr,
// nullptr) restores read(2) and write(2).
using ReadFn = ssize_t (*)(int fd, void *buffer, size_t count);
using WriteFn = ssize_t (*)(int fd, const void *buffer, size_t count);
void SetIo(ReadFn read_fn, WriteFn write_fn);

}  // namespace dset::xdr

#endif  // DSET_XDR_XDR_FILE_INT_H
