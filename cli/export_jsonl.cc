// The JSON Lines export: one JSON object per record (doc/dset-jsonl.md).
#include "export.h"
#include "json.h"

namespace dset::tool {

namespace {

class JsonlSink : public ExportSink {
 public:
  explicit JsonlSink(FILE *out) : out_(out) {}
  bool Begin(const IndexSnapshot &) override { return true; }
  bool Record(const ExportRecord &rec) override {
    line_.clear();
    AppendRecordJson(&line_, rec.row->number, rec.row->name, rec.object->version,
                     KindName(rec.row->vital), rec.object);
    line_.push_back('\n');
    ++written;
    return std::fwrite(line_.data(), 1, line_.size(), out_) == line_.size();
  }
  bool End() override { return true; }

 private:
  FILE *out_;
  std::string line_;
};

}  // namespace

std::unique_ptr<ExportSink> MakeJsonlSink(FILE *out) { return std::make_unique<JsonlSink>(out); }

}  // namespace dset::tool
