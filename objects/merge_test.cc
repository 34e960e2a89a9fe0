// Flat and recursive merges: the documented results, independence of the
// copies, and failures that leave a valid destination and an untouched
// source. OBJECTs are compared through a compact text rendering.
#include <dset/obj_utils.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int32_t kDouble = AID_spectrum_start;  // double
constexpr int32_t kText = FID_abscissa_label;  // char[]
constexpr int32_t kInt = FID_no_abscissa_values;  // int
constexpr int32_t kFloats = FID_ordinate_values;  // float[]
constexpr int32_t kOtherDouble = FID_xcoord;  // double
constexpr int32_t kInts = FID_map_counts;  // int[]
constexpr int32_t kStructArray = FID_regions;  // f_region[]
constexpr int32_t kObjects = FID_position_table;  // OBJECT[]
constexpr int32_t kObject = FID_multipoint;  // OBJECT
constexpr int32_t kVoid = FID_aborted;  // void
constexpr int32_t kAlias = ALIAS_AID_ss_xgun_anode_ht_voltage_limit;  // ALIAS, a char scalar no put stores
constexpr int32_t kLast = AID_ss_xgun_anode_ht_voltage_limit;  // the ALIAS's substitute, a double row
constexpr int32_t kNoEntry = 19;
constexpr int32_t kUnknownDouble = UNKNOWN_DOUBLE_FIELD | 0xcde;  // placeholder, double
constexpr int32_t kUnknownInts = UNKNOWN_INT_ARRAY_FIELD | 1;    // placeholder, int[]
constexpr int32_t kUnknownObject = UNKNOWN_OBJECT_FIELD | 1;  // placeholder, OBJECT

std::string Render(const OBJECT* o);

std::string RenderField(const FIELD* f) {
  std::string out = std::to_string(f->id) + ":";
  const DICT_ENTRY* e = getdictbynumber(f->id);
  if (e == nullptr) return out + "?";
  const TYPE_ENTRY* t = e->type;
  char buf[32];
  auto value = [&](const void* p) -> std::string {
    if (t == &g_typetab[TYPE_EN_DOUBLE]) {
      double d;
      std::memcpy(&d, p, sizeof d);
      std::snprintf(buf, sizeof buf, "%g", d);
    } else if (t == &g_typetab[TYPE_EN_FLOAT]) {
      float v;
      std::memcpy(&v, p, sizeof v);
      std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    } else if (t == &g_typetab[TYPE_EN_INT] || t->kind == TYPE_KIND_ENUM) {
      int32_t v;
      std::memcpy(&v, p, sizeof v);
      std::snprintf(buf, sizeof buf, "%d", v);
    } else if (t == &g_typetab[TYPE_EN_OBJECT]) {
      OBJECT* nested;
      std::memcpy(&nested, p, sizeof nested);
      return Render(nested);
    } else {
      return "struct";
    }
    return buf;
  };
  if (!e->is_array) {
    if (t == &g_typetab[TYPE_EN_VOID]) return out + "void";
    if (t == &g_typetab[TYPE_EN_CHAR]) return out + "'" + f->u.c + "'";
    return out + value(&f->u);
  }
  if (t == &g_typetab[TYPE_EN_CHAR]) {
    std::string text;
    for (int32_t k = 0; k < f->count; ++k) {
      const char c = static_cast<const char*>(f->u.values)[k];
      text += c == '\0' ? std::string("\\0") : std::string(1, c);
    }
    return out + "\"" + text + "\"";
  }
  out += "[";
  for (int32_t k = 0; k < f->count; ++k) {
    if (k > 0) out += ",";
    out += value(static_cast<const char*>(f->u.values) + static_cast<size_t>(k) * t->size);
  }
  return out + "]";
}

// {id:value;...} in field order; nested OBJECTs in braces, arrays in brackets.
std::string Render(const OBJECT* o) {
  std::string out = "{";
  for (void* e = Q_Next(o->fields); e != o->fields; e = Q_Next(e)) {
    if (out.size() > 1) out += ";";
    out += RenderField(static_cast<const FIELD*>(e));
  }
  return out + "}";
}

template <typename T>
T* Block(std::initializer_list<T> values) {
  auto* block = static_cast<T*>(std::malloc(std::max<size_t>(1, values.size() * sizeof(T))));
  std::copy(values.begin(), values.end(), block);
  return block;
}

// Builders that keep test bodies short: each returns its OBJECT.
OBJECT* WithDouble(OBJECT* o, int32_t id, double v) {
  EXPECT_EQ(obj_put_double(o, id, v), 0);
  return o;
}
OBJECT* WithInt(OBJECT* o, int32_t v) {
  EXPECT_EQ(obj_put_int(o, kInt, v), 0);
  return o;
}
OBJECT* WithFloats(OBJECT* o, std::initializer_list<float> v) {
  EXPECT_EQ(obj_put_float_array(o, kFloats, static_cast<int32_t>(v.size()), Block(v)), 0);
  return o;
}
OBJECT* WithObject(OBJECT* o, int32_t id, OBJECT* nested) {
  EXPECT_EQ(obj_put_OBJECT(o, id, nested), 0);
  return o;
}
OBJECT* WithObjects(OBJECT* o, std::initializer_list<OBJECT*> v) {
  EXPECT_EQ(obj_put_OBJECT_array(o, kObjects, static_cast<int32_t>(v.size()), Block(v)), 0);
  return o;
}

// A FIELD linked by hand, as a damaged record or a careless caller might
// leave it: under an ID without an entry, or under a struct or ALIAS row
// that the puts refuse. Removed again with Unlink before the OBJECT is
// destroyed when its ID has no entry.
FIELD* LinkRaw(OBJECT* o, int32_t id, int value_size) {
  auto* f = static_cast<FIELD*>(Q_Alloc(FIELD_SCALAR_SIZE(value_size)));
  std::memset(&f->u, 0, static_cast<size_t>(value_size));
  f->id = id;
  Q_Insert(find_insert_place(o, id), f);
  return f;
}
void Unlink(FIELD* f) { Q_Free(Q_Remove(f)); }

FIELD* LinkRawArray(OBJECT* o, int32_t id, int32_t count, size_t element_size) {
  auto* f = static_cast<FIELD*>(Q_Alloc(FIELD_ARRAY_SIZE));
  f->id = id;
  f->count = count;
  f->u.values = std::calloc(static_cast<size_t>(count) + 1, element_size);
  Q_Insert(find_insert_place(o, id), f);
  return f;
}

struct Pair {
  explicit Pair(OBJECT* d = obj_create(), OBJECT* s = obj_create()) : dst(d), src(s) {}
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  OBJECT* dst;
  OBJECT* src;
  ~Pair() {
    EXPECT_EQ(obj_destroy(dst), 0);
    EXPECT_EQ(obj_destroy(src), 0);
  }
};

using Merge = int (*)(OBJECT*, const OBJECT*);

// destination {3: 1.0, 12: [1, 2, 3]}, source {12: [9], 14: 2.0}
void MakeExample(Pair& p) {
  WithFloats(WithDouble(p.dst, kDouble, 1.0), {1, 2, 3});
  WithDouble(WithFloats(p.src, {9}), kOtherDouble, 2.0);
}

TEST(Merge, FlatReplacesWholeFields) {
  Pair p;
  MakeExample(p);
  EXPECT_EQ(obj_merge(p.dst, p.src), 0);
  EXPECT_EQ(Render(p.dst), "{3:1;12:[9];14:2}");
  EXPECT_EQ(Render(p.src), "{12:[9];14:2}");
}

TEST(Merge, RecursiveOverlaysArraysFromTheStart) {
  Pair p;
  MakeExample(p);
  EXPECT_EQ(obj_recursive_merge(p.dst, p.src), 0);
  EXPECT_EQ(Render(p.dst), "{3:1;12:[9,2,3];14:2}");
  EXPECT_EQ(Render(p.src), "{12:[9];14:2}");

  Pair t;
  ASSERT_EQ(obj_dupe_put_string(t.dst, kText, "hello"), 0);
  ASSERT_EQ(obj_dupe_put_string(t.src, kText, "ab"), 0);
  EXPECT_EQ(obj_recursive_merge(t.dst, t.src), 0);
  EXPECT_EQ(Render(t.dst), "{5:\"ab\\0lo\\0\"}");
  char* text = nullptr;
  ASSERT_EQ(obj_get_string(t.dst, kText, &text), 0);
  EXPECT_STREQ(text, "ab");
}

TEST(Merge, ArraysAreCopiesNotShared) {
  for (Merge merge : {&obj_merge, &obj_recursive_merge}) {
    Pair p;
    WithFloats(p.src, {4, 5});
    ASSERT_EQ(merge(p.dst, p.src), 0);
    float* d = nullptr;
    float* s = nullptr;
    ASSERT_EQ(obj_get_float_array(p.dst, kFloats, nullptr, &d), 0);
    ASSERT_EQ(obj_get_float_array(p.src, kFloats, nullptr, &s), 0);
    EXPECT_NE(d, s);
    d[0] = 7;
    EXPECT_EQ(Render(p.src), "{12:[4,5]}");
  }
}

// Two levels of nesting on both sides: dst {108: {3: 1, 108: {10: 1}}}.
OBJECT* NestedDestination() {
  OBJECT* inner = WithInt(obj_create(), 1);
  return WithObject(obj_create(), kObject,
                    WithObject(WithDouble(obj_create(), kDouble, 1), kObject, inner));
}
// src {108: {14: 5, 108: {3: 2}}}
OBJECT* NestedSource() {
  OBJECT* inner = WithDouble(obj_create(), kDouble, 2);
  return WithObject(obj_create(), kObject,
                    WithObject(WithDouble(obj_create(), kOtherDouble, 5), kObject, inner));
}

TEST(Merge, NestedObjectIsReplacedFlatAndMergedRecursively) {
  {
    Pair p(NestedDestination(), NestedSource());
    EXPECT_EQ(obj_merge(p.dst, p.src), 0);
    EXPECT_EQ(Render(p.dst), "{108:{14:5;108:{3:2}}}");
    OBJECT* after = nullptr;
    OBJECT* source_nested = nullptr;
    ASSERT_EQ(obj_get_OBJECT(p.dst, kObject, &after), 0);
    ASSERT_EQ(obj_get_OBJECT(p.src, kObject, &source_nested), 0);
    EXPECT_NE(after, source_nested);  // a copy, not the source's own
  }
  {
    Pair p(NestedDestination(), NestedSource());
    OBJECT* before = nullptr;
    ASSERT_EQ(obj_get_OBJECT(p.dst, kObject, &before), 0);
    EXPECT_EQ(obj_recursive_merge(p.dst, p.src), 0);
    EXPECT_EQ(Render(p.dst), "{108:{3:1;14:5;108:{3:2;10:1}}}");
    OBJECT* after = nullptr;
    ASSERT_EQ(obj_get_OBJECT(p.dst, kObject, &after), 0);
    EXPECT_EQ(after, before);  // merged in place
    EXPECT_EQ(Render(p.src), "{108:{14:5;108:{3:2}}}");
  }
}

TEST(Merge, NestedObjectMissingInDestinationIsCopied) {
  Pair p(obj_create(), NestedSource());
  EXPECT_EQ(obj_recursive_merge(p.dst, p.src), 0);
  EXPECT_EQ(Render(p.dst), Render(p.src));
  OBJECT* d = nullptr;
  OBJECT* s = nullptr;
  ASSERT_EQ(obj_get_OBJECT(p.dst, kObject, &d), 0);
  ASSERT_EQ(obj_get_OBJECT(p.src, kObject, &s), 0);
  EXPECT_NE(d, s);
}

TEST(Merge, ObjectArraysMergeElementByElement) {
  struct Case {
    std::vector<int> dst, src;  // tags: dst elements hold 3:<tag>, src elements 10:<tag>
    std::string recursive, flat;
  } const cases[] = {
      {{0, 1},
       {10, 11, 12},
       "{85:[{3:0;10:10},{3:1;10:11},{10:12}]}",
       "{85:[{10:10},{10:11},{10:12}]}"},
      {{0, 1, 2}, {10}, "{85:[{3:0;10:10},{3:1},{3:2}]}", "{85:[{10:10}]}"},
      {{}, {10, 11}, "{85:[{10:10},{10:11}]}", "{85:[{10:10},{10:11}]}"},
  };
  for (const Case& c : cases) {
    for (bool recursive : {true, false}) {
      Pair p;
      std::vector<OBJECT*> d, s;
      for (int tag : c.dst) d.push_back(WithDouble(obj_create(), kDouble, tag));
      for (int tag : c.src) s.push_back(WithInt(obj_create(), tag));
      if (!d.empty()) {
        auto* dst_block = static_cast<OBJECT**>(std::malloc(d.size() * sizeof(OBJECT*)));
        std::copy(d.begin(), d.end(), dst_block);
        ASSERT_EQ(obj_put_OBJECT_array(p.dst, kObjects, static_cast<int32_t>(d.size()), dst_block),
                  0);
      }
      auto* block = static_cast<OBJECT**>(std::malloc(s.size() * sizeof(OBJECT*)));
      std::copy(s.begin(), s.end(), block);
      ASSERT_EQ(obj_put_OBJECT_array(p.src, kObjects, static_cast<int32_t>(s.size()), block), 0);
      const std::string source_before = Render(p.src);

      // The destination's old elements are destroyed by the merge (the
      // sanitizer build reports a leak otherwise).
      EXPECT_EQ(recursive ? obj_recursive_merge(p.dst, p.src) : obj_merge(p.dst, p.src), 0);
      EXPECT_EQ(Render(p.dst), recursive ? c.recursive : c.flat);
      EXPECT_EQ(Render(p.src), source_before);
      OBJECT** merged = nullptr;
      int32_t n = 0;
      ASSERT_EQ(obj_get_OBJECT_array(p.dst, kObjects, &n, &merged), 0);
      for (int32_t k = 0; k < n; ++k) {
        for (OBJECT* theirs : s) EXPECT_NE(merged[k], theirs);
      }
    }
  }
}

TEST(Merge, EmptySourceChangesNothing) {
  for (Merge merge : {&obj_merge, &obj_recursive_merge}) {
    Pair p;
    MakeExample(p);
    OBJECT* empty = obj_create();
    EXPECT_EQ(merge(p.dst, empty), 0);
    EXPECT_EQ(Render(p.dst), "{3:1;12:[1,2,3]}");
    obj_destroy(empty);
  }
}

TEST(Merge, EmptyArraysMergeWithCountZero) {
  for (Merge merge : {&obj_merge, &obj_recursive_merge}) {
    Pair p;
    ASSERT_EQ(obj_put_int_array(p.src, kInts, 0, Block<int32_t>({})), 0);
    EXPECT_EQ(merge(p.dst, p.src), 0);
    EXPECT_EQ(Render(p.dst), "{32:[]}");
    int32_t n = -1;
    EXPECT_EQ(obj_get_int_array(p.dst, kInts, &n, nullptr), 0);
    EXPECT_EQ(n, 0);
  }
  Pair p;
  ASSERT_EQ(obj_put_int_array(p.dst, kInts, 2, Block<int32_t>({1, 2})), 0);
  ASSERT_EQ(obj_put_int_array(p.src, kInts, 0, Block<int32_t>({})), 0);
  EXPECT_EQ(obj_recursive_merge(p.dst, p.src), 0);
  EXPECT_EQ(Render(p.dst), "{32:[1,2]}");
  EXPECT_EQ(obj_merge(p.dst, p.src), 0);
  EXPECT_EQ(Render(p.dst), "{32:[]}");
}

TEST(Merge, PlaceholderAndVoidFieldsTravel) {
  for (Merge merge : {&obj_merge, &obj_recursive_merge}) {
    Pair p;
    const double d = 6.5;
    ASSERT_EQ(obj_put_scalar(p.src, kUnknownDouble, &d, TYPE_EN_DOUBLE, 1), 0);
    ASSERT_EQ(obj_put_array(p.src, kUnknownInts, 2, Block<int32_t>({7, 8}), TYPE_EN_INT, 1), 0);
    OBJECT* nested = WithInt(obj_create(), 3);
    ASSERT_EQ(obj_put_scalar(p.src, kUnknownObject, &nested, TYPE_EN_OBJECT, 1), 0);
    ASSERT_EQ(obj_put_void(p.src, kVoid), 0);
    EXPECT_EQ(merge(p.dst, p.src), 0);
    EXPECT_EQ(Render(p.dst), "{110:void;542117086:6.5;548405249:{10:3};807403521:[7,8]}");
  }
}

// Each case gives the source a field that fails to merge, after a good one
// (3: 2.0) and before another (kLast: 9.0). The merge must stop with the code
// of the failing step, with 3 merged, kLast not reached, the destination's own
// fields intact and the source as it was.
struct FailureCase {
  const char* what;
  // Adds the failing field to the source (and what the destination needs
  // for the failing step); returns a FIELD to unlink before destruction.
  std::function<FIELD*(OBJECT* dst, OBJECT* src)> setup;
  int flat, recursive;
  const char* dst_after_flat;
  const char* dst_after_recursive;
};

TEST(Merge, FailuresStopAtTheFailingStepAndLeaveValidObjects) {
  const FailureCase cases[] = {
      {"field without an entry", [](OBJECT*, OBJECT* src) { return LinkRaw(src, kNoEntry, 4); }, -1,
       -1, "{3:2;10:4}", "{3:2;10:4}"},
      {"struct array",
       [](OBJECT*, OBJECT* src) {
         LinkRawArray(src, kStructArray, 1, sizeof(f_region));
         return static_cast<FIELD*>(nullptr);
       },
       -5, -6, "{3:2;10:4}", "{3:2;10:4}"},
      {"ALIAS scalar",
       [](OBJECT*, OBJECT* src) {
         LinkRaw(src, kAlias, 1);
         return static_cast<FIELD*>(nullptr);
       },
       -8, -10, "{3:2;10:4}", "{3:2;10:4}"},
      {"nested OBJECT that cannot be copied, destination has none",
       [](OBJECT*, OBJECT* src) {
         OBJECT* nested = WithInt(obj_create(), 5);
         FIELD* bad = LinkRaw(nested, kNoEntry, 4);
         WithObject(src, kObject, nested);
         return bad;
       },
       -6, -8, "{3:2;10:4}", "{3:2;10:4}"},
      {"nested OBJECT that fails to merge into the destination's",
       [](OBJECT* dst, OBJECT* src) {
         WithObject(dst, kObject, WithDouble(obj_create(), kDouble, 1));
         OBJECT* nested = WithDouble(obj_create(), kDouble, 7);
         FIELD* bad = LinkRaw(nested, kNoEntry, 4);
         WithObject(src, kObject, nested);
         return bad;
       },
       // The inner merge stored 3: 7 before it failed.
       -6, -7, "{3:2;10:4;108:{3:1}}", "{3:2;10:4;108:{3:7}}"},
      {"element OBJECT that fails to merge, two levels down",
       [](OBJECT* dst, OBJECT* src) {
         WithObjects(dst, {WithDouble(obj_create(), kDouble, 1)});
         OBJECT* deep = obj_create();
         FIELD* bad = LinkRaw(deep, kNoEntry, 4);
         WithObjects(src, {WithObject(obj_create(), kObject, deep)});
         return bad;
       },
       -3, -3, "{3:2;10:4;85:[{3:1}]}", "{3:2;10:4;85:[{3:1}]}"},
      {"tail element OBJECT that cannot be copied",
       [](OBJECT* dst, OBJECT* src) {
         WithObjects(dst, {WithDouble(obj_create(), kDouble, 1)});
         OBJECT* second = obj_create();
         FIELD* bad = LinkRaw(second, kNoEntry, 4);
         WithObjects(src, {WithInt(obj_create(), 1), second});
         return bad;
       },
       -3, -4, "{3:2;10:4;85:[{3:1}]}", "{3:2;10:4;85:[{3:1}]}"},
  };
  for (const FailureCase& c : cases) {
    for (bool recursive : {false, true}) {
      Pair p;
      WithInt(WithDouble(p.dst, kDouble, 1), 4);
      WithDouble(WithDouble(p.src, kDouble, 2), kLast, 9);
      FIELD* bad = c.setup(p.dst, p.src);
      const std::string source_before = Render(p.src);

      const int r = recursive ? obj_recursive_merge(p.dst, p.src) : obj_merge(p.dst, p.src);
      EXPECT_EQ(r, recursive ? c.recursive : c.flat) << c.what << (recursive ? " (recursive)" : "");
      EXPECT_EQ(Render(p.dst), recursive ? c.dst_after_recursive : c.dst_after_flat) << c.what;
      EXPECT_EQ(Render(p.src), source_before) << c.what;
      OBJECT* copy = obj_copy(p.dst);  // the destination is whole
      EXPECT_NE(copy, nullptr) << c.what;
      obj_destroy(copy);
      if (bad != nullptr) Unlink(bad);
    }
  }
}

// A source that lies inside the destination, in a field the merge
// replaces, is merged as if from a copy taken before the merge: the
// result equals that of merging two independent copies (and the sanitizer
// build sees no use of freed memory).
TEST(Merge, SourceInsideTheDestinationMergesAsACopy) {
  // c = {108:{3:2}; 14:5; 10:7}; nested holds the parent of c.
  const auto make_child = [] {
    OBJECT* c = WithDouble(obj_create(), kOtherDouble, 5);
    EXPECT_EQ(obj_put_OBJECT(c, kObject, WithDouble(obj_create(), kDouble, 2)), 0);
    return WithInt(c, 7);
  };
  struct Case {
    const char* what;
    bool in_array;  // c as the element of 85 rather than the value of 108
  } const cases[] = {{"parent {108: c}", false}, {"parent {85: [c]}", true}};
  for (const Case& c : cases) {
    for (Merge merge : {&obj_merge, &obj_recursive_merge}) {
      SCOPED_TRACE(std::string(c.what) + (merge == &obj_merge ? " flat" : " recursive"));
      OBJECT* child = make_child();
      OBJECT* parent = WithDouble(obj_create(), kDouble, 1);
      if (c.in_array) {
        // Give the child an OBJECT array of its own, so that the merge of
        // field 85 replaces the array that holds the source.
        auto* inner = static_cast<OBJECT**>(std::malloc(sizeof(OBJECT*)));
        inner[0] = WithInt(obj_create(), 9);
        ASSERT_EQ(obj_put_OBJECT_array(child, kObjects, 1, inner), 0);
        auto* outer = static_cast<OBJECT**>(std::malloc(sizeof(OBJECT*)));
        outer[0] = child;
        ASSERT_EQ(obj_put_OBJECT_array(parent, kObjects, 1, outer), 0);
      } else {
        ASSERT_EQ(obj_put_OBJECT(child, kObject, WithInt(obj_create(), 3)), 0);
        ASSERT_EQ(obj_put_OBJECT(parent, kObject, child), 0);
      }
      Pair expected(obj_copy(parent), obj_copy(child));
      ASSERT_EQ(merge(expected.dst, expected.src), 0);

      EXPECT_EQ(merge(parent, child), 0);
      EXPECT_EQ(Render(parent), Render(expected.dst));
      obj_destroy(parent);
    }
  }
}

TEST(Merge, ObjectMergedIntoItselfKeepsItsFields) {
  for (Merge merge : {&obj_merge, &obj_recursive_merge}) {
    OBJECT* o = WithFloats(WithDouble(obj_create(), kDouble, 1.0), {1, 2, 3});
    ASSERT_EQ(obj_put_OBJECT(o, kObject, WithInt(obj_create(), 4)), 0);
    const std::string before = Render(o);
    EXPECT_EQ(merge(o, o), 0);
    EXPECT_EQ(Render(o), before);
    obj_destroy(o);
  }
}

}  // namespace
