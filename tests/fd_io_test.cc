// The descriptor source and sink against real pipes: what a signal, a slow
// reader or a full pipe does to a read or a write.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fd_io.h"
#include "test_support.h"

namespace detag {
namespace {

std::atomic<int> g_signals{0};
void CountSignal(int) { ++g_signals; }

// While it lives, SIGUSR1 is counted and, installed without SA_RESTART,
// breaks off any read or write it lands in, as a timer or a job-control
// signal does in a real run.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction sa {};
    sa.sa_handler = CountSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, &old_);
    g_signals = 0;
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    CloseReadEnd();
    CloseWriteEnd();
  }
  void CloseReadEnd() {
    if (fd[0] >= 0) close(fd[0]);
    fd[0] = -1;
  }
  void CloseWriteEnd() {
    if (fd[1] >= 0) close(fd[1]);
    fd[1] = -1;
  }
  int fd[2] = {-1, -1};
};

// Bytes that show any one lost, doubled or moved.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST(FdSource, ReadBrokenOffBySignalIsRetried) {
  InterruptingSignal signal;
  Pipe p;
  long got = 0;
  char byte = 0;
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    FdSource source(p.fd[0]);
    got = source.read(&byte, 1);
    returned = true;
  });
  // Signals land while the read waits for a byte that comes only after
  // them: a read given up at the first one returns without it.
  for (int i = 0; i < 50 && !returned; ++i) {
    pthread_kill(reader.native_handle(), SIGUSR1);
    usleep(2000);
  }
  ASSERT_EQ(write(p.fd[1], "x", 1), 1);
  reader.join();
  EXPECT_GT(g_signals.load(), 0);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(byte, 'x');
}

TEST(FdSource, GivesWhatCameThenEndOrError) {
  Pipe p;
  ASSERT_EQ(write(p.fd[1], "abc", 3), 3);
  p.CloseWriteEnd();
  FdSource source(p.fd[0]);
  char buf[8];
  EXPECT_EQ(source.read(buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(source.read(buf, sizeof buf), 0);

  const int dir = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  FdSource unreadable(dir);
  EXPECT_EQ(unreadable.read(buf, sizeof buf), -1);  // EISDIR
  close(dir);
}

// A write to a pipe that waits for its reader and is broken off by a signal
// returns what it had written so far: the sink goes on from there, so the
// reader gets every byte once and in order.
TEST(FdSink, WriteBrokenOffBySignalStillDeliversEveryByteInOrder) {
  const std::string data = Pattern(std::size_t{1} << 20);
  // As one write, and as ranges of odd sizes gathered into a few writes.
  std::vector<ByteRange> ranges;
  for (std::size_t at = 0, n = 1; at < data.size(); at += n, n = n * 7 % 9973 + 1)
    ranges.push_back(ByteRange{data.data() + at, std::min(n, data.size() - at)});
  for (const bool gathered : {false, true}) {
    SCOPED_TRACE(gathered ? "ranges" : "one write");
    InterruptingSignal signal;
    Pipe p;
#ifdef F_SETPIPE_SZ
    fcntl(p.fd[1], F_SETPIPE_SZ, 4096);  // many rounds of waiting for the reader
#endif
    bool ok = false;
    std::atomic<bool> done{false};
    std::thread writer([&] {
      FdSink sink(p.fd[1]);
      ok = gathered ? sink.write_ranges(ranges.data(), ranges.size()) : sink.write(data.data(), data.size());
      p.CloseWriteEnd();
      done = true;
    });
    std::string got;
    char buf[4096];
    for (;;) {
      if (!done) pthread_kill(writer.native_handle(), SIGUSR1);
      const ssize_t n = read(p.fd[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    writer.join();
    EXPECT_GT(g_signals.load(), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "bytes lost, doubled or out of order";
  }
}

// A pipe that cannot wait takes what fits and then refuses: the write is
// a failure, never a success that lost its rest.
TEST(FdSink, PipeFullInTheMiddleOfAWriteIsAFailure) {
  Pipe p;
  ASSERT_EQ(fcntl(p.fd[1], F_SETFL, O_NONBLOCK), 0);
  const std::string data = Pattern(std::size_t{4} << 20);  // more than any pipe holds
  FdSink sink(p.fd[1]);
  EXPECT_FALSE(sink.write(data.data(), data.size()));

  ASSERT_EQ(fcntl(p.fd[0], F_SETFL, O_NONBLOCK), 0);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = read(p.fd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_FALSE(got.empty());
  EXPECT_LT(got.size(), data.size());
  EXPECT_TRUE(got == data.substr(0, got.size())) << "what fitted is not the start of the data";
}

// Many ranges, more than one writev takes, into a file; and a file-size
// limit that stops the write part way: what fits is written, in order, and
// the rest reported lost.
TEST(FdSink, WritesRangesInOrderAndReportsWhereAWriteStopsShort) {
  std::string all;
  std::vector<std::string> pieces;
  for (int i = 0; i < 300; ++i) pieces.push_back(std::string(1 + i * 37 % 3000, static_cast<char>('a' + i % 26)));
  std::vector<ByteRange> ranges;
  for (const std::string& p : pieces) {
    ranges.push_back(ByteRange{p.data(), p.size()});
    all += p;
  }
  char name[] = "/tmp/detag-ranges-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  unlink(name);
  EXPECT_TRUE(FdSink(fd).write_ranges(ranges.data(), ranges.size()));
  std::string back(all.size() + 1, '\0');
  ASSERT_EQ(pread(fd, &back[0], back.size(), 0), static_cast<ssize_t>(all.size()));
  back.resize(all.size());
  EXPECT_TRUE(back == all);

  ASSERT_EQ(ftruncate(fd, 0), 0);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  const int result = testing::RunUnderFileSizeLimit(100000, [&] {
    return FdSink(fd).write_ranges(ranges.data(), ranges.size()) ? 1 : 0;
  });
  EXPECT_EQ(result, 0) << "1: a write past the limit was taken for a whole one";
  std::string cut(100001, '\0');
  ASSERT_EQ(pread(fd, &cut[0], cut.size(), 0), 100000);
  cut.resize(100000);
  EXPECT_TRUE(cut == all.substr(0, 100000));
  close(fd);
}

TEST(FdSink, DescriptorThatCannotBeWrittenFailsEveryWrite) {
  const ByteRange ranges[] = {{"ab", 2}, {"cd", 2}};
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(FdSink(fd).write("ab", 2));
  EXPECT_FALSE(FdSink(fd).write_ranges(ranges, 2));
  close(fd);
}

}  // namespace
}  // namespace detag
