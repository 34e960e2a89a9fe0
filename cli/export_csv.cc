// The CSV export: spectra as rows of record, name, abscissa, ordinate;
// maps and images as rows of record, name, x, y, value (long) or one row
// per line (rows); or, with a field, that one field's values as rows of
// record, name, index, value.
#include <dset/fields.h>
#include <fmt/format.h>

#include <climits>
#include <cstring>

#include "export.h"
#include "field_view.h"
#include "known_fields.h"
#include "text_encoding.h"

namespace dset::tool {

namespace {

// A CSV cell of a stored text, in UTF-8 (text_encoding.h): quoted when it
// holds a separator, a quote or a line break.
std::string Cell(std::string_view stored) {
  std::string text = StoredToUtf8(stored);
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
  explicit CsvSink(const ExportRequest &r)
      : out_(r.out), opt_(*r.options), source_(r.source), err_(r.err) {
    if (!opt_.field.empty()) {
      entry_ = FindField(opt_.field, nullptr);
      long long id = 0;
      // A typed ID without a row finds its placeholder, whose id is 0.
      if (entry_ != nullptr) want_id_ = entry_->id;
      if (entry_ != nullptr && entry_->id == 0 &&
          ParseInteger(opt_.field, INT32_MIN, UINT32_MAX, &id)) {
        want_id_ = static_cast<int32_t>(static_cast<uint32_t>(id & 0xFFFFFFFF));
      }
      mode_ = Mode::kField;
    } else if (!opt_.layout.empty()) {
      mode_ = opt_.layout == "rows" ? Mode::kGridRows : Mode::kGridLong;
    }
  }

  bool Begin(const IndexSnapshot &) override {
    if (mode_ == Mode::kField && entry_ == nullptr) {
      Error(err_, opt_.field, UnknownFieldMessage(opt_.field));
      return false;
    }
    return mode_ == Mode::kUndecided || Header();
  }

  bool Record(const ExportRecord &rec) override {
    text_.clear();
    const std::string lead = fmt::format("{},{},", rec.row->number, Cell(rec.row->name));
    bool ok = true;
    if (mode_ == Mode::kField) {
      ok = FieldRows(rec.object, lead);
    } else {
      Spectrum s;
      Grid g;
      const bool spectrum = SpectrumOfRecord(rec.object, &s, opt_.index_abscissa);
      const bool grid = !spectrum && GridOf(rec.object, &g);
      if (mode_ == Mode::kUndecided && (spectrum || grid)) {
        mode_ = spectrum ? Mode::kSpectra : Mode::kGridLong;
        if (grid) points_ = g.points;
        if (!Header()) return false;
      }
      if (spectrum && mode_ == Mode::kSpectra) {
        ok = SpectrumRows(rec, s, lead);
      } else if (grid && (mode_ == Mode::kGridLong || mode_ == Mode::kGridRows)) {
        ok = GridRows(rec, g, lead);
      } else {
        if (spectrum || grid) other_.push_back(rec.row->number);
        ok = false;
      }
    }
    if (!ok) {
      ++skipped;
      return true;
    }
    ++written;
    return std::fwrite(text_.data(), 1, text_.size(), out_) == text_.size();
  }

  bool End() override {
    if (!other_.empty()) {
      // One table holds one shape: the others are named once, with how to
      // get them.
      std::string numbers;
      for (size_t i = 0; i < other_.size(); ++i) {
        if (i > 0) numbers += ',';
        numbers += std::to_string(other_[i]);
      }
      const bool maps = mode_ == Mode::kSpectra;
      Error(err_, source_,
            fmt::format("{} {} left out: this table holds {}; export {} on {} own{}",
                        maps ? (other_.size() == 1 ? "map" : "maps")
                             : (other_.size() == 1 ? "spectrum" : "spectra"),
                        numbers, maps ? "spectra" : "maps",
                        other_.size() == 1 ? "it" : "them", other_.size() == 1 ? "its" : "their",
                        maps ? " (SELECTION " + numbers + ")" : " without --layout"));
    }
    if (mode_ == Mode::kUndecided) {
      mode_ = Mode::kSpectra;
      if (!Header()) return false;
    }
    if (written == 0) {
      if (mode_ == Mode::kField) {
        Error(err_, opt_.field, "no selected record holds this field");
      } else {
        Error(err_, source_,
              mode_ == Mode::kSpectra ? "no spectrum to export" : "no map or image to export");
      }
    }
    return true;
  }

 private:
  enum class Mode { kUndecided, kSpectra, kGridLong, kGridRows, kField };

  bool Header() {
    std::string header;
    switch (mode_) {
      case Mode::kField:
        header = "record,name,index,value\n";
        break;
      case Mode::kGridLong:
        header = "record,name,x,y,value\n";
        break;
      case Mode::kGridRows:
        // The columns of the first map's points; set once it is seen.
        if (points_ == 0) return true;
        header = "record,name,y";
        for (int32_t i = 0; i < points_; ++i) header += fmt::format(",x{}", i);
        header += "\n";
        break;
      default:
        header = "record,name,abscissa,ordinate\n";
        break;
    }
    return std::fputs(header.c_str(), out_) >= 0;
  }

  bool SpectrumRows(const ExportRecord &rec, const Spectrum &s, const std::string &lead) {
    if (s.source == AbscissaSource::kNone) {
      Error(err_, source_,
            fmt::format("record {}: no abscissa in the record; left out (--index-abscissa writes "
                        "point numbers)",
                        rec.row->number));
      return false;
    }
    for (size_t i = 0; i < s.ordinate.size(); ++i) {
      // The ordinate values are floats: printed as floats, they read back
      // to the very same value.
      text_ += lead + ShortestDouble(s.abscissa[i]) + "," +
               ShortestFloat(static_cast<float>(s.ordinate[i])) + "\n";
    }
    return true;
  }

  // Long form: one row per point, x the point and y the line (from 0).
  // Rows: one row per line, its points across.
  bool GridRows(const ExportRecord &rec, const Grid &g, const std::string &lead) {
    if (mode_ == Mode::kGridRows) {
      if (points_ == 0) {
        points_ = g.points;
        if (!Header()) return false;
      }
      if (g.points != points_) {
        Error(err_, source_,
              fmt::format("record {}: {} points per line, the table has {}; left out",
                          rec.row->number, g.points, points_));
        return false;
      }
    }
    for (int32_t y = 0; y < g.lines; ++y) {
      const int32_t *line = g.counts + static_cast<size_t>(y) * g.points;
      if (mode_ == Mode::kGridRows) {
        text_ += lead + std::to_string(y);
        for (int32_t x = 0; x < g.points; ++x) {
          text_ += ',';
          text_ += std::to_string(line[x]);
        }
        text_ += "\n";
      } else {
        for (int32_t x = 0; x < g.points; ++x) {
          text_ += lead + fmt::format("{},{},{}\n", x, y, line[x]);
        }
      }
    }
    return true;
  }

  // The rows of the chosen field; false when the OBJECT lacks it or the
  // field has no place in a table (nested OBJECTs).
  bool FieldRows(OBJECT *object, const std::string &lead) {
    for (const FieldView &v : FieldsOf(object)) {
      if (v.id != want_id_) continue;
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
  const ExportOptions &opt_;
  std::string source_;
  FILE *err_;
  const DICT_ENTRY *entry_ = nullptr;
  int32_t want_id_ = 0;
  Mode mode_ = Mode::kUndecided;
  int32_t points_ = 0;
  std::vector<int> other_;  // records of the other shape, left out
  std::string text_;
};

}  // namespace

std::unique_ptr<ExportSink> MakeCsvSink(const ExportRequest &request) {
  return std::make_unique<CsvSink>(request);
}

}  // namespace dset::tool
