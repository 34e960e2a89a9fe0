// OBJECTs and field lists. Fields are built by hand here, the way the typed
// puts link them, so these tests depend only on the list operations.
#include <dset/obj_utils.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "objects/objects_int.h"

namespace {

// The tests rely on the numeric order of these IDs: 3, 10, 37, 85, 108 and 110 for double, int,
// text, OBJECT array, OBJECT and void.
constexpr int32_t kDouble = AID_spectrum_start;  // double
constexpr int32_t kInt = FID_no_abscissa_values;  // int
constexpr int32_t kText = AID_region_name;  // char[]
constexpr int32_t kObjectArray = FID_position_table;  // OBJECT[]
constexpr int32_t kObject = FID_multipoint;  // OBJECT
constexpr int32_t kVoid = FID_aborted;  // void
// The dictionary has no row for this ID, which makes release and copying fail on demand.
constexpr int32_t kNoEntry = 19;

// The ID must be set before this call, since it decides the position. A field with an equal ID is
// not replaced; the new one goes in front of it.
void Link(OBJECT* o, FIELD* f) { Q_Insert(find_insert_place(o, f->id), f); }

FIELD* AddInt(OBJECT* o, int32_t id, int32_t v) {
  auto* f = static_cast<FIELD*>(Q_Alloc(FIELD_SCALAR_SIZE(4)));
  f->id = id;
  f->u.i = v;
  Link(o, f);
  return f;
}

FIELD* AddDouble(OBJECT* o, int32_t id, double v) {
  auto* f = static_cast<FIELD*>(Q_Alloc(FIELD_SCALAR_SIZE(8)));
  f->id = id;
  f->u.d = v;
  Link(o, f);
  return f;
}

// The count includes the terminating zero, so "root" is stored as 5 chars and can be read back as
// a C string. The block comes from malloc because releasing the field passes it to free.
FIELD* AddText(OBJECT* o, int32_t id, const char* text) {
  auto* f = static_cast<FIELD*>(Q_Alloc(FIELD_ARRAY_SIZE));
  f->id = id;
  f->count = static_cast<int32_t>(std::strlen(text) + 1);
  f->u.values = std::malloc(static_cast<size_t>(f->count));
  std::memcpy(f->u.values, text, static_cast<size_t>(f->count));
  Link(o, f);
  return f;
}

// The field takes over the nested OBJECT, which is then destroyed together with o.
FIELD* AddObject(OBJECT* o, int32_t id, OBJECT* nested) {
  auto* f = static_cast<FIELD*>(Q_Alloc(FIELD_SCALAR_SIZE(sizeof(OBJECT*))));
  f->id = id;
  put_obj_into_element(f, nested);
  Link(o, f);
  return f;
}

FIELD* AddObjectArray(OBJECT* o, int32_t id, int n) {
  auto* f = static_cast<FIELD*>(Q_Alloc(FIELD_ARRAY_SIZE));
  f->id = id;
  f->count = n;
  // The block and its n empty OBJECTs now belong to the field, and releasing it destroys both.
  f->u.values = create_object_array(n);
  Link(o, f);
  return f;
}

// A void field has no value bytes; its presence in the list is all it says.
FIELD* AddVoid(OBJECT* o, int32_t id) {
  auto* f = static_cast<FIELD*>(Q_Alloc(FIELD_SCALAR_SIZE(0)));
  f->id = id;
  Link(o, f);
  return f;
}

std::vector<int32_t> Ids(const OBJECT* o) {
  std::vector<int32_t> ids;
  for (void* e = Q_Next(o->fields); e != o->fields; e = Q_Next(e))
    ids.push_back(static_cast<FIELD*>(e)->id);
  return ids;
}

// A nested tree: root{37 "root", 85 [ {3 1.5, 108 {10 7}}, {} ]}.
OBJECT* MakeTree() {
  OBJECT* root = obj_create();
  AddText(root, kText, "root");
  FIELD* table = AddObjectArray(root, kObjectArray, 2);
  // This pointer is borrowed from the array's block, so it must not be destroyed on its own.
  // Fields added through it become part of the tree.
  OBJECT* first = static_cast<OBJECT**>(table->u.values)[0];
  AddDouble(first, kDouble, 1.5);
  OBJECT* inner = obj_create();
  AddInt(inner, kInt, 7);
  AddObject(first, kObject, inner);
  return root;
}

TEST(Objects, NewObjectIsEmpty) {
  OBJECT* o = obj_create();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->objno, 0);
  EXPECT_EQ(o->version, 0);
  EXPECT_EQ(obj_has_at_least_one_field(o), 0);
  EXPECT_EQ(obj_get_objno(o), 0);
  EXPECT_EQ(obj_destroy(o), 0);
  EXPECT_EQ(obj_destroy(nullptr), 0);
}

TEST(Objects, FindInsertPlaceAndGetField) {
  OBJECT* o = obj_create();
  // Fields go in with IDs 37, 10 and 3, the reverse of the expected order, so the check on Ids
  // shows that insertion sorts them.
  AddText(o, kText, "x");
  AddInt(o, kInt, 1);
  AddDouble(o, kDouble, 2.0);
  EXPECT_EQ(Ids(o), (std::vector<int32_t>{kDouble, kInt, kText}));
  EXPECT_EQ(find_insert_place(o, kInt)->id, kInt);
  // ID 11 is absent, so the search stops at 37, the next higher one.
  EXPECT_EQ(find_insert_place(o, kInt + 1)->id, kText);
  // 50 lies above each ID present, so the result is the list head, which must not be read as a
  // FIELD.
  EXPECT_EQ(static_cast<void*>(find_insert_place(o, 50)), o->fields);
  EXPECT_EQ(get_field(o, kInt + 1), nullptr);
  ASSERT_NE(get_field(o, kInt), nullptr);
  EXPECT_EQ(get_field(o, kInt)->u.i, 1);
  EXPECT_EQ(obj_has_field(o, AID_region_name), 1);
  EXPECT_EQ(obj_has_field(o, FID_change_of_state), 0);
  EXPECT_EQ(obj_has_at_least_one_field(o), 1);
  obj_destroy(o);
}

TEST(Objects, RemoveFieldAbsentAndPresent) {
  OBJECT* o = MakeTree();
  EXPECT_EQ(obj_remove_field(o, kDouble), 0);  // absent: nothing changes
  EXPECT_EQ(Ids(o), (std::vector<int32_t>{kText, kObjectArray}));
  // Removing the OBJECT array destroys its element OBJECTs (the sanitizer
  // build would report them as leaks otherwise).
  EXPECT_EQ(obj_remove_field(o, kObjectArray), 0);
  // The text field remains, so removal touched only the field asked for.
  EXPECT_EQ(Ids(o), (std::vector<int32_t>{kText}));
  obj_destroy(o);
}

TEST(Objects, FieldWithoutDictionaryEntryCannotBeReleasedOrCopied) {
  OBJECT* o = obj_create();
  FIELD* bad = AddInt(o, kNoEntry, 5);
  // The failed release must leave the FIELD linked, because the calls below still find it in the
  // list.
  EXPECT_EQ(remove_field_from_queue_and_free(bad), -1);
  EXPECT_EQ(obj_copy(o), nullptr);
  EXPECT_EQ(obj_destroy(o), -1);  // left partly emptied, not freed
  EXPECT_EQ(Ids(o), (std::vector<int32_t>{kNoEntry}));
  // With the int ID the entry describes a plain scalar, so release has only the list element to
  // free. The second obj_destroy then finishes what the first one could not.
  bad->id = kInt;  // make it releasable again so the test does not leak
  EXPECT_EQ(obj_destroy(o), 0);
}

TEST(Objects, DeepCopyIsIndependentAtEveryDepth) {
  OBJECT* src = MakeTree();
  // Nonzero values make the zeros expected in the copy meaningful: they show that objno and
  // version are not carried over.
  src->objno = 7;
  src->version = 2;
  AddVoid(src, kVoid);
  OBJECT* copy = obj_copy(src);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->objno, 0);
  EXPECT_EQ(copy->version, 0);
  EXPECT_EQ(Ids(copy), Ids(src));

  FIELD* text = get_field(copy, kText);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(static_cast<char*>(text->u.values), "root");
  // Equal text at a different address shows that the block itself was duplicated, not just the
  // pointer to it.
  EXPECT_NE(text->u.values, get_field(src, kText)->u.values);

  auto** copied = static_cast<OBJECT**>(get_field(copy, kObjectArray)->u.values);
  auto** original = static_cast<OBJECT**>(get_field(src, kObjectArray)->u.values);
  EXPECT_NE(copied[0], original[0]);
  EXPECT_NE(copied[1], original[1]);
  OBJECT* copied_inner = get_obj_from_element(get_field(copied[0], kObject));
  OBJECT* original_inner = get_obj_from_element(get_field(original[0], kObject));
  // The nested OBJECT sits two levels down, inside an array element, so this checks that copying
  // recurses through both arrays and scalars.
  ASSERT_NE(copied_inner, original_inner);
  EXPECT_EQ(get_field(copied_inner, kInt)->u.i, 7);

  // Changing and destroying the copy leaves the source as it was.
  get_field(copied_inner, kInt)->u.i = 99;
  // These writes would show up in the source if any block were shared, and destroying the copy
  // next would free it under the source.
  get_field(copied[0], kDouble)->u.d = -1;
  EXPECT_EQ(obj_destroy(copy), 0);
  EXPECT_EQ(get_field(original_inner, kInt)->u.i, 7);
  EXPECT_EQ(get_field(original[0], kDouble)->u.d, 1.5);
  EXPECT_STREQ(static_cast<char*>(get_field(src, kText)->u.values), "root");
  EXPECT_EQ(obj_destroy(src), 0);
}

TEST(Objects, EmptyArraysCopyWithCountZero) {
  OBJECT* src = obj_create();
  auto* f = static_cast<FIELD*>(Q_Alloc(FIELD_ARRAY_SIZE));
  f->id = kText;
  f->count = 0;
  f->u.values = nullptr;  // what a decoder may leave for an empty array
  Link(src, f);
  OBJECT* copy = obj_copy(src);
  ASSERT_NE(copy, nullptr);
  // The field must survive the copy even though it has no elements: present with count 0 is
  // different from absent.
  ASSERT_NE(get_field(copy, kText), nullptr);
  EXPECT_EQ(get_field(copy, kText)->count, 0);
  obj_destroy(copy);
  obj_destroy(src);
}

TEST(Objects, ValueBlocksAreZeroFilledAndNeverNullWhenEmpty) {
  struct Case {
    int32_t count, size;
    bool block;
  } cases[] = {{0, 8, true},  {5, 0, true},   {0, 0, true},  {3, 8, true},
               {1, 1, true},  {-1, 8, false}, {4, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " x " << c.size);
    void* block = dset::objects::AllocValues(c.count, c.size);
    EXPECT_EQ(block != nullptr, c.block);
    if (block != nullptr && c.count > 0 && c.size > 0) {
      // The explicit length keeps the zero bytes in the string. For 3 x 8 it compares 24 bytes
      // with 24 zeros.
      const std::string bytes(static_cast<const char*>(block), size_t(c.count) * size_t(c.size));
      EXPECT_EQ(bytes, std::string(bytes.size(), '\0'));
    }
    std::free(block);
  }
}

TEST(Objects, CopyFieldsAppendsInSourceOrder) {
  OBJECT* src = obj_create();
  AddInt(src, kInt, 1);
  AddDouble(src, kDouble, 2);
  OBJECT* dst = obj_create();
  AddText(dst, kText, "keep");
  EXPECT_EQ(copy_fields(src->fields, dst->fields), 0);
  // The result 37, 3, 10 is no longer ascending. A later get_field for 3 would stop at 37 and find
  // nothing, so copy_fields suits an empty destination such as the one obj_copy gives it.
  EXPECT_EQ(Ids(dst), (std::vector<int32_t>{kText, kDouble, kInt}));  // appended, not merged
  obj_destroy(dst);
  obj_destroy(src);
}

TEST(Objects, ObjectArrays) {
  EXPECT_EQ(create_object_array(0), nullptr);
  EXPECT_EQ(create_object_array(-1), nullptr);
  EXPECT_EQ(free_array_of_objects(nullptr, 3), 0);
  OBJECT** block = create_object_array(3);
  ASSERT_NE(block, nullptr);
  for (int k = 0; k < 3; ++k) {
    ASSERT_NE(block[k], nullptr);
    EXPECT_EQ(obj_has_at_least_one_field(block[k]), 0);
  }
  // One element gets a field of its own, so freeing the array also has to release the contents of
  // its elements.
  AddInt(block[1], kInt, 4);
  EXPECT_EQ(free_array_of_objects(block, 3), 0);
}

TEST(Objects, IsObjectTypeComparesRowIdentity) {
  EXPECT_EQ(is_object_type(&g_typetab[TYPE_EN_OBJECT]), 1);
  EXPECT_EQ(is_object_type(&g_typetab[TYPE_EN_INT]), 0);
  // The copy has the same contents at another address, which is just what the identity test must
  // tell apart.
  TYPE_ENTRY lookalike = g_typetab[TYPE_EN_OBJECT];
  EXPECT_EQ(is_object_type(&lookalike), 0);
}

TEST(Objects, FieldDescription) {
  EXPECT_STREQ(get_field_description(AID_technique), getdictbynumber(AID_technique)->description);
  const char* first = get_field_description(kNoEntry);
  EXPECT_STREQ(first, "There is no field with id 19");
  // The longest case: 26 characters of text and 11 for the number make 37, and the terminating
  // zero fills the 38-byte buffer.
  EXPECT_STREQ(get_field_description(INT32_MIN), "There is no field with id -2147483648");
  // first still points at the shared buffer, so it now reads as the text of the later call.
  // Callers that need to keep a message must copy it.
  EXPECT_STREQ(first, "There is no field with id -2147483648");  // same static text
  // A typed ID without a row has a placeholder entry, which is not a field.
  EXPECT_STREQ(get_field_description(UNKNOWN_DOUBLE_FIELD | 0xcde), "There is no field with id 542117086");
}

}  // namespace
