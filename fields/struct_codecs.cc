// XDR codecs of the legacy struct types and the 32-bit long procedures.
//
// Each struct codec passes its members one by one in declaration order;
// text members are fixed-size opaque blocks (no length word, zero padding
// to a multiple of 4). One codec serves all directions: the stream decides.

#include <dset/fields.h>
#include <stddef.h>

namespace {

// In-memory sizes are the stride of an array of the type and are recorded
// in the type table; the wire layout does not depend on them.
static_assert(sizeof(f_annotation) == 88);
static_assert(sizeof(f_region) == 80);
static_assert(sizeof(f_comp_arg) == 48);
static_assert(sizeof(f_component) == 216);
static_assert(sizeof(f_chamber) == 144);
static_assert(sizeof(f_rack) == 72);
static_assert(sizeof(f_mag_entry) == 24);
static_assert(sizeof(f_tpair) == 16);

// Enum members are 32-bit in memory and go through xdr_enum, which takes an
// enum_t; the two are the same object representation on this platform.
static_assert(sizeof(enum_t) == sizeof(int32_t));

inline bool_t Int(XDR* x, int32_t* v) { return xdr_int(x, v); }
inline bool_t Enum(XDR* x, int32_t* v) { return xdr_enum(x, reinterpret_cast<enum_t*>(v)); }
inline bool_t Double(XDR* x, double* v) { return xdr_double(x, v); }
template <size_t N>
inline bool_t Text(XDR* x, char (&block)[N]) {
  return xdr_opaque(x, block, static_cast<u_int>(N));
}

// The stream's long operations move a host `long` (64 bits here) through a
// 4-byte wire unit; the values themselves are 32-bit in memory, so they are
// widened into a local and narrowed back.
template <typename Word>
bool_t Word32(XDR* xdrs, Word* value) {
  long wide;
  switch (xdrs->x_op) {
    case XDR_ENCODE:
      wide = static_cast<long>(*value);
      return XDR_PUTLONG(xdrs, &wide);
    case XDR_DECODE:
      if (!XDR_GETLONG(xdrs, &wide)) return FALSE;
      *value = static_cast<Word>(wide);
      return TRUE;
    case XDR_FREE:
      return TRUE;
  }
  return FALSE;
}

}  // namespace

extern "C" {

bool_t xdr_f_annotation(XDR* xdrs, f_annotation* v) {
  return Double(xdrs, &v->d1) && Double(xdrs, &v->d2) && Int(xdrs, &v->i1) && Text(xdrs, v->text);
}

bool_t xdr_f_region(XDR* xdrs, f_region* v) {
  return Int(xdrs, &v->i1) && Text(xdrs, v->name) && Enum(xdrs, &v->e1) && Double(xdrs, &v->d1) &&
         Double(xdrs, &v->d2) && Double(xdrs, &v->d3) && Double(xdrs, &v->d4) &&
         Enum(xdrs, &v->e2) && Int(xdrs, &v->i2) && Double(xdrs, &v->d5) && Int(xdrs, &v->i3) &&
         Int(xdrs, &v->i4);
}

bool_t xdr_f_comp_arg(XDR* xdrs, f_comp_arg* v) {
  return Enum(xdrs, &v->e1) && Double(xdrs, &v->d1) && Double(xdrs, &v->d2) &&
         Double(xdrs, &v->d3) && Double(xdrs, &v->d4) && Int(xdrs, &v->i1);
}

bool_t xdr_f_component(XDR* xdrs, f_component* v) {
  static_assert(sizeof(v->args) / sizeof(v->args[0]) == 3);
  return Text(xdrs, v->name) && Text(xdrs, v->label) && Int(xdrs, &v->i1) && Int(xdrs, &v->i2) &&
         Int(xdrs, &v->i3) && Double(xdrs, &v->d1) && Double(xdrs, &v->d2) &&
         Double(xdrs, &v->d3) &&
         xdr_vector(xdrs, reinterpret_cast<char*>(v->args), 3, sizeof(f_comp_arg),
                    (xdrproc_t)xdr_f_comp_arg);
}

bool_t xdr_f_chamber(XDR* xdrs, f_chamber* v) {
  return Int(xdrs, &v->i1) && Enum(xdrs, &v->e1) && Text(xdrs, v->text1) && Int(xdrs, &v->i2) &&
         Enum(xdrs, &v->e2) && Text(xdrs, v->text2);
}

bool_t xdr_f_rack(XDR* xdrs, f_rack* v) {
  return Enum(xdrs, &v->e1) && Text(xdrs, v->text) && Int(xdrs, &v->i1);
}

bool_t xdr_f_mag_entry(XDR* xdrs, f_mag_entry* v) {
  return Int(xdrs, &v->i1) && Double(xdrs, &v->d1) && Text(xdrs, v->text);
}

bool_t xdr_f_tpair(XDR* xdrs, f_tpair* v) { return Double(xdrs, &v->d1) && Double(xdrs, &v->d2); }

bool_t xdr_long32(XDR* xdrs, int32_t* value) { return Word32(xdrs, value); }

bool_t xdr_u_long32(XDR* xdrs, uint32_t* value) { return Word32(xdrs, value); }

}  // extern "C"
