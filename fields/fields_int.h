// Read-only views of the dictionary's private tables, for checks that walk
// a whole table (the rest of the system goes through getdictbynumber).
#ifndef DSET_FIELDS_FIELDS_INT_H
#define DSET_FIELDS_FIELDS_INT_H

#include <dset/fields.h>

#include <span>

namespace dset::fields {

// m_fieldtab: every row, ascending by signed ID.
std::span<const DICT_ENTRY> FieldTable();
// m_enumtab: the value runs of all enum types, one after another.
std::span<const ENUM_ENTRY> EnumTable();
// unknown_fields: scalar placeholders 0..11, array placeholders 12..23.
std::span<const DICT_ENTRY> PlaceholderTable();

}  // namespace dset::fields

#endif  // DSET_FIELDS_FIELDS_INT_H
