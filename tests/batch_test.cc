// detag-batch end to end: a tree with every kind of name and trouble, each
// output held to what detag itself writes for the same bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "batch_progress.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using detag::testing::Slurp;

class Batch : public detag::testing::ScratchDirTest {
 protected:
  Batch() : ScratchDirTest("batch") {}

  // Runs `args` in the test folder; returns standard error, sets status_.
  std::string Run(const std::string& args) {
    const std::string cmd = "cd '" + dir_.string() + "' && '" DETAG_BATCH_BINARY "' " + args + " 2>../" +
                            dir_.filename().string() + ".err </dev/null";
    const int rc = std::system(cmd.c_str());
    status_ = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    const fs::path err = dir_.parent_path() / (dir_.filename().string() + ".err");
    std::string out = Slurp(err);
    fs::remove(err);
    return out;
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
      "detag-batch: dirout.htm: Unable to create dirout.txt\n";
  if (unprivileged) want_err += "detag-batch: locked.htm: Can't open this HTML file.\n";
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

TEST_F(Batch, RefusesBadUsageWithStatusTwo) {
  const std::string usage = "usage: detag-batch [-j N] [-q] PATH...\n";
  for (const char* args : {"", "-q", "-x .", "-j 0 .", "-j abc .", "-j", "--frobnicate ."}) {
    const std::string err = Run(args);
    EXPECT_EQ(status_, 2) << args;
    EXPECT_NE(err.find(usage), std::string::npos) << args << ": " << err;
  }
}

TEST_F(Batch, NamedFilesMustBeHtmlAndExist) {
  Write("notes.txt", "x");
  const std::string err = Run("-q notes.txt missing.htm");
  EXPECT_EQ(status_, 1);
  EXPECT_EQ(err,
            "detag-batch: notes.txt: Not a valid HTML file.\n"
            "detag-batch: missing.htm: Can't open this HTML file.\n");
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

}  // namespace
