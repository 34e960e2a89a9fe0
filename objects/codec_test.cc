// The XDR encoding of OBJECTs: exact bytes, sizes, round trips through the
// memory and file streams, unknown-field responses, and damaged encodings.
// FIELDs are built by hand from their dictionary entries, so these tests
// depend only on the list operations and the dictionary.
#include <dset/obj_utils.h>
#include <dset/xdr_file.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "objects/codec_int.h"
#include "testutil.h"

namespace {

constexpr int32_t kTechnique = AID_technique;  // enum
constexpr int32_t kStart = AID_spectrum_start;  // double
constexpr int32_t kLabel = FID_abscissa_label;  // char[]
constexpr int32_t kAbscissa = FID_abscissa_values;  // double[]
constexpr int32_t kOrdinate = FID_ordinate_values;  // float[]
constexpr int32_t kGunVoltage = AID_gun_voltage;  // double
constexpr int32_t kPositions = FID_position_table;  // OBJECT[]
constexpr int32_t kColours = FID_colour_array;  // unsigned char[]
constexpr int32_t kMultipoint = FID_multipoint;  // OBJECT
constexpr int32_t kAborted = FID_aborted;  // void
constexpr int32_t kChamber = IID_stc_chamber;  // struct f_chamber (144 wire bytes)
constexpr int32_t kMagnifications = IID_eg_magnifications;  // f_mag_entry[] (16 each)
constexpr int32_t kAnnotation = FID_annotation;  // f_annotation[] (84 each)
constexpr int32_t kPrivateInfo = CID_hxcu_private_info;  // unsigned int[]
// This ID has a dictionary row although it is a typed ID, so the response for unknown fields does
// not touch it: it survives beside the rowless IDs below under each response that lets the decode
// succeed.
constexpr int32_t kWien = AID_hxcu_igun_pah_wien_voltage;      // typed row, double
constexpr int32_t kAlias = ALIAS_AID_ss_xgun_anode_ht_voltage_limit;      // ALIAS of 0x20500ce1
constexpr int32_t kAliasTarget = AID_ss_xgun_anode_ht_voltage_limit;
constexpr int32_t kNoRow = 19;                        // small ID without a row
// The typed IDs from here down have no row, but the lookup still yields an entry for them, which
// is how the builders below can ask for their size.
constexpr int32_t kUnknownDouble = UNKNOWN_DOUBLE_FIELD | 0xcde;        // typed, no row
constexpr int32_t kUnknownDoubleMarked = UNKNOWN_DOUBLE_FIELD | TYPED_ID_DISCARDABLE | 0xcde;  // the same with bit 24
constexpr int32_t kUnknownShort = UNKNOWN_SHORT_FIELD | 1;
constexpr int32_t kUnknownLong = UNKNOWN_LONG_FIELD | 1;
constexpr int32_t kUnknownUShort = UNKNOWN_USHORT_FIELD | 1;
constexpr int32_t kUnknownULongArray = UNKNOWN_ULONG_ARRAY_FIELD | 1;
constexpr int32_t kUnknownVoidArray = UNKNOWN_VOID_ARRAY_FIELD | 1;
constexpr int32_t kUnknownObject = UNKNOWN_OBJECT_FIELD | 1;

// ---- building OBJECTs by hand ----

const DICT_ENTRY *Entry(int32_t id) {
  // The lookup also answers for typed IDs without a row, giving a generic entry such as "Unknown
  // double field". An ID with no entry at all, like kNoRow, must not be passed here: callers read
  // the result's type without testing it, and the expectation does not stop the test.
  const DICT_ENTRY *e = getdictbynumber(id);
  EXPECT_NE(e, nullptr) << id;
  return e;
}

// The place is looked up by f->id, so the ID must be set before this call. Fields may therefore be
// added in any order and still end up sorted.
void Link(OBJECT *o, FIELD *f) { Q_Insert(find_insert_place(o, f->id), f); }

// The dictionary, not the caller, decides how many bytes are copied, so value must point to at
// least that many. A null value leaves the value part as Q_Alloc returned it.
FIELD *AddScalar(OBJECT *o, int32_t id, const void *value) {
  const int size = Entry(id)->type->size;
  auto *f = static_cast<FIELD *>(Q_Alloc(FIELD_SCALAR_SIZE(size)));
  f->id = id;
  if (size > 0 && value != nullptr) std::memcpy(&f->u, value, static_cast<size_t>(size));
  Link(o, f);
  return f;
}

// The expectation compares the dictionary's width with T because AddScalar copies the dictionary's
// width: a value narrower than that would be read past its end. This is why calls spell out T, as
// in Add<int32_t>, where a literal could deduce another type.
template <typename T>
FIELD *Add(OBJECT *o, int32_t id, T value) {
  EXPECT_EQ(Entry(id)->type->size, static_cast<int>(sizeof(T))) << id;
  return AddScalar(o, id, &value);
}

FIELD *AddVoid(OBJECT *o, int32_t id) { return AddScalar(o, id, nullptr); }

// The elements are copied to a heap block that belongs to the FIELD from then on and goes away
// with the OBJECT. T must have the element width of the field's type; nothing checks it here.
template <typename T>
FIELD *AddArray(OBJECT *o, int32_t id, const std::vector<T> &values) {
  auto *f = static_cast<FIELD *>(Q_Alloc(FIELD_ARRAY_SIZE));
  f->id = id;
  f->count = static_cast<int32_t>(values.size());
  // One element more than needed is requested, so that an empty vector still gives a real block;
  // calloc of zero bytes may return null.
  f->u.values = std::calloc(values.size() + 1, sizeof(T));
  if (!values.empty()) std::memcpy(f->u.values, values.data(), values.size() * sizeof(T));
  Link(o, f);
  return f;
}

// The count includes the terminating NUL: "eV" is stored with count 3 and "" with count 1, which
// differs from an array of count 0.
FIELD *AddText(OBJECT *o, int32_t id, const std::string &text) {
  return AddArray(o, id, std::vector<char>(text.c_str(), text.c_str() + text.size() + 1));
}

// Void elements have no bytes, so the count can be huge without using memory. The one-byte block
// merely gives values something to point to.
FIELD *AddVoidArray(OBJECT *o, int32_t id, int32_t count) {
  auto *f = static_cast<FIELD *>(Q_Alloc(FIELD_ARRAY_SIZE));
  f->id = id;
  f->count = count;
  f->u.values = std::calloc(1, 1);
  Link(o, f);
  return f;
}

// The value copied is the pointer itself, so the nested OBJECT becomes part of o and must not be
// destroyed separately. A null pointer is accepted, which the tests of refused OBJECTs use.
FIELD *AddObject(OBJECT *o, int32_t id, OBJECT *nested) { return AddScalar(o, id, &nested); }

FIELD *AddObjects(OBJECT *o, int32_t id, const std::vector<OBJECT *> &nested) {
  return AddArray(o, id, nested);
}

// The queue is circular with o->fields as its head, which is no FIELD: the walk starts after it
// and ends on returning to it. An OBJECT without fields gives an empty vector.
std::vector<int32_t> Ids(const OBJECT *o) {
  std::vector<int32_t> ids;
  for (void *e = Q_Next(o->fields); e != o->fields; e = Q_Next(e))
    ids.push_back(static_cast<FIELD *>(e)->id);
  return ids;
}

struct ObjectDeleter {
  // unique_ptr does not call this for null. Each OBJECT held by an ObjectPtr thus also checks that
  // it can be released, whether built by hand or decoded in part.
  void operator()(OBJECT *o) const { EXPECT_EQ(obj_destroy(o), 0); }
};
using ObjectPtr = std::unique_ptr<OBJECT, ObjectDeleter>;

// ---- wire bytes ----

// Big-endian words and doubles, appended.
class Wire {
 public:
  // Each shift brings the next byte down and the cast drops the bits above it, so 0x01020304 is
  // appended as 01 02 03 04 whatever the byte order of the host.
  Wire &Int(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<char>(v >> shift));
    return *this;
  }
  // The high word goes first: 284.5 has the bits 0x4071C80000000000 and is appended as 40 71 C8
  // 00, then four zero bytes.
  Wire &Double(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return Int(static_cast<uint32_t>(bits >> 32)).Int(static_cast<uint32_t>(bits));
  }
  Wire &Zeros(size_t n) {
    bytes_.append(n, '\0');
    return *this;
  }
  // Twelve bytes: object number, version and the reserved word, which the encoder writes as zero.
  // Two list terminators must follow at some point, so the smallest OBJECT takes 20 bytes.
  Wire &Header(int32_t objno = 0, int32_t version = 0) {
    return Int(static_cast<uint32_t>(objno)).Int(static_cast<uint32_t>(version)).Int(0);
  }
  Wire &Bytes(const std::string &b) {
    bytes_ += b;
    return *this;
  }
  const std::string &str() const { return bytes_; }

 private:
  std::string bytes_;
};

// Encodes into a memory stream; the bytes written, or "FAILED".
std::string Encode(const OBJECT *o, size_t room = 1 << 20) {
  std::vector<char> buffer(room);
  XDR x;
  xdrmem_create(&x, buffer.data(), static_cast<u_int>(room), XDR_ENCODE);
  // xdr_OBJECT serves all directions and takes a pointer to a mutable pointer; the cast is there
  // for its signature.
  auto *object = const_cast<OBJECT *>(o);
  const bool ok = xdr_OBJECT(&x, &object);
  // The position has to be read before the stream is destroyed. On failure it shows how far
  // encoding got, which separates a refusal up front (0) from one halfway through.
  const u_int n = xdr_getpos(&x);
  xdr_destroy(&x);
  if (!ok) return "FAILED after " + std::to_string(n);
  return std::string(buffer.data(), n);
}

// Decodes from a memory stream (which answers unknown-field response 0).
// *consumed receives the stream position afterwards.
ObjectPtr DecodeMemory(const std::string &bytes, bool *ok, u_int *consumed = nullptr) {
  // xdrmem_create takes a writable buffer, so the stream runs over a local copy.
  std::string copy = bytes;
  XDR x;
  xdrmem_create(&x, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
  // Starting from null makes the decoder allocate the OBJECT itself.
  OBJECT *o = nullptr;
  *ok = xdr_OBJECT(&x, &o);
  if (consumed) *consumed = xdr_getpos(&x);
  xdr_destroy(&x);
  // The pointer is handed over on failure too, since fields decoded before the error are still
  // there and have to be destroyed.
  return ObjectPtr(o);
}

// Each test gets its own temporary directory. The helpers reuse the names "record" and "out" in
// it, so a later call in the same test replaces the earlier file.
class CodecTest : public ::testing::Test {
 protected:
  // Decodes through a file stream created with `response`; the window is
  // the bytes (padded to whole units).
  ObjectPtr DecodeFile(const std::string &bytes, int response, bool *ok) {
    std::string padded = bytes;
    // The outer remainder keeps whole units as they are: 5 bytes get 3 more, while 8 bytes get 4 %
    // 4 = 0. Cut encodings whose length is no multiple of 4 would thus gain bytes here.
    padded.append((4 - padded.size() % 4) % 4, '\0');
    const std::string path = dir_.file("record");
    EXPECT_TRUE(testutil::WriteFile(path, padded));
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    XDR x;
    EXPECT_TRUE(xdrfile_create(&x, fd, static_cast<int32_t>(padded.size()), response, XDR_DECODE));
    OBJECT *o = nullptr;
    *ok = xdr_OBJECT(&x, &o);
    // The stream works on the descriptor, so it is destroyed before the descriptor is closed.
    XDR_DESTROY(&x);
    ::close(fd);
    return ObjectPtr(o);
  }

  // Encodes through a file stream over exactly `size` bytes.
  std::string EncodeFile(const OBJECT *o, int32_t size, bool *ok) {
    const std::string path = dir_.file("out");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    EXPECT_GE(fd, 0);
    XDR x;
    EXPECT_TRUE(xdrfile_create(&x, fd, size, 0, XDR_ENCODE));
    auto *object = const_cast<OBJECT *>(o);
    *ok = xdr_OBJECT(&x, &object);
    // The window must be filled exactly, so size has to be the true encoded size; a larger window
    // would fail here even when encoding succeeds.
    EXPECT_EQ(xdr_getpos(&x), static_cast<u_int>(size));
    XDR_DESTROY(&x);
    ::close(fd);
    return testutil::ReadFile(path);
  }

  testutil::TempDir dir_;
};

OBJECT *WorkedExample(bool with_start) {
  OBJECT *o = obj_create();
  o->objno = 3;
  Add<int32_t>(o, kTechnique, 3);  // F_XPS
  AddText(o, kLabel, "eV");
  // Added last although its ID, 3, lies between the other two (1 and 5). The expected bytes have
  // it in the middle, so this also checks that linking sorts.
  if (with_start) Add<double>(o, kStart, 284.5);
  return o;
}

// The small example adds up to 12 for the header, 8 for the enum, 20 for the text (ID, count and
// three chars at 4 bytes each) and 8 for the terminators: 48. The double adds its ID and 8 bytes,
// giving 60.
TEST_F(CodecTest, WorkedExamplesEncodeByteForByte) {
  // clang-format off
  const Wire small = Wire()
                         .Header(3, 0)
                         .Int(1).Int(3)
                         .Int(5).Int(3).Int('e').Int('V').Int(0)
                         .Int(0).Int(0);
  // The explicit length 12 is needed because the literal contains NULs, at which a plain
  // conversion to std::string would stop.
  const Wire large = Wire()
                         .Header(3, 0)
                         .Int(1).Int(3)
                         .Bytes(std::string("\0\0\0\3\x40\x71\xc8\0\0\0\0\0", 12))
                         .Int(5).Int(3).Int('e').Int('V').Int(0)
                         .Int(0).Int(0);
  // clang-format on
  ObjectPtr a(WorkedExample(false));
  ObjectPtr b(WorkedExample(true));
  EXPECT_EQ(obj_calculate_xdr_size(a.get()), 48);
  EXPECT_EQ(obj_calculate_xdr_size(b.get()), 60);
  EXPECT_EQ(Encode(a.get()), small.str());
  EXPECT_EQ(Encode(b.get()), large.str());
  bool ok;
  EXPECT_EQ(EncodeFile(b.get(), 60, &ok), large.str());
  EXPECT_TRUE(ok);
}

// OBJECTs of every field kind, with the size each one must encode to.
struct Kind {
  const char *name;
  // Returns a new OBJECT on each call, which the caller must destroy.
  std::function<OBJECT *()> make;
  int size;
};

// DecodedValuesKeepTheirWidths picks entries 4 and 5 by position, so new kinds belong at the end.
// In the sizes, 20 stands for the header and the two terminators.
std::vector<Kind> Kinds() {
  return {
      {"no fields", [] { return obj_create(); }, 20},
      {"void",
       [] {
         // A void scalar is its ID and nothing more: 20 + 4.
         OBJECT *o = obj_create();
         AddVoid(o, kAborted);
         return o;
       },
       24},
      {"empty text",
       [] {
         // Even the empty string carries its NUL, coded as a full word: ID, count and one char
         // make 12 bytes on top of 20.
         OBJECT *o = obj_create();
         AddText(o, kLabel, "");
         return o;
       },
       32},
      {"empty array",
       [] {
         // ID and a zero count, with no element after them: 20 + 8.
         OBJECT *o = obj_create();
         AddArray<double>(o, kAbscissa, {});
         return o;
       },
       28},
      {"scalars of every width",
       [] {
         // The shorts take a whole word on the wire like the 32-bit values, so each costs 4 + 4
         // bytes; the double alone costs 4 + 8.
         OBJECT *o = obj_create();
         o->objno = -5;
         o->version = 7;
         Add<int32_t>(o, kTechnique, -1);
         Add<double>(o, kStart, -0.25);
         Add<short>(o, kUnknownShort, -300);
         Add<int32_t>(o, kUnknownLong, -2);
         Add<unsigned short>(o, kUnknownUShort, 65535);
         return o;
       },
       20 + 8 + 12 + 8 + 8 + 8},
      {"arrays",
       [] {
         // Chars and unsigned chars take a word each. The text has four with its NUL, 8 + 16 = 24
         // bytes, and the three colours take 8 + 12 = 20. The five void elements add nothing to
         // their ID and count.
         OBJECT *o = obj_create();
         AddText(o, kLabel, "\xe9t\xe9");  // chars with the top bit set
         AddArray<float>(o, kOrdinate, {1.5f, -2.0f});
         AddArray<unsigned char>(o, kColours, {0, 255, 128});
         AddArray<uint32_t>(o, kPrivateInfo, {0xffffffffu});
         AddArray<uint32_t>(o, kUnknownULongArray, {1, 2});
         AddVoidArray(o, kUnknownVoidArray, 5);
         return o;
       },
       20 + 24 + 16 + 20 + 12 + 16 + 8},
      {"nested OBJECT",
       [] {
         // A nested OBJECT follows its field's ID directly, without a count, and has its own
         // header and terminators: 4 + (20 + 12).
         OBJECT *o = obj_create();
         OBJECT *inner = obj_create();
         Add<double>(inner, kGunVoltage, 5000.0);
         AddObject(o, kMultipoint, inner);
         return o;
       },
       20 + 4 + 32},
      {"OBJECT array of two empty OBJECTs",
       [] {
         // After the ID and count, each element is a complete OBJECT of 20 bytes, even when it has
         // no fields.
         OBJECT *o = obj_create();
         AddObjects(o, kPositions, {obj_create(), obj_create()});
         return o;
       },
       20 + 4 + 4 + 20 + 20},
      {"nesting at depth",
       [] {
         // Built from the inside out: the deepest takes 20 + 16 = 36 bytes, the middle 20 + 8 + 20
         // + 36 = 84, and the outer one 20 + 4 + 84 + 12 = 120.
         OBJECT *deepest = obj_create();
         AddText(deepest, kLabel, "x");
         OBJECT *middle = obj_create();
         AddObjects(middle, kPositions, {obj_create(), deepest});
         OBJECT *o = obj_create();
         AddObject(o, kUnknownObject, middle);
         Add<double>(o, kWien, 1.0);
         return o;
       },
       20 + 4 + (20 + 8 + 20 + (20 + 16)) + 12},
  };
}

TEST_F(CodecTest, SizeEqualsBytesWrittenAndRoundTrips) {
  for (const Kind &k : Kinds()) {
    SCOPED_TRACE(k.name);
    ObjectPtr o(k.make());
    EXPECT_EQ(obj_calculate_xdr_size(o.get()), k.size);
    const std::string bytes = Encode(o.get());
    EXPECT_EQ(bytes.size(), static_cast<size_t>(k.size));

    // Through the file stream both ways, keeping the unknown typed fields.
    bool ok = false;
    EXPECT_EQ(EncodeFile(o.get(), k.size, &ok), bytes);
    EXPECT_TRUE(ok);
    // Keeping is required because several kinds contain IDs without a row; dropping them would
    // make the ID lists and the bytes differ.
    ObjectPtr back = DecodeFile(bytes, UNKNOWN_FIELDS_KEEP, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(back->objno, o->objno);
    EXPECT_EQ(back->version, o->version);
    EXPECT_EQ(Ids(back.get()), Ids(o.get()));
    // Comparing the new encoding covers the values of all kinds at once, where comparing Ids shows
    // only which fields came back and in what order.
    EXPECT_EQ(Encode(back.get()), bytes);
  }
}

// Arrays of words go into a memory stream's buffer in one piece: every bit
// pattern lands as the file stream (which codes value by value) writes it,
// and a buffer one word short still fails cleanly.
TEST_F(CodecTest, WordArraysEncodeIntoMemoryAsValueByValue) {
  // The patterns are copied in as bits, since they cannot be counted on to survive arithmetic: a
  // quiet NaN with payload 1 and the smallest denormal. With -0.0f they would expose any step that
  // treats the words as numbers instead of moving them.
  float nan, denormal;
  const uint32_t nan_bits = 0x7fc00001u, denormal_bits = 0x00000001u;
  std::memcpy(&nan, &nan_bits, 4);
  std::memcpy(&denormal, &denormal_bits, 4);
  ObjectPtr o(obj_create());
  AddArray<float>(o.get(), kOrdinate, {1.5f, -0.0f, nan, denormal, -1e38f});
  AddArray<uint32_t>(o.get(), kPrivateInfo, {0xffffffffu, 0x01020304u, 0u});
  const int32_t size = obj_calculate_xdr_size(o.get());
  const std::string bytes = Encode(o.get());
  ASSERT_EQ(bytes.size(), static_cast<size_t>(size));
  bool ok = false;
  EXPECT_EQ(EncodeFile(o.get(), size, &ok), bytes);
  EXPECT_TRUE(ok);
  // The two values are neighbours in the array, so their words are adjacent on the wire. The
  // length 8 keeps the NULs inside the literal.
  EXPECT_NE(bytes.find(std::string("\x7f\xc0\x00\x01\x00\x00\x00\x01", 8)), std::string::npos);
  EXPECT_NE(bytes.find(std::string("\xff\xff\xff\xff\x01\x02\x03\x04", 8)), std::string::npos);
  // The buffer lacks just the word of the last terminator. Searching backwards from position 0 can
  // match only at the start, so this tests for the prefix without fixing the position at which
  // encoding stopped.
  EXPECT_EQ(Encode(o.get(), static_cast<size_t>(size) - 4).rfind("FAILED", 0), 0u);
}

// Void scalars take the 4 bytes of their ID, so only void array elements,
// which take none, count against the record's limit: a record with the
// largest void array and many void scalars is sized, written and read back.
TEST_F(CodecTest, VoidScalarsBesideTheLargestVoidArrayRoundTrip) {
  constexpr int kScalars = 64;
  constexpr int32_t kUnknownVoid = 0x20a00001;  // typed ID: void, scalar
  ObjectPtr o(obj_create());
  AddVoid(o.get(), kAborted);
  // Adding k gives each scalar an ID of its own, 0x20a00001 to 0x20a00040, with the type bits
  // unchanged.
  for (int32_t k = 0; k < kScalars; ++k) AddVoid(o.get(), kUnknownVoid + k);
  AddVoidArray(o.get(), kUnknownVoidArray, OBJ_XDR_MAX_VOID_ELEMENTS);
  const int size = obj_calculate_xdr_size(o.get());
  // The 65 scalars cost 4 bytes each and the array its ID and count, however many elements it
  // claims: 20 + 260 + 8 = 288.
  EXPECT_EQ(size, 20 + 4 * (kScalars + 1) + 8);
  const std::string bytes = Encode(o.get());
  ASSERT_EQ(bytes.size(), static_cast<size_t>(size));
  bool ok = false;
  ObjectPtr back = DecodeFile(bytes, UNKNOWN_FIELDS_KEEP, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Ids(back.get()), Ids(o.get()));
  EXPECT_EQ(get_field(back.get(), kUnknownVoidArray)->count, OBJ_XDR_MAX_VOID_ELEMENTS);
  EXPECT_EQ(obj_calculate_xdr_size(back.get()), size);
  EXPECT_EQ(Encode(back.get()), bytes);
  // One more array element is still refused.
  ++get_field(o.get(), kUnknownVoidArray)->count;
  // Sizing reports a refusal as -1, so its result must be tested before it is used as a length.
  EXPECT_EQ(obj_calculate_xdr_size(o.get()), -1);
}

TEST_F(CodecTest, DecodedValuesKeepTheirWidths) {
  ObjectPtr o(Kinds()[4].make());  // scalars of every width
  bool ok;
  ObjectPtr back = DecodeFile(Encode(o.get()), UNKNOWN_FIELDS_KEEP, &ok);
  ASSERT_TRUE(ok);
  // Each value is read through the union member of its own type, so a short stored at the wrong
  // width or in the wrong bytes would show up.
  EXPECT_EQ(get_field(back.get(), kTechnique)->u.i, -1);
  EXPECT_EQ(get_field(back.get(), kStart)->u.d, -0.25);
  EXPECT_EQ(get_field(back.get(), kUnknownShort)->u.s, -300);
  EXPECT_EQ(get_field(back.get(), kUnknownLong)->u.i, -2);
  EXPECT_EQ(get_field(back.get(), kUnknownUShort)->u.us, 65535);

  ObjectPtr arrays(Kinds()[5].make());
  const std::string bytes = Encode(arrays.get());
  // 0xE9 goes out sign-extended: ID, count, then FF FF FF E9.
  EXPECT_EQ(bytes.substr(20, 4), std::string("\xff\xff\xff\xe9", 4));
  back = DecodeFile(bytes, UNKNOWN_FIELDS_KEEP, &ok);
  ASSERT_TRUE(ok);
  const FIELD *text = get_field(back.get(), kLabel);
  // Reading the values as a C string relies on the NUL having been decoded as an element. It also
  // shows that FF FF FF E9 is narrowed back to the single char E9.
  EXPECT_EQ(std::string(static_cast<const char *>(text->u.values)), "\xe9t\xe9");
  const FIELD *voids = get_field(back.get(), kUnknownVoidArray);
  EXPECT_EQ(voids->count, 5);
}

TEST_F(CodecTest, EmptyArrayDecodesToCountZero) {
  // The text has count 0 here, without even a NUL, so its values must not be read as a C string.
  // Encoding it again must not add one.
  const Wire w = Wire().Header().Int(kLabel).Int(0).Int(kAbscissa).Int(0).Int(0).Int(0);
  bool ok;
  ObjectPtr o = DecodeMemory(w.str(), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(Ids(o.get()), (std::vector<int32_t>{kLabel, kAbscissa}));
  EXPECT_EQ(get_field(o.get(), kAbscissa)->count, 0);
  EXPECT_EQ(get_field(o.get(), kLabel)->count, 0);
  EXPECT_EQ(Encode(o.get()), w.str());
}

TEST_F(CodecTest, ReservedWordIsIgnoredAndRewrittenAsZero) {
  Wire w;
  // The record takes 12 + 12 + 8 = 32 bytes. The data appended to it below must stay unread, so
  // that records can follow one another in a stream.
  w.Int(9).Int(2).Int(0xdeadbeef).Int(kStart).Double(1.0).Int(0).Int(0);
  bool ok;
  u_int consumed = 0;
  ObjectPtr o = DecodeMemory(w.str() + "data after the record", &ok, &consumed);
  ASSERT_TRUE(ok);
  EXPECT_EQ(consumed, w.str().size());  // nothing after the second terminator is read
  EXPECT_EQ(Encode(o.get()), Wire().Header(9, 2).Int(kStart).Double(1.0).Int(0).Int(0).str());
}

TEST_F(CodecTest, UnknownFieldResponses) {
  // kept is looked at only when ok is true. The marked ID differs from the plain one in a single
  // bit, and the two part ways only under UNKNOWN_FIELDS_KEEP_UNMARKED.
  const struct {
    int32_t id;
    int response;
    bool ok;
    bool kept;
  } cases[] = {
      {kUnknownDouble, UNKNOWN_FIELDS_REJECT, false, false},
      {kUnknownDouble, UNKNOWN_FIELDS_DISCARD, true, false},
      {kUnknownDouble, UNKNOWN_FIELDS_KEEP, true, true},
      {kUnknownDouble, UNKNOWN_FIELDS_KEEP_UNMARKED, true, true},
      {kUnknownDoubleMarked, UNKNOWN_FIELDS_KEEP, true, true},
      {kUnknownDoubleMarked, UNKNOWN_FIELDS_KEEP_UNMARKED, true, false},
      {kUnknownDoubleMarked, 7, true, true},  // any other non-zero acts as keep
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id << " response " << c.response);
    // The unknown field comes last, after one with a plain ID and one with a typed row, so the ID
    // lists below show that the response affects nothing but the unknown one.
    const Wire w = Wire()
                       .Header()
                       .Int(kTechnique)
                       .Int(2)
                       .Int(kWien)
                       .Double(3.0)
                       .Int(c.id)
                       .Double(42.5)
                       .Int(0)
                       .Int(0);
    testing::internal::CaptureStderr();
    bool ok;
    ObjectPtr o = DecodeFile(w.str(), c.response, &ok);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) {
      // The message gives the ID in decimal, unlike the hexadecimal used in the trace.
      EXPECT_EQ(err, "xdr_field(XDR_DECODE) unknown field id " + std::to_string(c.id) + "\n");
      continue;
    }
    EXPECT_EQ(err, "");
    if (c.kept) {
      EXPECT_EQ(Ids(o.get()), (std::vector<int32_t>{kTechnique, kWien, c.id}));
      EXPECT_EQ(get_field(o.get(), c.id)->u.d, 42.5);
      EXPECT_STREQ(getdictbynumber(c.id)->description, "Unknown double field");
      EXPECT_EQ(Encode(o.get()), w.str());  // kept fields are written again unchanged
    } else {
      EXPECT_EQ(Ids(o.get()), (std::vector<int32_t>{kTechnique, kWien}));
    }
  }
}

TEST_F(CodecTest, IdsWithoutAnyEntryFailUnderEveryResponse) {
  // ID 19 has neither a row nor type bits, so nothing tells how long its value is and it cannot be
  // skipped, even where unknown fields are to be discarded.
  const Wire first = Wire().Header().Int(kTechnique).Int(2).Int(kNoRow).Int(1).Int(0).Int(0);
  // In the second list even a typed ID without a row fails.
  const Wire second = Wire().Header().Int(0).Int(kUnknownDouble).Double(1.0).Int(0);
  for (int response = 0; response <= 3; ++response) {
    SCOPED_TRACE(response);
    bool ok = true;
    testing::internal::CaptureStderr();
    ObjectPtr o = DecodeFile(first.str(), response, &ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "xdr_field(XDR_DECODE) unknown field id 19\n");
    EXPECT_FALSE(ok);
    ASSERT_NE(o, nullptr);  // the caller gets what was decoded, to destroy
    EXPECT_EQ(Ids(o.get()), std::vector<int32_t>{kTechnique});
    // The non-zero responses let this typed ID pass in the first list, so it is they that show the
    // second list to be stricter.
    if (response == 0) continue;
    ok = true;
    // Assigning destroys the OBJECT from the first decode, which is checked in the deleter.
    o = DecodeFile(second.str(), response, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Ids(o.get()), std::vector<int32_t>{});
  }
}

// The store decodes small records from memory: every encoding, whole or
// cut short, under every unknown-field response, must give what the file
// stream gives: the same success, the same OBJECT, the same messages.
TEST_F(CodecTest, DecodingFromMemoryAnswersAsTheFileStream) {
  std::vector<std::pair<std::string, std::string>> encodings;  // name, bytes
  for (const Kind &k : Kinds()) {
    ObjectPtr o(k.make());
    const std::string bytes = Encode(o.get());
    // Cuts fall on whole words because DecodeFile pads its bytes: after any other cut the file
    // stream would see more data than the memory decoder. The range runs from no bytes at all to
    // the complete encoding.
    for (size_t n = 0; n <= bytes.size(); n += 4)
      encodings.emplace_back(std::string(k.name) + " cut at " + std::to_string(n),
                             bytes.substr(0, n));
  }
  encodings.emplace_back("unknown marked field", Wire()
                                                     .Header()
                                                     .Int(kTechnique)
                                                     .Int(2)
                                                     .Int(kUnknownDoubleMarked)
                                                     .Double(42.5)
                                                     .Int(0)
                                                     .Int(0)
                                                     .str());
  encodings.emplace_back("alias", Wire().Header().Int(kAlias).Double(12.5).Int(0).Int(0).str());
  // The count asks for 1000 chars, 4000 bytes on the wire, while 12 bytes remain.
  encodings.emplace_back("text longer than the record",
                         Wire().Header().Int(kLabel).Int(1000).Int('a').Int(0).Int(0).str());
  encodings.emplace_back("unknown field in the second list",
                         Wire().Header().Int(0).Int(kUnknownDouble).Double(1.0).Int(0).str());
  const int responses[] = {UNKNOWN_FIELDS_REJECT, UNKNOWN_FIELDS_DISCARD, UNKNOWN_FIELDS_KEEP,
                           UNKNOWN_FIELDS_KEEP_UNMARKED};
  for (const auto &[name, bytes] : encodings) {
    for (const int response : responses) {
      SCOPED_TRACE(name + ", response " + std::to_string(response));
      // Standard output is captured as well, since the alias substitution is announced there and
      // not on standard error.
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      bool file_ok = false;
      ObjectPtr from_file = DecodeFile(bytes, response, &file_ok);
      const std::string file_err = testing::internal::GetCapturedStderr();
      const std::string file_out = testing::internal::GetCapturedStdout();

      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      // A non-null start value proves that DecodeObject sets the pointer itself on failure;
      // starting from null, the check below would pass even if it were left untouched.
      OBJECT *decoded = reinterpret_cast<OBJECT *>(1);
      const bool memory_ok = dset::codec::DecodeObject(
          bytes.data(), static_cast<int32_t>(bytes.size()), response, &decoded);
      const std::string memory_err = testing::internal::GetCapturedStderr();
      const std::string memory_out = testing::internal::GetCapturedStdout();
      // Takes ownership before the expectations, so the OBJECT is released on each way out of the
      // loop body.
      ObjectPtr from_memory(decoded);

      EXPECT_EQ(memory_ok, file_ok);
      EXPECT_EQ(memory_err, file_err);
      EXPECT_EQ(memory_out, file_out);
      if (!file_ok) {
        // Here the two interfaces differ on purpose: xdr_OBJECT leaves the partly decoded OBJECT
        // to its caller, DecodeObject releases it.
        EXPECT_EQ(decoded, nullptr);  // nothing left allocated
        continue;
      }
      ASSERT_NE(decoded, nullptr);
      EXPECT_EQ(Encode(from_memory.get()), Encode(from_file.get()));
      EXPECT_EQ(Ids(from_memory.get()), Ids(from_file.get()));
    }
  }
}

TEST_F(CodecTest, AliasIdIsReplacedByItsSubstitute) {
  const Wire w = Wire().Header().Int(kAlias).Double(12.5).Int(0).Int(0);
  testing::internal::CaptureStdout();
  bool ok;
  ObjectPtr o = DecodeMemory(w.str(), &ok);
  // The message names the substitute first and the ID found in the record second.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Substituting field ID 0x0020500ce1 for 0x0002050ce1\n");
  ASSERT_TRUE(ok);
  // The field is filed under the target ID, so encoding it again would write that ID and not the
  // alias.
  ASSERT_EQ(Ids(o.get()), std::vector<int32_t>{kAliasTarget});
  EXPECT_EQ(get_field(o.get(), kAliasTarget)->u.d, 12.5);
}

TEST_F(CodecTest, SecondListIsInsertedInOrder) {
  // clang-format off
  const Wire w = Wire()
                     .Header()
                     .Int(kTechnique).Int(3)
                     .Int(kLabel).Int(1).Int(0)
                     .Int(kGunVoltage).Double(1.0)
                     .Int(0)
                     .Int(kWien).Double(2.0)
                     .Int(kStart).Double(3.0)
                     .Int(0);
  // clang-format on
  bool ok;
  ObjectPtr o = DecodeMemory(w.str(), &ok);
  ASSERT_TRUE(ok);
  // The double with ID 3 arrives last but lands between 1 and 5, so fields of the second list go
  // to their sorted place and are not simply appended.
  EXPECT_EQ(Ids(o.get()), (std::vector<int32_t>{kTechnique, kStart, kLabel, kGunVoltage, kWien}));
  EXPECT_EQ(get_field(o.get(), kStart)->u.d, 3.0);
}

// The fields after each struct are the real check: if the decoder skipped a wrong number of bytes,
// it would take struct data for the next ID. The chamber is 4 + 4 + 64 + 4 + 4 + 64 = 144 bytes,
// the two magnifications 2 * 16 and the annotation 84.
TEST_F(CodecTest, StructFieldsAreConsumedAndDropped) {
  // clang-format off
  const Wire w = Wire()
                     .Header()
                     .Int(kTechnique).Int(3)
                     .Int(kChamber).Int(7).Int(1).Zeros(64).Int(2).Int(3).Zeros(64)
                     .Int(kMagnifications).Int(2).Zeros(32)
                     .Int(kWien).Double(4.0)
                     .Int(0)
                     .Int(kAnnotation).Int(1).Zeros(84)
                     .Int(kStart).Double(5.0)
                     .Int(0);
  // clang-format on
  for (int response = 0; response <= 3; ++response) {
    // The outcome must be the same for each response, because dropping these fields depends on
    // their struct types and not on whether the ID is known.
    SCOPED_TRACE(response);
    bool ok;
    ObjectPtr o = DecodeFile(w.str(), response, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(Ids(o.get()), (std::vector<int32_t>{kTechnique, kStart, kWien}));
    EXPECT_EQ(get_field(o.get(), kWien)->u.d, 4.0);
  }
}

TEST_F(CodecTest, TruncatedEncodingsFailCleanly) {
  // root{1, 5 "eV", 85 [{}, {40, 108 {5 "x"}}], 110}
  ObjectPtr o(obj_create());
  Add<int32_t>(o.get(), kTechnique, 3);
  AddText(o.get(), kLabel, "eV");
  OBJECT *inner = obj_create();
  AddText(inner, kLabel, "x");
  OBJECT *second = obj_create();
  Add<double>(second, kGunVoltage, 10.0);
  AddObject(second, kMultipoint, inner);
  AddObjects(o.get(), kPositions, {obj_create(), second});
  AddVoid(o.get(), kAborted);
  const std::string bytes = Encode(o.get());
  bool whole = false;
  ObjectPtr back = DecodeMemory(bytes, &whole);
  ASSERT_TRUE(whole);
  // Each shorter length is tried, including those that end inside a word, inside the nested
  // OBJECTs and between the terminators. Memory streams are used since they do not pad.
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    testing::internal::CaptureStderr();
    bool ok = true;
    ObjectPtr part = DecodeMemory(bytes.substr(0, n), &ok);
    // The text depends on where the cut falls, so it is captured just to be thrown away.
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
  }
  // Ending before the first terminator, at a field boundary.
  const Wire w = Wire().Header().Int(kTechnique).Int(3);
  testing::internal::CaptureStderr();
  bool ok = true;
  ObjectPtr part = DecodeMemory(w.str(), &ok);
  // Running out of data where an ID or terminator is due counts as an error, not as the end of the
  // list. The field decoded before it stays in the OBJECT.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "xdr_field(XDR_DECODE) xdr_int failed\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(Ids(part.get()), std::vector<int32_t>{kTechnique});
}

TEST_F(CodecTest, ImplausibleCountsAreRefused) {
  // A count is measured against the bytes left, terminators included. Ten doubles need 80 bytes
  // but 64 + 8 = 72 remain; four OBJECTs need at least 4 * 20 = 80 but 60 + 8 = 68 remain. Void
  // elements take no bytes, so a fixed limit applies to them instead.
  const struct {
    const char *name;
    int32_t id;
    uint32_t count;
    size_t payload;  // bytes that follow the count
    bool ok;
  } cases[] = {
      {"negative", kAbscissa, 0xffffffffu, 64, false},
      {"huge doubles", kAbscissa, 0x7fffffffu, 64, false},
      {"more doubles than the data", kAbscissa, 10, 64, false},
      {"doubles that fit", kAbscissa, 8, 64, true},
      {"OBJECTs beyond the data", kPositions, 4, 60, false},
      {"OBJECTs that fit", kPositions, 3, 60, true},
      {"huge void array", kUnknownVoidArray, 0x7fffffffu, 0, false},
      {"largest void array", kUnknownVoidArray, OBJ_XDR_MAX_VOID_ELEMENTS, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Wire w = Wire().Header().Int(static_cast<uint32_t>(c.id)).Int(c.count);
    // The payload for OBJECTs has to be decodable, so it consists of empty ones at 20 bytes each:
    // 60 bytes give three. The other payloads can be plain zeros.
    for (size_t k = 0; k < c.payload / 20 && c.id == kPositions; ++k) w.Header().Int(0).Int(0);
    if (c.id != kPositions) w.Zeros(c.payload);
    w.Int(0).Int(0);
    // Starts as the opposite of the expected result, so a decoder that never sets it fails the
    // test.
    bool ok = !c.ok;
    ObjectPtr o = DecodeFile(w.str(), UNKNOWN_FIELDS_KEEP, &ok);
    EXPECT_EQ(ok, c.ok);
    if (c.ok)
      EXPECT_EQ(get_field(o.get(), c.id)->count, static_cast<int32_t>(c.count));
    else
      EXPECT_EQ(Ids(o.get()), std::vector<int32_t>{});  // the failed FIELD was freed
  }
}

// A chain of `levels` OBJECTs, each holding the next in FID_multipoint.
Wire NestedWire(int levels) {
  // Each outer level writes its header and the field ID, then the innermost OBJECT follows whole,
  // then each outer level gets its two terminators. Three levels take 2 * 16 + 20 + 2 * 8 = 68
  // bytes, and one level is an empty OBJECT.
  Wire w;
  for (int k = 1; k < levels; ++k) w.Header().Int(kMultipoint);
  w.Header().Int(0).Int(0);
  for (int k = 1; k < levels; ++k) w.Int(0).Int(0);
  return w;
}

// Wraps from the inside out and returns the outermost OBJECT, which owns the whole chain. Its
// encoding must equal NestedWire of the same number of levels.
OBJECT *NestedObject(int levels) {
  OBJECT *o = obj_create();
  for (int k = 1; k < levels; ++k) {
    OBJECT *outer = obj_create();
    AddObject(outer, kMultipoint, o);
    o = outer;
  }
  return o;
}

TEST_F(CodecTest, NestingIsBounded) {
  bool ok;
  // The limit counts OBJECTs, the outermost included: exactly this many levels pass and one more
  // fails, in decoding, sizing and encoding alike.
  const Wire deepest = NestedWire(OBJ_XDR_MAX_NESTING);
  ObjectPtr o = DecodeMemory(deepest.str(), &ok);
  EXPECT_TRUE(ok);
  o = DecodeMemory(NestedWire(OBJ_XDR_MAX_NESTING + 1).str(), &ok);
  EXPECT_FALSE(ok);

  ObjectPtr chain(NestedObject(OBJ_XDR_MAX_NESTING));
  EXPECT_EQ(Encode(chain.get()), deepest.str());
  EXPECT_EQ(obj_calculate_xdr_size(chain.get()), static_cast<int>(deepest.str().size()));
  ObjectPtr deeper(NestedObject(OBJ_XDR_MAX_NESTING + 1));
  EXPECT_EQ(obj_calculate_xdr_size(deeper.get()), -1);
  // Position 0 shows that the depth is checked before the first byte goes out, not on reaching the
  // level that is too deep.
  EXPECT_EQ(Encode(deeper.get()), "FAILED after 0");
}

// Sizing and encoding must agree on what they refuse, and encoding must refuse it before writing,
// so a stream is not left with part of a record.
TEST_F(CodecTest, ObjectsBreakingTheModelAreRefusedBeforeEncoding) {
  const std::vector<std::pair<const char *, std::function<OBJECT *()>>> cases = {
      {"struct field",
       [] {
         OBJECT *o = obj_create();
         f_chamber chamber{};
         // The struct's size comes from the dictionary, so it is stored like any other scalar; it
         // is the encoder that does not take it.
         AddScalar(o, kChamber, &chamber);
         return o;
       }},
      {"OBJECT field without its OBJECT",
       [] {
         OBJECT *o = obj_create();
         AddObject(o, kMultipoint, nullptr);
         return o;
       }},
      {"OBJECT array with a null element",
       [] {
         OBJECT *o = obj_create();
         AddObjects(o, kPositions, {obj_create(), nullptr});
         return o;
       }},
      {"negative count",
       [] {
         OBJECT *o = obj_create();
         // The count is changed after the FIELD is linked, so its block still holds one element,
         // and obj_destroy has to cope with the negative count.
         AddArray<double>(o, kAbscissa, {1.0})->count = -1;
         return o;
       }},
      {"void array beyond the limit",
       [] {
         OBJECT *o = obj_create();
         AddVoidArray(o, kUnknownVoidArray, OBJ_XDR_MAX_VOID_ELEMENTS + 1);
         return o;
       }},
      {"broken field in a nested OBJECT",
       [] {
         // The null sits inside the second element of an array, behind a valid enum and a valid
         // OBJECT. Getting 0 bytes out proves that the whole tree is examined first, nested
         // OBJECTs included.
         OBJECT *inner = obj_create();
         AddObject(inner, kMultipoint, nullptr);
         OBJECT *o = obj_create();
         Add<int32_t>(o, kTechnique, 1);
         AddObjects(o, kPositions, {obj_create(), inner});
         return o;
       }},
  };
  for (const auto &[name, make] : cases) {
    SCOPED_TRACE(name);
    // A plain pointer is enough here, because none of the expectations leaves the loop body before
    // the explicit obj_destroy.
    OBJECT *o = make();
    EXPECT_EQ(obj_calculate_xdr_size(o), -1);
    EXPECT_EQ(Encode(o), "FAILED after 0");
    // The broken FIELDs hold nothing obj_destroy could not release.
    EXPECT_EQ(obj_destroy(o), 0);
  }
}

TEST_F(CodecTest, EncodeFailuresAreReported) {
  ObjectPtr o(obj_create());
  Add<int32_t>(o.get(), kTechnique, 1);
  // Built directly because AddScalar needs a dictionary entry for the size, and this ID has none.
  // The FIELD therefore gets no room for a value.
  auto *stray = static_cast<FIELD *>(Q_Alloc(FIELD_SCALAR_SIZE(0)));
  stray->id = kNoRow;
  Link(o.get(), stray);
  EXPECT_EQ(obj_calculate_xdr_size(o.get()), -1);
  testing::internal::CaptureStderr();
  // Unlike the broken OBJECTs above, an ID without an entry is found while encoding: 12 bytes of
  // header, 8 of the enum and 4 of the stray ID are out by then.
  EXPECT_EQ(Encode(o.get()), "FAILED after 24");  // the ID is already written
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "xdr_field(XDR_ENCODE) unknown field id 19\n");
  // This must happen before o goes out of scope, as its deleter expects obj_destroy to succeed.
  Q_Free(Q_Remove(stray));  // obj_destroy cannot release it

  ObjectPtr one(obj_create());
  Add<int32_t>(one.get(), kTechnique, 1);
  testing::internal::CaptureStderr();
  // The header fits exactly, so the first thing to fail is writing the field's ID, and the
  // position stays at 12.
  EXPECT_EQ(Encode(one.get(), 12), "FAILED after 12");  // room for the header only
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "xdr_field(XDR_ENCODE) xdr_int failed\n");
}

TEST_F(CodecTest, FreeDirectionLeavesTheObjectAlone) {
  ObjectPtr o(WorkedExample(true));
  XDR x;
  char unused[4];
  // The buffer is there because a memory stream needs one; nothing is expected to be written to
  // it.
  xdrmem_create(&x, unused, sizeof unused, XDR_FREE);
  OBJECT *p = o.get();
  EXPECT_TRUE(xdr_OBJECT(&x, &p));
  // XDR filters usually release memory in this direction. Here the pointer must stay as it was and
  // the OBJECT intact, because its owner destroys it with obj_destroy afterwards; freeing it in
  // both places would release it twice.
  EXPECT_EQ(p, o.get());
  EXPECT_EQ(Ids(o.get()), (std::vector<int32_t>{kTechnique, kStart, kLabel}));
}

}  // namespace
