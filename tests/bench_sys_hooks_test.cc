// The benchmarks' own system-call wrappers (bench/sys_hooks.cc) see exactly
// the calls that the store makes through its call table, so the floors
// they replay are the library's own calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/sys_hooks.h"
#include "util/sys.h"
#include "writer_testutil.h"

namespace {

// One recorded system call. The defaulted equality compares all four fields, so two entries match
// only if kind, descriptor, offset and bytes all agree. A close or fsync stores offset 0 and no
// bytes, which leaves kind and descriptor to tell such entries apart.
struct Op {
  std::string kind;
  int fd;
  // Both write and pwrite are logged under the kind "write", and this field separates them: a
  // pwrite at the start of the file gives 0, a plain write gives -1.
  long offset;  // write: where (-1 for write at the descriptor's offset); truncate: length
  std::string bytes;  // write: the bytes; open, unlink, rename: the paths
  bool operator==(const Op &) const = default;
};

// The recorders are plain functions that capture nothing, so their logs have to be globals. An
// open is logged after the call beneath returns, because the entry needs the new descriptor; the
// other calls are logged before they are handed on. Each log still keeps the order in which the
// store made its calls, since one call finishes before the next begins.
std::vector<Op> m_seam, m_hooks;

// The same recorder twice over: once as the store's table, once as the
// benchmarks' wrappers, each handing on to what lies beneath it (the
// store's real calls land in the wrappers).
#define DSET_RECORDER(log, below)                                                           \
  int log##_open(const char *p, int f, mode_t m) {                                          \
    const int fd = below.open(p, f, m);                                                     \
    log.push_back({"open", fd, 0, p});                                                      \
    return fd;                                                                              \
  }                                                                                         \
  int log##_close(int fd) {                                                                 \
    log.push_back({"close", fd, 0, {}});                                                    \
    return below.close(fd);                                                                 \
  }                                                                                         \
  ssize_t log##_write(int fd, const void *b, size_t n) {                                    \
    log.push_back({"write", fd, -1, std::string(static_cast<const char *>(b), n)});         \
    return below.write(fd, b, n);                                                           \
  }                                                                                         \
  ssize_t log##_pwrite(int fd, const void *b, size_t n, off_t o) {                          \
    log.push_back({"write", fd, static_cast<long>(o), std::string(static_cast<const char *>(b), n)}); \
    return below.pwrite(fd, b, n, o);                                                       \
  }                                                                                         \
  int log##_fsync(int fd) {                                                                 \
    log.push_back({"fsync", fd, 0, {}});                                                    \
    return below.fsync(fd);                                                                 \
  }                                                                                         \
  int log##_ftruncate(int fd, off_t l) {                                                    \
    log.push_back({"ftruncate", fd, static_cast<long>(l), {}});                             \
    return below.ftruncate(fd, l);                                                          \
  }                                                                                         \
  int log##_unlink(const char *p) {                                                         \
    log.push_back({"unlink", -1, 0, p});                                                    \
    return below.unlink(p);                                                                 \
  }                                                                                         \
  int log##_rename(const char *a, const char *b) {                                          \
    log.push_back({"rename", -1, 0, std::string(a) + " " + b});                             \
    return below.rename(a, b);                                                              \
  }

// The second argument is pasted into each function and evaluated at every call. It must name the
// real calls and not the replaceable table: forwarding through dset::sys::calls would lead the
// recorder back into itself.
DSET_RECORDER(m_seam, dset::sys::RealCalls())
DSET_RECORDER(m_hooks, bench::RealSysCalls())
#undef DSET_RECORDER

TEST(BenchSysHooks, SeeTheSameCallsAsTheStoresTable) {
  // If the library's calls bypassed the wrappers, m_hooks would stay empty and the comparison
  // below would say nothing about them, so the test stops here.
  ASSERT_TRUE(bench::LibraryCallsReachHooks());
  testutil::TempDir dir;
  const std::string path = dir.path() + "/hooks.dset";
  ASSERT_TRUE(dstest::CreateEmpty(path));
  OBJECT *spectrum = writertest::MakeAcquisition("Survey", 3, 0, 40);
  OBJECT *state = writertest::MakeStateChange(1);
  ASSERT_NE(spectrum, nullptr);
  ASSERT_NE(state, nullptr);

  // The logs outlive the test body, so a repeated run in the same process would otherwise start
  // with the previous run's entries.
  m_seam.clear();
  m_hooks.clear();
  {
    // Both guards come before the tables are changed, and the block ends them on every way out,
    // including the early return of the ASSERT below.
    dset::sys::ScopedCalls restore_seam;
    bench::ScopedSysCalls restore_hooks;
    dset::sys::calls.open = m_seam_open;
    dset::sys::calls.close = m_seam_close;
    dset::sys::calls.write = m_seam_write;
    dset::sys::calls.pwrite = m_seam_pwrite;
    dset::sys::calls.fsync = m_seam_fsync;
    dset::sys::calls.ftruncate = m_seam_ftruncate;
    dset::sys::calls.unlink = m_seam_unlink;
    dset::sys::calls.rename = m_seam_rename;
    // The initializers are positional and must follow the member order of the struct. Close and
    // fsync have the same signature, so swapping those two would still compile and mislabel the
    // entries.
    bench::sys_calls = {m_hooks_open,  m_hooks_close,     m_hooks_write,  m_hooks_pwrite,
                        m_hooks_fsync, m_hooks_ftruncate, m_hooks_unlink, m_hooks_rename};
    // An open (journal made), journaled commits of a new record and a new
    // version, a batch, and the close.
    DATASET *ds = open_dataset(path.c_str(), DS_MODE_WRITE, UNKNOWN_FIELDS_REJECT);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(write_new_object(ds, spectrum), 0);
    EXPECT_EQ(write_new_object(ds, state), 0);
    EXPECT_EQ(begin_dataset_batch(ds), 0);
    // The same objects are written a second time, now in the opposite order; they remain the
    // test's own and are destroyed after the block.
    EXPECT_EQ(write_new_object(ds, state), 0);
    EXPECT_EQ(write_new_object(ds, spectrum), 0);
    EXPECT_EQ(end_dataset_batch(ds, 1), 0);
    // Closing inside the block puts the calls made by the close into both logs as well.
    EXPECT_EQ(close_dataset(ds), 0);
  }
  obj_destroy(spectrum);
  obj_destroy(state);

  size_t writes = 0, syncs = 0;
  for (const Op &op : m_seam) {
    writes += op.kind == "write";
    syncs += op.kind == "fsync";
  }
  // At least five writes, pwrites included, and three fsyncs are required, so two empty or nearly
  // empty logs cannot pass as equal.
  EXPECT_GT(writes, 4u);
  EXPECT_GT(syncs, 2u);
  // This has to be fatal, because the loop indexes m_hooks by the length of m_seam.
  ASSERT_EQ(m_hooks.size(), m_seam.size());
  for (size_t i = 0; i < m_seam.size(); ++i) {
    // Entries are compared by position, so a changed order fails too. When the message shows the
    // same kind twice, the difference lies in the descriptor, offset or bytes.
    EXPECT_EQ(m_hooks[i], m_seam[i]) << "call " << i << ": " << m_seam[i].kind << " beside "
                                     << m_hooks[i].kind;
  }
}

}  // namespace
