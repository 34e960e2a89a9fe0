/* The generated constants as a C compiler sees them (field_ids_c_check.c),
 * for the checks against the tables in field_ids_test.cc. */
#ifndef DSET_FIELDS_FIELD_IDS_C_CHECK_H
#define DSET_FIELDS_FIELD_IDS_C_CHECK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CConstant {
  const char *name; /* the constant's name */
  int32_t value;    /* its value in C */
} CConstant;

extern const CConstant c_field_ids[];       /* one per field row, in row order */
extern const int c_field_id_count;
extern const CConstant c_placeholder_ids[]; /* one per placeholder, in table order */
extern const int c_placeholder_id_count;
extern const CConstant c_enum_values[];     /* one per enum value, in table order */
extern const int c_enum_value_count;

#ifdef __cplusplus
}
#endif

#endif /* DSET_FIELDS_FIELD_IDS_C_CHECK_H */
