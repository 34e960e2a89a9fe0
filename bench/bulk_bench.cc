// bulk_bench <data-directory> <disk-directory> [runs]
//
// Measures the work a user does with many records, each against a peer in
// the same run (medians of `runs` runs, default 5; one commit each of at
// most 3, the exports of one unless BENCH_EXPORT_RUNS says more):
//  - a batch: kBatchSpectra spectra of 1,000 floats with their position
//    tables written into a fresh dataset between begin_dataset_batch and
//    end_dataset_batch, in <disk-directory> (it must not be tmpfs, where a
//    sync costs nothing; the run says so when it is), against
//      the floor: every write, truncation and sync the batch made, at the
//        system-call seam, replayed with pwrite, ftruncate and fsync on
//        files in the same state (the two datasets are checked to be
//        identical);
//      the same records written one commit each (write_new_object with the
//        journal);
//      SQLite inserting the same records' XDR bytes as blobs in one
//        transaction (its defaults: a rollback journal, full syncs);
//    and the batch's peak memory beyond the records it was handed, against
//    the bytes it wrote;
//  - the HDF5 export of kExportSpectra spectra of 200 floats (spectra100k.dset
//    from bench_gen), default layout, by the dset command, against h5py
//    writing the same groups, datasets and attributes (bench/h5py_peer.py
//    reads the export back and writes it again; only the writing is timed);
//    the stacked layout against recprint ALL dumping the same file to a file;
//    the exports' peak memory and the default layout's metadata per record
//    (one run: h5py takes minutes; BENCH_EXPORT_RUNS=n for more);
//  - `dset check` on 100,000 state changes (state100k.dset) against
//    recprint ALL on the same file; both as processes, output to a file.
// BENCH_QUICK=1 makes every count a tenth; BENCH_ONLY=batch, exports or
// check runs that part alone. The run prints each ratio beside
// its goal, writes them as a data file and draws them with gnuplot as
// <data-directory>/charts/bulk.png; it never fails on a time.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_data.h"
// The floor records the batch's system calls through the store's table.
#include "bench/bench_util.h"
#include "bench/sys_hooks.h"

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

bool OnTmpfs(const std::string &dir) {
  struct statfs fs;
  return statfs(dir.c_str(), &fs) == 0 && fs.f_type == 0x01021994;  // TMPFS_MAGIC
}

int Scaled(int n) { return std::getenv("BENCH_QUICK") != nullptr ? n / 10 : n; }

// False when BENCH_ONLY names another part.
bool Runs(const char *part) {
  const char *only = std::getenv("BENCH_ONLY");
  return only == nullptr || std::strcmp(only, part) == 0;
}

// ---- the batch's system calls, recorded and replayed ----

struct SysOp {
  enum Kind { kOpen, kClose, kWrite, kFsync, kTruncate, kUnlink, kRename } kind;
  int fd = -1;
  std::string path, to;  // kOpen, kUnlink, kRename
  int flags = 0;
  off_t offset = 0;  // kWrite: where; kTruncate: the length
  std::string bytes;
};

std::vector<SysOp> *m_ops = nullptr;

int RecordOpen(const char *path, int flags, mode_t mode) {
  const int fd = bench::RealSysCalls().open(path, flags, mode);
  if (fd >= 0) m_ops->push_back({SysOp::kOpen, fd, path, {}, flags, 0, {}});
  return fd;
}
int RecordClose(int fd) {
  m_ops->push_back({SysOp::kClose, fd, {}, {}, 0, 0, {}});
  return bench::RealSysCalls().close(fd);
}
ssize_t RecordWrite(int fd, const void *buffer, size_t count) {
  const off_t at = lseek(fd, 0, SEEK_CUR);
  const ssize_t n = bench::RealSysCalls().write(fd, buffer, count);
  if (n > 0)
    m_ops->push_back({SysOp::kWrite, fd, {}, {}, 0, at,
                      std::string(static_cast<const char *>(buffer), static_cast<size_t>(n))});
  return n;
}
ssize_t RecordPwrite(int fd, const void *buffer, size_t count, off_t offset) {
  const ssize_t n = bench::RealSysCalls().pwrite(fd, buffer, count, offset);
  if (n > 0)
    m_ops->push_back({SysOp::kWrite, fd, {}, {}, 0, offset,
                      std::string(static_cast<const char *>(buffer), static_cast<size_t>(n))});
  return n;
}
int RecordFsync(int fd) {
  m_ops->push_back({SysOp::kFsync, fd, {}, {}, 0, 0, {}});
  return bench::RealSysCalls().fsync(fd);
}
int RecordTruncate(int fd, off_t length) {
  m_ops->push_back({SysOp::kTruncate, fd, {}, {}, 0, length, {}});
  return bench::RealSysCalls().ftruncate(fd, length);
}
int RecordUnlink(const char *path) {
  m_ops->push_back({SysOp::kUnlink, -1, path, {}, 0, 0, {}});
  return bench::RealSysCalls().unlink(path);
}
int RecordRename(const char *from, const char *to) {
  m_ops->push_back({SysOp::kRename, -1, from, to, 0, 0, {}});
  return bench::RealSysCalls().rename(from, to);
}

// Records the system calls `work` makes through the store's table.
template <typename Work>
bool RecordCalls(std::vector<SysOp> *ops, Work work) {
  bench::ScopedSysCalls restore;
  m_ops = ops;
  bench::sys_calls.open = RecordOpen;
  bench::sys_calls.close = RecordClose;
  bench::sys_calls.write = RecordWrite;
  bench::sys_calls.pwrite = RecordPwrite;
  bench::sys_calls.fsync = RecordFsync;
  bench::sys_calls.ftruncate = RecordTruncate;
  bench::sys_calls.unlink = RecordUnlink;
  bench::sys_calls.rename = RecordRename;
  const bool ok = work();
  m_ops = nullptr;
  return ok;
}

// Replays the recorded calls with every path under `from` moved to `to`;
// only the replay is timed. -1 when a call fails.
double ReplayCalls(const std::vector<SysOp> &ops, const std::string &from, const std::string &to) {
  const auto moved = [&](const std::string &path) {
    return path.compare(0, from.size(), from) == 0 ? to + path.substr(from.size()) : path;
  };
  std::map<int, int> fds;  // recorded descriptor: replay's
  bool ok = true;
  const auto start = Clock::now();
  for (const SysOp &op : ops) {
    switch (op.kind) {
      case SysOp::kOpen: {
        const int fd = open(moved(op.path).c_str(), op.flags & ~O_EXCL, 0600);
        ok = ok && fd >= 0;
        fds[op.fd] = fd;
        break;
      }
      case SysOp::kClose:
        if (fds.count(op.fd) != 0) close(fds[op.fd]);
        fds.erase(op.fd);
        break;
      case SysOp::kWrite:
        ok = ok && fds.count(op.fd) != 0 &&
             pwrite(fds[op.fd], op.bytes.data(), op.bytes.size(), op.offset) ==
                 static_cast<ssize_t>(op.bytes.size());
        break;
      case SysOp::kFsync:
        ok = ok && fds.count(op.fd) != 0 && fsync(fds[op.fd]) == 0;
        break;
      case SysOp::kTruncate:
        ok = ok && fds.count(op.fd) != 0 && ftruncate(fds[op.fd], op.offset) == 0;
        break;
      case SysOp::kUnlink:
        unlink(moved(op.path).c_str());
        break;
      case SysOp::kRename:
        ok = ok && rename(moved(op.path).c_str(), moved(op.to).c_str()) == 0;
        break;
    }
  }
  const double seconds = Seconds(start, Clock::now());
  for (const auto &[recorded, fd] : fds) close(fd);
  return ok ? seconds : -1;
}

// ---- the batch and its peers ----

#ifdef DSET_BENCH_HAVE_BATCH
constexpr bool kHaveBatch = true;

// Writes every OBJECT into the empty dataset at `path` in one batch; seconds
// from the open to the close, or -1.
double WriteBatch(const std::string &path, const std::vector<OBJECT *> &objects) {
  const auto start = Clock::now();
  DATASET *ds = open_dataset(path.c_str(), DS_MODE_WRITE, UNKNOWN_FIELDS_REJECT);
  if (ds == nullptr) return -1;
  bool ok = begin_dataset_batch(ds) == 0;
  for (OBJECT *o : objects) ok = ok && write_new_object(ds, o) == 0;
  ok = end_dataset_batch(ds, ok ? 1 : 0) == 0 && ok;
  close_dataset(ds);
  return ok ? Seconds(start, Clock::now()) : -1;
}
#else
constexpr bool kHaveBatch = false;
double WriteBatch(const std::string &, const std::vector<OBJECT *> &) { return -1; }
#endif

// The same records one journaled commit each.
double WriteEach(const std::string &path, const std::vector<OBJECT *> &objects) {
  const auto start = Clock::now();
  DATASET *ds = open_dataset(path.c_str(), DS_MODE_WRITE, UNKNOWN_FIELDS_REJECT);
  if (ds == nullptr) return -1;
  bool ok = true;
  for (OBJECT *o : objects) ok = ok && write_new_object(ds, o) == 0;
  close_dataset(ds);
  return ok ? Seconds(start, Clock::now()) : -1;
}

// The records' XDR encodings, as SQLite's blobs.
std::vector<std::string> Encode(const std::vector<OBJECT *> &objects) {
  std::vector<std::string> blobs;
  for (OBJECT *o : objects) {
    std::string bytes(static_cast<size_t>(obj_calculate_xdr_size(o)), '\0');
    XDR x;
    xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), XDR_ENCODE);
    OBJECT *ref = o;
    if (!xdr_OBJECT(&x, &ref)) bytes.clear();
    xdr_destroy(&x);
    blobs.push_back(std::move(bytes));
  }
  return blobs;
}

double SqliteInsert(const std::string &path, const std::vector<std::string> &blobs) {
  unlink(path.c_str());
  unlink((path + "-journal").c_str());
  const auto start = Clock::now();
  sqlite3 *db = nullptr;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db,
                         "CREATE TABLE records(number INTEGER PRIMARY KEY, body BLOB NOT NULL);"
                         "BEGIN;",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt *insert = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO records(body) VALUES (?)", -1, &insert,
                                nullptr) == SQLITE_OK;
  for (const std::string &b : blobs) {
    ok = ok && sqlite3_bind_blob(insert, 1, b.data(), static_cast<int>(b.size()), SQLITE_STATIC) ==
                   SQLITE_OK &&
         sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
  }
  sqlite3_finalize(insert);
  ok = ok && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
  ok = sqlite3_close(db) == SQLITE_OK && ok;
  return ok ? Seconds(start, Clock::now()) : -1;
}

long StatusKib(const char *key) {
  std::FILE *f = std::fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  const size_t n = std::strlen(key);
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, key, n) == 0) kib = std::atol(line + n);
  if (f != nullptr) std::fclose(f);
  return kib;
}

// The batch's peak memory beyond what the process held before it, in a
// child (so that nothing freed by earlier runs is reused): KiB, or -1.
long BatchPeakKib(const std::string &path, const std::vector<OBJECT *> &objects) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    const long before = StatusKib("VmRSS:");
    // Resets the peak to the present size.
    std::FILE *clear = std::fopen("/proc/self/clear_refs", "w");
    if (clear != nullptr) {
      std::fputs("5", clear);
      std::fclose(clear);
    }
    long grown = -1;
    if (WriteBatch(path, objects) >= 0) grown = StatusKib("VmHWM:") - before;
    const ssize_t n = write(pipe_fds[1], &grown, sizeof grown);
    _exit(n == sizeof grown ? 0 : 1);
  }
  close(pipe_fds[1]);
  long grown = -1;
  if (pid > 0 && read(pipe_fds[0], &grown, sizeof grown) != sizeof grown) grown = -1;
  close(pipe_fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return grown;
}

struct BatchResult {
  int records = 0;
  long bytes = 0;  // the dataset's size after the batch
  double batch = -1, floor = -1, each = -1, sqlite = -1;
  long peak_kib = -1;
  bool identical = false, tmpfs = false;
};

BatchResult MeasureBatch(const std::string &disk, int runs) {
  BatchResult r;
  r.records = Scaled(bench::kSpectra);
  r.tmpfs = OnTmpfs(disk);
  std::vector<OBJECT *> objects;
  for (int n = 1; n <= r.records; ++n) objects.push_back(bench::MakeSpectrum(n));
  const std::string path = disk + "/batch.dset", floor_dir = disk + "/floor";
  const std::string floor_path = floor_dir + "/batch.dset";
  mkdir(floor_dir.c_str(), 0777);
  const std::vector<std::string> blobs = Encode(objects);
  if (kHaveBatch) {
    std::vector<SysOp> ops;
    bool ok = CreateEmpty(path) &&
              RecordCalls(&ops, [&] { return WriteBatch(path, objects) >= 0; });
    std::vector<double> batch, floor, sqlite;
    for (int i = 0; ok && i < runs; ++i) {
      // Alternate, so that all see the same state of the disk.
      ok = CreateEmpty(path) && CreateEmpty(floor_path);
      batch.push_back(ok ? WriteBatch(path, objects) : -1);
      floor.push_back(ok ? ReplayCalls(ops, disk, floor_dir) : -1);
      sqlite.push_back(SqliteInsert(disk + "/batch.sqlite", blobs));
      ok = batch.back() >= 0 && floor.back() >= 0;
    }
    r.bytes = FileSize(path);
    r.identical = ok && SameContents(path, floor_path);
    if (ok) {
      r.batch = Median(batch);
      r.floor = Median(floor);
      r.sqlite = Median(sqlite);
      if (CreateEmpty(path)) r.peak_kib = BatchPeakKib(path, objects);
    }
  } else {
    std::vector<double> sqlite;
    for (int i = 0; i < runs; ++i) sqlite.push_back(SqliteInsert(disk + "/batch.sqlite", blobs));
    r.sqlite = Median(sqlite);
  }
  // One commit each is slow: three runs at most.
  std::vector<double> each;
  for (int i = 0; i < std::min(runs, 3); ++i)
    if (CreateEmpty(path)) each.push_back(WriteEach(path, objects));
  r.each = std::find(each.begin(), each.end(), -1.0) == each.end() ? Median(each) : -1;
  for (OBJECT *o : objects) obj_destroy(o);
  unlink(path.c_str());
  unlink(floor_path.c_str());
  rmdir(floor_dir.c_str());
  unlink((disk + "/batch.sqlite").c_str());
  return r;
}

// ---- the exports and the check ----

struct ExportResult {
  int records = 0, runs = 0;
  double records_layout = -1, h5py = -1, stacked = -1, recprint = -1;
  long records_kib = 0, stacked_kib = 0, recprint_kib = 0;
  double metadata_per_record = -1;  // bytes, from the peer's reading of the export
  long records_bytes = 0, stacked_bytes = 0;
};

ExportResult MeasureExports(const std::string &dir) {
  ExportResult r;
  r.records = Scaled(bench::kExportSpectra);
  const std::string dataset = dir + "/" + bench::kExportDataset;
  const std::string selection = "1-" + std::to_string(r.records);
  const std::string out = dir + "/out";
  const std::string records_h5 = out + "/records.h5", stacked_h5 = out + "/stacked.h5";
  const std::string peer_h5 = out + "/peer.h5", dump = out + "/dump.txt";
  const bool have_h5py = std::system("/usr/bin/python3 -c 'import h5py' 2>/dev/null") == 0;
  std::vector<double> records, h5py, stacked, recprint;
  // h5py takes minutes on 100,000 records: one run unless BENCH_EXPORT_RUNS.
  const char *export_runs = std::getenv("BENCH_EXPORT_RUNS");
  const int n_runs = export_runs != nullptr ? std::max(1, std::atoi(export_runs)) : 1;
  for (int i = 0; i < n_runs; ++i) {
    const ProcessRun a = RunCommand(
        {DSET_CLI_PATH, "export", dataset, selection, "-f", "hdf5", "-o", records_h5}, "/dev/null");
    records.push_back(a.seconds);
    r.records_kib = std::max(r.records_kib, a.max_rss_kib);
    if (have_h5py && a.seconds >= 0) {
      const ProcessRun p =
          RunCommand({"/usr/bin/python3", H5PY_PEER_PATH, records_h5, peer_h5}, "");
      double seconds = -1, metadata = -1;
      if (p.seconds >= 0 && std::sscanf(p.output.c_str(), "%lf %lf", &seconds, &metadata) == 2) {
        h5py.push_back(seconds);
        r.metadata_per_record = metadata / r.records;
      }
    }
    const ProcessRun s = RunCommand({DSET_CLI_PATH, "export", dataset, selection, "-f", "hdf5",
                                     "--layout", "stacked", "-o", stacked_h5},
                                    "/dev/null");
    stacked.push_back(s.seconds);
    r.stacked_kib = std::max(r.stacked_kib, s.max_rss_kib);
    const ProcessRun d = RunCommand({RECPRINT_PATH, dataset, "ALL"}, dump);
    recprint.push_back(d.seconds);
    r.recprint_kib = std::max(r.recprint_kib, d.max_rss_kib);
  }
  const auto median = [](const std::vector<double> &v) {
    return v.empty() || std::find(v.begin(), v.end(), -1.0) != v.end() ? -1.0 : Median(v);
  };
  r.runs = n_runs;
  r.records_layout = median(records);
  r.h5py = median(h5py);
  r.stacked = median(stacked);
  r.recprint = median(recprint);
  r.records_bytes = FileSize(records_h5);
  r.stacked_bytes = FileSize(stacked_h5);
  for (const std::string &f : {records_h5, stacked_h5, peer_h5, dump}) unlink(f.c_str());
  return r;
}

struct CheckResult {
  double check = -1, recprint = -1;
};

CheckResult MeasureCheck(const std::string &dir, int runs) {
  CheckResult r;
  const std::string dataset = dir + "/state100k.dset", out = dir + "/out/check.txt";
  std::vector<double> check, recprint;
  for (int i = 0; i < runs; ++i) {
    check.push_back(RunCommand({DSET_CLI_PATH, "check", dataset}, out).seconds);
    recprint.push_back(RunCommand({RECPRINT_PATH, dataset, "ALL"}, out).seconds);
  }
  if (std::find(check.begin(), check.end(), -1.0) == check.end()) r.check = Median(check);
  if (std::find(recprint.begin(), recprint.end(), -1.0) == recprint.end())
    r.recprint = Median(recprint);
  unlink(out.c_str());
  return r;
}

// ---- the chart ----

struct Ratio {
  const char *what;  // the comparison
  double value;      // ours against the peer; -1: not measured
  const char *goal;
};

bool DrawChart(const std::string &dir, const std::vector<Ratio> &ratios) {
  const std::string charts = dir + "/charts";
  mkdir(charts.c_str(), 0777);
  std::FILE *f = std::fopen((charts + "/bulk.dat").c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f, "# comparison ratio goal (the comparisons that ran)\n");
  int bars = 0;
  for (const Ratio &r : ratios) {
    if (r.value < 0) continue;
    std::fprintf(f, "\"%s\\n(goal %s)\" %f\n", r.what, r.goal, r.value);
    ++bars;
  }
  std::fclose(f);
  f = std::fopen((charts + "/bulk.gp").c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f,
               "set terminal pngcairo size 1100,540 noenhanced\n"
               "set output '%s/bulk.png'\n"
               "set title 'Bulk work against its peers: our time / the peer''s time (log scale)'\n"
               "set grid ytics\n"
               "set logscale y\n"
               "set style fill solid 0.8 border -1\n"
               "set boxwidth 0.6\n"
               "set xrange [-0.6:%d-0.4]\n"
               "set key off\n"
               "set xtics font ',9'\n"
               "set bmargin 4\n"
               "plot '%s/bulk.dat' using 0:2:xtic(1) with boxes linecolor rgb '#4060a0', \\\n"
               "     '' using 0:2:(sprintf('%%.3f', $2)) with labels offset 0,0.8, \\\n"
               "     1 with lines linecolor rgb '#a04040' dashtype 2\n",
               charts.c_str(), bars, charts.c_str());
  std::fclose(f);
  if (bars == 0 || !Installed("gnuplot")) return false;
  const std::string command = "gnuplot '" + charts + "/bulk.gp'";
  return std::system(command.c_str()) == 0;
}

std::string Figure(double v, const char *format = "%.3f") {
  if (v < 0) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

double RatioOf(double a, double b) { return a > 0 && b > 0 ? a / b : -1; }

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: bulk_bench <data-directory> <disk-directory> [runs]\n");
    return 2;
  }
  // The floors replay what was recorded: without the wrappers they would be empty.
  if (!bench::LibraryCallsReachHooks()) {
    std::fprintf(stderr, "bulk_bench: the library's system calls do not reach the benchmark's wrappers\n");
    return 1;
  }
  const std::string dir = argv[1];
  mkdir(argv[2], 0777);
  // The store names its files by their absolute paths; the floor's replay
  // moves them from this directory to its own.
  char *absolute = realpath(argv[2], nullptr);
  if (absolute == nullptr) {
    std::fprintf(stderr, "bulk_bench: %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  const std::string disk = absolute;
  std::free(absolute);
  const int runs = argc == 4 ? std::max(1, std::atoi(argv[3])) : 5;
  if (access((dir + "/" + bench::kCompleteStamp).c_str(), F_OK) != 0) {
    std::fprintf(stderr, "bulk_bench: no complete datasets in %s; run bench_gen first\n",
                 dir.c_str());
    return 1;
  }
  mkdir((dir + "/out").c_str(), 0777);
  std::printf("bulk benchmark: medians of %d runs (one commit each: of %d)%s\n\n", runs,
              std::min(runs, 3), std::getenv("BENCH_QUICK") != nullptr ? "; BENCH_QUICK" : "");

  // The exports and the check first: a child's peak memory counts what the
  // parent held when it forked, so the parent is still small.
  const ExportResult e = Runs("exports") ? MeasureExports(dir) : ExportResult{};
  const CheckResult c = Runs("check") ? MeasureCheck(dir, runs) : CheckResult{};
  const BatchResult b = Runs("batch") ? MeasureBatch(disk, runs) : BatchResult{};
  std::printf("batch: %d spectra of 1,000 floats + position table, in %s%s\n", b.records,
              disk.c_str(), b.tmpfs ? " (tmpfs: syncs cost nothing, the floors mean little)" : "");
  if (!kHaveBatch) std::printf("  the library has no batch calls: batch not measured\n");
  std::printf("  %-34s %9s s  %s\n", "batch (open, writes, commit)", Figure(b.batch).c_str(),
              b.identical || !kHaveBatch ? "" : "[floor's file differs]");
  std::printf("  %-34s %9s s\n", "floor (its writes and syncs)", Figure(b.floor).c_str());
  std::printf("  %-34s %9s s\n", "one journaled commit each", Figure(b.each).c_str());
  std::printf("  %-34s %9s s\n", "SQLite, one transaction", Figure(b.sqlite).c_str());
  std::printf("  batch file %.1f MB, peak memory beyond the records %s MiB\n", b.bytes / 1e6,
              Figure(b.peak_kib / 1024.0, "%.1f").c_str());

  std::printf("\nexports: %d spectra of 200 floats + position table (%s), %d run%s\n",
              e.records, bench::kExportDataset, e.runs, e.runs == 1 ? "" : "s");
  std::printf("  %-34s %9s s  peak %5.1f MiB  %7.1f MB\n", "dset export -f hdf5",
              Figure(e.records_layout).c_str(), e.records_kib / 1024.0, e.records_bytes / 1e6);
  std::printf("  %-34s %9s s\n", "h5py writing the same", Figure(e.h5py).c_str());
  std::printf("  %-34s %9s s  peak %5.1f MiB  %7.1f MB\n", "dset export --layout stacked",
              Figure(e.stacked).c_str(), e.stacked_kib / 1024.0, e.stacked_bytes / 1e6);
  std::printf("  %-34s %9s s  peak %5.1f MiB\n", "recprint ALL", Figure(e.recprint).c_str(),
              e.recprint_kib / 1024.0);
  std::printf("  default layout: %s bytes of metadata per record\n",
              Figure(e.metadata_per_record, "%.0f").c_str());

  std::printf("\ncheck: 100,000 state changes\n  %-34s %9s s\n  %-34s %9s s\n", "dset check",
              Figure(c.check).c_str(), "recprint ALL", Figure(c.recprint).c_str());

  const std::vector<Ratio> ratios = {
      {"batch / floor", RatioOf(b.batch, b.floor), "<= 1.3"},
      {"batch / one commit each", RatioOf(b.batch, b.each), "<= 0.05"},
      {"batch / SQLite", RatioOf(b.batch, b.sqlite), "<= 1"},
      {"hdf5 export / h5py", RatioOf(e.records_layout, e.h5py), "<= 0.5"},
      {"stacked export / recprint", RatioOf(e.stacked, e.recprint), "<= 1"},
      {"dset check / recprint", RatioOf(c.check, c.recprint), "<= 1"},
  };
  std::printf("\ntargets (our time / the peer's)\n");
  for (const Ratio &r : ratios)
    std::printf("  %-28s %8s  (goal %s)\n", r.what, Figure(r.value).c_str(), r.goal);
  if (b.each > 0 && b.batch > 0)
    std::printf("  the batch is %.1f times as fast as one commit each (goal: at least 20)\n",
                b.each / b.batch);
  if (b.peak_kib >= 0 && b.bytes > 0)
    std::printf("  the batch's peak memory / its bytes: %.2f\n", b.peak_kib * 1024.0 / b.bytes);
  if (DrawChart(dir, ratios))
    std::printf("\nchart: %s/charts/bulk.png\n", dir.c_str());
  else
    std::printf("\nchart not drawn (gnuplot missing or failed); data in %s/charts\n", dir.c_str());
  return 0;
}
