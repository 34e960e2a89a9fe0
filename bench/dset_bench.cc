// dset_bench <data-directory> [runs]
//
// Measures, on the datasets that bench_gen built in <data-directory>:
//  - `recprint <file> ALL` as a separate process, its standard output sent
//    to a file: wall time, records and output megabytes per second, and
//    peak resident memory (the child's ru_maxrss);
//  - two floors for the same output, written to a file in the same way
//    (stdio, fully buffered with BUFSIZ, as recprint's standard output):
//      the formatting floor: the very print calls the dump makes, same
//        formats, same values, same order, recorded with a recording print
//        function while obj_dump runs and replayed with fprintf; only the
//        replay is timed. Its output is checked to be byte-identical to
//        recprint's, so the floor is exactly the dump's printing work;
//      the I/O floor: recprint's output bytes written with fwrite, no
//        formatting;
//    and the dump's time as a ratio to each;
//  - verify_dataset (no report printed);
//  - write_new_object: new records written into a fresh file, against a
//    loop of the same writes (the same bytes at the same offsets, recorded
//    from the library's own commits) with one fsync per record; once with
//    the crash journal off, and once with it on (the default) against the
//    journal's floor: the same writes and, per record, the three syncs the
//    journal needs (a 4-byte write to a side file and its sync before the
//    dataset's writes and sync, then the side file emptied and synced).
// Every figure is the median of `runs` runs (default 5). The run prints the
// results and the targets; it never fails on a time.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_data.h"
// The write floor replays the segments of the library's own commits; it
// reads them through the store's system-call table.
#include "dataset/dataset_int.h"
#include "dump/dump_file.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

long FileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

bool SameContents(const std::string &a, const std::string &b) {
  std::FILE *fa = std::fopen(a.c_str(), "rb");
  std::FILE *fb = std::fopen(b.c_str(), "rb");
  bool same = fa != nullptr && fb != nullptr;
  static char ba[1 << 16], bb[1 << 16];
  while (same) {
    const size_t na = std::fread(ba, 1, sizeof ba, fa);
    const size_t nb = std::fread(bb, 1, sizeof bb, fb);
    same = na == nb && std::memcmp(ba, bb, na) == 0;
    if (na == 0) break;
  }
  if (fa != nullptr) std::fclose(fa);
  if (fb != nullptr) std::fclose(fb);
  return same;
}

// A file written through stdio the way recprint writes its standard output
// to a file: fully buffered, BUFSIZ bytes.
std::FILE *OpenOutput(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "w");
  if (f != nullptr) std::setvbuf(f, nullptr, _IOFBF, BUFSIZ);
  return f;
}

// ---- recprint as a child process ----

struct ProcessRun {
  double seconds = 0;
  long max_rss_kib = 0;
  bool ok = false;
};

ProcessRun RunRecprint(const std::string &dataset, const std::string &output) {
  ProcessRun run;
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) return run;
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    close(out);
    execl(RECPRINT_PATH, "recprint", dataset.c_str(), "ALL", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out);
  if (pid < 0) return run;
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.seconds = Seconds(start, Clock::now());
  run.max_rss_kib = usage.ru_maxrss;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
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

// Records print calls and replays them, timed, into the output.
class Tape {
 public:
  explicit Tape(std::FILE *out) : out_(out) { calls_.reserve(kFlushAt); }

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

  // Flushes and closes the output, timed like the dump's exit flush.
  bool Close() {
    Flush();
    const auto start = Clock::now();
    const bool ok = std::fclose(out_) == 0;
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
        std::fprintf(out_, c.format);
        break;
      case 1:
        std::fprintf(out_, c.format, i(a[0]));
        break;
      case 2:
        std::fprintf(out_, c.format, a[0].l);
        break;
      case 3:
        std::fprintf(out_, c.format, a[0].d);
        break;
      case 4:
        std::fprintf(out_, c.format, s(a[0]));
        break;
      case 5:
        std::fprintf(out_, c.format, i(a[0]), i(a[1]));
        break;
      case 6:
        std::fprintf(out_, c.format, i(a[0]), s(a[1]));
        break;
      case 7:
        std::fprintf(out_, c.format, s(a[0]), i(a[1]));
        break;
    }
  }
#pragma GCC diagnostic pop

  std::FILE *out_;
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
FloorRun FormattingFloor(const std::string &dataset, const std::string &output) {
  FloorRun run;
  std::FILE *out = OpenOutput(output);
  if (out == nullptr) return run;
  Tape tape(out);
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
      tape.Flush();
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
int m_recording_fd = -1;

// Runs at the sync that ends every commit: the segments are in the file
// and still listed in the transaction.
int RecordingFsync(int fd) {
  WriteOp op;
  struct stat st;
  op.file_size = fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : -1;
  for (const SEGMENT &seg : pending_segments()) {
    std::string bytes(static_cast<size_t>(seg.seg_len), '\0');
    if (seg.seg_obj == nullptr)
      std::memcpy(bytes.data(), seg.seg_data, bytes.size());
    else if (pread(m_recording_fd, bytes.data(), bytes.size(), seg.seg_offset) != seg.seg_len)
      op.file_size = -1;
    op.writes.emplace_back(seg.seg_offset, std::move(bytes));
  }
  m_recording->push_back(std::move(op));
  return fsync(fd);
}

bool CreateEmpty(const std::string &path) {
  unlink(path.c_str());
  DATASET *ds = open_dataset(path.c_str(), DS_MODE_CREATE, UNKNOWN_FIELDS_REJECT);
  if (ds == nullptr) return false;
  close_dataset(ds);
  return true;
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
    m_recording_fd = open(path.c_str(), O_RDONLY);
    dset::sys::calls.fsync = RecordingFsync;
  }
  bool ok = true;
  const auto start = Clock::now();
  for (OBJECT *o : objects) ok = ok && write_new_object(ds, o) == 0;
  const double seconds = Seconds(start, Clock::now());
  if (record != nullptr) {
    dset::sys::calls.fsync = dset::sys::RealCalls().fsync;
    close(m_recording_fd);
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
  double dump = 0, format_floor = 0, io_floor = 0, verify = 0;
  long output_bytes = 0, max_rss_kib = 0, largest_record = 0;
  int records = 0;
  bool identical = false, consistent = false, ok = true;
};

DumpResult MeasureDump(const std::string &dir, const bench::DatasetKind &kind, int runs) {
  DumpResult r;
  r.file = kind.file;
  r.description = kind.description;
  const std::string path = dir + "/" + kind.file;
  const std::string dump_out = dir + "/out/dump.txt", floor_out = dir + "/out/floor.txt";
  std::vector<double> dump, format, io, verify;
  for (int i = 0; i < runs; ++i) {
    const ProcessRun p = RunRecprint(path, dump_out);
    r.ok = r.ok && p.ok;
    dump.push_back(p.seconds);
    r.max_rss_kib = std::max(r.max_rss_kib, p.max_rss_kib);
  }
  r.output_bytes = FileSize(dump_out);
  for (int i = 0; i < runs; ++i) {
    const FloorRun f = FormattingFloor(path, floor_out);
    r.ok = r.ok && f.ok;
    format.push_back(f.seconds);
    r.records = f.records;
    r.largest_record = f.largest_record;
    if (i == 0) r.identical = SameContents(dump_out, floor_out);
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
  r.format_floor = Median(format);
  r.io_floor = Median(io);
  r.verify = Median(verify);
  return r;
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
  const std::string dir = argv[1];
  const int runs = argc == 3 ? std::max(1, std::atoi(argv[2])) : 5;
  if (access((dir + "/" + bench::kCompleteStamp).c_str(), F_OK) != 0) {
    std::fprintf(stderr, "dset_bench: no complete datasets in %s; run bench_gen first\n",
                 dir.c_str());
    return 1;
  }
  mkdir((dir + "/out").c_str(), 0777);

  std::printf("dset benchmark: medians of %d runs; recprint ALL, output to a file\n\n", runs);
  std::printf("%-15s %8s %9s %10s %8s %8s %9s %7s %7s %9s %9s %8s\n", "dataset", "records",
              "dump s", "records/s", "out MB", "MB/s", "peak MiB", "x fmt", "x I/O", "fmt s",
              "I/O s", "verify s");
  std::vector<DumpResult> results;
  bool ok = true;
  for (const bench::DatasetKind &kind : bench::kDatasets) {
    const DumpResult r = MeasureDump(dir, kind, runs);
    results.push_back(r);
    ok = ok && r.ok && r.identical && r.consistent;
    std::printf("%-15s %8d %9.3f %10.0f %8.1f %8.1f %9.1f %7.2f %7.2f %9.3f %9.3f %8.3f%s%s\n",
                r.file.c_str(), r.records, r.dump, r.records / r.dump, Mb(r.output_bytes),
                Mb(r.output_bytes) / r.dump, r.max_rss_kib / 1024.0, r.dump / r.format_floor,
                r.dump / r.io_floor, r.format_floor, r.io_floor, r.verify,
                r.identical ? "" : "  [floor output differs]",
                r.consistent ? "" : "  [verify_dataset: inconsistent]");
    std::fflush(stdout);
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
  std::printf("\ntargets\n");
  if (small != nullptr && large_set != nullptr)
    std::printf("  dump of 100,000 records / dump of 10,000: %.2f (at most 12)\n",
                large_set->dump / small->dump);
  if (spectra != nullptr)
    std::printf("  spectra dump / formatting floor: %.2f (at most 1.3)\n",
                spectra->dump / spectra->format_floor);
  for (const DumpResult &r : results)
    std::printf("  %-15s peak %.1f MiB, largest record + 16 MiB = %.1f MiB\n", r.file.c_str(),
                r.max_rss_kib / 1024.0, (r.largest_record + (16L << 20)) / 1048576.0);
  for (const WriteResult &w : writes) {
    std::printf("  write_new_object, journal off, %s / floor: %.2f (at most 1.2)\n", w.what,
                w.library / w.floor);
    std::printf("  write_new_object, journaled, %s / journal's floor: %.2f (at most 1.25)\n",
                w.what, w.journaled / w.journal_floor);
  }
  if (!ok) std::printf("\nsome measurement failed (see the marks above)\n");
  return ok ? 0 : 1;
}
