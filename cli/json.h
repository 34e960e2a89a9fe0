// JSON text of records: one string escaper and the field-list writer that
// `dset export --format jsonl` and `dset check --json` share. The schema is
// described in doc/dset-jsonl.md.
#ifndef DSET_CLI_JSON_H
#define DSET_CLI_JSON_H

#include <dset/obj_utils.h>

#include <string>
#include <string_view>

namespace dset::tool {

// Appends `text` as a JSON string (quotes included), the C0 and C1
// control characters escaped. Bytes that are not valid UTF-8 are taken as
// Latin-1 characters, so any text gives valid JSON.
void AppendJsonString(std::string *out, std::string_view text);

// Appends a stored text (Latin-1 bytes: a record name, a text field) as a
// JSON string of its characters (text_encoding.h).
void AppendStoredJsonString(std::string *out, std::string_view stored);

// Appends the OBJECT's fields as a JSON array of field objects.
void AppendFieldsJson(std::string *out, const OBJECT *object);

// Appends the OBJECT's fields as one JSON object keyed by identifier, each
// value the field object of AppendFieldsJson (nested OBJECTs keyed too).
void AppendKeyedFieldsJson(std::string *out, const OBJECT *object);

// Appends one JSON record line (without the newline); `name` is the stored
// index name; keyed: the fields as AppendKeyedFieldsJson writes them.
void AppendRecordJson(std::string *out, int number, const std::string &name, int version,
                      const char *kind, const OBJECT *object, bool keyed = false);

}  // namespace dset::tool

#endif  // DSET_CLI_JSON_H
