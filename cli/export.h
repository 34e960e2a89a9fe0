// The exports of `dset export`: one sink per format, fed record by record.
#ifndef DSET_CLI_EXPORT_H
#define DSET_CLI_EXPORT_H

#include <cstdio>
#include <memory>
#include <string>

#include "common.h"
#include "records.h"

namespace dset::tool {

// One record handed to a sink: its index row and the version read.
struct ExportRecord {
  const IndexRow *row;
  OBJECT *object;
};

class ExportSink {
 public:
  virtual ~ExportSink() = default;
  // Before the first record. False stops the export (message printed).
  virtual bool Begin(const IndexSnapshot &snap) = 0;
  // One record; false when it could not be written (the export goes on and
  // fails at the end). A record the format has no place for is skipped.
  virtual bool Record(const ExportRecord &rec) = 0;
  // After the last record; false when the output could not be finished.
  virtual bool End() = 0;
  // Records written and records skipped (no place in the format).
  long long written = 0;
  long long skipped = 0;
};

// What a sink is made from: the opened destination of the text formats
// (null for a format that needs a file), the output's path, the dataset's
// name for messages and headers, and the export's options.
struct ExportRequest {
  FILE *out = nullptr;
  std::string path;
  std::string source;
  const ExportOptions *options = nullptr;
  FILE *err = nullptr;
};

// The sinks, one per writer file; ExportFormats() (export.cc) lists them.
std::unique_ptr<ExportSink> MakeJsonlSink(const ExportRequest &request);
std::unique_ptr<ExportSink> MakeCsvSink(const ExportRequest &request);
// `stacked`: the hdf5 layout "stacked" instead of one entry per record.
std::unique_ptr<ExportSink> MakeHdf5Sink(const std::string &path, const std::string &source,
                                         bool stacked, FILE *err);
std::unique_ptr<ExportSink> MakeVamasSink(const ExportRequest &request);

// A number as the shortest text that reads back to the same value.
std::string ShortestFloat(float v);
std::string ShortestDouble(double v);

}  // namespace dset::tool

#endif  // DSET_CLI_EXPORT_H
