// The work on one named file, called as a program converting many files
// would call it: what it reports, what it leaves on disk, and that it keeps
// off the console and closes what it opened.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <utility>

#include <climits>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "convert_file.h"
#include "html_name.h"
#include "test_support.h"

namespace detag {
namespace {

namespace fs = std::filesystem;

using testing::Slurp;

// Open descriptors of this process.
int OpenDescriptors() {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n - 1;  // the iterator's own
}

// Which failures a result holds, in one line, so a wrong one shows whole.
std::string Failures(const ConvertFileResult& r) {
  std::string s;
  if (r.input_unopened) s += "input_unopened ";
  if (r.input_changed) s += "input_changed ";
  if (r.text_uncreated) s += "text_uncreated ";
  if (r.tag_uncreated) s += "tag_uncreated ";
  if (r.read_failed) s += "read_failed ";
  if (r.text_write_failed) s += "text_write_failed ";
  if (r.tag_write_failed) s += "tag_write_failed ";
  if (r.hold_failed) s += "hold_failed ";
  if (r.input_close_failed) s += "input_close_failed ";
  return s;
}

// Stand-ins for the pass, each a way for it to end.
ConvertStatus WriteThenRunOutOfMemory(ByteSource&, ByteSink* text, ByteSink* tag, const ConvertOptions&) {
  if (text != nullptr) text->write("text so far", 11);
  if (tag != nullptr) tag->write("<TAG>\r\n", 7);
  throw std::bad_alloc();
}

ConvertStatus FailToHoldATag(ByteSource&, ByteSink* text, ByteSink*, const ConvertOptions&) {
  if (text != nullptr) text->write("text so far", 11);
  ConvertStatus status;
  status.hold_failed = true;
  return status;
}

std::string g_spill_dir;
ConvertStatus RecordSpillDir(ByteSource&, ByteSink*, ByteSink*, const ConvertOptions& options) {
  g_spill_dir = options.spill_dir != nullptr ? options.spill_dir : "(null)";
  return {};
}

// Whether O_NONBLOCK is set on each descriptor of this process that leads
// to `names`, looked up when the pass starts: the opens that must not wait
// may not leave reads and writes that do not wait either.
std::vector<std::string> g_watched;
std::vector<int> g_nonblocking;  // per name: 1 set, 0 clear, -1 no descriptor
ConvertStatus RecordNonblocking(ByteSource& in, ByteSink* text, ByteSink* tag, const ConvertOptions& options) {
  g_nonblocking.assign(g_watched.size(), -1);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    for (std::size_t i = 0; i < g_watched.size(); ++i) {
      if (ec || target != g_watched[i]) continue;
      const int flags = fcntl(std::stoi(entry.path().filename().string()), F_GETFL);
      g_nonblocking[i] = (flags & O_NONBLOCK) != 0 ? 1 : 0;
    }
  }
  return convert(in, text, tag, options);
}

FileId IdOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

class ConvertFile : public detag::testing::ScratchDirTest {
 protected:
  ConvertFile() : ScratchDirTest("convert-file") {}
  void SetUp() override {
    ScratchDirTest::SetUp();
    Write("page.htm", "<P>Hello <B>world</B>");
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  ConvertFileResult Run(const std::string& input, const ConvertFileOptions& options = {}) {
    return convert_file(Path(input), Path("page.txt"), Path("page_tag.txt"), options);
  }

};

TEST_F(ConvertFile, ConvertsIntoBothOutputs) {
  const ConvertFileResult result = Run("page.htm");
  EXPECT_TRUE(result.ok()) << Failures(result);
  EXPECT_EQ(Slurp(dir_ / "page.txt"), "\r\n\r\nHello world");
  EXPECT_EQ(Slurp(dir_ / "page_tag.txt"), "<P>\r\n<B></B>\r\n");
}

TEST_F(ConvertFile, InputThatCannotBeOpenedTouchesNoOutput) {
  fs::create_directory(dir_ / "dir.htm");
  for (const char* input : {"missing.htm", "dir.htm"}) {
    bool started = false;
    ConvertFileOptions options;
    options.on_start = [&](const ConvertFileResult&) { started = true; };
    const ConvertFileResult result = Run(input, options);
    EXPECT_EQ(Failures(result), "input_unopened ") << input;
    EXPECT_FALSE(started) << input;
    EXPECT_FALSE(fs::exists(dir_ / "page.txt")) << input;
    EXPECT_FALSE(fs::exists(dir_ / "page_tag.txt")) << input;
  }
}

// on_start comes after both outputs were tried and before a byte is
// converted: the existing tag file is already emptied, not yet written.
TEST_F(ConvertFile, TellsOnStartWhichOutputIsMissingBeforeConverting) {
  fs::create_directory(dir_ / "page.txt");
  Write("page_tag.txt", "old tags");
  int calls = 0;
  std::string failures_at_start;
  std::string tags_at_start = "unread";
  ConvertFileOptions options;
  options.on_start = [&](const ConvertFileResult& so_far) {
    ++calls;
    failures_at_start = Failures(so_far);
    tags_at_start = Slurp(dir_ / "page_tag.txt");
  };
  const ConvertFileResult result = Run("page.htm", options);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(failures_at_start, "text_uncreated ");
  EXPECT_EQ(tags_at_start, "");
  EXPECT_EQ(Failures(result), "text_uncreated ");
  EXPECT_EQ(Slurp(dir_ / "page_tag.txt"), "<P>\r\n<B></B>\r\n");
}

TEST_F(ConvertFile, RefusesTagOutputThatIsTheTextOutput) {
  fs::create_symlink("page.txt", dir_ / "page_tag.txt");
  EXPECT_EQ(Failures(Run("page.htm")), "tag_uncreated ");
  EXPECT_EQ(Slurp(dir_ / "page.txt"), "\r\n\r\nHello world");
}

TEST_F(ConvertFile, ReportsEveryFailureOfOneFile) {
  fs::create_directory(dir_ / "page.txt");
  fs::create_symlink("/dev/full", dir_ / "page_tag.txt");
  EXPECT_EQ(Failures(Run("page.htm")), "text_uncreated tag_write_failed ");

  if (access("/proc/self/mem", R_OK) != 0) GTEST_SKIP() << "no /proc";
  fs::create_symlink("/proc/self/mem", dir_ / "mem.htm");  // read(2) fails at offset 0
  EXPECT_EQ(Failures(Run("mem.htm")), "text_uncreated read_failed ");
}

// A pass that reports nothing although the disk refused its bytes or a
// read failed: the descriptors saw it, and the file says so.
ConvertStatus ReportNothing(ByteSource& in, ByteSink* text, ByteSink* tag, const ConvertOptions&) {
  char buf[64];
  while (in.read(buf, sizeof buf) > 0) {
  }
  if (text != nullptr) text->write("text", 4);
  if (tag != nullptr) {
    const ByteRange ranges[] = {{"<B>", 3}, {"\r\n", 2}};
    tag->write_ranges(ranges, 2);
  }
  return {};
}

TEST_F(ConvertFile, FailuresThePassLeavesUnsaidAreReportedAllTheSame) {
  ConvertFileOptions options;
  options.converter = &ReportNothing;
  fs::create_symlink("/dev/full", dir_ / "full.txt");
  EXPECT_EQ(Failures(convert_file(Path("page.htm"), Path("full.txt"), Path("page_tag.txt"), options)),
            "text_write_failed ");
  EXPECT_EQ(Failures(convert_file(Path("page.htm"), Path("page.txt"), Path("full.txt"), options)),
            "tag_write_failed ");
  if (access("/proc/self/mem", R_OK) != 0) GTEST_SKIP() << "no /proc";
  fs::create_symlink("/proc/self/mem", dir_ / "mem.htm");  // read(2) fails at offset 0
  EXPECT_EQ(Failures(convert_file(Path("mem.htm"), Path("page.txt"), Path("page_tag.txt"), options)), "read_failed ");
}

// The process lives on to say so, and to go on to the next file.
TEST_F(ConvertFile, MemoryRunningOutStopsTheFileAndKeepsWhatWasWritten) {
  ConvertFileOptions options;
  options.converter = &WriteThenRunOutOfMemory;
  const int before = OpenDescriptors();
  EXPECT_EQ(Failures(Run("page.htm", options)), "hold_failed ");
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(Slurp(dir_ / "page.txt"), "text so far");
  EXPECT_EQ(Slurp(dir_ / "page_tag.txt"), "<TAG>\r\n");

  // A write that failed before is still known.
  fs::remove(dir_ / "page.txt");
  fs::create_symlink("/dev/full", dir_ / "page.txt");
  EXPECT_EQ(Failures(Run("page.htm", options)), "text_write_failed hold_failed ");
}

TEST_F(ConvertFile, ReportsATagThatCouldNotBeHeld) {
  ConvertFileOptions options;
  options.converter = &FailToHoldATag;
  EXPECT_EQ(Failures(Run("page.htm", options)), "hold_failed ");
  EXPECT_EQ(Slurp(dir_ / "page.txt"), "text so far");
}

TEST_F(ConvertFile, OffersThePassTheOutputsDirectoryForALongTag) {
  fs::create_directories(dir_ / "sub" / "deeper");
  for (const char* stem : {"sub/page", "sub/deeper/page"}) Write(std::string(stem) + ".htm", "x");
  ConvertFileOptions options;
  options.converter = &RecordSpillDir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  const struct {
    std::string stem, spill_dir;
  } cases[] = {
      {"page", "."},
      {"sub/page", "sub"},
      {"sub/deeper/page", "sub/deeper"},
      {Path("sub/page"), Path("sub")},
  };
  for (const auto& c : cases) {
    g_spill_dir.clear();
    convert_file(c.stem + ".htm", c.stem + ".txt", c.stem + "_tag.txt", options);
    EXPECT_EQ(g_spill_dir, c.spill_dir) << c.stem;
  }
  fs::current_path(cwd);

  // Names relative to a directory's descriptor: the directory reached
  // through it, unless the text output's name is absolute.
  const int sub = open((dir_ / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(sub, 0);
  const std::string via = "/proc/self/fd/" + std::to_string(sub);
  const struct {
    std::string text, spill_dir;
  } relative[] = {
      {"page.txt", via},
      {"deeper/page.txt", via + "/deeper"},
      {Path("sub/deeper/page.txt"), Path("sub/deeper")},
  };
  for (const auto& c : relative) {
    g_spill_dir.clear();
    convert_file(sub, "page.htm", c.text, "page_tag.txt", options);
    EXPECT_EQ(g_spill_dir, c.spill_dir) << c.text;
  }
  close(sub);
}

// A program converting many files at once owns its console; nothing may
// reach it from here, whatever happens to a file.
TEST_F(ConvertFile, PrintsNothingWhateverHappens) {
  fs::create_directory(dir_ / "dir.htm");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Run("page.htm");
  Run("missing.htm");
  Run("dir.htm");
  fs::remove(dir_ / "page.txt");
  fs::create_directory(dir_ / "page.txt");
  fs::remove(dir_ / "page_tag.txt");
  fs::create_symlink("/dev/full", dir_ / "page_tag.txt");
  Run("page.htm");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

// Thousands of files go through one process: every way out closes the
// input and both outputs.
TEST_F(ConvertFile, ClosesEverythingItOpenedOnEveryPath) {
  fs::create_directory(dir_ / "dir.htm");
  const struct {
    const char* what;
    const char* input;
    const char* text_target;  // what page.txt is made before the run
    const char* tag_target;
  } cases[] = {
      {"converted", "page.htm", nullptr, nullptr},
      {"input missing", "missing.htm", nullptr, nullptr},
      {"input a directory", "dir.htm", nullptr, nullptr},
      {"text uncreated", "page.htm", "dir", nullptr},
      {"tag uncreated", "page.htm", nullptr, "dir"},
      {"text leads to input", "page.htm", "page.htm", nullptr},
      {"tag leads to text", "page.htm", nullptr, "page.txt"},
      {"write fails", "page.htm", "/dev/full", "/dev/full"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "page.txt");
    fs::remove_all(dir_ / "page_tag.txt");
    const std::pair<const char*, const char*> outputs[] = {{"page.txt", c.text_target}, {"page_tag.txt", c.tag_target}};
    for (const auto& [name, target] : outputs) {
      if (target == nullptr) continue;
      if (std::string(target) == "dir") fs::create_directory(dir_ / name);
      else fs::create_symlink(target, dir_ / name);
    }
    const int before = OpenDescriptors();
    Run(c.input);
    EXPECT_EQ(OpenDescriptors(), before) << c.what;
  }
}

TEST(DirectoryOf, IsTheFolderANameIsIn) {
  const struct {
    const char* name;
    const char* dir;
  } cases[] = {
      {"page.htm", "."},     {"/page.htm", "/"},     {"/www/page.htm", "/www"},
      {"a/b/page.htm", "a/b"}, {"./page.htm", "."}, {"a//page.htm", "a/"},
  };
  for (const auto& c : cases) EXPECT_EQ(directory_of(c.name), c.dir) << c.name;
}

// The names are taken relative to the descriptor, never joined into a path
// from here: a folder deeper than any path can name is no obstacle, and the
// working directory plays no part.
TEST_F(ConvertFile, NamesRelativeToADirectoryAtAnyDepth) {
  const std::string level(200, 'd');
  int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::size_t depth = 0;
  for (; depth * (level.size() + 1) <= PATH_MAX; ++depth) {
    ASSERT_EQ(mkdirat(fd, level.c_str(), 0700), 0);
    const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int page = openat(fd, "page.htm", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(page, 0);
  ASSERT_EQ(write(page, "<P>Hello <B>world</B>", 21), 21);
  close(page);
  ConvertFileOptions options;
  options.converter = &RecordSpillDir;
  EXPECT_EQ(Failures(convert_file(fd, "page.htm", "page.txt", "page_tag.txt", options)), "");
  // The temporary file's folder, named through the descriptor, is that one.
  struct stat spill {}, here {};
  ASSERT_EQ(stat(g_spill_dir.c_str(), &spill), 0) << g_spill_dir;
  ASSERT_EQ(fstat(fd, &here), 0);
  EXPECT_TRUE(spill.st_dev == here.st_dev && spill.st_ino == here.st_ino) << g_spill_dir;

  const ConvertFileResult result = convert_file(fd, "page.htm", "page.txt", "page_tag.txt");
  EXPECT_TRUE(result.ok()) << Failures(result);
  const std::pair<const char*, std::string> outputs[] = {{"page.txt", "\r\n\r\nHello world"},
                                                         {"page_tag.txt", "<P>\r\n<B></B>\r\n"}};
  for (const auto& [name, want] : outputs) {
    const int out = openat(fd, name, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(out, 0) << name;
    char buf[64];
    const ssize_t n = read(out, buf, sizeof buf);
    close(out);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), want) << name;
  }
  close(fd);
  // Deeper than remove_all can reach by path.
  EXPECT_EQ(std::system(("rm -rf '" + (dir_ / level).string() + "'").c_str()), 0);
}

// A file found by a walk may be replaced before a worker gets to it. The
// open must neither wait on a FIFO put in its place nor read another file.
TEST_F(ConvertFile, ListedInputMustStillBeTheListedRegularFile) {
  Write("other.htm", "<P>other");
  const FileId page = IdOf(dir_ / "page.htm");
  // The listed file lives on under another name, so its inode is not reused.
  const auto set_aside = [&] { fs::rename(dir_ / "page.htm", dir_ / "kept.htm"); };
  const struct {
    const char* what;
    std::function<void()> change;
    const char* failures;
  } cases[] = {
      {"unchanged", [] {}, ""},
      {"a link to the listed file",
       [&] {
         set_aside();
         fs::create_symlink("kept.htm", dir_ / "page.htm");
       },
       ""},
      {"replaced by a FIFO",
       [&] {
         set_aside();
         ASSERT_EQ(mkfifo((dir_ / "page.htm").c_str(), 0600), 0);
       },
       "input_changed "},
      {"replaced by another file",
       [&] {
         set_aside();
         fs::copy_file(dir_ / "other.htm", dir_ / "page.htm");
       },
       "input_changed "},
      {"replaced by a folder",
       [&] {
         set_aside();
         fs::create_directory(dir_ / "page.htm");
       },
       "input_changed "},
      {"gone", set_aside, "input_unopened "},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "page.txt");
    fs::remove_all(dir_ / "page_tag.txt");
    c.change();
    ConvertFileOptions options;
    options.listed = page;
    const int before = OpenDescriptors();
    const ConvertFileResult result = Run("page.htm", options);
    EXPECT_EQ(Failures(result), c.failures) << c.what;
    EXPECT_EQ(OpenDescriptors(), before) << c.what;
    if (result.ok()) {
      EXPECT_EQ(Slurp(dir_ / "page.txt"), "\r\n\r\nHello world") << c.what;
    } else {
      EXPECT_FALSE(fs::exists(dir_ / "page.txt")) << c.what;
    }
    if (fs::exists(dir_ / "kept.htm")) {
      fs::remove_all(dir_ / "page.htm");
      fs::rename(dir_ / "kept.htm", dir_ / "page.htm");
    }
  }
}

// An output that is a FIFO: with nobody reading it, refused at once when
// the caller will not wait; with a reader, written, and by a descriptor
// that waits for the reader as any write does.
TEST_F(ConvertFile, OutputFifoWithoutAReaderIsRefusedWhenNotWaiting) {
  ASSERT_EQ(mkfifo((dir_ / "page.txt").c_str(), 0600), 0);
  ConvertFileOptions options;
  options.wait_for_reader = false;
  options.listed = IdOf(dir_ / "page.htm");
  EXPECT_EQ(Failures(Run("page.htm", options)), "text_uncreated ");
  EXPECT_EQ(Slurp(dir_ / "page_tag.txt"), "<P>\r\n<B></B>\r\n");

  const int reader = open((dir_ / "page.txt").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string got;
  std::thread drain([&] {
    ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);
    char buf[4096];
    // Until the writer has been and gone.
    for (ssize_t n; (n = read(reader, buf, sizeof buf)) != 0 || got.empty();)
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  g_watched = {Path("page.htm"), Path("page.txt"), Path("page_tag.txt")};
  options.converter = &RecordNonblocking;
  EXPECT_EQ(Failures(Run("page.htm", options)), "");
  drain.join();
  close(reader);
  EXPECT_EQ(got, "\r\n\r\nHello world");
  EXPECT_EQ(g_nonblocking, (std::vector<int>{0, 0, 0}));
}

// A page mix big enough to be converted in chunks.
std::string LargeDocument() {
  std::string doc;
  for (int i = 0; doc.size() < kParallelFrom + 100000; ++i) {
    doc += "<H1>Part " + std::to_string(i) + "</H1>\r\n<P>Some <B>bold</B> text, <A HREF=p" + std::to_string(i) +
           ".htm>a link</A>.<DL><DT>Term<DD>Definition</DL>\r\n<UL><LI>one<LI>two</UL><BR>\r\n";
  }
  return doc;
}

TEST_F(ConvertFile, LargeFileInChunksGivesTheOnePassBytes) {
  const std::string doc = LargeDocument();
  Write("big.htm", doc);
  const testing::Output want = testing::Convert(doc);
  for (unsigned workers : {1u, 2u, 7u}) {
    ConvertFileOptions options;
    options.workers = workers;
    const ConvertFileResult result =
        convert_file(Path("big.htm"), Path("big.txt"), Path("big_tag.txt"), options);
    EXPECT_TRUE(result.ok()) << Failures(result);
    EXPECT_TRUE(Slurp(dir_ / "big.txt") == want.text) << workers << " workers";
    EXPECT_TRUE(Slurp(dir_ / "big_tag.txt") == want.tags) << workers << " workers";
  }
}

// In chunks with one output missing, the other is whole.
TEST_F(ConvertFile, LargeFileWithOneOutputMissingGivesTheOtherWhole) {
  const std::string doc = LargeDocument();
  Write("big.htm", doc);
  const testing::Output want = testing::Convert(doc);
  fs::create_directory(dir_ / "folder");
  ConvertFileOptions options;
  options.workers = 3;
  EXPECT_EQ(Failures(convert_file(Path("big.htm"), Path("folder"), Path("big_tag.txt"), options)), "text_uncreated ");
  EXPECT_TRUE(Slurp(dir_ / "big_tag.txt") == want.tags);
  EXPECT_EQ(Failures(convert_file(Path("big.htm"), Path("big.txt"), Path("folder"), options)), "tag_uncreated ");
  EXPECT_TRUE(Slurp(dir_ / "big.txt") == want.text);
}

// Large outputs are truncated while the chunks are converted: the old,
// longer files must still be gone before the first new byte.
TEST_F(ConvertFile, LargeFileOverwritesLongerOutputsFromTheStart) {
  const std::string doc = LargeDocument();
  Write("big.htm", doc);
  const testing::Output want = testing::Convert(doc);
  Write("big.txt", std::string(want.text.size() * 2, 'o'));
  Write("big_tag.txt", std::string(want.tags.size() * 2, 'o'));
  ConvertFileOptions options;
  options.workers = 4;
  const ConvertFileResult result = convert_file(Path("big.htm"), Path("big.txt"), Path("big_tag.txt"), options);
  EXPECT_TRUE(result.ok()) << Failures(result);
  EXPECT_EQ(fs::file_size(dir_ / "big.txt"), want.text.size());
  EXPECT_EQ(fs::file_size(dir_ / "big_tag.txt"), want.tags.size());
  EXPECT_TRUE(Slurp(dir_ / "big.txt") == want.text);
}

}  // namespace
}  // namespace detag
