# <dset/field_ids.h> is generated from the dictionary's tables by a small
# host tool, into the build tree; the library's include path sees that copy
# and it is installed with the other generated headers. A copy under include/dset would
# shadow it and drift from the tables, so none may exist there.
if(EXISTS ${PROJECT_SOURCE_DIR}/include/dset/field_ids.h)
  message(FATAL_ERROR "include/dset/field_ids.h is generated; remove the stale copy from the source tree")
endif()

add_executable(field_ids_gen ${PROJECT_SOURCE_DIR}/fields/gen/field_ids_gen.cc)
target_include_directories(field_ids_gen PRIVATE ${PROJECT_SOURCE_DIR})
# A host tool: none of the sanitizer or fuzzing instrumentation of the build.
set_property(TARGET field_ids_gen PROPERTY COMPILE_OPTIONS ${DSET_WARNINGS})
set_property(TARGET field_ids_gen PROPERTY LINK_OPTIONS "")

set(DSET_FIELD_IDS_H ${DSET_GENERATED_INCLUDE_DIR}/dset/field_ids.h)
add_custom_command(
  OUTPUT ${DSET_FIELD_IDS_H}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${DSET_GENERATED_INCLUDE_DIR}/dset
  COMMAND field_ids_gen ${DSET_FIELD_IDS_H}
  DEPENDS field_ids_gen
    ${PROJECT_SOURCE_DIR}/fields/fields.def
    ${PROJECT_SOURCE_DIR}/fields/enums.def
    ${PROJECT_SOURCE_DIR}/fields/types.def
  COMMENT "Generating dset/field_ids.h from the dictionary tables"
  VERBATIM)
add_custom_target(dset_field_ids DEPENDS ${DSET_FIELD_IDS_H})
# The objects include it; the generated include directory (installed with
# the other generated headers) is on every library target's include path.
add_dependencies(dset_objects dset_field_ids)
target_sources(dset_objects PRIVATE ${DSET_FIELD_IDS_H})
