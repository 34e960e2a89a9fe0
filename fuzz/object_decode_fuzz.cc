// Decodes an OBJECT from arbitrary bytes, through the XDR library's memory
// stream and through the buffered file stream, under every unknown-field
// response. An OBJECT that decodes must also size, encode and dump: its
// computed size must equal the bytes the encoder writes (the store stops
// the program when they differ), and decoding what was encoded must give
// the same bytes again.
//
// Input: one control byte, then the encoding.
//   bits 0-2  unknown-field response (0 to 3; 4 to 7 stand for other
//             non-zero values, which act as "keep")
//   bit 3     file stream instead of memory stream
//   bit 4     file stream window: the exact length (rejected when not a
//             multiple of 4) instead of the length rounded down to one
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dset/obj_dump.h>
#include <dset/obj_utils.h>
#include <dset/xdr_file.h>

namespace {

int m_fd = -1;       // memory file that backs the file stream
FILE *m_sink;        // where dumps go

// Stops with a message the fuzzer reports as a crash.
[[noreturn]] void Fail(const char *what) {
  fprintf(stderr, "object_decode_fuzz: %s\n", what);
  abort();
}

int ResponseOf(uint8_t control) {
  static constexpr int kResponses[8] = {0, 1, 2, 3, 4, -1, 7, 1000};
  return kResponses[control & 7];
}

// Decodes from a memory stream; the OBJECT (possibly partial) goes to *out.
bool DecodeMemory(const uint8_t *data, size_t size, OBJECT **out) {
  std::vector<char> copy(data, data + size);
  XDR xdrs;
  xdrmem_create(&xdrs, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
  const bool ok = xdr_OBJECT(&xdrs, out);
  XDR_DESTROY(&xdrs);
  return ok;
}

// Decodes from a file stream over the bytes, placed at the start of the
// memory file. False also when the stream cannot be created.
bool DecodeFile(const uint8_t *data, size_t size, int32_t window, int response,
                OBJECT **out) {
  if (ftruncate(m_fd, 0) != 0 || pwrite(m_fd, data, size, 0) != static_cast<ssize_t>(size) ||
      lseek(m_fd, 0, SEEK_SET) != 0)
    Fail("memory file");
  XDR xdrs;
  if (!xdrfile_create(&xdrs, m_fd, window, response, XDR_DECODE)) {
    if (window % 4 == 0) Fail("file stream refused a whole window");
    return false;
  }
  if (xdrfile_unknown_field_response(&xdrs) != response) Fail("response not carried");
  const bool ok = xdr_OBJECT(&xdrs, out);
  XDR_DESTROY(&xdrs);
  return ok;
}

// Encodes into a fresh buffer of exactly the computed size; false when the
// OBJECT is refused.
bool Encode(OBJECT *object, std::vector<char> *bytes) {
  const int size = obj_calculate_xdr_size(object);
  if (size < 0) return false;
  bytes->assign(static_cast<size_t>(size) + 4, '\0');
  XDR xdrs;
  xdrmem_create(&xdrs, bytes->data(), static_cast<u_int>(bytes->size()), XDR_ENCODE);
  const bool ok = xdr_OBJECT(&xdrs, &object);
  const u_int written = XDR_GETPOS(&xdrs);
  XDR_DESTROY(&xdrs);
  if (!ok) Fail("encoder refused an OBJECT it could size");
  if (written != static_cast<u_int>(size)) Fail("computed size differs from the encoding");
  bytes->resize(static_cast<size_t>(size));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  m_fd = memfd_create("object_decode_fuzz", 0);
  if (m_fd < 0) Fail("memfd_create");
  m_sink = fopen("/dev/null", "w");
  if (m_sink == nullptr) Fail("/dev/null");
  // The decoder prints its substitution lines on standard output.
  if (freopen("/dev/null", "w", stdout) == nullptr) Fail("stdout");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  ++data;
  --size;
  const int response = ResponseOf(control);
  const bool file_stream = (control & 8) != 0;

  OBJECT *object = nullptr;
  bool ok;
  if (file_stream) {
    const int32_t window =
        (control & 16) ? static_cast<int32_t>(size) : static_cast<int32_t>(size & ~size_t{3});
    ok = DecodeFile(data, size, window, response, &object);
  } else {
    if (response != 0) return 0;  // a memory stream always answers 0
    ok = DecodeMemory(data, size, &object);
  }
  if (!ok) {
    obj_destroy(object);  // whatever was decoded before the failure
    return 0;
  }
  if (object == nullptr) Fail("decode succeeded without an OBJECT");

  obj_dump(object, dump_fprintf, m_sink, "idn", 3);
  obj_dump(object, dump_fprintf, m_sink, nullptr, 0);

  // What decoded is encodable unless it kept a field the dictionary cannot
  // size; then both the size and the encoder refuse it.
  std::vector<char> first;
  if (Encode(object, &first)) {
    // The encoding is canonical: decoding and encoding it again (memory
    // streams answer 0, so an unknown kept field is refused there; that only
    // happens when the file stream kept one) gives the same bytes.
    OBJECT *again = nullptr;
    if (DecodeMemory(reinterpret_cast<const uint8_t *>(first.data()), first.size(), &again)) {
      std::vector<char> second;
      if (!Encode(again, &second)) Fail("re-decoded OBJECT cannot be encoded");
      if (second != first) Fail("encoding is not stable across a round trip");
    } else if (response == 0) {
      Fail("an encoding decoded under response 0 does not decode again");
    }
    obj_destroy(again);
  }
  OBJECT *copy = obj_copy(object);
  if (copy == nullptr) Fail("obj_copy");
  obj_destroy(copy);
  if (obj_destroy(object) != 0) Fail("obj_destroy");
  return 0;
}
