// The CSV export: spectra as rows of record, name, abscissa, ordinate; or,
// with a field, that one field's values as rows of record, name, index,
// value.
#include <dset/fields.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "export.h"
#include "json.h"
#include "known_fields.h"

namespace dset::tool {

namespace {

// A CSV cell: quoted when it holds a separator, a quote or a line break.
std::string Cell(const std::string &text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// One element of a built-in or enum array as a cell.
std::string Element(const DICT_ENTRY *entry, const void *values, int32_t i) {
  const TYPE_ENTRY *t = entry->type;
  const auto *p = static_cast<const char *>(values) + static_cast<size_t>(i) * t->size;
  if (t->kind == TYPE_KIND_ENUM) {
    const int32_t v = *reinterpret_cast<const int32_t *>(p);
    for (int32_t k = 0; k < t->enum_count; ++k) {
      if (t->enum_table[k].value == v) return t->enum_table[k].name;
    }
    return std::to_string(v);
  }
  switch (t - g_typetab) {
    case TYPE_EN_CHAR: return std::to_string(static_cast<int>(*p));
    case TYPE_EN_SHORT: return std::to_string(*reinterpret_cast<const short *>(p));
    case TYPE_EN_INT:
    case TYPE_EN_LONG: return std::to_string(*reinterpret_cast<const int32_t *>(p));
    case TYPE_EN_FLOAT: return ShortestFloat(*reinterpret_cast<const float *>(p));
    case TYPE_EN_DOUBLE: return ShortestDouble(*reinterpret_cast<const double *>(p));
    case TYPE_EN_UNSIGNED_CHAR: return std::to_string(*reinterpret_cast<const unsigned char *>(p));
    case TYPE_EN_UNSIGNED_SHORT:
      return std::to_string(*reinterpret_cast<const unsigned short *>(p));
    case TYPE_EN_UNSIGNED_INT:
    case TYPE_EN_UNSIGNED_LONG: return std::to_string(*reinterpret_cast<const uint32_t *>(p));
    default: return {};
  }
}

class CsvSink : public ExportSink {
 public:
  CsvSink(FILE *out, const std::string &field, FILE *err) : out_(out), field_(field), err_(err) {
    char *end = nullptr;
    const long long id = std::strtoll(field.c_str(), &end, 0);
    if (!field.empty() && end != nullptr && *end == '\0') {
      id_ = static_cast<int32_t>(id);
      by_id_ = true;
    }
  }

  bool Begin(const IndexSnapshot &) override {
    if (!field_.empty() && by_id_ && getdictbynumber(id_) == nullptr) {
      Error(err_, field_, "no such field in the dictionary");
      return false;
    }
    const char *header = field_.empty() ? "record,name,abscissa,ordinate\n"
                                        : "record,name,index,value\n";
    return std::fputs(header, out_) >= 0;
  }

  bool Record(const ExportRecord &rec) override {
    text_.clear();
    const std::string lead = fmt::format("{},{},", rec.row->number, Cell(rec.row->name));
    if (field_.empty()) {
      std::vector<double> x, y;
      if (!SpectrumOf(rec.object, &x, &y)) {
        ++skipped;
        return true;
      }
      for (size_t i = 0; i < y.size(); ++i) {
        // The ordinate values are floats: printed as floats, they read back
        // to the very same value.
        text_ += lead + ShortestDouble(x[i]) + "," +
                 ShortestFloat(static_cast<float>(y[i])) + "\n";
      }
    } else if (!FieldRows(rec.object, lead)) {
      ++skipped;
      return true;
    }
    ++written;
    return std::fwrite(text_.data(), 1, text_.size(), out_) == text_.size();
  }

  bool End() override {
    if (!field_.empty() && written == 0) {
      Error(err_, field_, "no selected record holds this field");
    }
    return true;
  }

 private:
  // The rows of the chosen field; false when the OBJECT lacks it.
  bool FieldRows(OBJECT *object, const std::string &lead) {
    for (const void *e = Q_Next(object->fields); e != object->fields; e = Q_Next(e)) {
      const auto *f = static_cast<const FIELD *>(e);
      const DICT_ENTRY *entry = getdictbynumber(f->id);
      if (entry == nullptr) continue;
      if (by_id_ ? f->id != id_ : Identifier(entry, f->id) != field_) continue;
      const long pos = entry->type - g_typetab;
      if (entry->is_array && pos == TYPE_EN_CHAR) {
        const auto *chars = static_cast<const char *>(f->u.values);
        text_ += lead + "0," + Cell(std::string(chars, strnlen(chars, static_cast<size_t>(f->count)))) + "\n";
      } else if (entry->is_array && pos != TYPE_EN_OBJECT && pos != TYPE_EN_VOID &&
                 entry->type->kind != TYPE_KIND_STRUCT) {
        for (int32_t i = 0; i < f->count; ++i) {
          text_ += lead + std::to_string(i) + "," + Cell(Element(entry, f->u.values, i)) + "\n";
        }
      } else if (!entry->is_array && pos != TYPE_EN_OBJECT && pos != TYPE_EN_VOID &&
                 entry->type->kind != TYPE_KIND_STRUCT) {
        text_ += lead + "0," + Cell(Element(entry, &f->u, 0)) + "\n";
      } else {
        return false;  // nested OBJECTs have no place in a table
      }
      return true;
    }
    return false;
  }

  FILE *out_;
  std::string field_;
  FILE *err_;
  int32_t id_ = 0;
  bool by_id_ = false;
  std::string text_;
};

}  // namespace

std::unique_ptr<ExportSink> MakeCsvSink(FILE *out, const std::string &field, FILE *err) {
  return std::make_unique<CsvSink>(out, field, err);
}

}  // namespace dset::tool
