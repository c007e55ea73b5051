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

#include <unistd.h>

#include "convert_file.h"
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
