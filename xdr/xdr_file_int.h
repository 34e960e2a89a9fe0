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

}  // namespace dset::xdr

#endif  // DSET_XDR_XDR_FILE_INT_H
