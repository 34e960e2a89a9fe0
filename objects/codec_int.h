// Internal interface of the object codec, for the store's record reader.
#ifndef DSET_OBJECTS_CODEC_INT_H
#define DSET_OBJECTS_CODEC_INT_H

#include <dset/obj_utils.h>

#include <cstdint>

namespace dset::codec {

// Decodes the encoded OBJECT held in bytes[0, length) as xdr_OBJECT decodes
// it from a file stream over the same bytes whose unknown-field response is
// `response`: the same OBJECT, the same messages, the same failures. *object
// is null on failure, with nothing left allocated.
bool DecodeObject(const char *bytes, int32_t length, int response, OBJECT **object);

}  // namespace dset::codec

#endif  // DSET_OBJECTS_CODEC_INT_H
