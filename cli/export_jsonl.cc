// The JSON Lines export: one JSON object per record (doc/dset-jsonl.md).
#include "export.h"
#include "json.h"

namespace dset::tool {

namespace {

// Writes each record as it arrives, so Begin and End have no work to do.
class JsonlSink : public ExportSink {
 public:
  explicit JsonlSink(const ExportRequest &r) : out_(r.out), keyed_(r.options->keyed) {}
  bool Begin(const IndexSnapshot &) override { return true; }
  bool Record(const ExportRecord &rec) override {
    // The buffer is shared by successive records and must start empty, or earlier text would be
    // written again.
    line_.clear();
    AppendRecordJson(&line_, rec.row->number, rec.row->name, rec.object->version,
                     KindName(rec.row->vital), rec.object, keyed_);
    line_.push_back('\n');
    ++written;
    // A short write returns false, even if part of the line went out.
    return std::fwrite(line_.data(), 1, line_.size(), out_) == line_.size();
  }
  bool End() override { return true; }

 private:
  // Borrowed from the request; this class does not close it.
  FILE *out_;
  bool keyed_;
  std::string line_;
};

}  // namespace

std::unique_ptr<ExportSink> MakeJsonlSink(const ExportRequest &request) {
  return std::make_unique<JsonlSink>(request);
}

}  // namespace dset::tool
