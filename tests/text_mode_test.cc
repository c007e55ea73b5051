#include "text_mode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "memory_io.h"

namespace detag {
namespace {

std::string ReadAll(const std::string& raw, std::size_t block, std::size_t chunk, bool* failed = nullptr,
                    VectorBuild vectors = VectorBuild::kBest, Reading reading = Reading::kCopied) {
  MemorySource src(raw, chunk, reading);
  TextModeReader reader(src, block, choose_kernels(vectors));
  std::string got;
  while (reader.refill()) got.append(reinterpret_cast<char*>(reader.begin()), reader.end() - reader.begin());
  EXPECT_FALSE(reader.refill()) << "the end must stay the end";
  if (failed) *failed = reader.failed();
  return got;
}

// The tag reader loads whole vectors past a block's end and counts on
// finding NUL there, never a stale '>' of a longer block before.
TEST(TextModeReader, EveryBlockIsFollowedByNulBytes) {
  const std::string raw = std::string(40, '>') + "\r\r\r\r>>>>>>>>" + std::string(30, '>') + "\r\n>";
  for (std::size_t block : {1, 7, 16, 40, 64}) {
    for (std::size_t chunk : {1, 5, 1000}) {
      for (Reading reading : {Reading::kCopied, Reading::kLent}) {
        MemorySource src(raw, chunk, reading);
        TextModeReader reader(src, block, choose_kernels(VectorBuild::kBest));
        while (reader.refill()) {
          for (std::size_t k = 0; k < kReadSlack; ++k) {
            ASSERT_EQ(reader.end()[k], 0) << "block " << block << " chunk " << chunk << " byte " << k;
          }
        }
      }
    }
  }
}

TEST(TextModeReader, DropsEveryCrAndStopsAtFirst1Ah) {
  const struct {
    const char* name;
    std::string raw;
    std::string chars;
  } cases[] = {
      {"crlf", "a\r\nb\r\n", "a\nb\n"},
      {"lone cr", "a\rb", "ab"},
      {"only crs", "\r\r\r", ""},
      {"eof byte", std::string("ab\x1A" "cd", 5), "ab"},
      {"eof byte first", std::string("\x1A" "abc", 4), ""},
      {"cr before eof byte", std::string("a\r\x1A\r", 4), "a"},
      {"nul and high bytes pass", std::string("a\0\xFF\xA0", 4), std::string("a\0\xFF\xA0", 4)},
      // Where the vector steps of 32 bytes look for it too.
      {"eof byte in the first step", std::string(20, 'a') + "\r\n\x1A" + std::string(40, 'b'), std::string(20, 'a') + "\n"},
      {"eof byte ending a step", std::string(31, 'a') + "\x1A" + std::string(40, 'b'), std::string(31, 'a')},
      {"eof byte after steps with crs", std::string(70, '\r') + std::string(33, 'a') + "\x1A\r", std::string(33, 'a')},
  };
  for (const auto& c : cases) {
    for (std::size_t block : {1, 2, 3, 7, 64}) {
      for (Reading reading : {Reading::kCopied, Reading::kLent}) {
        EXPECT_EQ(ReadAll(c.raw, block, static_cast<std::size_t>(-1), nullptr, VectorBuild::kBest, reading), c.chars)
            << c.name << " block " << block << (reading == Reading::kLent ? " lent" : " copied");
      }
    }
  }
}

TEST(TextModeReader, DropsCrAcrossBlockBoundary) {
  // Every split of a CR LF pair between reads must still give a single LF.
  const std::string raw = "xy\r\nz\r\r\nw";
  for (std::size_t chunk = 1; chunk <= raw.size(); ++chunk) {
    for (Reading reading : {Reading::kCopied, Reading::kLent}) {
      EXPECT_EQ(ReadAll(raw, 64, chunk, nullptr, VectorBuild::kBest, reading), "xy\nz\nw") << "chunk " << chunk;
    }
  }
}

// Blocks long enough for the vector steps, CRs from every few bytes to
// runs of them, in every build of the vector code, the input copied or
// lent.
TEST(TextModeReader, DropsCrsAtAnyDensityInEveryVectorBuildCopiedOrLent) {
  std::mt19937 rng(1312);
  for (int i = 0; i < 300; ++i) {
    const auto gap = 1 + rng() % 80;  // the mean distance between CRs
    std::string raw, want;
    const std::size_t size = rng() % 6000;
    while (raw.size() < size) {
      if (rng() % gap == 0) {
        raw.append(1 + rng() % 3, '\r');
      } else {
        const char c = "ab\n<>"[rng() % 5];
        raw += c;
        want += c;
      }
    }
    // Every tenth case ends at a 1Ah somewhere in it.
    if (i % 10 == 0 && !raw.empty()) {
      const std::size_t at = rng() % raw.size();
      std::size_t kept = 0;
      for (std::size_t k = 0; k < at; ++k) kept += raw[k] != '\r';
      raw.insert(at, 1, '\x1A');
      want.resize(kept);
    }
    for (VectorBuild vectors : {VectorBuild::kBest, VectorBuild::kBaseline}) {
      for (Reading reading : {Reading::kCopied, Reading::kLent}) {
        for (std::size_t block : {64, 1000, 1 << 16}) {
          ASSERT_EQ(ReadAll(raw, block, static_cast<std::size_t>(-1), nullptr, vectors, reading), want)
              << "case " << i << " block " << block << (vectors == VectorBuild::kBest ? " best" : " baseline")
              << (reading == Reading::kLent ? " lent" : " copied");
        }
      }
    }
  }
}

// Delivers a single byte, then answers -1, the error result, on each later call.
class FailingSource : public ByteSource {
 public:
  long read(char* buf, std::size_t n) override {
    if (calls_++ == 0 && n > 0) {
      buf[0] = 'a';
      return 1;
    }
    return -1;
  }

 private:
  int calls_ = 0;
};

TEST(TextModeReader, ReportsReadErrorAsEndWithFailure) {
  FailingSource src;
  TextModeReader reader(src, 16, choose_kernels(VectorBuild::kBest));
  // The byte read before the error must still come out. The next refill() then returns false just
  // as at a normal end, and only failed() tells the two apart.
  ASSERT_TRUE(reader.refill());
  EXPECT_FALSE(reader.refill());
  EXPECT_TRUE(reader.failed());
}

TEST(TextModeWriter, StoresEveryLfAsCrLfWhateverTheBufferSize) {
  // Each round below stores 8 bytes, so two rounds fill 16 exactly, while 17 shifts the buffer's
  // edge against the CR LF pairs.
  for (std::size_t capacity : {16, 17, 64, 4096}) {
    StringSink sink;
    TextModeWriter w(&sink, capacity);
    std::string expected;
    for (int i = 0; i < 100; ++i) {
      w.write("ab\ncd", 5);
      w.write("\n", 1);
      expected += "ab\r\ncd\r\n";
    }
    // One call whose 2000 stored bytes outgrow all but the largest buffer.
    w.write(std::string(1000, '\n').data(), 1000);
    for (int i = 0; i < 1000; ++i) expected += "\r\n";
    // Characters may still sit in the buffer, so the sink is compared only after the flush.
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(sink.out, expected) << "capacity " << capacity;
  }
}

// Refuses each write and counts the attempts.
class BrokenSink : public ByteSink {
 public:
  bool write(const char*, std::size_t) override {
    ++calls;
    return false;
  }
  int calls = 0;
};

TEST(TextModeWriter, ReportsFailedWriteAndStopsWriting) {
  BrokenSink sink;
  TextModeWriter w(&sink, 16);
  // 20 bytes cannot fit in a buffer of 16, so the sink is reached and fails.
  w.write("0123456789abcdefghij", 20);
  w.write("more", 4);
  EXPECT_FALSE(w.flush());
  EXPECT_TRUE(w.failed());
  // After that one failure neither the second write nor the flush may call the sink again.
  EXPECT_EQ(sink.calls, 1);
}

// A null sink is a valid way to discard output, so flush() must report success.
TEST(TextModeWriter, NullSinkDropsEverythingWithoutFailing) {
  TextModeWriter w(nullptr, 16);
  w.write("x\ny", 3);
  EXPECT_TRUE(w.flush());
}

// Short strings go in whole 16-byte moves: whatever room is left when one
// comes, and however long it is, the bytes out are the bytes in.
TEST(TextModeWriter, WritesPaddedBytesWhateverRoomIsLeft) {
  std::string source;
  for (int i = 0; i < 6000; ++i) source += static_cast<char>('a' + i % 26);
  source += std::string(16, 'Z');  // readable past any n, never written
  for (std::size_t n : {1, 15, 16, 17, 64, 65, 200, 4095, 4096, 5000}) {
    StringSink sink;
    TextModeWriter w(&sink, kMinWriterCapacity);
    std::string expected;
    for (int i = 0; i < 40; ++i) {
      const std::size_t from = static_cast<std::size_t>(i) * 7 % 26;
      w.write_padded(source.data() + from, n);
      expected.append(source, from, n);
      w.write("x", 1);  // moves the room left by one
      expected += 'x';
    }
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(sink.out, expected) << n << " bytes at a time";
  }
}

}  // namespace
}  // namespace detag
