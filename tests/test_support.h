#ifndef DETAG_TEST_SUPPORT_H
#define DETAG_TEST_SUPPORT_H

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "memory_io.h"
#include "pump.h"

namespace detag::testing {

// Under a sanitizer the tests that set resource limits are skipped: the
// sanitizers reserve more address space than any limit a test could set,
// and their own checks need descriptors.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

using Output = MemoryOutput;

// Runs the real conversion in memory. `chunk` caps each read the source
// answers, `block` is the reader's block size: both move buffer boundaries.
// A small `tag_head` sends tags through the temporary file.
inline Output Convert(const std::string& input, std::size_t block = kDefaultBlock,
                      std::size_t chunk = static_cast<std::size_t>(-1), std::size_t tag_head = kDefaultTagHead,
                      VectorBuild vectors = VectorBuild::kBest, Reading reading = Reading::kCopied) {
  ConvertOptions options;
  options.block = block;
  options.tag_head = tag_head;
  options.vectors = vectors;
  return convert_in_memory(input, options, chunk, Outputs::kBoth, reading);
}

// Equal byte strings, or where they first differ: long tags make a full
// listing of both useless.
inline ::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                       << " were expected, first differing at " << i;
}

// Stored form of a text: every LF as CR LF.
inline std::string Dos(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The whole of a file, as bytes.
inline std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh folder under /tmp for each test, removed after it (read and
// write permission given back first, for tests that take them away).
class ScratchDirTest : public ::testing::Test {
 protected:
  explicit ScratchDirTest(const char* name) : name_(name) {}
  void SetUp() override {
    std::string tmpl = "/tmp/detag-" + name_ + "-XXXXXX";
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(dir_, ignored);
  }
  // Writes a file below the folder, making the folders on its way.
  void Write(const std::filesystem::path& rel, const std::string& data) {
    std::filesystem::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << data;
  }

  std::filesystem::path dir_;

 private:
  std::string name_;
};

#if DETAG_COVERAGE_BUILD
extern "C" int __llvm_profile_write_file(void);
#endif

// Ends a child process of a test at once, as _exit does (no atexit handlers,
// no buffers of the parent flushed twice), but in the coverage build with
// its profile written first: what the child ran counts too.
[[noreturn]] inline void ExitChild(int status) {
#if DETAG_COVERAGE_BUILD
  __llvm_profile_write_file();
#endif
  _exit(status);
}

// Runs `body` in a child process that can open no more descriptors, so no
// temporary file either, and returns what it returns (0 to 99): the
// child's exit status. 100: no limit could be set; -1: the child did not
// exit by itself.
template <class Body>
int RunWithoutNewDescriptors(Body body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // A new descriptor would take the lowest free number. Only the soft
    // limit is lowered, so that it can be raised again for the coverage
    // profile below.
    int lowest_free = 0;
    while (fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
    rlimit usual{};
    if (getrlimit(RLIMIT_NOFILE, &usual) != 0 || usual.rlim_max < static_cast<rlim_t>(lowest_free)) _exit(100);
    const rlimit none{static_cast<rlim_t>(lowest_free), usual.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &none) != 0) _exit(100);
    int result = 99;
    try {
      result = body();
    } catch (...) {
    }
    setrlimit(RLIMIT_NOFILE, &usual);
    ExitChild(result);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs `body` in a child process whose files may grow to `limit` bytes,
// SIGXFSZ ignored so that a write past it fails instead, and returns what
// it returns (0 to 99): the child's exit status. 100: no limit could be
// set; -1: the child did not exit by itself.
template <class Body>
int RunUnderFileSizeLimit(rlim_t limit, Body body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit usual{};
    if (getrlimit(RLIMIT_FSIZE, &usual) != 0) _exit(100);
    const rlimit small{limit, usual.rlim_max};
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(100);
    int result = 99;
    try {
      result = body();
    } catch (...) {
    }
    setrlimit(RLIMIT_FSIZE, &usual);  // for the coverage profile
    ExitChild(result);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// How much more memory this process has held at its peak than when the
// measure started: the peak of its resident size, which the kernel lets a
// process set back to what it holds now. Memory only reserved, never
// touched, does not count; memory a conversion fills does.
class PeakGrowth {
 public:
  // False where the system keeps no such peak, or cannot set it back.
  bool Start() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    start_ = Read("VmHWM:");
    // The kernel's counts lag by a few pages per thread.
    return clear.good() && start_ >= 0 && start_ <= Read("VmRSS:") + (1 << 20);
  }
  // In bytes.
  long long Bytes() const { return Read("VmHWM:") - start_; }

 private:
  static long long Read(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    long long kib;
    while (status >> key) {
      if (key == field && status >> kib) return kib * 1024;
      status.ignore(1 << 20, '\n');
    }
    return -1;
  }
  long long start_ = -1;
};

}  // namespace detag::testing

#endif
