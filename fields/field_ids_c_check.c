/* Compiles <dset/field_ids.h>, through the umbrella header, as C and records
 * what every constant is worth there. The rows come from the tables, so a
 * row without its constant fails to compile here. */
#include <dset/dset.h>

#include "fields/field_ids_c_check.h"

const CConstant c_field_ids[] = {
#define FIELD_ROW(id, arr, name, desc, type, units) {#name, name},
#define ALIAS_ROW(id, sub) {"ALIAS_" #sub, ALIAS_##sub},
#include "fields/fields.def"
#undef FIELD_ROW
#undef ALIAS_ROW
};
const int c_field_id_count = sizeof c_field_ids / sizeof c_field_ids[0];

const CConstant c_placeholder_ids[] = {
    {"UNKNOWN_CHAR_FIELD", UNKNOWN_CHAR_FIELD},
    {"UNKNOWN_SHORT_FIELD", UNKNOWN_SHORT_FIELD},
    {"UNKNOWN_INT_FIELD", UNKNOWN_INT_FIELD},
    {"UNKNOWN_LONG_FIELD", UNKNOWN_LONG_FIELD},
    {"UNKNOWN_FLOAT_FIELD", UNKNOWN_FLOAT_FIELD},
    {"UNKNOWN_DOUBLE_FIELD", UNKNOWN_DOUBLE_FIELD},
    {"UNKNOWN_UCHAR_FIELD", UNKNOWN_UCHAR_FIELD},
    {"UNKNOWN_USHORT_FIELD", UNKNOWN_USHORT_FIELD},
    {"UNKNOWN_UINT_FIELD", UNKNOWN_UINT_FIELD},
    {"UNKNOWN_ULONG_FIELD", UNKNOWN_ULONG_FIELD},
    {"UNKNOWN_VOID_FIELD", UNKNOWN_VOID_FIELD},
    {"UNKNOWN_OBJECT_FIELD", UNKNOWN_OBJECT_FIELD},
    {"UNKNOWN_CHAR_ARRAY_FIELD", UNKNOWN_CHAR_ARRAY_FIELD},
    {"UNKNOWN_SHORT_ARRAY_FIELD", UNKNOWN_SHORT_ARRAY_FIELD},
    {"UNKNOWN_INT_ARRAY_FIELD", UNKNOWN_INT_ARRAY_FIELD},
    {"UNKNOWN_LONG_ARRAY_FIELD", UNKNOWN_LONG_ARRAY_FIELD},
    {"UNKNOWN_FLOAT_ARRAY_FIELD", UNKNOWN_FLOAT_ARRAY_FIELD},
    {"UNKNOWN_DOUBLE_ARRAY_FIELD", UNKNOWN_DOUBLE_ARRAY_FIELD},
    {"UNKNOWN_UCHAR_ARRAY_FIELD", UNKNOWN_UCHAR_ARRAY_FIELD},
    {"UNKNOWN_USHORT_ARRAY_FIELD", UNKNOWN_USHORT_ARRAY_FIELD},
    {"UNKNOWN_UINT_ARRAY_FIELD", UNKNOWN_UINT_ARRAY_FIELD},
    {"UNKNOWN_ULONG_ARRAY_FIELD", UNKNOWN_ULONG_ARRAY_FIELD},
    {"UNKNOWN_VOID_ARRAY_FIELD", UNKNOWN_VOID_ARRAY_FIELD},
    {"UNKNOWN_OBJECT_ARRAY_FIELD", UNKNOWN_OBJECT_ARRAY_FIELD},
};
const int c_placeholder_id_count = sizeof c_placeholder_ids / sizeof c_placeholder_ids[0];

/* Every value name of the tables is unqualified today; a qualified one
 * would fail to compile here and show the rule at work. */
const CConstant c_enum_values[] = {
#define ENUM_VALUE(type, name, value) {#name, name},
#include "fields/enums.def"
#undef ENUM_VALUE
};
const int c_enum_value_count = sizeof c_enum_values / sizeof c_enum_values[0];
