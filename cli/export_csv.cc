// The CSV export: spectra as rows of record, name, abscissa, ordinate; or,
// with a field, that one field's values as rows of record, name, index,
// value.
#include <dset/fields.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "export.h"
#include "field_view.h"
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
    const char *header =
        field_.empty() ? "record,name,abscissa,ordinate\n" : "record,name,index,value\n";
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
        text_ += lead + ShortestDouble(x[i]) + "," + ShortestFloat(static_cast<float>(y[i])) + "\n";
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
  // The rows of the chosen field; false when the OBJECT lacks it or the
  // field has no place in a table (nested OBJECTs).
  bool FieldRows(OBJECT *object, const std::string &lead) {
    for (const FieldView &v : FieldsOf(object)) {
      if (by_id_ ? v.id != id_ : v.identifier != field_) continue;
      switch (v.kind) {
        case ValueKind::kText:
          text_ +=
              lead + "0," +
              Cell(v.is_array ? v.Text() : std::string(1, *static_cast<const char *>(v.data))) +
              "\n";
          return true;
        case ValueKind::kEnum:
          for (int32_t i = 0; i < v.count; ++i) {
            text_ += lead + std::to_string(i) + "," + Cell(v.EnumName(i)) + "\n";
          }
          return true;
        case ValueKind::kNumber:
          for (int32_t i = 0; i < v.count; ++i) {
            text_ += lead + std::to_string(i) + "," + v.NumberText(i) + "\n";
          }
          return true;
        default:
          return false;
      }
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
