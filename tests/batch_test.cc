// detag-batch end to end: a tree with every kind of name and trouble, each
// output held to what detag itself writes for the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <detag/detag.h>

#include "batch_progress.h"
#include "batch_report.h"
#include "test_support.h"
#include "tree_walk.h"
#include "work_queue.h"

namespace {

namespace fs = std::filesystem;
using detag::testing::Slurp;

class Batch : public detag::testing::ScratchDirTest {
 protected:
  Batch() : ScratchDirTest("batch") {}

  // Runs `args` in the test folder; returns standard error, sets status_
  // and out_ (standard output).
  std::string Run(const std::string& args) {
    const std::string base = dir_.filename().string();
    const std::string cmd = "cd '" + dir_.string() + "' && '" DETAG_BATCH_BINARY "' " + args + " 2>../" + base +
                            ".err >../" + base + ".out </dev/null";
    const int rc = std::system(cmd.c_str());
    status_ = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    const fs::path err = dir_.parent_path() / (base + ".err");
    const fs::path out = dir_.parent_path() / (base + ".out");
    std::string said = Slurp(err);
    out_ = Slurp(out);
    fs::remove(err);
    fs::remove(out);
    return said;
  }

  // What detag writes for `input`'s bytes, from a copy with a plain name.
  std::pair<std::string, std::string> DetagOutputs(const fs::path& input) {
    const fs::path scratch = dir_.parent_path() / (dir_.filename().string() + ".ref");
    fs::create_directories(scratch);
    fs::copy_file(input, scratch / "in.htm", fs::copy_options::overwrite_existing);
    const std::string cmd = "cd '" + scratch.string() + "' && echo in.htm | '" DETAG_BINARY "' >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    auto out = std::make_pair(Slurp(scratch / "in.txt"), Slurp(scratch / "in_tag.txt"));
    fs::remove_all(scratch);
    return out;
  }

  std::set<std::string> Files() {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      if (!e.is_directory() || e.is_symlink()) names.insert(e.path().lexically_relative(dir_).string());
    return names;
  }

  int status_ = -1;
  std::string out_;
};

const std::string kPage = "<HTML><BODY><H1>Title</H1><P>One two<BR>three<UL><LI>a<LI>b</UL></BODY></HTML>\r\n";

TEST_F(Batch, ConvertsATreeExactlyAsDetagWould) {
  // name -> content; every one of these is converted.
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"top.htm", kPage},
      {"docs/guide.HTML", "<P>Guide <B>bold</B>\r\n" + std::string(70000, 'x') + "<IMG SRC=" +
                              std::string(100000, 'i') + "/>"},
      {"docs/deep/er/still.html", "<TABLE><TR><TH>a</TH></TR></TABLE>"},
      {"docs/.hidden/page.HTM", "<DL><DT>T<DD>D</DL>"},
      {"odd/with blank.htm", kPage},
      {"odd/line\nend.htm", kPage},
      {"odd/\xC3\xA9t\xE9.htm", "<B>caf\xE9</B>"},
      {"odd/-dash.html", "<HR>x"},
  };
  for (const auto& [name, data] : inputs) Write(name, data);
  Write("docs/readme.txt", "not html <P>");
  Write("docs/page.Htm", "wrong case");
  Write("clash/page.htm", "<P>first");
  Write("clash/page.html", "<P>second");
  Write("clash/a_tag.htm", "<P>shares a_tag.txt with a.htm");
  Write("clash/a.htm", "<P>a");
  Write("dirout.htm", kPage);
  fs::create_directories(dir_ / "dirout.txt");
  fs::create_directories(dir_ / "outside");
  Write("outside/never.htm", kPage);
  fs::create_directory_symlink("../outside", dir_ / "docs" / "link");
  fs::create_symlink("top.htm", dir_ / "linked.htm");
  const bool unprivileged = geteuid() != 0;
  if (unprivileged) {
    Write("locked.htm", kPage);
    chmod((dir_ / "locked.htm").c_str(), 0);
  }

  const std::string err = Run("-q -j 3 -- docs odd top.htm linked.htm clash dirout.htm" +
                              std::string(unprivileged ? " locked.htm" : ""));
  EXPECT_EQ(status_, 1) << err;

  for (const auto& [name, data] : inputs) {
    const std::string stem = name.substr(0, name.rfind('.'));
    const auto want = DetagOutputs(dir_ / name);
    EXPECT_EQ(Slurp(dir_ / (stem + ".txt")), want.first) << name;
    EXPECT_EQ(Slurp(dir_ / (stem + "_tag.txt")), want.second) << name;
  }
  const auto want_top = DetagOutputs(dir_ / "top.htm");
  EXPECT_EQ(Slurp(dir_ / "linked.txt"), want_top.first);
  EXPECT_EQ(Slurp(dir_ / "dirout_tag.txt"), want_top.second);
  EXPECT_EQ(Slurp(dir_ / "clash/page.txt"), "\r\n\r\nfirst");

  // -q: errors only, and each one once.
  std::string want_err =
      "detag-batch: clash/a_tag.htm: same output files as clash/a.htm; not converted\n"
      "detag-batch: clash/page.html: same output files as clash/page.htm; not converted\n"
      "detag-batch: dirout.htm: Unable to create dirout.txt: Is a directory\n";
  if (unprivileged) want_err += "detag-batch: locked.htm: Can't open this HTML file.: Permission denied\n";
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(err.substr(at, nl + 1 - at));
  std::sort(lines.begin(), lines.end());  // workers finish in any order
  std::string sorted;
  for (const auto& l : lines) sorted += l;
  EXPECT_EQ(sorted, want_err);

  // No stray file: the inputs, their outputs and what the test made.
  std::set<std::string> want_files = {"docs/readme.txt", "docs/page.Htm", "docs/link", "outside/never.htm",
                                      "linked.htm", "linked.txt", "linked_tag.txt", "dirout.htm", "dirout_tag.txt",
                                      "clash/page.htm", "clash/page.html", "clash/page.txt", "clash/page_tag.txt",
                                      "clash/a.htm", "clash/a.txt", "clash/a_tag.htm", "clash/a_tag.txt"};
  if (unprivileged) want_files.insert("locked.htm");
  for (const auto& [name, data] : inputs) {
    const std::string stem = name.substr(0, name.rfind('.'));
    want_files.insert({name, stem + ".txt", stem + "_tag.txt"});
  }
  want_files.insert({"top.htm", "top.txt", "top_tag.txt"});
  EXPECT_EQ(Files(), want_files);
}

TEST_F(Batch, SucceedsSilentlyWithQuietAndSummarisesOtherwise) {
  Write("a.htm", kPage);
  Write("b/c.html", kPage);
  EXPECT_EQ(Run("-q ."), "");
  EXPECT_EQ(status_, 0);
  // Standard error is no terminal here: no progress line, only the summary.
  const std::string err = Run(".");
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(err.find('\r'), std::string::npos) << err;
  EXPECT_EQ(err.rfind("2 files, 0.0 MB in ", 0), 0u) << err;
  EXPECT_NE(err.find(", 0 failed\n"), std::string::npos) << err;
}

// Each usage error says what was wrong, then the usage line, and nothing
// reaches standard output.
TEST_F(Batch, RefusesBadUsageWithStatusTwo) {
  const std::string usage = "usage: detag-batch [-j N] [-q] PATH...\n";
  const std::string bad_j = "-j takes a number from 1 to 4096, not ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "no PATH given"},
      {"-q", "no PATH given"},
      {"-q --", "no PATH given"},
      {"-x .", "unknown option -x"},
      {"-qx .", "unknown option -x"},
      {"--frobnicate .", "unknown option --frobnicate"},
      {"--help=yes .", "--help takes no value"},
      {"--version=1 .", "--version takes no value"},
      {"-j", "-j needs a number of workers"},
      {"-j 0 .", bad_j + "'0'"},
      {"-j abc .", bad_j + "'abc'"},
      {"-j ' 3' .", bad_j + "' 3'"},
      {"-j +3 .", bad_j + "'+3'"},
      {"-j 3x .", bad_j + "'3x'"},
      {"-j '' .", bad_j + "''"},
      {"-j -1 .", bad_j + "'-1'"},
      {"-j 4097 .", bad_j + "'4097'"},
      {"-j 99999999999999999999 .", bad_j + "'99999999999999999999'"},
      {"-j 0x10 .", bad_j + "'0x10'"},
      {"-j \"$(printf '1\\033')\" .", bad_j + "'1\\033'"},  // a control byte shown escaped
  };
  for (const auto& [args, what] : cases) {
    EXPECT_EQ(Run(args), "detag-batch: " + what + "\n" + usage) << args;
    EXPECT_EQ(status_, 2) << args;
    EXPECT_EQ(out_, "") << args;
  }
}

// --help and --version answer on standard output, whatever else is given,
// and convert nothing.
TEST_F(Batch, PrintsHelpAndVersionOnStandardOutput) {
  Write("a.htm", kPage);
  for (const char* args : {"--help", "--help .", "-q --help", "--he"}) {
    EXPECT_EQ(Run(args), "") << args;
    EXPECT_EQ(status_, 0) << args;
    EXPECT_EQ(out_.rfind("usage: detag-batch [-j N] [-q] PATH...\n", 0), 0u) << args << ": " << out_;
    for (const char* option : {"-j N", "-q", "--help", "--version", "4096"})
      EXPECT_NE(out_.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(Run("--version ."), "");
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(out_, "detag-batch " DETAG_VERSION_STRING "\nlibdetag " DETAG_VERSION_STRING "\n");
  EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
  // A full standard output is no success.
  for (const char* option : {"--help", "--version"}) {
    const int rc = std::system(("'" DETAG_BATCH_BINARY "' " + std::string(option) + " >/dev/full").c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << option;
  }
}

TEST_F(Batch, NamedFilesMustBeHtmlAndExist) {
  Write("notes.txt", "x");
  // One worker: the messages come in the order of the paths.
  const std::string err = Run("-q -j 1 notes.txt missing missing.htm no/such/page.htm");
  EXPECT_EQ(status_, 1);
  // Something there that is not HTML has no reason beyond that; a path not
  // there, a folder or a page, says so.
  EXPECT_EQ(err,
            "detag-batch: notes.txt: Not a valid HTML file.\n"
            "detag-batch: missing: Not a valid HTML file.: No such file or directory\n"
            "detag-batch: missing.htm: Can't open this HTML file.: No such file or directory\n"
            "detag-batch: no/such/page.htm: Can't open this HTML file.: No such file or directory\n");
  EXPECT_FALSE(fs::exists(dir_ / "missing.txt"));
}

// In a terminal the progress line is drawn while a conversion waits (on a
// FIFO nobody writes to yet), then replaced by the summary.
TEST_F(Batch, DrawsProgressInATerminalOnly) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  ASSERT_EQ(mkfifo((dir_ / "slow.htm").c_str(), 0600), 0);
  const std::string cmd = "cd '" + dir_.string() + "' && (sleep 0.5; printf '<P>late' >slow.htm) & cd '" +
                          dir_.string() + "' && script -qec \"'" DETAG_BATCH_BINARY "' slow.htm\" /dev/null >screen.out";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string screen = Slurp(dir_ / "screen.out");
  EXPECT_NE(screen.find("\r0/1 files  0%  0.0/0.0 MB  0 MB/s"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\r\033[K1 files, 0.0 MB in "), std::string::npos) << screen;
  EXPECT_EQ(Slurp(dir_ / "slow.txt"), "\r\n\r\nlate");
}

// Where a run's standard error goes.
enum class ErrorOutput { kKept, kFullDisk, kPipeWithoutReader };

// One small tree, one run of detag-batch over it, and what the run must
// say and do.
struct TreeCase {
  const char* what;
  std::function<void(const fs::path& root)> make;  // fills an empty folder
  std::vector<std::string> args;                   // run in that folder
  std::vector<std::string> errors;                 // after "detag-batch: ", in any order
  int status;
  int files;   // the summary's count of files and of failures (when kept)
  int failed;
  std::function<void(const fs::path& root)> check = nullptr;  // what the tree must hold after
  ErrorOutput error_output = ErrorOutput::kKept;
  rlim_t file_size = 0;  // RLIMIT_FSIZE in bytes, 0 for none
  rlim_t open_files = 0;  // RLIMIT_NOFILE, 0 as it is
  rlim_t open_files_hard = 0;  // its hard limit, 0 for open_files
  rlim_t processes = 0;  // RLIMIT_NPROC, 0 as it is
};

void Put(const fs::path& file, const std::string& data) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << data;
}

// Each case runs in a child that is not root (nobody when the tests run as
// root, as CI does), so permissions count, under a watchdog alarm: a run
// that blocks fails its case instead of the whole suite.
class BatchTree : public detag::testing::ScratchDirTest {
 protected:
  BatchTree() : ScratchDirTest("batch-tree") {}
  static constexpr uid_t kNobody = 65534;

  void SetUp() override {
    ScratchDirTest::SetUp();
    binary_ = DETAG_BATCH_BINARY;
    if (geteuid() == 0) {
      // The build tree may lie where nobody cannot reach (a clone in
      // root's home): nobody runs a copy.
      binary_ = (dir_ / "detag-batch").string();
      fs::copy_file(DETAG_BATCH_BINARY, binary_);
      fs::permissions(binary_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                   fs::perms::group_read | fs::perms::others_read);
      fs::permissions(dir_, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    }
  }

  // Runs `args` in `root`; returns standard error and sets status_.
  std::string Run(const TreeCase& c, const fs::path& root) {
    if (geteuid() == 0 && std::system(("chown -Rh 65534:65534 '" + root.string() + "'").c_str()) != 0)
      ADD_FAILURE() << "cannot give the tree to nobody";
    const fs::path err = dir_ / "stderr";
    int err_fd = -1;
    int broken[2] = {-1, -1};
    switch (c.error_output) {
      case ErrorOutput::kKept:
        err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        break;
      case ErrorOutput::kFullDisk:
        err_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        break;
      case ErrorOutput::kPipeWithoutReader:
        if (pipe2(broken, O_CLOEXEC) == 0) {
          close(broken[0]);
          err_fd = broken[1];
        }
        break;
    }
    EXPECT_GE(err_fd, 0);
    std::vector<std::string> argv_storage = {binary_};
    argv_storage.insert(argv_storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_storage) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int null_fd = open("/dev/null", O_RDWR);
      if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(120);
      for (int fd = 3; fd < 1024; ++fd) close(fd);  // so descriptors left open here count against no limit
      std::signal(SIGPIPE, SIG_DFL);  // as a shell starts it, whatever this process ignores
      std::signal(SIGXFSZ, SIG_DFL);
      if (chdir(root.c_str()) != 0) _exit(121);
      if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(122);
      const rlimit size{c.file_size, c.file_size};
      const rlimit files{c.open_files, c.open_files_hard != 0 ? c.open_files_hard : c.open_files};
      const rlimit processes{c.processes, c.processes};
      if ((c.file_size != 0 && setrlimit(RLIMIT_FSIZE, &size) != 0) ||
          (c.open_files != 0 && setrlimit(RLIMIT_NOFILE, &files) != 0) ||
          (c.processes != 0 && setrlimit(RLIMIT_NPROC, &processes) != 0))
        _exit(123);
      if (c.processes != 0) {
        // A leak check at exit (under AddressSanitizer) needs a thread of
        // its own, which this limit refuses.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
      }
      alarm(30);
      execv(argv[0], argv.data());
      _exit(124);
    }
    close(err_fd);
    int rc = 0;
    EXPECT_EQ(waitpid(pid, &rc, 0), pid);
    status_ = WIFEXITED(rc) ? WEXITSTATUS(rc) : WIFSIGNALED(rc) ? 128 + WTERMSIG(rc) : -1;
    std::string out;
    if (c.error_output == ErrorOutput::kKept) {
      out = Slurp(err);
      fs::remove(err);
    }
    return out;
  }

  void RunCases(const std::vector<TreeCase>& cases) {
    int n = 0;
    for (const TreeCase& c : cases) {
      // A sanitizer's own checks need descriptors that a handful would not
      // leave them.
      if (detag::testing::kSanitized && c.open_files != 0 && c.open_files < 64) continue;
      const fs::path root = dir_ / ("case" + std::to_string(n++));
      fs::create_directory(root);
      c.make(root);
      const std::string err = Run(c, root);
      EXPECT_EQ(status_, c.status) << c.what << "\n" << err;
      if (c.error_output == ErrorOutput::kKept) {
        std::vector<std::string> lines;
        for (std::size_t at = 0, nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1)
          lines.push_back(err.substr(at, nl - at));
        int files = -1, failed = -1;
        if (lines.empty() ||
            std::sscanf(lines.back().c_str(), "%d files, %*f MB in %*f s, %*f MB/s, %d failed", &files, &failed) != 2) {
          ADD_FAILURE() << c.what << ": no summary last\n" << err;
        } else {
          lines.pop_back();
        }
        EXPECT_EQ(files, c.files) << c.what;
        EXPECT_EQ(failed, c.failed) << c.what;
        std::vector<std::string> want;
        for (const std::string& e : c.errors) want.push_back("detag-batch: " + e);
        std::sort(lines.begin(), lines.end());  // workers finish in any order
        std::sort(want.begin(), want.end());
        EXPECT_EQ(lines, want) << c.what;
      }
      if (c.check) c.check(root);
      // Folders it may not enter, and trees deeper than a path can name,
      // are no obstacle to these two.
      const std::string clean = "chmod -R u+rwx '" + root.string() + "' && rm -rf '" + root.string() + "'";
      EXPECT_EQ(std::system(clean.c_str()), 0) << c.what;
    }
  }

  std::string binary_;
  int status_ = -1;
};

const std::string kHello = "<P>Hello <B>world</B>";

void PutAt(int dir_fd, const char* name) {
  const int page = openat(dir_fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(page, 0);
  ASSERT_EQ(write(page, kHello.data(), kHello.size()), static_cast<ssize_t>(kHello.size()));
  close(page);
}

// A chain of `levels` folders called `name` below `root`, with a page in
// `root` and in each of them: with long names deeper than any path can
// name, so only descriptors reach it. With a `sibling`, each folder of the
// chain but the last also holds a folder of that name with a page, walked
// after the chain below it.
void MakeChain(const fs::path& root, int levels, const std::string& name, const char* sibling = nullptr) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; fd >= 0; ++i) {
    PutAt(fd, "page.htm");
    if (i == levels) break;
    if (sibling != nullptr) {
      ASSERT_EQ(mkdirat(fd, sibling, 0755), 0);
      const int side = openat(fd, sibling, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(side, 0);
      PutAt(side, "page.htm");
      close(side);
    }
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  close(fd);
}

// The text file at the bottom of such a chain.
std::string ChainBottomText(const fs::path& root, int levels, const std::string& name) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  const int text = fd >= 0 ? openat(fd, "page.txt", O_RDONLY | O_CLOEXEC) : -1;
  if (fd >= 0) close(fd);
  if (text < 0) return "(none)";
  char buf[256];
  const ssize_t n = read(text, buf, sizeof buf);
  close(text);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void Fifo(const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path; }

// Every tree, its run and what the run must say and do.
TEST_F(BatchTree, EachTreeGivesItsMessagesStatusAndOutputs) {
  std::string words;  // 1.5 MB of text, a small tag file
  for (int i = 0; i < 300000; ++i) words += "word ";
  const auto two_pages = [](const fs::path& r) {
    Put(r / "a.htm", kHello);
    Put(r / "sub/b.htm", kHello);
  };
  const std::string long_name(200, 'd');
  const std::string hello_text = "\r\n\r\nHello world";
  // Clashing pairs {winner, loser}, each made loser first, the last pair
  // first: against byte order wherever a listing keeps the order of making.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"one.htm", "one.html"},    {"two.HTM", "two.HTML"},  {"three.HTML", "three.htm"},
      {"a.htm", "a_tag.htm"},     {"b.html", "b_tag.HTM"},  {".htm", "_tag.htm"},
  };
  const auto six_pairs = [&](const fs::path& r) {
    for (auto p = pairs.rbegin(); p != pairs.rend(); ++p) {
      Put(r / "o" / p->second, "<P>" + p->second);
      Put(r / "o" / p->first, "<P>" + p->first);
    }
  };
  std::vector<std::string> losers_first;
  std::vector<std::string> clashes;
  for (const auto& [winner, loser] : pairs) {
    losers_first.insert(losers_first.end(), {"o/" + loser, "o/" + winner});
    clashes.push_back("o/" + loser + ": same output files as o/" + winner + "; not converted");
  }
  const auto winners_converted = [&](const fs::path& r) {
    for (const auto& [winner, loser] : pairs) {
      const std::string stem = winner.substr(0, winner.rfind('.'));
      EXPECT_EQ(Slurp(r / "o" / (stem + ".txt")), "\r\n\r\n" + winner) << winner;
      EXPECT_TRUE(fs::exists(r / "o" / (stem + "_tag.txt"))) << winner;
    }
    for (const char* never : {"a_tag_tag.txt", "b_tag_tag.txt", "_tag_tag.txt"})
      EXPECT_FALSE(fs::exists(r / "o" / never)) << never;
  };
  const auto with_link = [](const fs::path& r) {
    Put(r / "a.htm", kHello);
    Put(r / "sub/b.htm", kHello);
    fs::create_directory_symlink("sub", r / "link");
  };
  RunCases({
      // Names in messages: control bytes escaped, never raw.
      {"a name that cannot be opened", [](const fs::path&) {}, {"gone\x1B[1m\n.htm"},
       {"gone\\033[1m\\n.htm: Can't open this HTML file.: No such file or directory"}, 1, 1, 1},
      {"the names of a clash",
       [](const fs::path& r) {
         Put(r / "x\x01.htm", kHello);
         Put(r / "x\x01.html", kHello);
       },
       {"x\x01.htm", "x\x01.html"},
       {"x\\001.html: same output files as x\\001.htm; not converted"}, 1, 1, 1},
      {"an output that cannot be created, in a walk",
       [](const fs::path& r) {
         Put(r / "d\t/t\x7F.htm", kHello);
         fs::create_directory(r / "d\t/t\x7F.txt");
       },
       {"."},
       {"./d\\t/t\\177.htm: Unable to create ./d\\t/t\\177.txt: Is a directory"}, 1, 1, 1},
      {"an output in a folder it may not write: the system's reason after detag's message",
       [](const fs::path& r) {
         Put(r / "ro/page.htm", kHello);
         fs::permissions(r / "ro", fs::perms(0555));
       },
       {"ro"}, {"ro/page.htm: Unable to create ro/page.txt: Permission denied",
                "ro/page.htm: Unable to create ro/page_tag.txt: Permission denied"}, 1, 1, 1},
      {"a backslash and bytes from 80h up as they are",
       [](const fs::path& r) { fs::create_directory(r / "b\\\xE9.txt"); Put(r / "b\\\xE9.htm", kHello); },
       {"b\\\xE9.htm"},
       {"b\\\xE9.htm: Unable to create b\\\xE9.txt: Is a directory"}, 1, 1, 1},
      // Standard error and the limits of the process: nothing of that may
      // end a run early or let it pass for a success.
      {"a write past the file-size limit fails that file only",
       [&](const fs::path& r) {
         Put(r / "big.htm", "<P>" + words);
         Put(r / "small.htm", kHello);
       },
       {"."}, {"./big.htm: Unable to write ./big.txt: File too large"}, 1, 2, 1,
       [](const fs::path& r) {
         EXPECT_EQ(fs::file_size(r / "big.txt"), 1024u * 1024);
         EXPECT_EQ(Slurp(r / "small.txt"), "\r\n\r\nHello world");
       },
       // (1 MiB, not less: a coverage build's program writes its profile
       // at exit under the same limit.)
       ErrorOutput::kKept, 1024 * 1024},
      {"standard error on a full disk", two_pages, {"."}, {}, 1, 0, 0, nullptr, ErrorOutput::kFullDisk},
      {"standard error a pipe whose reader has gone", two_pages, {"."}, {}, 1, 0, 0,
       [](const fs::path& r) { EXPECT_EQ(Slurp(r / "sub/b.txt"), "\r\n\r\nHello world"); },
       ErrorOutput::kPipeWithoutReader},
      // The walk: every folder at any depth, and what it cannot do said.
      {"a folder that can be listed but not entered",
       [](const fs::path& r) {
         Put(r / "ok.htm", kHello);
         Put(r / "locked/a.htm", kHello);
         Put(r / "locked/b.htm", kHello);
         fs::permissions(r / "locked", fs::perms(0644));
       },
       {"."}, {"./locked: cannot enter this directory (Permission denied)"}, 1, 1, 1},
      {"a folder that cannot be listed, in a walk",
       [](const fs::path& r) {
         Put(r / "shut/a.htm", kHello);
         fs::permissions(r / "shut", fs::perms::none);
       },
       {"."}, {"./shut: cannot read this directory (Permission denied)"}, 1, 0, 1},
      {"the same named, and then again in a walk: said once",
       [](const fs::path& r) {
         Put(r / "shut/a.htm", kHello);
         fs::permissions(r / "shut", fs::perms::none);
       },
       {"shut", "."}, {"shut: cannot read this directory (Permission denied)"}, 1, 0, 1},
      {"a tree deeper than a path can name: 25 folders of 200-byte names",
       [&](const fs::path& r) { MakeChain(r, 25, long_name); }, {"."}, {}, 0, 26, 0,
       [&](const fs::path& r) { EXPECT_EQ(ChainBottomText(r, 25, long_name), hello_text); }},
      {"a tree 300 folders deep, with far fewer descriptors, a folder left to walk at each level on the way back",
       [](const fs::path& r) { MakeChain(r, 300, "d", "e"); }, {"-j", "1", "."}, {}, 0, 601, 0,
       [&](const fs::path& r) {
         EXPECT_EQ(ChainBottomText(r, 300, "d"), hello_text);
         EXPECT_EQ(Slurp(r / "e/page.txt"), hello_text);
         EXPECT_EQ(Slurp(r / "d/d/d/e/page.txt"), hello_text);
       },
       ErrorOutput::kKept, 0, 128},
      {"a link to a folder is walked when named, not when met in a walk",
       [](const fs::path& r) {
         Put(r / "real/a.htm", kHello);
         Put(r / "tree/b.htm", kHello);
         fs::create_directory_symlink("../real", r / "tree/link");
         fs::create_directory_symlink("real", r / "named");
       },
       {"tree", "named"}, {}, 0, 2, 0,
       [](const fs::path& r) { EXPECT_TRUE(fs::exists(r / "real/a_tag.txt")); }},
      {"a link to a page met in a walk is converted as the page, beside the link",
       [](const fs::path& r) {
         Put(r / "pages/real.htm", kHello);
         fs::create_directory(r / "tree");
         fs::create_symlink("../pages/real.htm", r / "tree/link.HTML");
       },
       {"tree"}, {}, 0, 1, 0,
       [&](const fs::path& r) {
         EXPECT_EQ(Slurp(r / "tree/link.txt"), hello_text);
         EXPECT_EQ(Slurp(r / "tree/link_tag.txt"), "<P>\r\n<B></B>\r\n");
         EXPECT_FALSE(fs::exists(r / "pages/real.txt"));
       }},
      {"a link to a page in a folder that may not be searched: that entry said, the others converted",
       [](const fs::path& r) {
         Put(r / "shut/real.htm", kHello);
         fs::permissions(r / "shut", fs::perms(0600));
         Put(r / "tree/page.htm", kHello);
         fs::create_symlink("../shut/real.htm", r / "tree/link.htm");
       },
       {"tree"}, {"tree/link.htm: cannot look at this entry (Permission denied)"}, 1, 1, 1},
      {"a device named, in a folder also walked: passed over by the walk, converted as named",
       [](const fs::path& r) {
         Put(r / "o/z.htm", kHello);
         fs::create_symlink("/dev/null", r / "o/null.htm");
       },
       {"o", "o/null.htm"}, {}, 0, 2, 0,
       [&](const fs::path& r) {
         EXPECT_EQ(Slurp(r / "o/null.txt"), "");
         EXPECT_EQ(Slurp(r / "o/z.txt"), hello_text);
       }},
      {"HTML names that are no documents are passed over in a walk",
       [](const fs::path& r) {
         Put(r / "page.htm", kHello);
         Fifo(r / "pipe.htm");
         fs::create_symlink("nowhere.htm", r / "dangling.htm");
         fs::create_symlink("loop.htm", r / "loop.htm");
         fs::create_symlink("page.htm/below", r / "through_a_file.htm");
         fs::create_directory(r / "dir.htm");
         fs::create_symlink("/dev/null", r / "null.htm");
       },
       {"."}, {}, 0, 1, 0,
       [](const fs::path& r) { EXPECT_FALSE(fs::exists(r / "pipe.txt")); }},
      {"an output that is a FIFO nobody reads, in a walk and named",
       [](const fs::path& r) {
         Put(r / "o/page.htm", kHello);
         Fifo(r / "o/page.txt");
       },
       {"o", "o/page.htm"}, {"o/page.htm: Unable to create o/page.txt: No such device or address"}, 1, 1, 1,
       [](const fs::path& r) { EXPECT_EQ(Slurp(r / "o/page_tag.txt"), "<P>\r\n<B></B>\r\n"); }},
      {"the same, the tag file a FIFO, named alone",
       [](const fs::path& r) {
         Put(r / "page.htm", kHello);
         Fifo(r / "page_tag.txt");
       },
       {"page.htm"}, {"page.htm: Unable to create page_tag.txt: No such device or address"}, 1, 1, 1},
      {"a read error names the input",
       [](const fs::path& r) { fs::create_symlink("/proc/self/mem", r / "mem.htm"); },  // read(2) fails at offset 0
       {"mem.htm"}, {"mem.htm: Unable to read mem.htm: Input/output error"}, 1, 1, 1},
      // Clashes: which of two inputs with the same outputs is converted
      // depends on their names alone, not on the order of the paths nor on
      // a listing's.
      {"six pairs in a walk", six_pairs, {"o"}, clashes, 1, 6, 6, winners_converted},
      {"six pairs named, each loser first", six_pairs, losers_first, clashes, 1, 6, 6, winners_converted},
      {"a_tag.htm named before a.htm, which writes a_tag.txt too",
       [](const fs::path& r) {
         Put(r / "a_tag.htm", kHello);
         Put(r / "a.htm", kHello);
       },
       {"a_tag.htm", "a.htm"}, {"a_tag.htm: same output files as a.htm; not converted"}, 1, 1, 1,
       [](const fs::path& r) { EXPECT_FALSE(fs::exists(r / "a_tag_tag.txt")); }},
      {"a named file against the walk of its folder",
       [](const fs::path& r) {
         Put(r / "o/page.html", "<P>html");
         Put(r / "o/page.htm", "<P>htm");
       },
       {"o/page.html", "o"}, {"o/page.html: same output files as o/page.htm; not converted"}, 1, 1, 1,
       [](const fs::path& r) { EXPECT_EQ(Slurp(r / "o/page.txt"), "\r\n\r\nhtm"); }},
      {"a folder named with a slash at its end: no slash doubled in the names shown",
       [](const fs::path& r) {
         Put(r / "o/page.htm", kHello);
         Put(r / "o/page.html", kHello);
       },
       {"o/"}, {"o/page.html: same output files as o/page.htm; not converted"}, 1, 1, 1},
      {"a chain: x_tag.htm loses to x.htm, so x_tag_tag.htm clashes with nothing converted",
       [](const fs::path& r) {
         for (const char* name : {"x_tag_tag.htm", "x_tag.htm", "x.htm"}) Put(r / name, std::string("<P>") + name);
       },
       {"."}, {"./x_tag.htm: same output files as ./x.htm; not converted"}, 1, 2, 1,
       [](const fs::path& r) {
         EXPECT_EQ(Slurp(r / "x.txt"), "\r\n\r\nx.htm");
         EXPECT_EQ(Slurp(r / "x_tag_tag.txt"), "\r\n\r\nx_tag_tag.htm");
       }},
      // Overlapping or repeated paths reach one file more than once: it is
      // converted once, and that is neither a failure nor a clash.
      {"a folder twice", with_link, {"sub", "sub"}, {}, 0, 1, 0},
      {"a folder and one in it", with_link, {".", "sub"}, {}, 0, 2, 0},
      {"a folder and the one it is in", with_link, {"sub", "."}, {}, 0, 2, 0},
      {"a folder and a link to it", with_link, {"link", "sub"}, {}, 0, 1, 0},
      {"a file three times", with_link, {"a.htm", "a.htm", "./a.htm"}, {}, 0, 1, 0},
      {"a file and its folder, either way round", with_link, {"sub/b.htm", ".", "link/b.htm"}, {}, 0, 2, 0},
  });
}

// Descriptors: each input waiting for a worker would hold its folder open;
// the walk waits instead, and fewer workers run than asked where
// descriptors are short. Every file is converted.
TEST_F(BatchTree, EveryFileConvertedWithinDescriptorLimits) {
  const std::string hello_text = "\r\n\r\nHello world";
  const auto one_file_folders = [](int n) {
    return [n](const fs::path& r) {
      for (int i = 0; i < n; ++i) Put(r / std::to_string(i) / "page.htm", kHello);
    };
  };
  const auto all_converted = [&](int n) {
    return [n, &hello_text](const fs::path& r) {
      int converted = 0;
      for (int i = 0; i < n; ++i) {
        std::ifstream text(r / std::to_string(i) / "page.txt", std::ios::binary);
        converted += std::string(std::istreambuf_iterator<char>(text), {}) == hello_text;
      }
      EXPECT_EQ(converted, n);
    };
  };
  RunCases({
      {"3,000 one-file folders, -j 1, 64 descriptors", one_file_folders(3000), {"-j", "1", "."}, {}, 0, 3000, 0,
       all_converted(3000), ErrorOutput::kKept, 0, 64},
      {"3,000 one-file folders, -j 4096, 64 descriptors", one_file_folders(3000), {"-j", "4096", "."}, {}, 0, 3000, 0,
       all_converted(3000), ErrorOutput::kKept, 0, 64},
      {"2,000 one-file folders, -j 512, 1,024 descriptors", one_file_folders(2000), {"-j", "512", "."}, {}, 0, 2000,
       0, all_converted(2000), ErrorOutput::kKept, 0, 1024},
      {"2,000 one-file folders, -j 512, the usual soft limit of 1,024 under a hard one of 4,096",
       one_file_folders(2000), {"-j", "512", "."}, {}, 0, 2000, 0, all_converted(2000), ErrorOutput::kKept, 0, 1024,
       4096},
      {"2,000 one-file folders, -j 4096, 1,024 descriptors", one_file_folders(2000), {"-j", "4096", "."}, {}, 0, 2000,
       0, all_converted(2000), ErrorOutput::kKept, 0, 1024},
      {"20 descriptors, too few for a worker: the walk converts each file itself", one_file_folders(300), {"."}, {},
       0, 300, 0, all_converted(300), ErrorOutput::kKept, 0, 20},
      {"10 descriptors: a flat folder converted all the same",
       [](const fs::path& r) {
         for (int i = 0; i < 20; ++i) Put(r / "o" / (std::to_string(i) + ".htm"), kHello);
       },
       {"o"}, {}, 0, 20, 0,
       [&](const fs::path& r) { EXPECT_EQ(Slurp(r / "o/19.txt"), hello_text); }, ErrorOutput::kKept, 0, 10},
      {"a soft limit of 20 under a hard one of 4096, -j 64", one_file_folders(300), {"-j", "64", "."}, {}, 0, 300, 0,
       all_converted(300), ErrorOutput::kKept, 0, 20, 4096},
      {"a soft limit of 8, too few for a walk 12 folders deep, is raised to the hard one",
       [](const fs::path& r) { MakeChain(r, 12, "d"); }, {"."}, {}, 0, 13, 0,
       [&](const fs::path& r) { EXPECT_EQ(ChainBottomText(r, 12, "d"), hello_text); }, ErrorOutput::kKept, 0, 8, 4096},
      // Without threads (a limit on processes), nothing is lost either.
      {"no worker can be started: the walk converts each file itself", one_file_folders(50), {"-j", "8", "."}, {}, 0,
       50, 0, all_converted(50), ErrorOutput::kKept, 0, 0, 0, 1},
  });
}

TEST(BatchProgress, WordsCountsRatesAndTimeLeft) {
  detag::BatchCounts c;
  c.files_done = 120;
  c.files_total = 9993;
  c.bytes_done = 31200000;
  c.bytes_total = 257600000;
  EXPECT_EQ(detag::progress_line(c, 0.1), "120/9993 files  12%  31.2/257.6 MB  312 MB/s  0:01 left");
  EXPECT_EQ(detag::progress_line(c, 100), "120/9993 files  12%  31.2/257.6 MB  0 MB/s  12:06 left");
  EXPECT_EQ(detag::progress_line(detag::BatchCounts{}, 0), "0/0 files  0%  0.0/0.0 MB  0 MB/s");
  c.files_done = 9993;
  c.bytes_done = c.bytes_total;
  c.failed = 2;
  EXPECT_EQ(detag::summary_line(c, 0.71), "9993 files, 257.6 MB in 0.71 s, 363 MB/s, 2 failed");
}

// Until the walk has found every file the totals are still growing: no
// percentage and no time left, only what was found so far.
TEST(BatchProgress, WhileWalkingShowsTheTotalsSoFar) {
  detag::BatchCounts c;
  c.files_done = 120;
  c.files_total = 4000;
  c.bytes_done = 31200000;
  c.bytes_total = 98100000;
  c.walking = true;
  EXPECT_EQ(detag::progress_line(c, 0.1), "120/4000+ files  31.2/98.1+ MB  312 MB/s");
  c.walking = false;
  EXPECT_EQ(detag::progress_line(c, 0.1), "120/4000 files  31%  31.2/98.1 MB  312 MB/s  0:00 left");
}

// Empty files give no bytes to count: the share is of files. Files that
// grew past what the walk saw leave no time to tell.
TEST(BatchProgress, EmptyFilesAndFilesThatGrew) {
  detag::BatchCounts c;
  c.files_done = 3;
  c.files_total = 4;
  EXPECT_EQ(detag::progress_line(c, 1), "3/4 files  75%  0.0/0.0 MB  0 MB/s");
  c.bytes_done = 2000000;
  c.bytes_total = 1000000;
  EXPECT_EQ(detag::progress_line(c, 1), "3/4 files  200%  2.0/1.0 MB  2 MB/s");
}

// With -o the inputs are documents, an archive's members among them, and
// the summary counts the members passed over.
TEST(BatchProgress, DocumentsOfArchivesAndWhatWasPassedOver) {
  detag::BatchCounts c;
  c.documents = true;
  c.files_done = 120;
  c.files_total = 400;
  c.bytes_done = 31200000;
  c.bytes_total = 98100000;
  c.walking = true;
  EXPECT_EQ(detag::progress_line(c, 0.1), "120/400+ documents  31.2/98.1+ MB  312 MB/s");
  c.walking = false;
  EXPECT_EQ(detag::progress_line(c, 0.1), "120/400 documents  31%  31.2/98.1 MB  312 MB/s  0:00 left");
  c.passed_over = 12;
  c.failed = 1;
  EXPECT_EQ(detag::summary_line(c, 0.5), "120 documents, 31.2 MB in 0.50 s, 62 MB/s, 12 passed over, 1 failed");
}

TEST_F(Batch, TakesAPlainWorkerCount) {
  Write("a.htm", kPage);
  for (const char* args : {"-j 1 -q .", "-j 007 -q .", "-j12 -q a.htm"}) {
    EXPECT_EQ(Run(args), "") << args;
    EXPECT_EQ(status_, 0) << args;
  }
}

// The words for each failure of a file, each with the system's reason where
// the result carries one, in detag's order.
TEST(BatchReport, SaysEachFailureWithItsReason) {
  using R = detag::ConvertFileResult;
  struct Case {
    const char* what;
    std::function<void(R&)> set;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"nothing wrong", [](R&) {}, {}},
      {"a reason alone is no failure", [](R& r) { r.text_error = EIO; }, {}},
      {"input unopened, with and without a reason",
       [](R& r) {
         r.input_unopened = true;
         r.input_error = ENOENT;
         r.text_uncreated = true;  // never both; the input's says it all
       },
       {"Can't open this HTML file.: No such file or directory"}},
      {"input unopened, no reason", [](R& r) { r.input_unopened = true; }, {"Can't open this HTML file."}},
      {"input changed since listed", [](R& r) { r.input_changed = true; },
       {"changed since it was listed; not converted"}},
      {"every other failure at once",
       [](R& r) {
         r.text_uncreated = r.tag_uncreated = r.read_failed = r.hold_failed = r.input_close_failed = true;
         r.text_error = EACCES;
         r.tag_error = 0;  // refused by detag itself: an output that is the input
         r.input_error = EIO;
         r.close_error = EBADF;
       },
       {"Unable to create t.txt: Permission denied", "Unable to create t_tag.txt", "Unable to read in.htm: " +
        std::string(std::strerror(EIO)), "Unable to convert in.htm", "Unable to close in.htm: " +
        std::string(std::strerror(EBADF))}},
      {"both writes", [](R& r) {
         r.text_write_failed = r.tag_write_failed = true;
         r.text_error = ENOSPC;
         r.tag_error = EFBIG;
       },
       {"Unable to write t.txt: " + std::string(std::strerror(ENOSPC)),
        "Unable to write t_tag.txt: " + std::string(std::strerror(EFBIG))}},
  };
  for (const Case& c : cases) {
    R r;
    c.set(r);
    EXPECT_EQ(detag::failure_messages("in.htm", "t.txt", "t_tag.txt", r), c.messages) << c.what;
  }
}

// The walk alone, with a hook between reading a listing and opening a folder
// found in it: a folder renamed in that moment is walked once, under the
// name it has then, never twice and never lost.
class BatchWalk : public detag::testing::ScratchDirTest {
 protected:
  BatchWalk() : ScratchDirTest("batch-walk") {}

  // The inputs the walk of dir_ offers, as paths relative to it, and its
  // errors; `before(path)` runs just before each folder is opened. Without
  // a budget (as the Python module walks) unless `budgeted`.
  // `listed(path)` runs when a folder's listing has been read.
  std::multiset<std::string> Walk(std::function<void(const std::string&)> before, bool budgeted = true,
                                  std::function<void(const std::string&)> listed = nullptr) {
    std::multiset<std::string> found;
    detag::TreeWalkEvents events;
    events.input = [&](detag::TreeInput&& input) { found.insert(input.path); };
    events.clash = [&](const std::string& path, const std::string&) { found.insert("clash " + path); };
    events.error = [&](const std::string& path, const detag::Said& m) {
      found.insert("error " + path + ": " + detag::message_text(m));
    };
    events.opening = std::move(before);
    events.listed = std::move(listed);
    detag::TreeWalk(std::move(events), budgeted ? std::make_shared<detag::DirectoryBudget>(0) : nullptr)
        .run({dir_.string()});
    std::multiset<std::string> relative;
    for (const std::string& f : found) {
      const std::size_t at = f.find(dir_.string());
      relative.insert(at == std::string::npos ? f : f.substr(0, at) + f.substr(at + dir_.string().size()));
    }
    return relative;
  }
};

void Rename(const fs::path& root, const char* from, const char* to) {
  ASSERT_EQ(std::rename((root / from).c_str(), (root / to).c_str()), 0) << from << " -> " << to;
}

TEST_F(BatchWalk, AFolderRenamedBetweenListingAndVisitIsWalkedOnce) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& root)> change;  // made as the walk opens a/
    std::multiset<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const fs::path&) {}, {"/a/a.htm", "/b/b.htm"}},
      {"a and b swapped: each walked once, under its new name",
       [](const fs::path& r) {
         Rename(r, "a", "swap");
         Rename(r, "b", "a");
         Rename(r, "swap", "b");
       },
       {"/a/b.htm", "/b/a.htm"}},
      {"a moved over b, an empty folder listed: what was a is walked as b",
       [](const fs::path& r) {
         ASSERT_TRUE(fs::remove(r / "b" / "b.htm"));
         Rename(r, "a", "b");
       },
       {"/b/a.htm"}},
      {"b moved over a, after the listing: walked once, as a",
       [](const fs::path& r) {
         fs::remove_all(r / "a");
         Rename(r, "b", "a");
       },
       {"/a/b.htm"}},
  };
  for (const Case& c : cases) {
    for (const bool budgeted : {true, false}) {
      fs::remove_all(dir_ / "a");
      fs::remove_all(dir_ / "b");
      Put(dir_ / "a" / "a.htm", kHello);
      Put(dir_ / "b" / "b.htm", kHello);
      bool changed = false;
      const auto got = Walk(
          [&](const std::string& path) {
            if (!changed && path == (dir_ / "a").string()) {
              changed = true;
              c.change(dir_);
            }
          },
          budgeted);
      EXPECT_TRUE(changed) << c.what;
      EXPECT_EQ(got, c.want) << c.what << (budgeted ? "" : ", without a budget");
    }
  }
}

// Far below the folders whose descriptors the walk let go of, a folder up
// there is moved away: the walk climbs back through the moved folder's own
// "..", finds the folder above it is not the one it left, and says that the
// rest of each folder it cannot return to is left out, never walking
// another folder in its place.
TEST_F(BatchWalk, AFolderMovedWhileWalkedFarBelowIsSaid) {
  MakeChain(dir_, 12, "d", "side");
  const std::string deep = (dir_ / "d/d/d/d/d/d/d/d/d/d/d").string();
  bool moved = false;
  const auto got = Walk([&](const std::string& path) {
    if (!moved && path == deep) {
      moved = true;
      Rename(dir_, "d/d", "x");
    }
  });
  ASSERT_TRUE(moved);
  // The whole chain is found, and the side folders from the moved one
  // down (walked through their descriptors, under the names they had);
  // those above it, walked after their chain, are not.
  EXPECT_EQ(got.count("error /d: moved while it was walked; the rest of it is left out"), 1u);
  EXPECT_EQ(got.count("error : moved while it was walked; the rest of it is left out"), 1u);
  EXPECT_EQ(got.count("/d/d/d/d/d/d/d/d/d/d/d/d/page.htm"), 1u);
  EXPECT_EQ(got.count("/d/d/side/page.htm"), 1u);
  EXPECT_EQ(got.count("/d/side/page.htm"), 0u);
  EXPECT_EQ(got.count("/side/page.htm"), 0u);
  EXPECT_EQ(got.size(), 13u + 10u + 2u);  // the pages, 10 side folders, the 2 errors
}

// Entries changed between the listing and the look at each: one gone is
// passed over in silence, a folder that is now a file with no HTML name
// too, and nothing else is missed.
TEST_F(BatchWalk, EntriesChangedSinceTheListingArePassedOverInSilence) {
  Put(dir_ / "gone.htm", kHello);
  Put(dir_ / "kept.htm", kHello);
  Put(dir_ / "sub/page.htm", kHello);
  const auto got = Walk([](const std::string&) {}, true, [&](const std::string& path) {
    if (path != dir_.string()) return;
    fs::remove(dir_ / "gone.htm");
    fs::remove_all(dir_ / "sub");
    Put(dir_ / "sub", "now a file");
  });
  EXPECT_EQ(got, std::multiset<std::string>{"/kept.htm"});
}

// Far below, a folder the walk must climb back out of through its ".." can
// no longer be searched: the folder above it cannot be returned to, and the
// rest of it, and of those above, is said to be left out.
TEST_F(BatchWalk, AFolderThatCannotBeClimbedBackOutOfIsSaid) {
  MakeChain(dir_, 12, "d");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Permissions count only for a user who is not root.
    if (geteuid() == 0 && (std::system(("chown -R 65534:65534 '" + dir_.string() + "'").c_str()) != 0 ||
                           setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      std::exit(2);
    // The walk keeps the descriptors of the 8 folders below the one it
    // lists: from the 12th, the 5th is the lowest it climbs out of.
    const fs::path fifth = dir_ / "d/d/d/d/d";
    const auto got = Walk([&](const std::string& path) {
      if (path == (dir_ / "d/d/d/d/d/d/d/d/d/d/d/d").string()) chmod(fifth.c_str(), 0600);
    });
    chmod(fifth.c_str(), 0755);
    std::multiset<std::string> errors;
    for (const std::string& f : got)
      if (f.rfind("error ", 0) == 0) errors.insert(f);
    const std::string left_out = ": moved while it was walked; the rest of it is left out";
    const std::multiset<std::string> want = {
        "error /d/d/d/d: cannot read this directory (Permission denied); the rest of it is left out",
        "error /d/d/d" + left_out, "error /d/d" + left_out, "error /d" + left_out, "error " + left_out};
    const bool ok = errors == want && got.size() == 13 + want.size();
    if (!ok)
      for (const std::string& f : got) std::fprintf(stderr, "%s\n", f.c_str());
    std::exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A folder that opens, with no descriptor left to list it by, is said
// with the reason, as any folder that cannot be listed.
TEST_F(BatchWalk, AFolderWithNoDescriptorLeftToListItBy) {
  if (detag::testing::kSanitized) GTEST_SKIP() << "a sanitizer's checks need descriptors of their own";
  Put(dir_ / "o/page.htm", kHello);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The lowest free descriptor is the only one left: the folder takes it.
    const int lowest = dup(0);
    if (lowest < 0 || close(lowest) != 0) _exit(2);
    for (int fd = lowest + 1; fd < 1024; ++fd) close(fd);
    const rlimit one_more{static_cast<rlim_t>(lowest) + 1, static_cast<rlim_t>(lowest) + 1};
    if (setrlimit(RLIMIT_NOFILE, &one_more) != 0) _exit(3);
    std::vector<std::string> said;
    detag::TreeWalkEvents events;
    events.input = [&](detag::TreeInput&&) { said.push_back("input"); };
    events.clash = [&](const std::string&, const std::string&) { said.push_back("clash"); };
    events.error = [&](const std::string&, const detag::Said& m) { said.push_back(detag::message_text(m)); };
    detag::TreeWalk(std::move(events)).run({(dir_ / "o").string()});
    const bool ok = said == std::vector<std::string>{"cannot read this directory (Too many open files)"};
    if (!ok)
      for (const std::string& m : said) std::fprintf(stderr, "%s\n", m.c_str());
    // exit(), not _exit(): a coverage build writes its counts at exit.
    std::exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A walk at the least budget, each input's folder let go of only once a
// worker has taken it: every folder is given back, so the walk goes on to
// the end, and each input still holds its folder open.
TEST_F(BatchWalk, EveryInputFoundUnderTheLeastBudget) {
  for (int i = 0; i < 40; ++i) Put(dir_ / std::to_string(i) / "page.htm", kHello);
  auto budget = std::make_shared<detag::DirectoryBudget>(detag::TreeWalk::kLeastDirectories);
  detag::WorkQueue<detag::TreeInput> queue(1000);
  std::atomic<int> converted{0};
  std::thread worker([&] {
    detag::TreeInput input;
    while (queue.pop(input)) {
      // Still open: the input can be converted relative to its folder.
      if (input.dir && fcntl(input.dir->fd(), F_GETFD) != -1 && faccessat(input.dir->fd(), "page.htm", R_OK, 0) == 0)
        ++converted;
      input = detag::TreeInput();
    }
  });
  detag::TreeWalkEvents events;
  events.input = [&](detag::TreeInput&& input) { queue.push(std::move(input)); };
  events.clash = [](const std::string&, const std::string&) { ADD_FAILURE(); };
  events.error = [](const std::string& path, const detag::Said& m) {
    ADD_FAILURE() << path << ": " << detag::message_text(m);
  };
  detag::TreeWalk(std::move(events), budget).run({dir_.string()});
  queue.close();
  worker.join();
  EXPECT_EQ(converted, 40);
}

}  // namespace
