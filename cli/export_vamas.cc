// The VAMAS export (ISO 14976 surface chemical analysis transfer format):
// one NORM / REGULAR experiment, one block per spectrum. Every number is
// written as the shortest text that reads back to the same value.
#include <dset/fields.h>
#include <fmt/format.h>

#include <cmath>

#include "export.h"
#include "known_fields.h"

namespace dset::tool {

namespace {

// The VAMAS technique word of a technique value, or null when the format
// has none for it.
const char *Technique(int32_t technique) {
  switch (technique) {
    case F_AES:
      return "AES dir";
    case F_ISS:
      return "ISS";
    case F_SIMS:
      return "SIMS";
    case F_XPS:
      return "XPS";
    case F_SNMS:
      return "SNMS";
    case F_UPS:
      return "UPS";
    default:
      return nullptr;
  }
}

// A text as one line of the file.
std::string Line(std::string text, const std::string &fallback) {
  for (char &c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text.empty() ? fallback : text;
}

double DoubleField(OBJECT *object, int32_t id, double fallback) {
  double v = fallback;
  obj_get_double(object, id, &v);
  return v;
}

class VamasSink : public ExportSink {
 public:
  explicit VamasSink(const ExportRequest &r)
      : out_(r.out), source_(r.source), err_(r.err), index_abscissa_(r.options->index_abscissa) {}

  bool Begin(const IndexSnapshot &snap) override {
    identity_ = snap.identity;
    comment_ = snap.comment;
    return true;
  }

  bool Record(const ExportRecord &rec) override {
    OBJECT *o = rec.object;
    Spectrum s;
    if (!SpectrumOfRecord(o, &s, index_abscissa_)) {
      ++skipped;
      return true;
    }
    if (s.source == AbscissaSource::kNone) {
      Error(err_, source_,
            fmt::format("record {}: no abscissa in the record; left out (--index-abscissa writes "
                        "point numbers)",
                        rec.row->number));
      ++skipped;
      return true;
    }
    const std::vector<double> &x = s.abscissa, &y = s.ordinate;
    for (size_t i = 0; i < y.size(); ++i) {
      // The format has no text for NaN or infinity, and readers refuse a
      // file holding one.
      if (!std::isfinite(x[i]) || !std::isfinite(y[i])) {
        Error(err_, source_,
              fmt::format("record {}: a value that is not a finite number ({} {} at point {}); "
                          "left out",
                          rec.row->number, std::isfinite(x[i]) ? "ordinate" : "abscissa",
                          std::isfinite(x[i]) ? y[i] : x[i], i));
        ++skipped;
        return true;
      }
    }
    int32_t technique = -1;
    const char *word =
        obj_get_enum(o, kTechnique, &technique) == 0 ? Technique(technique) : nullptr;
    if (word == nullptr) {
      Error(err_, source_,
            fmt::format("record {}: no VAMAS technique for it; left out", rec.row->number));
      ++skipped;
      return true;
    }
    const double start = x[0];
    const double step = x.size() > 1 ? x[1] - x[0] : DoubleField(o, kSpectrumStep, 1.0);
    if (obj_has_field(o, kAbscissaValues)) {
      // Explicit abscissa values must be evenly spaced to be a regular scan.
      for (size_t i = 0; i < x.size(); ++i) {
        const double expect = start + static_cast<double>(i) * step;
        if (std::fabs(x[i] - expect) > 1e-9 * std::fmax(1.0, std::fabs(expect))) {
          Error(err_, source_,
                fmt::format("record {}: abscissa not evenly spaced; left out", rec.row->number));
          ++skipped;
          return true;
        }
      }
    }
    const double reg_step = obj_has_field(o, kAbscissaValues) || !obj_has_field(o, kSpectrumStep)
                                ? step
                                : DoubleField(o, kSpectrumStep, 1.0);
    std::string b;
    auto line = [&b](const std::string &text) {
      b += text;
      b += '\n';
    };
    line(Line(rec.row->name, "record " + std::to_string(rec.row->number)));
    line(Line(StringField(o, kSampleName), "unknown sample"));
    for (const char *v : {"1970", "1", "1", "0", "0", "0", "0"})
      line(v);  // date unknown; GMT offset
    line("1");  // block comment lines
    line(fmt::format("dset record {} version {}", rec.row->number, o->version));
    line(word);
    line(Line(StringField(o, kExcitationName), "unknown source"));
    line(ShortestDouble(DoubleField(o, kExcitationEnergy, 0.0)));
    line(ShortestDouble(DoubleField(o, kExcitationStrength, 0.0)));
    for (int i = 0; i < 4; ++i) line("0");  // beam widths x, y; polar angle, azimuth
    line("FAT");                            // analyser mode
    line("0");                              // pass energy
    line("1");                              // transfer lens magnification
    line("0");                              // work function
    line("0");                              // target bias
    for (int i = 0; i < 4; ++i) line("0");  // analysis widths x, y; take-off polar, azimuth
    line("unknown");                        // species label
    line("unknown");                        // transition or charge state label
    line("-1");                             // charge of detected particle
    line(Line(StringField(o, kAbscissaLabel), "Kinetic Energy"));
    line(Line(StringField(o, kAbscissaUnits), "eV"));
    line(ShortestDouble(start));
    line(ShortestDouble(reg_step));
    line("1");  // corresponding variables
    line(Line(StringField(o, kOrdinateLabel), "Intensity"));
    line(Line(StringField(o, kOrdinateUnits), "d"));
    line("pulse counting");
    line(ShortestDouble(DoubleField(o, kDwellTime, 0.0)));
    line("1");                              // scans
    line("0");                              // signal time correction
    for (int i = 0; i < 3; ++i) line("0");  // sample tilt polar, azimuth; rotation
    line("0");                              // additional numerical parameters
    line(std::to_string(y.size()));
    float lo = static_cast<float>(y[0]), hi = lo;
    for (double v : y) {
      lo = std::fmin(lo, static_cast<float>(v));
      hi = std::fmax(hi, static_cast<float>(v));
    }
    line(ShortestFloat(lo));
    line(ShortestFloat(hi));
    for (double v : y) line(ShortestFloat(static_cast<float>(v)));
    blocks_.push_back(std::move(b));
    ++written;
    return true;
  }

  bool End() override {
    std::string h;
    auto line = [&h](const std::string &text) {
      h += text;
      h += '\n';
    };
    line("VAMAS Surface Chemical Analysis Standard Data Transfer Format 1988 May 4");
    line("Not Specified");  // institution
    line("Not Specified");  // instrument model
    line("Not Specified");  // operator
    line(Line(identity_, Line(source_, "dataset")));
    line("1");
    line(Line(comment_, "exported by dset"));
    line("NORM");
    line("REGULAR");
    line(std::to_string(blocks_.size()));  // spectral regions
    line("0");                             // experimental variables
    line("0");                             // parameter inclusion or exclusion list
    line("0");                             // manually entered items in block
    line("0");                             // future upgrade experiment entries
    line("0");                             // future upgrade block entries
    line(std::to_string(blocks_.size()));
    bool ok = std::fwrite(h.data(), 1, h.size(), out_) == h.size();
    for (const std::string &b : blocks_)
      ok = ok && std::fwrite(b.data(), 1, b.size(), out_) == b.size();
    ok = ok && std::fputs("end of experiment\n", out_) >= 0;
    if (blocks_.empty()) Error(err_, source_, "no spectrum to export");
    return ok;
  }

 private:
  FILE *out_;
  std::string source_;
  FILE *err_;
  bool index_abscissa_;
  std::string identity_, comment_;
  std::vector<std::string> blocks_;
};

}  // namespace

std::unique_ptr<ExportSink> MakeVamasSink(const ExportRequest &request) {
  return std::make_unique<VamasSink>(request);
}

}  // namespace dset::tool
