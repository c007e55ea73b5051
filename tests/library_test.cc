// libdetag against the one pass: every way in (the whole document, the
// streaming converter fed in pieces of any size, a file) gives its bytes,
// on the golden files and on generated documents, from several threads at
// once too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include "detag/detag.h"
#include "test_support.h"

namespace detag {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Runs documents through the C interface and holds the results against testing::Convert. The
// callbacks append to the two strings of one Both, which travels as the user pointer, and return
// 0. Whole and Streamed each take one way in and give back that Both with the last status. A
// streamed conversion goes new, feed, finish, free, and a failed feed in Streamed skips finish but
// not free.
int Append(void* out, const char* data, std::size_t size) {
  static_cast<std::string*>(out)->append(data, size);
  return 0;
}

struct Both {
  std::string text, tags;
};
// `user` must be the address of a Both: the cast is unchecked, and Append casts once more, to
// std::string.
int ToText(void* user, const char* data, std::size_t size) { return Append(&static_cast<Both*>(user)->text, data, size); }
int ToTags(void* user, const char* data, std::size_t size) { return Append(&static_cast<Both*>(user)->tags, data, size); }

Both Whole(const std::string& doc, int& status) {
  Both out;
  status = detag_convert(doc.data(), doc.size(), ToText, ToTags, &out);
  return out;
}

// Fed in pieces whose sizes `rng` picks: none, one byte, or up to `most`.
Both Streamed(const std::string& doc, std::mt19937& rng, std::size_t most, int& status) {
  Both out;
  // The converter keeps &out for its callbacks, so `out` is declared first and the converter is
  // freed before the return.
  detag_converter* c = detag_converter_new(ToText, ToTags, &out);
  if (c == nullptr) {
    status = DETAG_ERROR_MEMORY;
    return out;
  }
  status = DETAG_OK;
  for (std::size_t at = 0; at < doc.size() && status == DETAG_OK;) {
    const std::size_t pick = rng() % 4;
    // Half the picks give 1 to `most` bytes, a quarter one byte and a quarter none; with `most` 17
    // that is 0 to 17, cut to what is left. An empty piece leaves `at` in place and the loop draws
    // again.
    const std::size_t n = std::min(doc.size() - at, pick == 0 ? 0 : pick == 1 ? 1 : 1 + rng() % most);
    status = detag_converter_feed(c, doc.data() + at, n);
    at += n;
  }
  if (status == DETAG_OK) status = detag_converter_finish(c);
  detag_converter_free(c);
  return out;
}

// Text ten times its input: every few bytes a rule of 80 underscores.
std::string Rules(std::size_t size) {
  std::string doc;
  while (doc.size() < size) doc += "x<HR>x<P>";
  return doc;
}

std::vector<std::pair<std::string, std::string>> Documents() {
  std::vector<std::pair<std::string, std::string>> docs;
  for (const auto& e : fs::directory_iterator(DETAG_GOLDEN_DIR)) {
    if (e.path().extension() == ".html") docs.emplace_back(e.path().filename().string(), testing::Slurp(e.path()));
  }
  const std::vector<std::string> pieces = {"<DT>", "<P>",  "<B>",  "</B>", "<HR>", "<A HREF=x.htm>", "</A>", "text",
                                           " ",    "\t\t", "\r\n", "\r",   "\0"s, "</B\0>"s,          "<",    ">",
                                           "<LI>", "\xA0", "\x1A"};
  std::mt19937 rng(404);
  for (int i = 0; i < 40; ++i) {
    std::string doc;
    for (int k = 0; k < 200; ++k) {
      const std::string& p = pieces[rng() % pieces.size()];
      if (p == "\x1A" && rng() % 10 != 0) continue;
      doc += p;
    }
    docs.emplace_back("generated " + std::to_string(i), doc);
  }
  docs.emplace_back("long tag", "a<IMG SRC=" + std::string(70000, 'i') + ">b<P>c</IMG>");
  // Larger than a block, its text ten times that.
  docs.emplace_back("rules", Rules(300000));
  return docs;
}

TEST(Library, EveryWayInGivesTheOnePassBytes) {
  std::mt19937 rng(7);
  for (const auto& [name, doc] : Documents()) {
    SCOPED_TRACE(name);
    const testing::Output want = testing::Convert(doc);
    int status;
    const Both whole = Whole(doc, status);
    EXPECT_EQ(status, DETAG_OK);
    EXPECT_TRUE(whole.text == want.text && whole.tags == want.tags) << "detag_convert";
    // Every feed waits for the converter's thread: tiny pieces for small
    // documents only.
    const std::vector<std::size_t> sizes =
        doc.size() < 20000 ? std::vector<std::size_t>{2, 17, 5000} : std::vector<std::size_t>{5000};
    for (std::size_t most : sizes) {
      const Both streamed = Streamed(doc, rng, most, status);
      EXPECT_EQ(status, DETAG_OK);
      EXPECT_TRUE(streamed.text == want.text) << "text, pieces up to " << most;
      EXPECT_TRUE(streamed.tags == want.tags) << "tags, pieces up to " << most;
    }
    if (doc.size() < 5000) {
      // A byte at a time: every tag and every CR LF pair cut.
      Both bytes;
      detag_converter* c = detag_converter_new(ToText, ToTags, &bytes);
      ASSERT_NE(c, nullptr);
      // `ch` is gone after each round, so feed must be done with the byte when it returns.
      for (char ch : doc) ASSERT_EQ(detag_converter_feed(c, &ch, 1), DETAG_OK);
      EXPECT_EQ(detag_converter_finish(c), DETAG_OK);
      detag_converter_free(c);
      EXPECT_TRUE(bytes.text == want.text && bytes.tags == want.tags) << "a byte at a time";
    }
  }
}

class LibraryFiles : public testing::ScratchDirTest {
 protected:
  LibraryFiles() : ScratchDirTest("library") {}
};

// Small files take the one pass, a large one the chunks: both as detag.
TEST_F(LibraryFiles, ConvertFileGivesTheOnePassBytes) {
  std::string large;
  std::mt19937 rng(11);
  while (large.size() < 5 * 1024 * 1024) large += "<H2>Part</H2><P>Words <B>bold</B> and more\r\n<DL><DT>t<DD>d</DL>";
  auto docs = Documents();
  docs.emplace_back("large", large);
  for (const auto& [name, doc] : docs) {
    SCOPED_TRACE(name);
    // Every document reuses the same names, so bytes left over from a longer one before it would
    // show as a difference.
    Write("in.html", doc);
    const testing::Output want = testing::Convert(doc);
    const std::string in = (dir_ / "in.html").string();
    ASSERT_EQ(detag_convert_file(in.c_str(), nullptr, nullptr, 0), DETAG_OK);
    EXPECT_TRUE(testing::Slurp(dir_ / "in.txt") == want.text);
    EXPECT_TRUE(testing::Slurp(dir_ / "in_tag.txt") == want.tags);
  }
}

// The C interface's walk, file conversions and messages, as a C program
// would put them together, say and write what detag-batch says and writes
// of the same tree: a clash, a named file also walked, a name with a
// control byte, an output that cannot be created, a folder that cannot be
// read (but by root), a missing path and one that is no HTML name.
TEST_F(LibraryFiles, ATreeThroughTheCInterfaceIsDetagBatchs) {
  std::string large;
  while (large.size() < 5 * 1024 * 1024) large += "<P>Words <B>bold</B> and more\r\n";
  for (const std::string side : {"api", "batch"}) {
    Write(side + "/t/a.htm", "<P>a");
    Write(side + "/t/a.html", "<P>other");
    Write(side + "/t/ctl\x1b.htm", "<H1>c");
    Write(side + "/t/sub/deep/page.HTML", "<B>deep</B>");
    Write(side + "/t/large.htm", large);
    Write(side + "/t/out.htm", "<P>o");
    fs::create_directories(dir_ / side / "t/out.txt");
    Write(side + "/t/locked/in.htm", "<P>l");
    Write(side + "/notes.txt", "x");
    fs::permissions(dir_ / side / "t/locked", fs::perms::none);
  }
  const char* const paths[] = {"t", "missing", "notes.txt", "t/a.htm"};

  // What the run said, and how often something failed.
  struct Run {
    std::vector<std::string> lines;
    int failed = 0;
  } run;
  const auto say = [](void* user, const detag_message* m) {
    auto& r = *static_cast<Run*>(user);
    const long n = detag_format_message(nullptr, 0, m, DETAG_FORMAT_LINE);
    std::string line(static_cast<std::size_t>(n > 0 ? n : 0) + 1, '\0');
    EXPECT_EQ(detag_format_message(&line[0], line.size(), m, DETAG_FORMAT_LINE), n);
    line.resize(line.size() - 1);
    r.lines.push_back("detag-batch: " + line);
    return 0;
  };
  detag_walk_callbacks on{};
  on.size = sizeof on;
  // The callbacks take no captures: the formatting one is reached through
  // the user pointer's struct.
  struct Context {
    Run* run;
    detag_message_fn say;
  } context{&run, say};
  on.message = [](void* user, const detag_message* m) {
    auto& c = *static_cast<Context*>(user);
    ++c.run->failed;
    return c.say(c.run, m);
  };
  on.input = [](void* user, const detag_walk_input* in) {
    auto& c = *static_cast<Context*>(user);
    detag_file_options options{};
    options.size = sizeof options;
    options.workers = 1;
    options.listed = in->listed;
    options.dev = in->dev;
    options.ino = in->ino;
    detag_file_result result{};
    result.size = sizeof result;
    if (detag_convert_file_at(in->dirfd, in->name, in->text, in->tag, &options, &result) != DETAG_OK)
      ++c.run->failed;
    return detag_file_messages(&result, in->path, in->text_path, in->tag_path, c.say, c.run);
  };
  const int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(back, 0);
  ASSERT_EQ(chdir((dir_ / "api").c_str()), 0);
  const int status = detag_walk(paths, 4, &on, &context);
  ASSERT_EQ(fchdir(back), 0);
  close(back);
  EXPECT_EQ(status, DETAG_OK);

  const std::string err = (dir_ / "batch.err").string();
  const std::string cmd = "cd '" + (dir_ / "batch").string() + "' && '" DETAG_BATCH_BINARY
                          "' -q -j 1 t missing notes.txt t/a.htm 2>'" + err + "'";
  const int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == (run.failed > 0 ? 1 : 0));
  std::vector<std::string> want;
  const std::string said = testing::Slurp(err);
  for (std::size_t at = 0, nl; (nl = said.find('\n', at)) != std::string::npos; at = nl + 1)
    want.push_back(said.substr(at, nl - at));
  std::sort(run.lines.begin(), run.lines.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(run.lines, want);
  EXPECT_GE(want.size(), 4u);  // the clash, the output, the missing path, notes.txt

  for (const std::string side : {"api", "batch"})
    fs::permissions(dir_ / side / "t/locked", fs::perms::owner_all);
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "batch"))
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dir_ / "batch").string());
  for (const std::string& f : files)
    EXPECT_TRUE(testing::Slurp(dir_ / "api" / f) == testing::Slurp(dir_ / "batch" / f)) << f;
  EXPECT_TRUE(fs::exists(dir_ / "api/t/large.txt") && fs::exists(dir_ / "api/t/sub/deep/page_tag.txt"));
}

// A chunk worker takes no signal either: with signals flooding in from a
// thread that blocks them, every handler runs on the caller's thread
// (three kinds at once, so that while some wait on the caller the others
// look for a thread that will take them).
pthread_t g_caller;
std::atomic<int> g_handled_elsewhere{0}, g_handled_here{0};
void CountWhere(int) { (pthread_equal(pthread_self(), g_caller) ? g_handled_here : g_handled_elsewhere)++; }

TEST_F(LibraryFiles, NoChunkWorkerTakesASignal) {
  std::string large;
  while (large.size() < 6 * 1024 * 1024) large += "<P>Words <B>bold</B> and more\r\n";
  Write("in.html", large);
  const std::string in = (dir_ / "in.html").string();
  const int kinds[] = {SIGUSR1, SIGUSR2, SIGWINCH};
  struct sigaction count {}, old_actions[3];
  count.sa_handler = CountWhere;
  sigemptyset(&count.sa_mask);
  for (int k = 0; k < 3; ++k) ASSERT_EQ(sigaction(kinds[k], &count, &old_actions[k]), 0);
  g_caller = pthread_self();
  g_handled_elsewhere = 0;
  g_handled_here = 0;
  sigset_t usr, old;
  sigemptyset(&usr);
  for (int sig : kinds) sigaddset(&usr, sig);
  pthread_sigmask(SIG_BLOCK, &usr, &old);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      for (int sig : kinds) kill(getpid(), sig);
      sched_yield();  // a flood, but one the caller gets through
    }
  });
  pthread_sigmask(SIG_UNBLOCK, &usr, nullptr);
  EXPECT_EQ(detag_convert_file(in.c_str(), nullptr, nullptr, 16), DETAG_OK);
  pthread_sigmask(SIG_BLOCK, &usr, nullptr);
  stop = true;
  sender.join();
  const timespec now{0, 0};
  while (sigtimedwait(&usr, nullptr, &now) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  for (int k = 0; k < 3; ++k) sigaction(kinds[k], &old_actions[k], nullptr);
  EXPECT_GT(g_handled_here.load(), 0);
  EXPECT_EQ(g_handled_elsewhere.load(), 0);
}

// A sink that must run where the caller runs: on its thread, with more
// stack than the converter's own thread has.
struct CallerSide {
  std::thread::id caller = std::this_thread::get_id();
  int elsewhere = 0;  // calls made on another thread
  Both out;
};
int DeepText(void* user, const char* data, std::size_t size) {
  auto* side = static_cast<CallerSide*>(user);
  if (std::this_thread::get_id() != side->caller) ++side->elsewhere;
  // 3 MiB, touched from the top down so that a stack too short for it
  // faults at its guard page rather than writing past it.
  constexpr std::size_t kDeep = 3 << 20;
  volatile char deep[kDeep];
  for (std::size_t i = kDeep; i >= 4096; i -= 4096) deep[i - 1] = data[0];
  if (deep[4095] != data[0]) return 1;
  return Append(&side->out.text, data, size);
}
int CallerTags(void* user, const char* data, std::size_t size) {
  auto* side = static_cast<CallerSide*>(user);
  if (std::this_thread::get_id() != side->caller) ++side->elsewhere;
  return Append(&side->out.tags, data, size);
}

TEST(Library, StreamingCallsTheSinksOnTheCallersThreadAndStack) {
  const std::string doc = Rules(300000) + "<P>end <B>of it</B>";
  const testing::Output want = testing::Convert(doc);
  CallerSide side;
  detag_converter* c = detag_converter_new(DeepText, CallerTags, &side);
  ASSERT_NE(c, nullptr);
  for (std::size_t at = 0; at < doc.size(); at += 70000) {
    ASSERT_EQ(detag_converter_feed(c, doc.data() + at, std::min<std::size_t>(70000, doc.size() - at)), DETAG_OK);
  }
  EXPECT_EQ(detag_converter_finish(c), DETAG_OK);
  detag_converter_free(c);
  EXPECT_EQ(side.elsewhere, 0);
  EXPECT_TRUE(testing::SameBytes(side.out.text, want.text));
  EXPECT_TRUE(testing::SameBytes(side.out.tags, want.tags));
}

// A piece whose text is many times its size: the pass waits for the
// caller to take each part, so the converter holds little of it, and the
// feed has handed on all but the writer's last buffer when it returns.
TEST(Library, StreamingHoldsLittleOfTextManyTimesItsInput) {
  const std::string doc = Rules(4 << 20);
  const testing::Output want = testing::Convert(doc);
  ASSERT_GT(want.text.size(), 40u << 20);
  struct Count {
    std::size_t text = 0, tags = 0;
  } count;
  const auto text = [](void* user, const char*, std::size_t size) {
    // A slow first call lets the pass run far ahead, if anything lets it.
    if (static_cast<Count*>(user)->text == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    static_cast<Count*>(user)->text += size;
    return 0;
  };
  const auto tags = [](void* user, const char*, std::size_t size) {
    static_cast<Count*>(user)->tags += size;
    return 0;
  };
  detag_converter* c = detag_converter_new(text, tags, &count);
  ASSERT_NE(c, nullptr);
  testing::PeakGrowth peak;
  const bool measured = peak.Start();
  ASSERT_EQ(detag_converter_feed(c, doc.data(), doc.size()), DETAG_OK);
  EXPECT_GE(count.text + kDefaultBlock, want.text.size());
  EXPECT_GE(count.tags + kDefaultBlock, want.tags.size());
  if (measured) {
    EXPECT_LT(peak.Bytes(), 8 << 20);
  }
  ASSERT_EQ(detag_converter_finish(c), DETAG_OK);
  detag_converter_free(c);
  EXPECT_EQ(count.text, want.text.size());
  EXPECT_EQ(count.tags, want.tags.size());
  if (!measured) GTEST_SKIP() << "no peak of the resident size to measure the converter's memory by";
}

// A sink that refuses is not called again, whichever way in. Given the
// whole document, the other output is whole. Fed in pieces, the feed
// during which it refused says so, and so does every call after it; the
// other output has only bytes of its own, in order.
TEST(Library, ARefusalIsReportedByTheCallThatMetIt) {
  struct Refusing {
    bool text_refuses, tags_refuse;
    int text_refused = 0, tags_refused = 0;
    Both out;
  };
  const auto text = [](void* user, const char* data, std::size_t size) {
    auto* r = static_cast<Refusing*>(user);
    if (r->text_refuses) return ++r->text_refused;
    return Append(&r->out.text, data, size);
  };
  const auto tags = [](void* user, const char* data, std::size_t size) {
    auto* r = static_cast<Refusing*>(user);
    if (r->tags_refuse) return ++r->tags_refused;
    return Append(&r->out.tags, data, size);
  };
  const std::string rules = Rules(400000);
  // The input may end inside the piece: at a 1Ah the pass is done at once.
  for (const std::string& doc : {rules, rules + "\x1A<P>not read"}) {
    const testing::Output want = testing::Convert(doc);
    for (int refusing : {1, 2, 3}) {  // the text, the tags, both
      for (bool streamed : {false, true}) {
        SCOPED_TRACE(std::string(streamed ? "streamed" : "whole") + ", refusing " + std::to_string(refusing) +
                     (doc.size() > rules.size() ? ", 1Ah" : ""));
        Refusing r{(refusing & 1) != 0, (refusing & 2) != 0, 0, 0, {}};
        if (!streamed) {
          EXPECT_EQ(detag_convert(doc.data(), doc.size(), text, tags, &r), DETAG_ERROR_WRITE);
        } else {
          detag_converter* c = detag_converter_new(text, tags, &r);
          ASSERT_NE(c, nullptr);
          EXPECT_EQ(detag_converter_feed(c, doc.data(), doc.size()), DETAG_ERROR_WRITE);
          EXPECT_EQ(detag_converter_feed(c, doc.data(), 10), DETAG_ERROR_WRITE);
          EXPECT_EQ(detag_converter_finish(c), DETAG_ERROR_WRITE);
          detag_converter_free(c);
        }
        EXPECT_EQ(r.text_refused, r.text_refuses ? 1 : 0);
        EXPECT_EQ(r.tags_refused, r.tags_refuse ? 1 : 0);
        const struct {
          bool refuses;
          const std::string &got, &want;
        } outputs[] = {{r.text_refuses, r.out.text, want.text}, {r.tags_refuse, r.out.tags, want.tags}};
        for (const auto& o : outputs) {
          if (o.refuses) {
            EXPECT_TRUE(o.got.empty());
          } else {
            EXPECT_TRUE(testing::SameBytes(o.got, streamed ? o.want.substr(0, o.got.size()) : o.want));
          }
        }
      }
    }
  }
}

// A sink that calls its own converter: feed and finish refuse at once,
// leaving the call in progress to go on; free takes effect when that call
// returns, which it says, and no sink is called again.
TEST(Library, StreamingSinkCallingItsOwnConverter) {
  // The sinks are first called in the feed for the large document, in the
  // finish for the small one.
  const std::string large = Rules(200000), small = "a<P>b";
  struct Case {
    const char* name;
    std::function<int(detag_converter*)> call;  // from inside the text sink
    int outer;                                  // what the call that called the sink returns
    const std::string* doc;
  };
  const auto feed = [](detag_converter* c) { return detag_converter_feed(c, "x", 1); };
  const auto empty_feed = [](detag_converter* c) { return detag_converter_feed(c, "x", 0); };
  const auto finish = [](detag_converter* c) { return detag_converter_finish(c); };
  const auto free_it = [](detag_converter* c) {
    detag_converter_free(c);
    return DETAG_ERROR_ARGUMENT;
  };
  const Case cases[] = {
      {"feed in a feed", feed, DETAG_OK, &large},
      {"empty feed in a feed", empty_feed, DETAG_OK, &large},
      {"finish in a feed", finish, DETAG_OK, &large},
      {"free in a feed", free_it, DETAG_ERROR_ARGUMENT, &large},
      {"feed in the finish", feed, DETAG_OK, &small},
      {"finish in the finish", finish, DETAG_OK, &small},
      {"free in the finish", free_it, DETAG_ERROR_ARGUMENT, &small},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const testing::Output want = testing::Convert(*k.doc);
    struct Inside {
      const Case* k;
      detag_converter* c = nullptr;
      std::vector<int> answers;
      Both out;
    } in{&k, nullptr, {}, {}};
    const auto text = [](void* user, const char* data, std::size_t size) {
      auto* i = static_cast<Inside*>(user);
      if (i->answers.empty() || i->k->outer == DETAG_OK) i->answers.push_back(i->k->call(i->c));
      return Append(&i->out.text, data, size);
    };
    const auto tags = [](void* user, const char* data, std::size_t size) {
      return Append(&static_cast<Inside*>(user)->out.tags, data, size);
    };
    in.c = detag_converter_new(text, tags, &in);
    ASSERT_NE(in.c, nullptr);
    const bool in_finish = k.doc == &small;
    ASSERT_EQ(detag_converter_feed(in.c, k.doc->data(), k.doc->size()), in_finish ? DETAG_OK : k.outer);
    ASSERT_EQ(in.answers.empty(), in_finish);
    const int finished = k.outer == DETAG_OK || in_finish ? detag_converter_finish(in.c) : k.outer;
    EXPECT_EQ(finished, k.outer);
    ASSERT_FALSE(in.answers.empty());
    for (int a : in.answers) EXPECT_EQ(a, DETAG_ERROR_ARGUMENT);
    if (k.outer != DETAG_OK) {
      EXPECT_EQ(in.answers.size(), 1u) << "a sink called after its converter was freed";
      continue;  // freed: not to be touched again
    }
    detag_converter_free(in.c);
    EXPECT_TRUE(testing::SameBytes(in.out.text, want.text));
    EXPECT_TRUE(testing::SameBytes(in.out.tags, want.tags));
  }
}

// SIGPIPE and SIGXFSZ, the signals the library holds back while it writes.
sigset_t PipeAndFileSize() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigaddset(&set, SIGXFSZ);
  return set;
}

bool Pending(int sig) {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, sig) == 1;
}

// SIGPIPE from a sink that writes to a pipe nobody reads is the sink's
// failure, never the end of the process, and is taken away before the call
// returns; a SIGPIPE or SIGXFSZ the caller had pending before the call stays
// pending, and the caller's signal mask is as it was.
TEST(Library, ASinksSigpipeIsTakenAwayAndTheCallersKept) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // no reader: a write raises SIGPIPE and fails with EPIPE
  const auto to_pipe = [](void* fd, const char* data, std::size_t size) {
    return write(*static_cast<int*>(fd), data, size) == static_cast<ssize_t>(size) ? 0 : 1;
  };
  const std::string doc = "<P>text to a pipe";
  const auto whole = [&] { return detag_convert(doc.data(), doc.size(), to_pipe, nullptr, &fds[1]); };
  const auto streamed = [&]() -> int {
    detag_converter* c = detag_converter_new(to_pipe, nullptr, &fds[1]);
    if (c == nullptr) return DETAG_ERROR_MEMORY;
    int status = detag_converter_feed(c, doc.data(), doc.size());
    if (status == DETAG_OK) status = detag_converter_finish(c);
    detag_converter_free(c);
    return status;
  };
  const sigset_t quiet = PipeAndFileSize();
  sigset_t old;
  for (bool caller_blocks : {false, true}) {
    // What the caller has pending as it calls (a pending one needs it blocked).
    for (int caller_pending : {0, int{SIGPIPE}, int{SIGXFSZ}}) {
      if (caller_pending != 0 && !caller_blocks) continue;
      for (const auto& convert : std::vector<std::function<int()>>{whole, streamed}) {
        SCOPED_TRACE(std::string(caller_blocks ? "blocked" : "not blocked") + ", pending " +
                     std::to_string(caller_pending));
        pthread_sigmask(caller_blocks ? SIG_BLOCK : SIG_UNBLOCK, &quiet, &old);
        if (caller_pending != 0) pthread_kill(pthread_self(), caller_pending);
        EXPECT_EQ(convert(), DETAG_ERROR_WRITE);
        for (int sig : {SIGPIPE, SIGXFSZ}) EXPECT_EQ(Pending(sig), sig == caller_pending) << sig;
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        for (int sig : {SIGPIPE, SIGXFSZ}) EXPECT_EQ(sigismember(&mask, sig) == 1, caller_blocks) << sig;
        const timespec now{0, 0};
        while (sigtimedwait(&quiet, nullptr, &now) > 0) {
        }  // taken away again, as the caller would
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
      }
    }
  }
  close(fds[1]);
}

// A SIGPIPE or SIGXFSZ sent to the process while every thread blocks it
// is the caller's, to take when it unblocks it: no call on a converter,
// feed, finish or free, takes it away, whenever it came.
TEST(Library, ASignalSentToTheProcessStaysPendingThroughAStream) {
  const auto none = [](void*, const char*, std::size_t) { return 0; };
  const sigset_t quiet = PipeAndFileSize();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &quiet, &old);  // the converter's thread starts with it blocked too
  const struct {
    const char* name;
    int before;  // sent before the feed (0), the finish (1) or the free (2)
  } whens[] = {{"before the feed", 0}, {"before the finish", 1}, {"before the free", 2}};
  for (int sig : {SIGPIPE, SIGXFSZ}) {
    for (const auto& when : whens) {
      SCOPED_TRACE(std::string(when.name) + ", signal " + std::to_string(sig));
      detag_converter* c = detag_converter_new(none, none, nullptr);
      ASSERT_NE(c, nullptr);
      for (int step = 0; step < 3; ++step) {
        if (step == when.before) kill(getpid(), sig);
        if (step == 0) {
          EXPECT_EQ(detag_converter_feed(c, "<P>x", 4), DETAG_OK);
        } else if (step == 1) {
          EXPECT_EQ(detag_converter_finish(c), DETAG_OK);
        } else {
          detag_converter_free(c);
        }
      }
      EXPECT_TRUE(Pending(sig));
      const timespec now{0, 0};
      while (sigtimedwait(&quiet, nullptr, &now) > 0) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The converter's own thread takes no signal: one sent to the process is
// handled by a thread of the caller's (on its stack, not the converter's
// small one), and waits while the caller's threads all block it, even
// when the thread that made the converter did not block it then.
pthread_t g_handled_by;
volatile std::sig_atomic_t g_handled = 0;
void NoteHandler(int) {
  g_handled_by = pthread_self();
  g_handled = 1;
}

TEST(Library, TheConvertersThreadTakesNoSignal) {
  struct sigaction note {}, old_action {};
  note.sa_handler = NoteHandler;
  sigemptyset(&note.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &note, &old_action), 0);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_UNBLOCK, &usr1, &old);
  Both out;
  detag_converter* c = detag_converter_new(ToText, ToTags, &out);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(detag_converter_feed(c, "<P>a", 4), DETAG_OK);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  g_handled = 0;
  kill(getpid(), SIGUSR1);
  EXPECT_EQ(detag_converter_feed(c, "<B>b</B>", 8), DETAG_OK);  // the converter's thread runs meanwhile
  EXPECT_EQ(detag_converter_finish(c), DETAG_OK);
  detag_converter_free(c);
  EXPECT_EQ(g_handled, 0) << "handled while every thread of the caller's blocks it";
  EXPECT_TRUE(Pending(SIGUSR1));
  pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);  // delivered here, before this returns
  EXPECT_EQ(g_handled, 1);
  EXPECT_TRUE(pthread_equal(g_handled_by, pthread_self()));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGUSR1, &old_action, nullptr);
}

TEST(Library, ThreadsConvertAtOnce) {
  const auto docs = Documents();
  std::vector<testing::Output> want;
  for (const auto& d : docs) want.push_back(testing::Convert(d.second));
  // Each thread writes only its own counter, and these are read after the joins, so no lock is
  // needed.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (std::size_t i = 0; i < docs.size(); ++i) {
        int status;
        // Threads 0 and 2 convert whole documents while 1 and 3 stream them, so both ways run side
        // by side.
        const Both got = t % 2 == 0 ? Whole(docs[i].second, status) : Streamed(docs[i].second, rng, 300, status);
        if (status != DETAG_OK || got.text != want[i].text || got.tags != want[i].tags) ++wrong[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace detag
