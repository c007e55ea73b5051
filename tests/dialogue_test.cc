// The built program end to end: answers on standard input, in a fresh
// temporary folder, checking the console, the files and the exit status.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string kPrompt = "Enter the path and filename of the HTML file (q to quit): ";
const std::string kNotValid = "Not a valid HTML file.\n";
const std::string kCantOpen = "Can't open this HTML file.\n";

std::string Report(const std::string& in, const std::string& text, const std::string& tag) {
  return "\nHTML file " + in + " ok.  Accessing....\n\nTEXTFILE = " + text + "\nTAGFILE = " + tag + "\n";
}

// The program on two pipes of this process, for tests that must see what it
// prints before they answer, or that close its standard output under it.
struct Child {
  pid_t pid = -1;
  int to = -1;    // its standard input
  int from = -1;  // its standard output
};

// Limits the program runs under; 0 leaves one as it is.
struct Limits {
  rlim_t address_space = 0;
  rlim_t open_files = 0;
  rlim_t file_size = 0;  // bytes
};

Child Start(const fs::path& dir, const Limits& limits = {}) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
  const std::string where = dir.string();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    for (int fd = 3; fd < 1024; ++fd) close(fd);  // so descriptors left open here count against no limit
    std::signal(SIGPIPE, SIG_DFL);  // as a shell starts it, whatever this process ignores
    const rlimit as{limits.address_space, limits.address_space};
    const rlimit files{limits.open_files, limits.open_files};
    const rlimit size{limits.file_size, limits.file_size};
    std::signal(SIGXFSZ, SIG_DFL);
    if (chdir(where.c_str()) != 0 || (limits.address_space != 0 && setrlimit(RLIMIT_AS, &as) != 0) ||
        (limits.open_files != 0 && setrlimit(RLIMIT_NOFILE, &files) != 0) ||
        (limits.file_size != 0 && setrlimit(RLIMIT_FSIZE, &size) != 0))
      _exit(127);
    execl(DETAG_BINARY, DETAG_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  return {pid, in[1], out[0]};
}

// What `fd` gives until `want` bytes have come, its end, or ten seconds
// without a byte: a program that holds back its output shows as too short.
std::string ReadAtLeast(int fd, std::size_t want) {
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

void WriteAll(int fd, const std::string& data) {
  // A program that ended early must fail the test, not end it by SIGPIPE.
  const auto old = std::signal(SIGPIPE, SIG_IGN);
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::signal(SIGPIPE, old);
}

// The exit status, or 128 + the signal that ended it.
int Finish(Child& c) {
  if (c.to >= 0) close(c.to);
  if (c.from >= 0) close(c.from);
  int rc = 0;
  if (waitpid(c.pid, &rc, 0) != c.pid) return -1;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : WIFSIGNALED(rc) ? 128 + WTERMSIG(rc) : -1;
}

class Dialogue : public detag::testing::ScratchDirTest {
 protected:
  Dialogue() : ScratchDirTest("dialogue") {}
  void SetUp() override {
    ScratchDirTest::SetUp();
    Write("page.htm", "<P>Hello <B>world</B>");
  }

  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const std::string& name) { return fs::exists(fs::symlink_status(dir_ / name)); }

  // Runs the program with `answers` on standard input; returns the console.
  std::string Run(const std::string& answers, const std::string& console = "console.out") {
    Write("answers.in", answers);
    const std::string cmd = "cd '" + dir_.string() + "' && '" DETAG_BINARY "' < answers.in > " + console;
    const int rc = std::system(cmd.c_str());
    status_ = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::string out = Read("console.out");
    fs::remove(dir_ / "answers.in");
    fs::remove(dir_ / "console.out");
    return out;
  }

  int status_ = -1;
};

TEST_F(Dialogue, ConvertsAcceptedNameAndReports) {
  EXPECT_EQ(Run("page.htm\n"), kPrompt + Report("page.htm", "page.txt", "page_tag.txt"));
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(Read("page.txt"), "\r\n\r\nHello world");
  EXPECT_EQ(Read("page_tag.txt"), "<P>\r\n<B></B>\r\n");
}

TEST_F(Dialogue, DerivesOutputNamesFromLastDot) {
  const struct {
    std::string answer, input, text, tag;
  } cases[] = {
      {"  page.html\n", "page.html", "page.txt", "page_tag.txt"},
      {"a.b.HTML\n", "a.b.HTML", "a.b.txt", "a.b_tag.txt"},
      {".htm\n", ".htm", ".txt", "_tag.txt"},
      {"q.htm\n", "q.htm", "q.txt", "q_tag.txt"},
      {"sub.d/page.HTM\n", "sub.d/page.HTM", "sub.d/page.txt", "sub.d/page_tag.txt"},
      {std::string(116, 's') + ".html\n", std::string(116, 's') + ".html", std::string(116, 's') + ".txt",
       std::string(116, 's') + "_tag.txt"},
  };
  fs::create_directory(dir_ / "sub.d");
  for (const auto& c : cases) {
    Write(c.input, "x<BR>y");
    EXPECT_EQ(Run(c.answer), kPrompt + Report(c.input, c.text, c.tag)) << c.input;
    EXPECT_EQ(status_, 0) << c.input;
    EXPECT_EQ(Read(c.text), "x\r\ny") << c.input;
    EXPECT_TRUE(Exists(c.tag)) << c.input;
  }
}

TEST_F(Dialogue, RejectsNamesAndPromptsAgainUntilQuit) {
  const std::string rejected[] = {"old.site/index", "index.Htm", "page.HtMl", "page.txt", "page",
                                  "quit",           "QUIT",      "page.",     "page.htm."};
  std::string answers, expected;
  for (const std::string& r : rejected) {
    answers += r + "\n";
    expected += kPrompt + kNotValid;
  }
  EXPECT_EQ(Run(answers + "\n   \nq\n"), expected + kPrompt);
  EXPECT_EQ(status_, 0);
  EXPECT_FALSE(Exists("page.txt"));
  EXPECT_FALSE(Exists("page_tag.txt"));
}

TEST_F(Dialogue, QuitsOnEitherQuitWordBeforeAnythingElse) {
  for (const char* q : {"q\n", "Q", "q page.htm\n"}) {
    EXPECT_EQ(Run(q), kPrompt) << q;
    EXPECT_EQ(status_, 0) << q;
  }
  EXPECT_FALSE(Exists("page.txt"));
}

TEST_F(Dialogue, EndOfInputAtPromptFailsWithLineEnd) {
  for (const char* answers : {"", "  \n", "bad.txt\n"}) {
    const std::string out = Run(answers);
    EXPECT_EQ(out.substr(out.size() - kPrompt.size() - 1), kPrompt + "\n") << answers;
    EXPECT_EQ(status_, 1) << answers;
  }
}

TEST_F(Dialogue, TakesNextWordOfSameLineAfterRejection) {
  EXPECT_EQ(Run("bad.txt page.htm other.htm\n"),
            kPrompt + kNotValid + kPrompt + Report("page.htm", "page.txt", "page_tag.txt"));
  EXPECT_EQ(status_, 0);
}

TEST_F(Dialogue, CannotOpenMissingFileOrDirectory) {
  fs::create_directory(dir_ / "dir.htm");
  EXPECT_EQ(Run("missing.htm dir.htm q"), kPrompt + kCantOpen + kPrompt + kCantOpen + kPrompt);
  EXPECT_EQ(status_, 0);
  EXPECT_FALSE(Exists("missing.txt"));
  EXPECT_FALSE(Exists("missing_tag.txt"));
  EXPECT_FALSE(Exists("dir.txt"));
}

TEST_F(Dialogue, RefusesOverlongNameAndPromptsAgain) {
  EXPECT_EQ(Run(std::string(5000, 'a') + ".htm q\n"), kPrompt + "File name too long.\n" + kPrompt);
  EXPECT_EQ(status_, 0);
}

// Over a pipe the C library holds output back until its buffer fills: a
// prompt not pushed out before the read would never be seen by a program
// that waits for it before answering.
TEST_F(Dialogue, EachPromptReachesAPipeBeforeTheAnswerIsRead) {
  Child c = Start(dir_);
  EXPECT_EQ(ReadAtLeast(c.from, kPrompt.size()), kPrompt);
  WriteAll(c.to, "bad.txt\n");
  EXPECT_EQ(ReadAtLeast(c.from, kNotValid.size() + kPrompt.size()), kNotValid + kPrompt);
  WriteAll(c.to, "page.htm\n");
  close(c.to);
  c.to = -1;
  EXPECT_EQ(ReadAtLeast(c.from, std::string::npos), Report("page.htm", "page.txt", "page_tag.txt"));
  EXPECT_EQ(Finish(c), 0);
  EXPECT_EQ(Read("page.txt"), "\r\n\r\nHello world");
}

TEST_F(Dialogue, OverwritesLongerExistingOutputsFromTheStart) {
  Write("page.txt", std::string(1000, 'o'));
  Write("page_tag.txt", std::string(1000, 'o'));
  EXPECT_EQ(Run("page.htm\n"), kPrompt + Report("page.htm", "page.txt", "page_tag.txt"));
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(Read("page.txt"), "\r\n\r\nHello world");
  EXPECT_EQ(Read("page_tag.txt"), "<P>\r\n<B></B>\r\n");
}

// Names are C strings: a NUL ends the answer, and the rest of the word
// after it is dropped, not taken as the next answer.
TEST_F(Dialogue, AnswerEndsAtANulByte) {
  using namespace std::string_literals;
  const struct {
    std::string answers, console;
    bool converts;
  } cases[] = {
      {"page.htm\0junk\n"s, kPrompt + Report("page.htm", "page.txt", "page_tag.txt"), true},
      {"page.htm\0.txt\n"s, kPrompt + Report("page.htm", "page.txt", "page_tag.txt"), true},
      {"pa\0ge.htm q\n"s, kPrompt + kNotValid + kPrompt, false},
      {"q\0.htm\n"s, kPrompt, false},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "page.txt");
    EXPECT_EQ(Run(c.answers), c.console) << c.answers.c_str();
    EXPECT_EQ(status_, 0) << c.answers.c_str();
    EXPECT_EQ(Exists("page.txt"), c.converts) << c.answers.c_str();
    if (c.converts) {
      EXPECT_EQ(Read("page.txt"), "\r\n\r\nHello world") << c.answers.c_str();
    }
  }
}

// An answer ends at whitespace, but the other control bytes can be in a
// name: every message that quotes one shows them escaped, never raw.
TEST_F(Dialogue, NamesWithControlBytesAreShownEscaped) {
  const struct {
    std::string stem, shown;
    bool text_a_folder;  // so "Unable to create" quotes the text file too
  } cases[] = {
      {"a\x1B[2Jb", "a\\033[2Jb", false},
      {"\x01\x7F\\", "\\001\\177\\", true},
  };
  for (const auto& c : cases) {
    Write(c.stem + ".htm", "<P>Hello <B>world</B>");
    if (c.text_a_folder) fs::create_directory(dir_ / (c.stem + ".txt"));
    const std::string create = c.text_a_folder ? "Unable to create " + c.shown + ".txt\n" : "";
    EXPECT_EQ(Run(c.stem + ".htm\n"),
              kPrompt + create + Report(c.shown + ".htm", c.shown + ".txt", c.shown + "_tag.txt"))
        << c.shown;
    EXPECT_EQ(status_, c.text_a_folder ? 1 : 0) << c.shown;
    EXPECT_EQ(Read(c.stem + "_tag.txt"), "<P>\r\n<B></B>\r\n") << c.shown;
  }
}

// 4095 bytes are taken, 4096 refused. Linux opens a 4095-byte path ("./"
// repeated, then the name); the tag file's name, four bytes longer, it
// cannot create.
TEST_F(Dialogue, NameLimitIs4095Bytes) {
  std::string longest;
  while (longest.size() < 4095 - 9) longest += "./";
  longest += "page.html";
  ASSERT_EQ(longest.size(), 4095u);
  Write("page.html", "<P>Hello <B>world</B>");
  const std::string stem = longest.substr(0, longest.size() - 5);
  EXPECT_EQ(Run(longest + "\n"),
            kPrompt + "Unable to create " + stem + "_tag.txt\n" + Report(longest, stem + ".txt", stem + "_tag.txt"));
  EXPECT_EQ(status_, 1);
  EXPECT_EQ(Read("page.txt"), "\r\n\r\nHello world");

  const std::string too_long = "./" + longest.substr(0, longest.size() - 9) + "page.htm";
  ASSERT_EQ(too_long.size(), 4096u);
  EXPECT_EQ(Run(too_long + " q\n"), kPrompt + "File name too long.\n" + kPrompt);
  EXPECT_EQ(status_, 0);
}

TEST_F(Dialogue, OutputThatCannotBeCreatedStillConvertsTheOther) {
  fs::create_directory(dir_ / "page.txt");
  EXPECT_EQ(Run("page.htm\n"),
            kPrompt + "Unable to create page.txt\n" + Report("page.htm", "page.txt", "page_tag.txt"));
  EXPECT_EQ(status_, 1);
  EXPECT_EQ(Read("page_tag.txt"), "<P>\r\n<B></B>\r\n");

  fs::remove(dir_ / "page.txt");
  fs::remove(dir_ / "page_tag.txt");
  fs::create_directory(dir_ / "page_tag.txt");
  EXPECT_EQ(Run("page.htm\n"),
            kPrompt + "Unable to create page_tag.txt\n" + Report("page.htm", "page.txt", "page_tag.txt"));
  EXPECT_EQ(status_, 1);
  EXPECT_EQ(Read("page.txt"), "\r\n\r\nHello world");
}

TEST_F(Dialogue, FullDiskIsReportedAndOtherOutputKept) {
  fs::create_symlink("/dev/full", dir_ / "page.txt");
  EXPECT_EQ(Run("page.htm\n"),
            kPrompt + Report("page.htm", "page.txt", "page_tag.txt") + "Unable to write page.txt\n");
  EXPECT_EQ(status_, 1);
  EXPECT_EQ(Read("page_tag.txt"), "<P>\r\n<B></B>\r\n");
}

TEST_F(Dialogue, ConsoleThatCannotBeWrittenFailsTheRun) {
  Run("page.htm\n", "/dev/full");
  EXPECT_EQ(status_, 1);
  EXPECT_EQ(Read("page.txt"), "\r\n\r\nHello world");
  Run("q\n", "/dev/full");
  EXPECT_EQ(status_, 1);
}

// As `(sleep 1; echo page.htm) | detag | head -c 5`: the reader of the
// console goes away after the first bytes of the prompt. The messages are
// lost, so the run fails, but the file is converted in full.
TEST_F(Dialogue, ClosedStandardOutputFailsTheRunButNotTheConversion) {
  Child c = Start(dir_);
  EXPECT_EQ(ReadAtLeast(c.from, 5).substr(0, 5), kPrompt.substr(0, 5));
  close(c.from);
  c.from = -1;
  WriteAll(c.to, "page.htm\n");
  EXPECT_EQ(Finish(c), 1);
  EXPECT_EQ(Read("page.txt"), "\r\n\r\nHello world");
  EXPECT_EQ(Read("page_tag.txt"), "<P>\r\n<B></B>\r\n");
}

TEST_F(Dialogue, BothOutputsFailingAreBothReported) {
  fs::create_directory(dir_ / "page.txt");
  fs::create_directory(dir_ / "page_tag.txt");
  EXPECT_EQ(Run("page.htm\n"), kPrompt + "Unable to create page.txt\nUnable to create page_tag.txt\n" +
                                   Report("page.htm", "page.txt", "page_tag.txt"));
  EXPECT_EQ(status_, 1);
  EXPECT_EQ(Read("page.htm"), "<P>Hello <B>world</B>");

  fs::remove(dir_ / "page.txt");
  fs::remove(dir_ / "page_tag.txt");
  fs::create_symlink("/dev/full", dir_ / "page.txt");
  fs::create_symlink("/dev/full", dir_ / "page_tag.txt");
  EXPECT_EQ(Run("page.htm\n"), kPrompt + Report("page.htm", "page.txt", "page_tag.txt") +
                                   "Unable to write page.txt\nUnable to write page_tag.txt\n");
  EXPECT_EQ(status_, 1);
}

// Both outputs are far larger than the write buffer, so the full disk shows
// at the first of many writes, in the middle of the conversion; the other
// file must still come out whole.
TEST_F(Dialogue, FullDiskMidConversionKeepsOtherOutputWhole) {
  std::string doc;
  for (int i = 0; i < 40000; ++i) doc += "<B>word</B> ";
  Write("big.htm", doc);
  const detag::testing::Output want = detag::testing::Convert(doc);
  ASSERT_GT(want.text.size(), 150000u);
  ASSERT_GT(want.tags.size(), 150000u);
  const struct {
    std::string full, kept, kept_bytes;
  } cases[] = {{"big.txt", "big_tag.txt", want.tags}, {"big_tag.txt", "big.txt", want.text}};
  for (const auto& c : cases) {
    fs::remove(dir_ / "big.txt");
    fs::remove(dir_ / "big_tag.txt");
    fs::create_symlink("/dev/full", dir_ / c.full);
    EXPECT_EQ(Run("big.htm\n"),
              kPrompt + Report("big.htm", "big.txt", "big_tag.txt") + "Unable to write " + c.full + "\n");
    EXPECT_EQ(status_, 1) << c.full;
    EXPECT_TRUE(Read(c.kept) == c.kept_bytes) << c.kept << " is not whole when " << c.full << " is on a full disk";
  }
}

// As `(ulimit -f 200; echo big.htm | detag)`: the text file outgrows the
// limit, the tag file does not. The refused write is a write error, as on
// a full disk, not the end of the process by SIGXFSZ.
TEST_F(Dialogue, FileSizeLimitIsAWriteError) {
  std::string words;
  for (int i = 0; i < 60000; ++i) words += "word ";
  Write("big.htm", "<P>" + words + "<B>end</B>");
  Limits limits;
  limits.file_size = 200 * 1024;
  Child c = Start(dir_, limits);
  WriteAll(c.to, "big.htm\n");
  close(c.to);
  c.to = -1;
  EXPECT_EQ(ReadAtLeast(c.from, std::string::npos),
            kPrompt + Report("big.htm", "big.txt", "big_tag.txt") + "Unable to write big.txt\n");
  EXPECT_EQ(Finish(c), 1);
  EXPECT_EQ(fs::file_size(dir_ / "big.txt"), limits.file_size);
  EXPECT_EQ(Read("big_tag.txt"), "<P>\r\n<B></B>\r\n");
}

TEST_F(Dialogue, NeverTruncatesInputReachedThroughOutputName) {
  fs::create_symlink("page.htm", dir_ / "page_tag.txt");
  EXPECT_EQ(Run("page.htm\n"),
            kPrompt + "Unable to create page_tag.txt\n" + Report("page.htm", "page.txt", "page_tag.txt"));
  EXPECT_EQ(status_, 1);
  EXPECT_EQ(Read("page.htm"), "<P>Hello <B>world</B>");
  EXPECT_EQ(Read("page.txt"), "\r\n\r\nHello world");
}

// Both outputs in one file would hold text and tags mixed: the tag file is
// refused before anything is truncated, however the one file is reached,
// and the text goes into it whole.
TEST_F(Dialogue, RefusesTagFileThatIsTheTextFile) {
  const struct {
    const char* how;
    std::function<void()> make;
    const char* holder;  // a name that reaches the one file
  } cases[] = {
      {"tag file a symbolic link to the text file", [&] { fs::create_symlink("page.txt", dir_ / "page_tag.txt"); },
       "page.txt"},
      {"text file a symbolic link to the tag file",
       [&] {
         Write("page_tag.txt", std::string(500, 'o'));
         fs::create_symlink("page_tag.txt", dir_ / "page.txt");
       },
       "page_tag.txt"},
      {"one file under both names",
       [&] {
         Write("page.txt", std::string(500, 'o'));
         fs::create_hard_link(dir_ / "page.txt", dir_ / "page_tag.txt");
       },
       "page_tag.txt"},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "page.txt");
    fs::remove(dir_ / "page_tag.txt");
    c.make();
    EXPECT_EQ(Run("page.htm\n"),
              kPrompt + "Unable to create page_tag.txt\n" + Report("page.htm", "page.txt", "page_tag.txt"))
        << c.how;
    EXPECT_EQ(status_, 1) << c.how;
    EXPECT_EQ(Read(c.holder), "\r\n\r\nHello world") << c.how;
  }
}

TEST_F(Dialogue, BothOutputsMayGoToOneDevice) {
  fs::create_symlink("/dev/null", dir_ / "page.txt");
  fs::create_symlink("/dev/null", dir_ / "page_tag.txt");
  EXPECT_EQ(Run("page.htm\n"), kPrompt + Report("page.htm", "page.txt", "page_tag.txt"));
  EXPECT_EQ(status_, 0);
}

// A tag far longer than the memory the program may take, while it may open
// no file besides its three: however the pass holds a long tag, in memory
// or partly in a temporary file, it cannot hold this one. The run says so
// and fails; it does not abort, and the text before the tag stays.
TEST_F(Dialogue, TagThatCannotBeHeldIsReportedAndTextBeforeItKept) {
  if (detag::testing::kSanitized) GTEST_SKIP() << "no address space limit under a sanitizer";
  std::string words;
  for (int i = 0; i < 40000; ++i) words += "word ";
  Write("big.htm", "<P>" + words + "<" + std::string(std::size_t{32} << 20, 'a'));
  Limits limits;
  limits.address_space = rlim_t{32} << 20;
  limits.open_files = 6;  // standard input, output and error, the input and both outputs
  Child c = Start(dir_, limits);
  WriteAll(c.to, "big.htm\n");
  close(c.to);
  c.to = -1;
  EXPECT_EQ(ReadAtLeast(c.from, std::string::npos),
            kPrompt + Report("big.htm", "big.txt", "big_tag.txt") + "Unable to convert big.htm\n");
  EXPECT_EQ(Finish(c), 1);
  const std::string text = Read("big.txt");
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(text == ("\r\n\r\n" + words).substr(0, text.size())) << "the text file is not the text before the tag";
}

TEST_F(Dialogue, UnreadableInputIsReported) {
  if (access("/proc/self/mem", R_OK) != 0) GTEST_SKIP() << "no /proc";
  // Reading /proc/self/mem from offset 0 fails at once with EIO.
  fs::create_symlink("/proc/self/mem", dir_ / "mem.htm");
  EXPECT_EQ(Run("mem.htm\n"),
            kPrompt + Report("mem.htm", "mem.txt", "mem_tag.txt") + "Unable to read mem.htm\n");
  EXPECT_EQ(status_, 1);
}

}  // namespace
