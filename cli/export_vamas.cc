// The VAMAS export (ISO 14976 surface chemical analysis transfer format):
// one NORM / REGULAR experiment, one block per spectrum. Every number is
// written as the shortest text that reads back to the same value.
#include <dset/fields.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdio>
#include <set>

#include "export.h"
#include "known_fields.h"
#include "text_encoding.h"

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

// A text as one line of the file: the format holds one value per line.
std::string OneLine(std::string text) {
  for (char &c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// A stored text as one UTF-8 line of the file (text_encoding.h), or
// `fallback` when it is empty.
std::string Line(const std::string &stored, const std::string &fallback) {
  return stored.empty() ? fallback : StoredToUtf8(OneLine(stored));
}

// The values of one block, each from the record where it holds one; the
// names of those it does not hold are collected for the block's comment
// and the closing message.
class Values {
 public:
  explicit Values(OBJECT *o) : o_(o) {}

  std::string Text(int32_t id, const char *item, const std::string &fallback) {
    std::string text = Line(StringField(o_, id), "");
    if (!text.empty()) return text;
    filled_.push_back(item);
    return fallback;
  }

  // A number the record holds as a double (or a float or an int); a value
  // that is not finite counts as missing, the format having no text for it.
  std::string Number(int32_t id, const char *item, const std::string &fallback) {
    double v = 0;
    float f = 0;
    int32_t i = 0;
    bool have = obj_get_double(o_, id, &v) == 0;
    if (!have && obj_get_float(o_, id, &f) == 0) {
      have = true;
      v = f;
    }
    if (!have && obj_get_int(o_, id, &i) == 0) {
      have = true;
      v = i;
    }
    if (have && std::isfinite(v)) return ShortestDouble(v);
    filled_.push_back(item);
    return fallback;
  }

  // An item the dictionary has no field for.
  std::string Default(const char *item, const std::string &value) {
    filled_.push_back(item);
    return value;
  }

  const std::vector<std::string> &filled() const { return filled_; }

 private:
  OBJECT *o_;
  std::vector<std::string> filled_;
};

// "2024-03-01 10:15:00" (or with a T) as year, month, day, hours, minutes,
// seconds; false when the text is not such a date.
bool ParseDate(const std::string &text, int (&parts)[6]) {
  char sep = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &parts[0], &parts[1], &parts[2], &sep,
                  &parts[3], &parts[4], &parts[5], &used) != 7 ||
      (sep != ' ' && sep != 'T')) {
    return false;
  }
  return parts[1] >= 1 && parts[1] <= 12 && parts[2] >= 1 && parts[2] <= 31 && parts[3] >= 0 &&
         parts[3] <= 23 && parts[4] >= 0 && parts[4] <= 59 && parts[5] >= 0 && parts[5] <= 60;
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
    const int number = rec.row->number;
    auto leave_out = [&](const std::string &why) {
      Error(err_, source_, fmt::format("record {}: {}; left out", number, why));
      ++skipped;
      return true;
    };
    if (s.source == AbscissaSource::kNone) {
      return leave_out("no abscissa in the record (--index-abscissa writes point numbers)");
    }
    const std::vector<double> &x = s.abscissa, &y = s.ordinate;
    for (size_t i = 0; i < y.size(); ++i) {
      // The format has no text for NaN or infinity, and readers refuse a
      // file holding one.
      if (!std::isfinite(x[i]) || !std::isfinite(y[i])) {
        return leave_out(fmt::format("{} value {} at point {} is not a finite number",
                                     std::isfinite(x[i]) ? "ordinate" : "abscissa",
                                     std::isfinite(x[i]) ? y[i] : x[i], i));
      }
    }
    int32_t technique = -1;
    const char *word =
        obj_get_enum(o, kTechnique, &technique) == 0 ? Technique(technique) : nullptr;
    if (word == nullptr) return leave_out("no VAMAS technique for it");
    const double start = x[0];
    double step = 0;
    if (s.source == AbscissaSource::kStartStep) {
      obj_get_double(o, kSpectrumStep, &step);
    } else if (x.size() > 1) {
      step = x[1] - x[0];
    }
    if (s.source == AbscissaSource::kValues) {
      // Explicit abscissa values must be evenly spaced to be a regular scan.
      for (size_t i = 0; i < x.size(); ++i) {
        const double expect = start + static_cast<double>(i) * step;
        if (std::fabs(x[i] - expect) > 1e-9 * std::fmax(1.0, std::fabs(expect))) {
          return leave_out("abscissa not evenly spaced");
        }
      }
    }
    if (!std::isfinite(step)) return leave_out("the abscissa step is not a finite number");

    Values v(o);
    std::string b;
    auto line = [&b](const std::string &text) {
      b += text;
      b += '\n';
    };
    line(Line(StringField(o, kRegionName), Line(rec.row->name, "record " + std::to_string(number))));
    line(v.Text(kSampleName, "sample", "Not Specified"));
    const std::string when = StringField(o, kDateAndTime);
    int parsed[6] = {}, date[6] = {1970, 1, 1, 0, 0, 0};
    const bool dated = !when.empty() && ParseDate(when, parsed);
    if (dated) {
      std::copy(std::begin(parsed), std::end(parsed), std::begin(date));
    } else {
      v.Default("date and time", "");
    }
    for (int part : date) line(std::to_string(part));
    line(v.Default("GMT offset", "0"));
    // The analyser's mode chooses what the pass-energy line holds.
    int32_t mode = F_FAT;
    const bool have_mode = obj_get_enum(o, FID_analyser_mode, &mode) == 0;
    const std::string mode_word = !have_mode ? v.Default("analyser mode", "FAT")
                                  : mode == F_FRR ? "FRR"
                                                  : "FAT";
    const std::string pass = mode_word == "FRR"
                                 ? v.Number(AID_retard_ratio_nominal, "retard ratio", "0")
                                 : v.Number(AID_pass_energy_nominal, "pass energy", "0");
    std::string body;
    auto add = [&body](const std::string &text) {
      body += text;
      body += '\n';
    };
    add(word);
    add(v.Text(kExcitationName, "source label", "Not Specified"));
    add(v.Number(kExcitationEnergy, "source energy", "0"));
    add(v.Number(kExcitationStrength, "source strength", "0"));
    add(v.Default("source beam width x", "0"));
    add(v.Default("source beam width y", "0"));
    add(v.Default("source polar angle", "0"));
    add(v.Default("source azimuth", "0"));
    add(mode_word);
    add(pass);
    add(v.Default("lens magnification", "1"));
    add(v.Number(AID_work_function, "work function", "0"));
    add(obj_has_field(o, AID_sample_bias) ? v.Number(AID_sample_bias, "target bias", "0")
                                          : v.Number(FID_sample_bias, "target bias", "0"));
    add(v.Default("analysis width x", "0"));
    add(v.Default("analysis width y", "0"));
    add(v.Default("take-off polar angle", "0"));
    add(v.Default("take-off azimuth", "0"));
    add(v.Text(AID_species_label, "species label", "Not Specified"));
    add(v.Text(AID_transition_or_charge_state, "transition label", "Not Specified"));
    // Electrons for the electron spectroscopies; ions otherwise.
    const bool electrons = technique == F_XPS || technique == F_AES || technique == F_UPS;
    add(electrons ? "-1" : v.Default("charge of detected particle", "1"));
    const bool index = s.source == AbscissaSource::kIndex;
    // The spectrum's own texts, or a default said as such.
    auto own = [&v](const std::string &text, const char *item, const char *fallback) {
      return text.empty() ? v.Default(item, fallback) : Line(text, fallback);
    };
    add(index ? "Point" : own(s.abscissa_label, "abscissa label", "Kinetic Energy"));
    add(index ? "d" : own(s.abscissa_units, "abscissa units", "eV"));
    add(ShortestDouble(start));
    add(ShortestDouble(step));
    add("1");  // corresponding variables
    add(own(s.ordinate_label, "ordinate label", "Intensity"));
    add(own(s.ordinate_units, "ordinate units", "d"));
    add("pulse counting");
    add(v.Number(kDwellTime, "collection time", "0"));
    add(v.Default("scans", "1"));
    add(v.Default("signal time correction", "0"));
    add(v.Default("sample tilt polar", "0"));
    add(v.Default("sample tilt azimuth", "0"));
    add(v.Default("sample rotation", "0"));
    add("0");  // additional numerical parameters
    add(std::to_string(y.size()));
    float lo = static_cast<float>(y[0]), hi = lo;
    for (double value : y) {
      lo = std::fmin(lo, static_cast<float>(value));
      hi = std::fmax(hi, static_cast<float>(value));
    }
    add(ShortestFloat(lo));
    add(ShortestFloat(hi));
    for (double value : y) add(ShortestFloat(static_cast<float>(value)));

    // The block's comment says where the block came from and what the
    // record did not hold.
    std::vector<std::string> comment = {fmt::format("dset record {} version {}", number, o->version)};
    if (index) comment.push_back("abscissa: point numbers (the record has none)");
    if (!when.empty() && !dated) {
      comment.push_back("date as recorded: " + Line(when, ""));
    }
    if (!v.filled().empty()) {
      // Lines of the format hold 80 characters at most.
      std::string text = "not in the record, defaults written:";
      for (size_t i = 0; i < v.filled().size(); ++i) {
        const std::string &item = v.filled()[i];
        filled_.insert(item);
        const std::string part = " " + item + (i + 1 < v.filled().size() ? "," : "");
        if (text.size() + part.size() > 80) {
          comment.push_back(text);
          text = part.substr(1);
        } else {
          text += part;
        }
      }
      comment.push_back(text);
    }
    line(std::to_string(comment.size()));
    for (const std::string &c : comment) line(c);
    b += body;
    if (operator_.empty()) operator_ = StringField(o, kOperatorName);
    if (instrument_.empty()) instrument_ = StringField(o, AID_instrument);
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
    line("Not Specified");  // institution: no record holds one
    if (instrument_.empty()) filled_.insert("instrument model");
    line(Line(instrument_, "Not Specified"));
    if (operator_.empty()) filled_.insert("operator");
    line(Line(operator_, "Not Specified"));
    line(Line(identity_, source_.empty() ? "dataset" : NameToUtf8(OneLine(source_))));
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
    if (blocks_.empty()) {
      Error(err_, source_, "no spectrum to export");
    } else {
      std::string items = "institution";
      for (const std::string &item : filled_) items += ", " + item;
      Error(err_, source_,
            "VAMAS values the records do not hold, written as defaults: " + items);
    }
    return ok;
  }

 private:
  FILE *out_;
  std::string source_;
  FILE *err_;
  bool index_abscissa_;
  std::string identity_, comment_, operator_, instrument_;
  std::set<std::string> filled_;
  std::vector<std::string> blocks_;
};

}  // namespace

std::unique_ptr<ExportSink> MakeVamasSink(const ExportRequest &request) {
  return std::make_unique<VamasSink>(request);
}

}  // namespace dset::tool
