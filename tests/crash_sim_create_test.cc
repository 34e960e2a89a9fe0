// Crash simulation of creating a dataset: every change the creating open
// makes in its directory (files made, written, synced, linked, renamed,
// removed, and the directory's syncs) is recorded at the system-call seam,
// and the directory is rebuilt as a crash after every change, and as
// sampled power cuts, would leave it. A power cut keeps what each file and
// the directory had synced, and of the later changes of each any subset.
// At the dataset's name there must be either nothing or a whole empty
// dataset that a writer can use.
//
// DSET_CRASH_STATES=<n> sets the number of sampled power cuts (300 by
// default) and prints the count tried and the result.
#include <dset/dataset.h>
#include <dset/obj_utils.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "testutil.h"
#include "util/sys.h"
#include "writer_testutil.h"

namespace {

// One change in the directory. Files are numbered in order of creation.
struct Change {
  enum Kind { kMake, kWrite, kTruncate, kSyncFile, kLink, kUnlink, kRename, kSyncDir } kind;
  int file = -1;         // kMake, kWrite, kTruncate, kSyncFile
  std::string name, to;  // names in the directory
  off_t offset = 0;      // kWrite: where; kTruncate: the length
  std::string bytes;     // kWrite
  bool names() const { return kind == kMake || kind == kLink || kind == kUnlink || kind == kRename; }
};

// Records the changes made in one directory for its scope.
class DirectoryRecorder {
 public:
  explicit DirectoryRecorder(const std::string &dir) : dir_(dir + "/") {
    current_ = this;
    using dset::sys::calls;
    using dset::sys::RealCalls;
    calls.open = [](const char *p, int f, mode_t m) {
      const std::string name = current_->Name(p);
      const bool existed = access(p, F_OK) == 0;
      const int fd = RealCalls().open(p, f, m);
      if (fd < 0) return fd;
      if ((f & O_DIRECTORY) != 0) {
        if (std::string(p) + "/" == current_->dir_) current_->dir_fds_[fd] = true;
        return fd;
      }
      if (name.empty()) return fd;
      if (!existed) {
        const int file = current_->files_++;
        current_->names_[name] = file;
        current_->changes_.push_back({Change::kMake, file, name, "", 0, ""});
      }
      if (current_->names_.count(name) != 0) current_->fds_[fd] = current_->names_[name];
      return fd;
    };
    calls.close = [](int fd) {
      current_->fds_.erase(fd);
      current_->dir_fds_.erase(fd);
      return RealCalls().close(fd);
    };
    calls.write = [](int fd, const void *b, size_t n) -> ssize_t {
      const off_t at = RealCalls().lseek(fd, 0, SEEK_CUR);
      const ssize_t put = RealCalls().write(fd, b, n);
      if (put > 0) current_->Wrote(fd, at, b, static_cast<size_t>(put));
      return put;
    };
    calls.pwrite = [](int fd, const void *b, size_t n, off_t o) -> ssize_t {
      const ssize_t put = RealCalls().pwrite(fd, b, n, o);
      if (put > 0) current_->Wrote(fd, o, b, static_cast<size_t>(put));
      return put;
    };
    calls.ftruncate = [](int fd, off_t length) {
      const int r = RealCalls().ftruncate(fd, length);
      if (r == 0 && current_->fds_.count(fd) != 0)
        current_->changes_.push_back({Change::kTruncate, current_->fds_[fd], "", "", length, ""});
      return r;
    };
    calls.fsync = [](int fd) {
      const int r = RealCalls().fsync(fd);
      if (r != 0) return r;
      if (current_->dir_fds_.count(fd) != 0)
        current_->changes_.push_back({Change::kSyncDir, -1, "", "", 0, ""});
      else if (current_->fds_.count(fd) != 0)
        current_->changes_.push_back({Change::kSyncFile, current_->fds_[fd], "", "", 0, ""});
      return r;
    };
    calls.link = [](const char *from, const char *to) {
      const int r = RealCalls().link(from, to);
      if (r == 0) current_->Named(Change::kLink, from, to);
      return r;
    };
    calls.rename = [](const char *from, const char *to) {
      const int r = RealCalls().rename(from, to);
      if (r == 0) current_->Named(Change::kRename, from, to);
      return r;
    };
    calls.rename_noreplace = [](const char *from, const char *to) {
      const int r = RealCalls().rename_noreplace(from, to);
      if (r == 0) current_->Named(Change::kRename, from, to);
      return r;
    };
    calls.unlink = [](const char *p) {
      const int r = RealCalls().unlink(p);
      if (r == 0) current_->Named(Change::kUnlink, p, nullptr);
      return r;
    };
  }
  ~DirectoryRecorder() { current_ = nullptr; }
  DirectoryRecorder(const DirectoryRecorder &) = delete;
  DirectoryRecorder &operator=(const DirectoryRecorder &) = delete;

  const std::vector<Change> &changes() const { return changes_; }

 private:
  // The name inside the directory, or "" for a path elsewhere.
  std::string Name(const char *path) const {
    const std::string p = path;
    if (p.compare(0, dir_.size(), dir_) != 0) return "";
    const std::string rest = p.substr(dir_.size());
    return rest.find('/') == std::string::npos ? rest : "";
  }
  void Wrote(int fd, off_t at, const void *b, size_t n) {
    if (fds_.count(fd) == 0) return;
    changes_.push_back(
        {Change::kWrite, fds_[fd], "", "", at, std::string(static_cast<const char *>(b), n)});
  }
  void Named(Change::Kind kind, const char *from, const char *to) {
    const std::string a = Name(from), b = to != nullptr ? Name(to) : "";
    if (a.empty()) return;
    changes_.push_back({kind, -1, a, b, 0, ""});
    if (kind != Change::kUnlink && names_.count(a) != 0) names_[b] = names_[a];
    if (kind != Change::kLink) names_.erase(a);
  }

  static inline DirectoryRecorder *current_ = nullptr;
  dset::sys::ScopedCalls restore_;
  std::string dir_;
  int files_ = 0;
  std::map<std::string, int> names_;
  std::map<int, int> fds_;
  std::map<int, bool> dir_fds_;
  std::vector<Change> changes_;
};

// The directory as a crash or power cut leaves it: names and the files'
// contents.
struct Directory {
  std::map<std::string, int> names;
  std::map<int, std::string> files;
};

void Apply(Directory &d, const Change &c) {
  switch (c.kind) {
    case Change::kMake:
      d.names[c.name] = c.file;
      d.files[c.file];
      break;
    case Change::kWrite: {
      std::string &f = d.files[c.file];
      const size_t end = static_cast<size_t>(c.offset) + c.bytes.size();
      if (f.size() < end) f.resize(end, '\0');
      f.replace(static_cast<size_t>(c.offset), c.bytes.size(), c.bytes);
      break;
    }
    case Change::kTruncate:
      d.files[c.file].resize(static_cast<size_t>(c.offset), '\0');
      break;
    case Change::kLink:
      if (d.names.count(c.name) != 0) d.names[c.to] = d.names[c.name];
      break;
    case Change::kRename:
      if (d.names.count(c.name) != 0) {
        d.names[c.to] = d.names[c.name];
        d.names.erase(c.name);
      }
      break;
    case Change::kUnlink:
      d.names.erase(c.name);
      break;
    case Change::kSyncFile:
    case Change::kSyncDir:
      break;
  }
}

// After `count` changes: everything (a crash), or (a power cut, `random`
// set) what was synced and any subset of the rest.
Directory After(const std::vector<Change> &changes, size_t count, std::mt19937 *random) {
  count = std::min(count, changes.size());
  std::map<int, size_t> file_synced;
  size_t dir_synced = 0;
  for (size_t i = 0; i < count; ++i) {
    if (changes[i].kind == Change::kSyncFile) file_synced[changes[i].file] = i + 1;
    if (changes[i].kind == Change::kSyncDir) dir_synced = i + 1;
  }
  Directory d;
  std::bernoulli_distribution keep(0.5);
  for (size_t i = 0; i < count; ++i) {
    const Change &c = changes[i];
    const bool synced = c.names() ? i < dir_synced : c.file < 0 || i < file_synced[c.file];
    // A file's data lives with the file; its name only decides whether it
    // can be reached.
    if (c.kind == Change::kMake) d.files[c.file];
    if (random == nullptr || synced || keep(*random)) Apply(d, c);
  }
  return d;
}

// "" when the state is sound: nothing at `name`, or a whole empty dataset.
std::string Check(const std::string &scratch, const Directory &d, const std::string &name) {
  const auto at = d.names.find(name);
  if (at == d.names.end()) return "";
  const std::string path = scratch + "/check.dset";
  unlink((path + "-journal").c_str());
  const auto file = d.files.find(at->second);
  if (!testutil::WriteFile(path, file != d.files.end() ? file->second : ""))
    return "could not write the state";
  writertest::Dataset ds(path, DS_MODE_WRITE);
  if (!ds) return std::string("the file does not open: ") + dataset_perror("open");
  if (get_next_object_number(ds) != 1) return "the new file holds records";
  if (verify_dataset(ds, 0, 0, 0) != 1) return "the new file fails the storage report";
  writertest::Object obj(writertest::MakeAcquisition("first", 1, 0, 4, 1.0f));
  if (write_new_object(ds, obj) != 0) return "the new file cannot be written";
  return "";
}

class CreationCrash : public testing::Test {
 protected:
  void SetUp() override {
    const std::string name = dir_.file("new.dset");
    DirectoryRecorder recorder(dir_.path());
    DATASET *ds = open_dataset(name.c_str(), DS_MODE_CREATE, 0);
    ASSERT_NE(ds, nullptr);
    changes_ = recorder.changes();
    close_dataset(ds);
  }

  testutil::TempDir dir_, scratch_;
  std::vector<Change> changes_;
};

TEST_F(CreationCrash, TheNameAppearsOnlyForAWholeSyncedFile) {
  // The name is given after the layout is synced, and synced itself.
  size_t named = 0, layout_synced = 0, dir_synced = 0;
  for (size_t i = 0; i < changes_.size(); ++i) {
    const Change &c = changes_[i];
    if ((c.kind == Change::kLink || c.kind == Change::kRename) && c.to == "new.dset" && !named)
      named = i + 1;
    if (c.kind == Change::kSyncFile && c.file == 0 && !layout_synced) layout_synced = i + 1;
    if (c.kind == Change::kSyncDir && named && !dir_synced) dir_synced = i + 1;
  }
  ASSERT_GT(named, 0u) << "the dataset was not linked into place";
  EXPECT_LT(layout_synced, named);
  EXPECT_GT(layout_synced, 0u);
  EXPECT_GT(dir_synced, named);
  for (const Change &c : changes_)
    if (c.kind == Change::kMake) {
      EXPECT_NE(c.name, "new.dset") << "the dataset's own name was made empty";
    }
}

TEST_F(CreationCrash, ACrashAfterAnyChangeLeavesNoFileOrAWholeOne) {
  for (size_t k = 0; k <= changes_.size(); ++k)
    EXPECT_EQ(Check(scratch_.path(), After(changes_, k, nullptr), "new.dset"), "")
        << "crash after change " << k << " of " << changes_.size();
}

TEST_F(CreationCrash, SampledPowerCutsLeaveNoFileOrAWholeOne) {
  const char *env = std::getenv("DSET_CRASH_STATES");
  const int samples = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 300;
  std::mt19937 random(20261226);
  int failures = 0;
  for (int i = 0; i < samples; ++i) {
    const size_t k = random() % (changes_.size() + 1);
    const std::string failure = Check(scratch_.path(), After(changes_, k, &random), "new.dset");
    if (!failure.empty()) {
      ++failures;
      ADD_FAILURE() << "power cut after change " << k << " (sample " << i << "): " << failure;
    }
  }
  if (env != nullptr)
    std::printf("creation crash simulation: %d power-cut states tried, %d failed\n", samples,
                failures);
}

// The harness must be able to see damage: the same changes made to a file
// created at the dataset's own name (no temporary name, no link) leave
// states that fail the check.
TEST_F(CreationCrash, HarnessFindsAFileLaidOutInPlace) {
  std::vector<Change> in_place;
  for (Change c : changes_) {
    if (c.kind == Change::kLink || c.kind == Change::kRename) continue;
    if (c.kind == Change::kUnlink && c.name.rfind(".dset-new-", 0) == 0) continue;
    if (c.kind == Change::kMake && c.file == 0) c.name = "new.dset";
    in_place.push_back(std::move(c));
  }
  int failed = 0;
  for (size_t k = 0; k <= in_place.size(); ++k)
    failed += !Check(scratch_.path(), After(in_place, k, nullptr), "new.dset").empty();
  EXPECT_GT(failed, 0);
}

}  // namespace
