// Failures the system gives rarely and no test can bring about by itself: a
// close that reports a lost write (NFS, quotas), a temporary file that cannot
// be read back (a disk error), a directory whose status or listing cannot be
// had. This program has its own close(), ftruncate(), pread(), fstat(),
// fstatat() and readdir(), which pass every call to the system until a test
// arms them; that is why it is a program of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>
#include <string>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "chunk_split.h"
#include "convert_file.h"
#include "memory_io.h"
#include "parallel_pass.h"
#include "test_support.h"
#include "tree_walk.h"

namespace {

// What the armed calls fail: a close of the file at this path, a read of a
// file in this directory by any thread but `g_reader_spared`.
char g_close_path[4096];
std::atomic<bool> g_close_armed{false};
// And a truncation of the file at this path.
char g_truncate_path[4096];
std::atomic<bool> g_truncate_armed{false};
char g_read_dir[4096];
pthread_t g_reader_spared;
std::atomic<bool> g_read_armed{false};
// A status asked of the directory at this path (fstat), or of the entry
// g_stat_entry of it (fstatat).
char g_stat_dir[4096];
std::atomic<bool> g_fstat_armed{false};
char g_stat_entry[256];
std::atomic<bool> g_fstatat_armed{false};
// A listing of that directory: failing at once, or saying every entry's
// type is unknown (as file systems without d_type do).
std::atomic<bool> g_readdir_fails{false};
std::atomic<bool> g_readdir_untyped{false};
// A failing read first waits until the text output has this many bytes
// (TextCounter), to fail at a chosen moment of the conversion.
std::mutex g_text_mutex;
std::condition_variable g_text_grew;
std::uint64_t g_text_bytes = 0;
std::uint64_t g_fail_once_text_has = 0;

// Where descriptor fd leads ("dir/#123 (deleted)" for an unnamed file).
bool LinkOf(int fd, char* out, std::size_t size) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(proc, out, size - 1);
  if (n < 0) return false;
  out[n] = '\0';
  return true;
}

bool InReadDir(int fd) {
  char link[4096];
  const std::size_t dir = std::strlen(g_read_dir);
  return LinkOf(fd, link, sizeof link) && std::strncmp(link, g_read_dir, dir) == 0 && link[dir] == '/' &&
         std::strchr(link + dir + 1, '/') == nullptr;
}

ssize_t Pread(int fd, void* buf, size_t n, off_t offset) {
  if (g_read_armed.load() && !pthread_equal(pthread_self(), g_reader_spared) && InReadDir(fd)) {
    std::unique_lock<std::mutex> lock(g_text_mutex);
    g_text_grew.wait(lock, [] { return g_text_bytes >= g_fail_once_text_has; });
    errno = EIO;
    return -1;
  }
  return syscall(SYS_pread64, fd, buf, n, offset);
}

}  // namespace

extern "C" {

int close(int fd) {
  char link[4096];
  const bool fail = g_close_armed.load() && LinkOf(fd, link, sizeof link) && std::strcmp(link, g_close_path) == 0;
  const long closed = syscall(SYS_close, fd);
  if (closed != 0 || !fail) return static_cast<int>(closed);
  errno = EIO;  // closed all the same, as after a delayed write error
  return -1;
}

int ftruncate(int fd, off_t length) {
  char link[4096];
  if (g_truncate_armed.load() && LinkOf(fd, link, sizeof link) && std::strcmp(link, g_truncate_path) == 0) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(syscall(SYS_ftruncate, fd, length));
}

int fstat(int fd, struct stat* st) {
  char link[4096];
  if (g_fstat_armed.load() && LinkOf(fd, link, sizeof link) && std::strcmp(link, g_stat_dir) == 0) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(syscall(SYS_fstat, fd, st));
}
int fstat64(int fd, struct stat64* st) { return fstat(fd, reinterpret_cast<struct stat*>(st)); }

int fstatat(int dir_fd, const char* name, struct stat* st, int flags) {
  char link[4096];
  if (g_fstatat_armed.load() && std::strcmp(name, g_stat_entry) == 0 && LinkOf(dir_fd, link, sizeof link) &&
      std::strcmp(link, g_stat_dir) == 0) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(syscall(SYS_newfstatat, dir_fd, name, st, flags));
}
int fstatat64(int dir_fd, const char* name, struct stat64* st, int flags) {
  return fstatat(dir_fd, name, reinterpret_cast<struct stat*>(st), flags);
}

dirent* readdir(DIR* dir) {
  using Readdir = dirent* (*)(DIR*);
  static const auto next = reinterpret_cast<Readdir>(dlsym(RTLD_NEXT, "readdir"));
  char link[4096];
  const bool armed = g_readdir_fails.load() || g_readdir_untyped.load();
  if (!armed || !LinkOf(dirfd(dir), link, sizeof link) || std::strcmp(link, g_stat_dir) != 0) return next(dir);
  if (g_readdir_fails.load()) {
    errno = EIO;
    return nullptr;
  }
  dirent* e = next(dir);
  if (e != nullptr) e->d_type = DT_UNKNOWN;
  return e;
}

ssize_t pread(int fd, void* buf, size_t n, off_t offset) { return Pread(fd, buf, n, offset); }
ssize_t pread64(int fd, void* buf, size_t n, off_t offset) { return Pread(fd, buf, n, offset); }

}  // extern "C"

namespace detag {
namespace {

namespace fs = std::filesystem;

class SystemFailure : public testing::ScratchDirTest {
 protected:
  SystemFailure() : ScratchDirTest("system-failure") {}
  void TearDown() override {
    g_close_armed = false;
    g_truncate_armed = false;
    g_read_armed = false;
    g_fstat_armed = false;
    g_fstatat_armed = false;
    g_readdir_fails = false;
    g_readdir_untyped = false;
    ScratchDirTest::TearDown();
  }
};

// A close that fails may mean bytes lost on the way to the disk: the output
// is reported as not written, whichever it is, in one pass or in chunks,
// and the other output is not.
TEST_F(SystemFailure, OutputWhoseCloseFailsIsReportedAsNotWritten) {
  std::string small = "<P>a page<B>bold</B>";
  std::string large;
  while (large.size() < kParallelFrom + 1000) large += "<P>words and more words<B>b</B>\r\n";
  for (const std::string* page : {&small, &large}) {
    for (const char* failing : {"page.tag", "page.txt"}) {
      SCOPED_TRACE(std::string(failing) + (page == &large ? ", large" : ", small"));
      Write("page.htm", *page);
      const std::string path = (dir_ / failing).string();
      ASSERT_LT(path.size(), sizeof g_close_path);
      std::strcpy(g_close_path, path.c_str());
      g_close_armed = true;
      const ConvertFileResult r =
          convert_file((dir_ / "page.htm").string(), (dir_ / "page.txt").string(), (dir_ / "page.tag").string());
      g_close_armed = false;
      const bool tag_fails = std::strcmp(failing, "page.tag") == 0;
      EXPECT_EQ(r.tag_write_failed, tag_fails);
      EXPECT_EQ(r.text_write_failed, !tag_fails);
      EXPECT_FALSE(r.read_failed || r.hold_failed || r.input_close_failed || r.text_uncreated || r.tag_uncreated);
      // The bytes themselves did reach the file here.
      const testing::Output want = testing::Convert(*page);
      EXPECT_TRUE(testing::Slurp(dir_ / "page.txt") == want.text);
      EXPECT_TRUE(testing::Slurp(dir_ / "page.tag") == want.tags);
    }
  }
}

// An existing output that cannot be emptied: it is not created, when it
// is emptied before the pass; when it is emptied while a large file is
// converted, nothing is written to it and it is not written. Either way the
// other output is whole.
TEST_F(SystemFailure, OutputThatCannotBeTruncatedIsNeitherCreatedNorWritten) {
  std::string small = "<P>a page<B>bold</B>";
  std::string large;
  while (large.size() < kParallelFrom + 1000) large += "<P>words and more words<B>b</B>\r\n";
  for (const std::string* page : {&small, &large}) {
    for (const char* failing : {"page.tag", "page.txt"}) {
      SCOPED_TRACE(std::string(failing) + (page == &large ? ", large" : ", small"));
      Write("page.htm", *page);
      Write("page.txt", "old text");
      Write("page.tag", "old tags");
      const std::string path = (dir_ / failing).string();
      ASSERT_LT(path.size(), sizeof g_truncate_path);
      std::strcpy(g_truncate_path, path.c_str());
      g_truncate_armed = true;
      const ConvertFileResult r =
          convert_file((dir_ / "page.htm").string(), (dir_ / "page.txt").string(), (dir_ / "page.tag").string());
      g_truncate_armed = false;
      const bool tag_fails = std::strcmp(failing, "page.tag") == 0;
      const bool large_file = page == &large;
      EXPECT_EQ(r.tag_uncreated, tag_fails && !large_file);
      EXPECT_EQ(r.text_uncreated, !tag_fails && !large_file);
      EXPECT_EQ(r.tag_write_failed, tag_fails && large_file);
      EXPECT_EQ(r.text_write_failed, !tag_fails && large_file);
      EXPECT_FALSE(r.read_failed || r.hold_failed || r.input_close_failed);
      const testing::Output want = testing::Convert(*page);
      EXPECT_EQ(testing::Slurp(dir_ / failing), tag_fails ? "old tags" : "old text");
      EXPECT_TRUE(testing::Slurp(dir_ / (tag_fails ? "page.txt" : "page.tag")) == (tag_fails ? want.text : want.tags));
    }
  }
}

// The text output, its size told to a failing read that waits for it.
class TextCounter : public ByteSink {
 public:
  bool write(const char* data, std::size_t n) override {
    out.append(data, n);
    std::lock_guard<std::mutex> lock(g_text_mutex);
    g_text_bytes = out.size();
    g_text_grew.notify_all();
    return true;
  }
  std::string out;
};

// In chunks, every output of every chunk in its temporary file (no memory
// budget), and only the tag output's files unreadable (the tag output is
// joined on a thread of its own, the text on the caller's): the tag file
// stops, and the text must stop with it, not run on to the end as if the
// tags were complete. Both are what the one pass gave up to there.
//
// With one worker four chunks are in flight at most. Failing the first
// chunk's tags only once the fourth chunk's text is going out leaves the
// text waiting for a fifth chunk that the planner, told to stop, never
// plans: it must be told to stop too, not wait for ever.
TEST_F(SystemFailure, TagOutputThatCannotBeReadBackStopsTheTextToo) {
  std::string doc;
  while (doc.size() < 40 * 256 * 1024) doc += "<P>words and more words<B>b</B>\r\n";
  const testing::Output want = testing::Convert(doc);
  const std::string dir = dir_.string();
  ASSERT_LT(dir.size(), sizeof g_read_dir);
  std::strcpy(g_read_dir, dir.c_str());
  constexpr std::size_t kChunk = 256 * 1024;  // more tag output than a temporary file gathers in memory
  MemoryRandomSource plan_from(doc);
  ChunkPlanner planner(plan_from, kChunk, kDefaultTagHead);
  planner.reserve();
  std::uint64_t fourth_end = 0;
  for (int i = 0; i < 4; ++i) fourth_end = planner.next().to;
  // Past the text of three chunks, within the fourth's last write.
  const std::uint64_t late = testing::Convert(doc.substr(0, fourth_end)).text.size() - 100;
  for (const auto& [workers, fail_once_text_has] : {std::pair<unsigned, std::uint64_t>{1, late}, {1, 0}, {4, 0}}) {
    SCOPED_TRACE(std::to_string(workers) + " workers, failing once the text has " +
                 std::to_string(fail_once_text_has) + " bytes");
    MemoryRandomSource in(doc);
    TextCounter text;
    StringSink tags;
    ConvertOptions options;
    options.threads = workers;
    options.chunk = kChunk;
    options.chunk_output_budget = 0;
    options.spill_dir = dir.c_str();
    {
      std::lock_guard<std::mutex> lock(g_text_mutex);
      g_text_bytes = 0;
      g_fail_once_text_has = fail_once_text_has;
    }
    g_reader_spared = pthread_self();
    g_read_armed = true;
    const ConvertStatus status = convert_parallel(in, &text, &tags, options);
    g_read_armed = false;
    EXPECT_TRUE(status.hold_failed);
    EXPECT_FALSE(status.text_failed || status.tag_failed || status.read_failed);
    EXPECT_EQ(want.tags.compare(0, tags.out.size(), tags.out), 0) << "the tags are not the one pass's";
    EXPECT_EQ(want.text.compare(0, text.out.size(), text.out), 0) << "the text is not the one pass's";
    // At most the chunks joined before the tag thread found the failure:
    // fewer than the slots of chunks in flight, of 40.
    EXPECT_LT(text.out.size(), want.text.size() / 3) << "the text ran on";
  }
}

// A directory or an entry whose status or listing the system will not give
// (a disk error) is said with the system's reason, and the rest of the tree
// is walked all the same; a listing that gives no entry's type loses
// nothing.
TEST_F(SystemFailure, WalkSaysWhyADirectoryOrEntryCannotBeLookedAt) {
  const fs::path root = dir_ / "tree";
  for (const char* name : {"a/page.htm", "bad/page.htm", "bad/more.htm", "bad/notes.txt", "bad/sub/deep.htm",
                           "top.htm"}) {
    Write(fs::path("tree") / name, "<P>x");
  }
  struct Case {
    std::atomic<bool>* armed;
    const char* entry;
    std::vector<std::string> inputs;
    std::vector<std::string> said;
  };
  const std::string bad = (root / "bad").string();
  const Case cases[] = {
      {&g_fstat_armed, "", {"a/page.htm", "top.htm"}, {bad + ": cannot read this directory (Input/output error)"}},
      {&g_readdir_fails, "", {"a/page.htm", "top.htm"}, {bad + ": cannot read this directory (Input/output error)"}},
      {&g_fstatat_armed,
       "more.htm",
       {"a/page.htm", "bad/page.htm", "bad/sub/deep.htm", "top.htm"},
       {bad + "/more.htm: cannot look at this entry (Input/output error)"}},
      {&g_readdir_untyped, "", {"a/page.htm", "bad/more.htm", "bad/page.htm", "bad/sub/deep.htm", "top.htm"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said.empty() ? "untyped listing" : c.said[0]);
    std::snprintf(g_stat_dir, sizeof g_stat_dir, "%s", bad.c_str());
    std::snprintf(g_stat_entry, sizeof g_stat_entry, "%s", c.entry);
    std::vector<std::string> inputs;
    std::vector<std::string> said;
    TreeWalkEvents events;
    events.input = [&](TreeInput&& input) {
      inputs.push_back(fs::path(input.path).lexically_relative(root).string());
    };
    events.clash = [&](const std::string& path, const std::string& other) { said.push_back(path + " clash " + other); };
    events.error = [&](const std::string& path, const Said& m) { said.push_back(path + ": " + message_text(m)); };
    c.armed->store(true);
    TreeWalk(std::move(events)).run({root.string()});
    c.armed->store(false);
    std::sort(inputs.begin(), inputs.end());
    EXPECT_EQ(inputs, c.inputs);
    EXPECT_EQ(said, c.said);
  }
}

}  // namespace
}  // namespace detag
