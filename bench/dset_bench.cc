// dset_bench <data-directory> [runs]
//
// Measures, on the datasets that bench_gen built in <data-directory>:
//  - `recprint <file> ALL` as a separate process, its standard output sent
//    to a file: wall time, records and output megabytes per second, and
//    peak resident memory (the child's ru_maxrss);
//  - three floors for the same output, written to a file in the same way:
//      the formatting floors: the very print calls the dump makes, same
//        formats, same values, same order, recorded with a recording print
//        function while obj_dump runs and replayed, once with recprint's
//        own print function into its buffer (flushed per record, as
//        recprint flushes it) and once with the C library's fprintf into a
//        stdio stream of BUFSIZ bytes; only the replay is timed. Both
//        outputs are checked to be byte-identical to recprint's, so the
//        floors are exactly the dump's printing work and the fast print
//        function gives the C library's bytes;
//      the I/O floor: recprint's output bytes written with fwrite, no
//        formatting;
//    and the dump's time as a ratio to each;
//  - verify_dataset (no report printed);
//  - the scaling series: recprint, verify_dataset and, when the dset
//    command is built, `dset check`, on 10,000 to 100,000 state changes;
//  - the peers: the same 2,000 spectra as a dataset and as a netCDF-4 file
//    (bench_gen), dumped by recprint, ncdump and h5dump (and by
//    `dset export --format jsonl` and `--format hdf5` when built), each
//    output to a file; ncdump's numbers are checked against the dataset's;
//  - write_new_object: new records written into a fresh file, against a
//    loop of the same writes (the same bytes at the same offsets, recorded
//    from the library's own commits) with one fsync per record; once with
//    the crash journal off, and once with it on (the default) against the
//    journal's floor: the same writes and, per record, the three syncs the
//    journal needs (a 4-byte write to a side file and its sync before the
//    dataset's writes and sync, then the side file emptied and synced).
// Every figure is the median of `runs` runs (default 5). The run prints the
// results and the targets, writes the series as data files and draws them
// with gnuplot as PNG charts in <data-directory>/charts; it never fails on
// a time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_data.h"
// The write floor replays the writes of the library's own commits, as
// recorded at the system-call table.
#include "bench/bench_util.h"
#include "bench/sys_hooks.h"
#include "dump/dump_file.h"
#include "dump/fast_print.h"
#ifdef DSET_BENCH_HAVE_TOOL
#include "cli/tool.h"
#endif

namespace {

using bench::Clock;
using bench::CreateEmpty;
using bench::ProcessRun;
using bench::RunCommand;
using bench::Median;
using bench::FileSize;
using bench::Installed;
using bench::SameContents;
using bench::Seconds;

// A file written through stdio the way recprint writes its standard output
// to a file: fully buffered, BUFSIZ bytes.
std::FILE *OpenOutput(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "w");
  if (f != nullptr) std::setvbuf(f, nullptr, _IOFBF, BUFSIZ);
  return f;
}

// ---- commands as child processes ----

ProcessRun RunRecprint(const std::string &dataset, const std::string &output) {
  return RunCommand({RECPRINT_PATH, dataset, "ALL"}, output);
}

// The dset command's check and export, called in-process through the tool
// library when the build has it (the library's interface is fixed; the
// command is a thin main over it). Medians of `runs` runs; -1 without the
// library or when a run fails.
#ifdef DSET_BENCH_HAVE_TOOL
constexpr bool kHaveTool = true;

double ToolSeconds(int runs, int (*call)(const std::string &path, const std::string &out),
                   const std::string &path, const std::string &out) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (call(path, out) != dset::tool::kExitOk) return -1;
    times.push_back(Seconds(start, Clock::now()));
  }
  return Median(times);
}

double CheckSeconds(const std::string &path, int runs) {
  return ToolSeconds(
      runs,
      [](const std::string &file, const std::string &) {
        std::FILE *null = std::fopen("/dev/null", "w");
        const int status = dset::tool::Check(file.c_str(), null, null, false, false);
        std::fclose(null);
        return status;
      },
      path, "");
}

double ExportSeconds(const std::string &path, const char *format, const std::string &out,
                     int runs) {
  static std::string m_format;
  m_format = format;
  return ToolSeconds(
      runs,
      [](const std::string &file, const std::string &to) {
        std::FILE *null = std::fopen("/dev/null", "w");
        const int status = dset::tool::Export(file.c_str(), m_format, to, dset::tool::Selection{},
                                              false, "", null);
        std::fclose(null);
        return status;
      },
      path, out);
}
#else
constexpr bool kHaveTool = false;
double CheckSeconds(const std::string &, int) { return -1; }
double ExportSeconds(const std::string &, const char *, const std::string &, int) { return -1; }
#endif

// Median seconds of `runs` runs of a command; -1 when any run failed.
double MedianRun(const std::vector<std::string> &argv, const std::string &output, int runs,
                 long *max_rss_kib = nullptr) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const ProcessRun p = RunCommand(argv, output);
    if (!p.ok) return -1;
    times.push_back(p.seconds);
    if (max_rss_kib != nullptr) *max_rss_kib = std::max(*max_rss_kib, p.max_rss_kib);
  }
  return Median(times);
}

// ---- the formatting floor ----

// One recorded print call: its format and up to three arguments, with the
// kinds the format's conversions take them as.
union Arg {
  long l;
  double d;
  const void *p;
};

struct Call {
  const char *format;
  int signature;  // index into kSignatures
  Arg args[3];
};

// The argument kinds of the formats the dump uses: i int, l long,
// d double, s pointer.
constexpr const char *kSignatures[] = {"", "i", "l", "d", "s", "ii", "is", "si"};
constexpr int kSignatureCount = sizeof kSignatures / sizeof kSignatures[0];

// The argument kinds of a printf format, or an empty string with *ok false
// for a conversion this recorder does not know.
std::string ArgumentKinds(const char *format, bool *ok) {
  std::string kinds;
  *ok = true;
  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) ++p;
    if (*p == '*') {
      kinds += 'i';
      ++p;
    }
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        kinds += 'i';
        ++p;
      }
      while (*p >= '0' && *p <= '9') ++p;
    }
    bool is_long = false;
    while (*p == 'h' || *p == 'l') is_long = *p++ == 'l' || is_long;
    switch (*p) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
      case 'c':
        kinds += is_long ? 'l' : 'i';
        break;
      case 'g':
      case 'f':
      case 'e':
        kinds += 'd';
        break;
      case 's':
        kinds += 's';
        break;
      default:
        *ok = false;
        return {};
    }
  }
  return kinds;
}

// The formatter a floor replays with.
enum class Formatter {
  kFast,    // recprint's print function, into its buffer
  kPrintf,  // the C library's fprintf, into a stdio stream
};

// Records print calls and replays them, timed, into the output.
class Tape {
 public:
  Tape(std::FILE *out, Formatter formatter) : out_(out) {
    calls_.reserve(kFlushAt);
    if (formatter == Formatter::kFast) {
      fast_ = std::make_unique<dset::dump::FastPrinter>(out);
      print_ = dset::dump::FastPrinter::Print;
      stream_ = fast_.get();
    } else {
      print_ = dump_fprintf;
      stream_ = out;
    }
  }

  // The DUMP_PRINT_FN: records the call. The strings it refers to (the
  // dictionary's, the OBJECT's) stay valid until the record is flushed.
  static int Record(void *stream, const char *format, ...) __attribute__((format(printf, 2, 3))) {
    auto *tape = static_cast<Tape *>(stream);
    const int signature = tape->SignatureOf(format);
    if (signature < 0) return -1;
    Call call{format, signature, {}};
    va_list ap;
    va_start(ap, format);
    const char *kinds = kSignatures[signature];
    for (int k = 0; kinds[k] != '\0'; ++k) {
      switch (kinds[k]) {
        case 'i':
          call.args[k].l = va_arg(ap, int);
          break;
        case 'l':
          call.args[k].l = va_arg(ap, long);
          break;
        case 'd':
          call.args[k].d = va_arg(ap, double);
          break;
        default:
          call.args[k].p = va_arg(ap, const void *);
          break;
      }
    }
    va_end(ap);
    tape->calls_.push_back(call);
    if (tape->calls_.size() >= kFlushAt) tape->Flush();
    return 1;
  }

  // Replays the recorded calls into the output; only this is timed.
  void Flush() {
    const auto start = Clock::now();
    for (const Call &c : calls_) Replay(c);
    seconds_ += Seconds(start, Clock::now());
    calls_.clear();
  }

  // The end of a record: recprint hands its buffer on to standard output
  // before it reads the next record.
  void EndRecord() {
    Flush();
    if (fast_ == nullptr) return;
    const auto start = Clock::now();
    fast_->Flush();
    seconds_ += Seconds(start, Clock::now());
  }

  // Flushes and closes the output, timed like the dump's exit flush.
  bool Close() {
    Flush();
    const auto start = Clock::now();
    bool ok = fast_ == nullptr || fast_->Flush();
    ok = std::fclose(out_) == 0 && ok;
    seconds_ += Seconds(start, Clock::now());
    return ok;
  }

  double seconds() const { return seconds_; }
  bool failed() const { return failed_; }

 private:
  static constexpr size_t kFlushAt = 1 << 20;

  int SignatureOf(const char *format) {
    auto it = signatures_.find(format);
    if (it != signatures_.end()) return it->second;
    bool ok = false;
    const std::string kinds = ArgumentKinds(format, &ok);
    int signature = -1;
    for (int k = 0; ok && k < kSignatureCount; ++k)
      if (kinds == kSignatures[k]) signature = k;
    if (signature < 0) {
      std::fprintf(stderr, "dset_bench: no replay for the format \"%s\"\n", format);
      failed_ = true;
    }
    signatures_.emplace(format, signature);
    return signature;
  }

// The formats are the dump's own, replayed as recorded.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  void Replay(const Call &c) {
    const Arg *a = c.args;
    const auto i = [](const Arg &x) { return static_cast<int>(x.l); };
    const auto s = [](const Arg &x) { return static_cast<const char *>(x.p); };
    switch (c.signature) {
      case 0:
        print_(stream_, c.format);
        break;
      case 1:
        print_(stream_, c.format, i(a[0]));
        break;
      case 2:
        print_(stream_, c.format, a[0].l);
        break;
      case 3:
        print_(stream_, c.format, a[0].d);
        break;
      case 4:
        print_(stream_, c.format, s(a[0]));
        break;
      case 5:
        print_(stream_, c.format, i(a[0]), i(a[1]));
        break;
      case 6:
        print_(stream_, c.format, i(a[0]), s(a[1]));
        break;
      case 7:
        print_(stream_, c.format, s(a[0]), i(a[1]));
        break;
    }
  }
#pragma GCC diagnostic pop

  std::FILE *out_;
  std::unique_ptr<dset::dump::FastPrinter> fast_;
  DUMP_PRINT_FN print_;
  void *stream_;
  std::vector<Call> calls_;
  std::unordered_map<const char *, int> signatures_;
  double seconds_ = 0;
  bool failed_ = false;
};

struct FloorRun {
  double seconds = 0;
  long largest_record = 0;  // bytes, length word included
  int records = 0;          // records printed
  bool ok = false;
};

// The dump loop of recprint ALL, with every print call recorded: the three
// heading lines with the formats the dump prints them with, then obj_dump
// through the tape. Reading and decoding are not timed.
FloorRun FormattingFloor(const std::string &dataset, const std::string &output,
                         Formatter formatter) {
  FloorRun run;
  std::FILE *out = OpenOutput(output);
  if (out == nullptr) return run;
  Tape tape(out, formatter);
  DATASET *ds = open_dataset(dataset.c_str(), DS_MODE_READ, UNKNOWN_FIELDS_KEEP);
  if (ds == nullptr) {
    tape.Close();
    return run;
  }
  char *comment_field = nullptr;
  read_dataset_identity(ds, nullptr, &comment_field);
  char comment[81] = {};
  if (comment_field != nullptr) std::memcpy(comment, comment_field, strnlen(comment_field, 80));

  ENTRY_INFO batch[200];
  int done = 0;
  bool ok = true;
  for (int n; ok && (n = get_index_entries(ds, done + 1, 200, batch)) > 0;) {
    for (int k = 0; k < n; ++k, ++done) {
      const int record = done + 1;
      if (batch[k].vital == 0) continue;
      OBJECT *object = read_object(ds, record, 0);
      if (object == nullptr) continue;
      run.largest_record = std::max<long>(run.largest_record, obj_calculate_xdr_size(object) + 4L);
      char *name = nullptr;
      int length = 0;
      if (get_object_name(object, &name, &length) != 0) name = strdup("UNKNOWN");
      Tape::Record(&tape, "Dataset filename          = %s\n", dataset.c_str());
      Tape::Record(&tape, "Dataset Comment           = %s\n", comment);
      Tape::Record(&tape, "Object name               = %s/%d\n", name, record);
      ok = obj_dump(object, Tape::Record, &tape, nullptr, 0) == 0;
      tape.EndRecord();
      std::free(name);
      obj_destroy(object);
      ++run.records;
    }
  }
  close_dataset(ds);
  run.ok = tape.Close() && ok && !tape.failed();
  run.seconds = tape.seconds();
  return run;
}

// recprint's output bytes written again with no formatting.
double IoFloor(const std::string &input, const std::string &output) {
  std::FILE *in = std::fopen(input.c_str(), "rb");
  std::FILE *out = OpenOutput(output);
  double seconds = 0;
  if (in != nullptr && out != nullptr) {
    std::vector<char> chunk(1 << 20);
    for (size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), in)) > 0;) {
      const auto start = Clock::now();
      std::fwrite(chunk.data(), 1, n, out);
      seconds += Seconds(start, Clock::now());
    }
  }
  if (in != nullptr) std::fclose(in);
  if (out != nullptr) {
    const auto start = Clock::now();
    std::fclose(out);
    seconds += Seconds(start, Clock::now());
  }
  return seconds;
}

double VerifySeconds(const std::string &dataset, int *result) {
  DATASET *ds = open_dataset(dataset.c_str(), DS_MODE_READ, UNKNOWN_FIELDS_KEEP);
  if (ds == nullptr) return -1;
  const auto start = Clock::now();
  *result = verify_dataset(ds, 0, 0, 0);
  const double seconds = Seconds(start, Clock::now());
  close_dataset(ds);
  return seconds;
}

// ---- write_new_object against its floor ----

// The writes of one write_new_object, as its commit applied them.
struct WriteOp {
  long file_size;  // the file's size when the commit synced (growth included)
  std::vector<std::pair<int32_t, std::string>> writes;  // offset, bytes
};

std::vector<WriteOp> *m_recording = nullptr;
WriteOp m_pending;  // the writes of the commit under way

// A write made while signals are blocked is the commit's (every commit
// blocks them): its offset and bytes, joined to the write before when it
// continues it, as a segment is one write.
ssize_t RecordingWrite(int fd, const void *buffer, size_t count) {
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  const ssize_t n = bench::RealSysCalls().write(fd, buffer, count);
  sigset_t mask;
  if (n > 0 && at >= 0 && sigprocmask(SIG_SETMASK, nullptr, &mask) == 0 &&
      sigismember(&mask, SIGINT)) {
    auto &writes = m_pending.writes;
    const char *bytes = static_cast<const char *>(buffer);
    if (!writes.empty() &&
        writes.back().first + static_cast<off_t>(writes.back().second.size()) == at)
      writes.back().second.append(bytes, static_cast<size_t>(n));
    else
      writes.emplace_back(static_cast<int32_t>(at), std::string(bytes, static_cast<size_t>(n)));
  }
  return n;
}

// Runs at the sync that ends every commit (the journal is off).
int RecordingFsync(int fd) {
  struct stat st;
  m_pending.file_size = fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : -1;
  m_recording->push_back(std::move(m_pending));
  m_pending = WriteOp{};
  return bench::RealSysCalls().fsync(fd);
}

// Seconds for writing every OBJECT as a new record into a fresh file, with
// the journal on or off. Recording (the floor's writes) needs it off, so
// that every fsync seen is a commit's end.
double WriteObjects(const std::string &path, const std::vector<OBJECT *> &objects,
                    std::vector<WriteOp> *record, bool journal) {
  if (!CreateEmpty(path)) return -1;
  DATASET *ds = open_dataset(path.c_str(), DS_MODE_WRITE, UNKNOWN_FIELDS_REJECT);
  if (ds == nullptr) return -1;
  set_dataset_journal(ds, journal && record == nullptr ? 1 : 0);
  if (record != nullptr) {
    m_recording = record;
    m_pending = WriteOp{};
    bench::sys_calls.write = RecordingWrite;
    bench::sys_calls.fsync = RecordingFsync;
  }
  bool ok = true;
  const auto start = Clock::now();
  for (OBJECT *o : objects) ok = ok && write_new_object(ds, o) == 0;
  const double seconds = Seconds(start, Clock::now());
  if (record != nullptr) {
    bench::sys_calls.write = bench::RealSysCalls().write;
    bench::sys_calls.fsync = bench::RealSysCalls().fsync;
    m_recording = nullptr;
  }
  close_dataset(ds);
  return ok ? seconds : -1;
}

// The same writes with one fsync per record, into a fresh empty dataset;
// with `journal`, framed by the journal's syncs of a side file.
double WriteFloor(const std::string &path, const std::vector<WriteOp> &ops, bool journal) {
  if (!CreateEmpty(path)) return -1;
  const int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return -1;
  const std::string side_path = path + "-side";
  const int side = journal ? open(side_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600) : -1;
  if (journal && side < 0) {
    close(fd);
    return -1;
  }
  bool ok = true;
  long size = FileSize(path);
  const auto start = Clock::now();
  for (const WriteOp &op : ops) {
    if (journal) ok = ok && pwrite(side, "jrnl", 4, 0) == 4 && fsync(side) == 0;
    if (op.file_size > size) {  // the allocator grows the file by its last byte
      const char zero = 0;
      ok = ok && pwrite(fd, &zero, 1, op.file_size - 1) == 1;
      size = op.file_size;
    }
    for (const auto &[offset, bytes] : op.writes)
      ok = ok &&
           pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
    ok = ok && fsync(fd) == 0;
    if (journal) ok = ok && ftruncate(side, 0) == 0 && fsync(side) == 0;
  }
  const double seconds = Seconds(start, Clock::now());
  close(fd);
  if (journal) {
    close(side);
    unlink(side_path.c_str());
  }
  return ok ? seconds : -1;
}

// ---- the run ----

struct DumpResult {
  std::string file;
  const char *description;
  double dump = 0, fast_floor = 0, printf_floor = 0, io_floor = 0, verify = 0;
  long output_bytes = 0, max_rss_kib = 0, largest_record = 0;
  int records = 0;
  bool fast_identical = false, printf_identical = false, consistent = false, ok = true;
};

DumpResult MeasureDump(const std::string &dir, const bench::DatasetKind &kind, int runs) {
  DumpResult r;
  r.file = kind.file;
  r.description = kind.description;
  const std::string path = dir + "/" + kind.file;
  const std::string dump_out = dir + "/out/dump.txt", floor_out = dir + "/out/floor.txt";
  std::vector<double> dump, fast, printf_floor, io, verify;
  for (int i = 0; i < runs; ++i) {
    const ProcessRun p = RunRecprint(path, dump_out);
    r.ok = r.ok && p.ok;
    dump.push_back(p.seconds);
    r.max_rss_kib = std::max(r.max_rss_kib, p.max_rss_kib);
  }
  r.output_bytes = FileSize(dump_out);
  for (Formatter formatter : {Formatter::kFast, Formatter::kPrintf}) {
    for (int i = 0; i < runs; ++i) {
      const FloorRun f = FormattingFloor(path, floor_out, formatter);
      r.ok = r.ok && f.ok;
      (formatter == Formatter::kFast ? fast : printf_floor).push_back(f.seconds);
      r.records = f.records;
      r.largest_record = f.largest_record;
      // The replay comparison: each formatter's bytes against recprint's.
      if (i == 0) {
        const bool same = SameContents(dump_out, floor_out);
        (formatter == Formatter::kFast ? r.fast_identical : r.printf_identical) = same;
      }
    }
  }
  for (int i = 0; i < runs; ++i) io.push_back(IoFloor(dump_out, floor_out));
  for (int i = 0; i < runs; ++i) {
    int result = 0;
    verify.push_back(VerifySeconds(path, &result));
    r.consistent = result == 1;
  }
  unlink(dump_out.c_str());
  unlink(floor_out.c_str());
  r.dump = Median(dump);
  r.fast_floor = Median(fast);
  r.printf_floor = Median(printf_floor);
  r.io_floor = Median(io);
  r.verify = Median(verify);
  return r;
}

// ---- the scaling series ----

struct SeriesPoint {
  int records = 0;
  double recprint = -1, verify = -1, check = -1;  // seconds; -1: not measured
  bool consistent = false;
};

SeriesPoint MeasureSeriesPoint(const std::string &dir, int records, int runs) {
  SeriesPoint point;
  point.records = records;
  const std::string path = dir + "/" + bench::SeriesFile(records);
  const std::string out = dir + "/out/series.txt";
  point.recprint = MedianRun({RECPRINT_PATH, path, "ALL"}, out, runs);
  std::vector<double> verify;
  for (int i = 0; i < runs; ++i) {
    int result = 0;
    verify.push_back(VerifySeconds(path, &result));
    point.consistent = result == 1;
  }
  point.verify = Median(verify);
  point.check = CheckSeconds(path, runs);
  unlink(out.c_str());
  return point;
}

// ---- the peers ----

struct PeerRow {
  std::string what;
  double seconds = -1;  // -1: not available or failed
  long output_bytes = 0;
};

// The numbers of one variable in ncdump's output, in order.
std::vector<double> NcdumpValues(const std::string &path, const char *variable) {
  std::vector<double> values;
  std::FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return values;
  const std::string start = std::string(" ") + variable + " =";
  char line[4096];
  bool inside = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (!inside) {
      inside = std::strncmp(line, start.c_str(), start.size()) == 0;
      continue;
    }
    for (char *p = line; *p != '\0';) {
      char *end = nullptr;
      const double v = std::strtod(p, &end);
      if (end == p) {
        if (*p == ';') inside = false;
        ++p;
        continue;
      }
      values.push_back(v);
      p = end;
    }
    if (!inside) break;
  }
  std::fclose(f);
  return values;
}

// True when ncdump's ordinate values are the dataset's, to the digits it
// prints (7 significant digits for floats).
bool SameNumbers(const std::string &dataset, const std::string &ncdump_out) {
  const std::vector<double> printed = NcdumpValues(ncdump_out, "ordinate");
  if (printed.size() != static_cast<size_t>(bench::kPeerSpectra) * bench::kSpectrumPoints)
    return false;
  DATASET *ds = open_dataset(dataset.c_str(), DS_MODE_READ, UNKNOWN_FIELDS_KEEP);
  if (ds == nullptr) return false;
  bool same = true;
  size_t at = 0;
  for (int record = 1; same && record <= bench::kPeerSpectra; ++record) {
    OBJECT *o = read_object(ds, record, 0);
    int32_t count = 0;
    float *values = nullptr;
    same = o != nullptr && obj_get_float_array(o, bench::kOrdinateValues, &count, &values) == 0 &&
           count == bench::kSpectrumPoints;
    for (int k = 0; same && k < count; ++k, ++at) {
      const double v = values[k];
      same = std::fabs(printed[at] - v) <= 1e-6 * std::fabs(v);
    }
    obj_destroy(o);
  }
  close_dataset(ds);
  return same;
}

// The tools take turns, one run each per round, so that all of them see
// the same load of a shared machine.
std::vector<PeerRow> MeasurePeers(const std::string &dir, int runs, bool *numbers_checked) {
  const std::string dataset = dir + "/" + bench::kPeerDataset;
  const std::string nc = dir + "/" + bench::kPeerNetcdf;
  const std::string out = dir + "/out/peer.txt";
  const std::string jsonl = dir + "/out/peer.jsonl", h5 = dir + "/out/peer.h5";
  const bool have_nc = access(nc.c_str(), F_OK) == 0;
  struct Tool {
    std::string what;
    std::vector<std::string> argv;  // empty: measured in-process
    std::string output;
    bool available;
  };
  const Tool tools[] = {
      {"recprint ALL", {RECPRINT_PATH, dataset, "ALL"}, out, true},
      {"formatting floor", {}, out, true},
      {"ncdump", {"ncdump", nc}, out, have_nc && Installed("ncdump")},
      {"h5dump", {"h5dump", nc}, out, have_nc && Installed("h5dump")},
      // The dset command's exports, once the build has them.
      {"dset export jsonl", {}, jsonl, kHaveTool},
      {"dset export hdf5", {}, h5, kHaveTool},
  };
  std::vector<std::vector<double>> times(std::size(tools));
  std::vector<PeerRow> rows;
  for (const Tool &tool : tools) rows.push_back({tool.what, tool.available ? 0.0 : -1.0, 0});
  *numbers_checked = false;
  for (int i = 0; i < runs; ++i) {
    for (size_t t = 0; t < std::size(tools); ++t) {
      const Tool &tool = tools[t];
      if (rows[t].seconds < 0) continue;
      double seconds;
      if (!tool.argv.empty()) {
        const ProcessRun p = RunCommand(tool.argv, tool.output);
        seconds = p.ok ? p.seconds : -1;
      } else if (tool.what == "formatting floor") {
        const FloorRun f = FormattingFloor(dataset, tool.output, Formatter::kFast);
        seconds = f.ok ? f.seconds : -1;
      } else {
        seconds = ExportSeconds(dataset, tool.what == "dset export jsonl" ? "jsonl" : "hdf5",
                                tool.output, 1);
      }
      if (seconds < 0) {
        rows[t].seconds = -1;
        continue;
      }
      times[t].push_back(seconds);
      rows[t].output_bytes = FileSize(tool.output);
      if (i == 0 && tool.what == "ncdump") *numbers_checked = SameNumbers(dataset, tool.output);
    }
  }
  for (size_t t = 0; t < rows.size(); ++t)
    if (rows[t].seconds >= 0) rows[t].seconds = Median(times[t]);
  unlink(jsonl.c_str());
  unlink(h5.c_str());
  unlink(out.c_str());
  return rows;
}

// ---- the charts ----

// Writes the series and the peers as data files and draws them with
// gnuplot; false when gnuplot is missing or fails.
bool DrawCharts(const std::string &dir, const std::vector<SeriesPoint> &series,
                const std::vector<PeerRow> &peers) {
  const std::string charts = dir + "/charts";
  mkdir(charts.c_str(), 0777);
  std::FILE *f = std::fopen((charts + "/scaling.dat").c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f, "# records recprint_s verify_dataset_s dset_check_s (NaN: not measured)\n");
  const auto value = [](double v) { return v < 0 ? std::string("NaN") : std::to_string(v); };
  for (const SeriesPoint &p : series)
    std::fprintf(f, "%d %s %s %s\n", p.records, value(p.recprint).c_str(), value(p.verify).c_str(),
                 value(p.check).c_str());
  std::fclose(f);
  f = std::fopen((charts + "/peers.dat").c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f, "# tool seconds (the tools that ran)\n");
  int bars = 0;
  for (const PeerRow &row : peers) {
    if (row.seconds < 0) continue;
    std::fprintf(f, "\"%s\" %f\n", row.what.c_str(), row.seconds);
    ++bars;
  }
  std::fclose(f);

  const bool have_check =
      std::any_of(series.begin(), series.end(), [](const SeriesPoint &p) { return p.check >= 0; });
  f = std::fopen((charts + "/charts.gp").c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f,
               "set terminal pngcairo size 960,540 noenhanced\n"
               "set datafile missing 'NaN'\n"
               "set grid\n"
               "set key top left\n"
               "set output '%s/scaling.png'\n"
               "set title 'Time against number of records (state changes)'\n"
               "set xlabel 'records'\n"
               "set ylabel 'seconds (median)'\n"
               "set format x '%%.0f'\n"
               "set xrange [0:*]\n"
               "set yrange [0:*]\n"
               "plot '%s/scaling.dat' using 1:2 with linespoints title 'recprint ALL', \\\n"
               "     '' using 1:3 with linespoints title 'verify_dataset'%s\n"
               "set output '%s/peers.png'\n"
               "set title '2,000 spectra of 1,000 floats: dump to a file'\n"
               "unset xlabel\n"
               "set style fill solid 0.8 border -1\n"
               "set boxwidth 0.6\n"
               "set xrange [-0.6:%d-0.4]\n"
               "set yrange [0:*]\n"
               "set key off\n"
               "plot '%s/peers.dat' using 0:2:xtic(1) with boxes linecolor rgb '#4060a0', \\\n"
               "     '' using 0:2:(sprintf('%%.3f s', $2)) with labels offset 0,0.8\n",
               charts.c_str(), charts.c_str(),
               have_check ? ", \\\n     '' using 1:4 with linespoints title 'dset check'" : "",
               charts.c_str(), bars, charts.c_str());
  std::fclose(f);
  if (!Installed("gnuplot")) return false;
  const std::string command = "gnuplot '" + charts + "/charts.gp'";
  return std::system(command.c_str()) == 0;
}

struct WriteResult {
  const char *what;
  int records = 0;
  long bytes = 0;  // the file's size at the end
  double library = 0, floor = 0;                  // journal off
  double journaled = 0, journal_floor = 0;        // journal on
  bool ok = true;
};

template <typename Build>
WriteResult MeasureWrite(const std::string &dir, const char *what, int count, Build build,
                         int runs) {
  WriteResult r;
  r.what = what;
  r.records = count;
  std::vector<OBJECT *> objects;
  for (int n = 1; n <= count; ++n) objects.push_back(build(n));
  r.ok = std::find(objects.begin(), objects.end(), nullptr) == objects.end();
  const std::string path = dir + "/out/write.dset", floor_path = dir + "/out/write_floor.dset";
  std::vector<WriteOp> ops;
  r.ok = r.ok && WriteObjects(path, objects, &ops, false) >= 0 &&
         static_cast<int>(ops.size()) == count;
  for (const WriteOp &op : ops) r.ok = r.ok && op.file_size >= 0;
  std::vector<double> library, floor, journaled, journal_floor;
  for (int i = 0; r.ok && i < runs; ++i) {
    // Alternate, so that all see the same state of the disk.
    library.push_back(WriteObjects(path, objects, nullptr, false));
    floor.push_back(WriteFloor(floor_path, ops, false));
    journaled.push_back(WriteObjects(path, objects, nullptr, true));
    journal_floor.push_back(WriteFloor(floor_path, ops, true));
    r.ok = library.back() >= 0 && floor.back() >= 0 && journaled.back() >= 0 &&
           journal_floor.back() >= 0;
  }
  // The journaled file (written last) holds the floor's bytes too.
  r.bytes = FileSize(path);
  r.ok = r.ok && r.bytes == FileSize(floor_path) && SameContents(path, floor_path);
  for (OBJECT *o : objects) obj_destroy(o);
  unlink(path.c_str());
  unlink(floor_path.c_str());
  r.library = Median(library);
  r.floor = Median(floor);
  r.journaled = Median(journaled);
  r.journal_floor = Median(journal_floor);
  return r;
}

double Mb(long bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: dset_bench <data-directory> [runs]\n");
    return 2;
  }
  // The floors replay what was recorded: without the wrappers they would be empty.
  if (!bench::LibraryCallsReachHooks()) {
    std::fprintf(stderr, "dset_bench: the library's system calls do not reach the benchmark's wrappers\n");
    return 1;
  }
  const std::string dir = argv[1];
  const int runs = argc == 3 ? std::max(1, std::atoi(argv[2])) : 5;
  if (access((dir + "/" + bench::kCompleteStamp).c_str(), F_OK) != 0) {
    std::fprintf(stderr, "dset_bench: no complete datasets in %s; run bench_gen first\n",
                 dir.c_str());
    return 1;
  }
  mkdir((dir + "/out").c_str(), 0777);

  std::printf("dset benchmark: medians of %d runs; recprint ALL, output to a file\n\n", runs);
  std::printf("%-15s %8s %8s %9s %7s %7s %8s %7s %7s %7s %8s %8s %8s\n", "dataset", "records",
              "dump s", "records/s", "out MB", "MB/s", "peak MiB", "x fast", "x printf", "x I/O",
              "fast s", "printf s", "verify s");
  std::vector<DumpResult> results;
  bool ok = true;
  for (const bench::DatasetKind &kind : bench::kDatasets) {
    if (!kind.in_table) continue;
    const DumpResult r = MeasureDump(dir, kind, runs);
    results.push_back(r);
    ok = ok && r.ok && r.fast_identical && r.printf_identical && r.consistent;
    std::printf(
        "%-15s %8d %8.3f %9.0f %7.1f %7.1f %8.1f %7.2f %7.2f %7.1f %8.3f %8.3f %8.3f%s%s%s\n",
        r.file.c_str(), r.records, r.dump, r.records / r.dump, Mb(r.output_bytes),
        Mb(r.output_bytes) / r.dump, r.max_rss_kib / 1024.0, r.dump / r.fast_floor,
        r.dump / r.printf_floor, r.dump / r.io_floor, r.fast_floor, r.printf_floor, r.verify,
        r.fast_identical ? "" : "  [fast replay differs]",
        r.printf_identical ? "" : "  [printf replay differs]",
        r.consistent ? "" : "  [verify_dataset: inconsistent]");
    std::fflush(stdout);
  }
  std::printf(
      "replay comparison: %s\n",
      std::all_of(results.begin(), results.end(),
                  [](const DumpResult &r) { return r.fast_identical && r.printf_identical; })
          ? "recprint's output is byte-identical to both replays on every dataset"
          : "DIFFERS (see the marks above)");

  std::printf("\nscaling series (state changes)%s\n%8s %10s %10s %10s\n",
              kHaveTool ? "" : "; dset check: not built", "records", "recprint s", "verify s",
              "check s");
  std::vector<SeriesPoint> series;
  for (int k = 1; k <= bench::kSeriesCount; ++k) {
    const SeriesPoint p = MeasureSeriesPoint(dir, k * bench::kSeriesStep, runs);
    series.push_back(p);
    ok = ok && p.recprint >= 0 && p.consistent;
    std::printf("%8d %10.3f %10.3f %10s%s\n", p.records, p.recprint, p.verify,
                p.check < 0 ? "-" : std::to_string(p.check).substr(0, 5).c_str(),
                p.consistent ? "" : "  [verify_dataset: inconsistent]");
    std::fflush(stdout);
  }

  bool numbers_checked = false;
  const std::vector<PeerRow> peers = MeasurePeers(dir, runs, &numbers_checked);
  std::printf("\npeers: the same 2,000 spectra of 1,000 floats (%s)\n%-20s %9s %9s %12s\n",
              numbers_checked ? "ncdump's numbers checked against the dataset's"
                              : "ncdump's numbers NOT checked",
              "tool", "seconds", "out MB", "recprint / it");
  const double recprint_peer = peers.front().seconds;
  for (const PeerRow &row : peers) {
    if (row.seconds < 0) {
      std::printf("%-20s %9s\n", row.what.c_str(), "n/a");
      continue;
    }
    std::printf("%-20s %9.3f %9.1f %12.2f\n", row.what.c_str(), row.seconds, Mb(row.output_bytes),
                recprint_peer / row.seconds);
  }

  std::printf("\n%-28s %8s %8s %11s %9s %9s %8s %9s %9s %8s\n", "write_new_object", "records",
              "file MB", "records/s", "plain s", "floor s", "ratio", "journal s", "floor s",
              "ratio");
  const WriteResult writes[] = {
      MeasureWrite(dir, "state changes", 1000, bench::MakeStateChange, runs),
      MeasureWrite(
          dir, "spectra of 1,000 floats", 200, [](int n) { return bench::MakeSpectrum(n); }, runs),
  };
  for (const WriteResult &w : writes) {
    ok = ok && w.ok;
    std::printf("%-28s %8d %8.1f %11.0f %9.3f %9.3f %8.2f %9.3f %9.3f %8.2f%s\n", w.what,
                w.records, Mb(w.bytes), w.records / w.journaled, w.library, w.floor,
                w.library / w.floor, w.journaled, w.journal_floor, w.journaled / w.journal_floor,
                w.ok ? "" : "  [failed]");
  }

  // The targets.
  const DumpResult *small = nullptr, *large_set = nullptr, *spectra = nullptr;
  for (const DumpResult &r : results) {
    if (r.file == "state10k.dset") small = &r;
    if (r.file == "state100k.dset") large_set = &r;
    if (r.file == "spectra.dset") spectra = &r;
  }
  const auto peer = [&](const char *what) {
    for (const PeerRow &row : peers)
      if (row.what == what) return row.seconds;
    return -1.0;
  };
  std::printf("\ntargets\n");
  if (peer("ncdump") > 0)
    std::printf("  spectra dump / ncdump: %.2f (at most 0.4)\n", recprint_peer / peer("ncdump"));
  if (peer("h5dump") > 0)
    std::printf("  spectra dump / h5dump: %.2f\n", recprint_peer / peer("h5dump"));
  if (peer("formatting floor") > 0)
    std::printf("  2,000 spectra dump / formatting floor: %.2f (at most 1.3)\n",
                recprint_peer / peer("formatting floor"));
  if (spectra != nullptr)
    std::printf("  10,000 spectra dump / formatting floor: %.2f (at most 1.3)\n",
                spectra->dump / spectra->fast_floor);
  if (large_set != nullptr)
    std::printf("  100,000 state changes / formatting floor: %.2f (at most 2)\n",
                large_set->dump / large_set->fast_floor);
  if (small != nullptr && large_set != nullptr) {
    std::printf("  dump of 100,000 records / dump of 10,000: %.2f (at most 11)\n",
                large_set->dump / small->dump);
    std::printf("  verify_dataset on 100,000 records / recprint ALL on them: %.2f (below 1)\n",
                large_set->verify / large_set->dump);
    std::printf("  verify_dataset on 100,000 records / on 10,000: %.2f (at most 12)\n",
                large_set->verify / small->verify);
  }
  if (series.size() >= 2 && series.back().check > 0 && series.front().check > 0)
    std::printf("  dset check on 100,000 records / on 10,000: %.2f (at most 12)\n",
                series.back().check / series.front().check);
  for (const DumpResult &r : results)
    std::printf("  %-15s peak %.1f MiB, largest record + 16 MiB = %.1f MiB\n", r.file.c_str(),
                r.max_rss_kib / 1024.0, (r.largest_record + (16L << 20)) / 1048576.0);
  for (const WriteResult &w : writes) {
    std::printf("  write_new_object, journal off, %s / floor: %.2f (at most 1.2)\n", w.what,
                w.library / w.floor);
    std::printf("  write_new_object, journaled, %s / journal's floor: %.2f (at most 1.25)\n",
                w.what, w.journaled / w.journal_floor);
  }

  if (DrawCharts(dir, series, peers))
    std::printf("\ncharts: %s/charts/scaling.png, %s/charts/peers.png\n", dir.c_str(), dir.c_str());
  else
    std::printf("\ncharts not drawn (gnuplot missing or failed); data in %s/charts\n", dir.c_str());
  if (!ok) std::printf("\nsome measurement failed (see the marks above)\n");
  return ok ? 0 : 1;
}
