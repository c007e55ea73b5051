// Conversion records as the WARC writer lays them out, read back by the
// tests' own reader and by ours; record ids, dates and file: URIs.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "memory_io.h"
#include "test_support.h"
#include "warc_fixtures.h"
#include "warc_reader.h"
#include "warc_writer.h"

namespace detag {
namespace {

class StringSink : public ByteSink {
 public:
  bool write(const char* data, std::size_t n) override {
    if (fail_after_ < n) return false;
    fail_after_ -= n;
    bytes.append(data, n);
    return true;
  }
  std::string bytes;
  std::size_t fail_after_ = ~std::size_t{0};
};

ConversionFields Fixed(WarcOutput output = WarcOutput::kText) {
  ConversionFields f;
  f.target_uri = "http://example.com/a b?c";
  f.refers_to = "<urn:uuid:11111111-2222-4333-8444-555555555555>";
  f.output = output;
  f.record_id = "<urn:uuid:00000000-0000-4000-8000-000000000000>";
  f.date = 1798986896;
  return f;
}

TEST(WarcWriter, ARecordLaidOutInFull) {
  std::string out;
  ASSERT_TRUE(encode_conversion_record(Fixed(WarcOutput::kTags), "tag line\r\n", nullptr, out));
  EXPECT_EQ(out,
            "WARC/1.1\r\n"
            "WARC-Type: conversion\r\n"
            "WARC-Record-ID: <urn:uuid:00000000-0000-4000-8000-000000000000>\r\n"
            "WARC-Date: 2027-01-03T14:34:56Z\r\n"
            "WARC-Refers-To: <urn:uuid:11111111-2222-4333-8444-555555555555>\r\n"
            "WARC-Target-URI: http://example.com/a b?c\r\n"
            "Content-Type: text/plain\r\n"
            "Detag-Output: tags\r\n"
            "Content-Length: 10\r\n"
            "\r\n"
            "tag line\r\n"
            "\r\n\r\n");
  // No source record: no WARC-Refers-To; a line end in a value cannot
  // break the header.
  ConversionFields file = Fixed();
  file.refers_to.clear();
  file.target_uri = "file:///x\r\nWARC-Type: response";
  std::string plain;
  ASSERT_TRUE(encode_conversion_record(file, "", nullptr, plain));
  EXPECT_EQ(plain.find("Refers-To"), std::string::npos);
  EXPECT_NE(plain.find("WARC-Target-URI: file:///x%0D%0AWARC-Type: response\r\n"), std::string::npos);
  EXPECT_NE(plain.find("Detag-Output: text\r\nContent-Length: 0\r\n\r\n\r\n\r\n"), std::string::npos);
}

// Written as the batch will: workers encode (gzip or not), the writer
// appends in order; the file read back by the tests' own reader, and each
// gzip record its own member.
TEST(WarcWriter, WhatItWritesReadsBack) {
  std::vector<std::string> blocks = {"", "one line\r\n", testing::Pattern(300000, 3), "x"};
  for (int i = 0; i < 20; ++i) blocks.push_back("text of page " + std::to_string(i) + "\r\n");
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    StringSink sink;
    WarcWriter writer(sink);
    GzipMember member;
    std::string encoded;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      ConversionFields f;
      f.target_uri = "http://example.com/" + std::to_string(i);
      if (i % 2 == 0) f.refers_to = "<urn:uuid:source-" + std::to_string(i) + ">";
      f.output = i % 3 == 0 ? WarcOutput::kTags : WarcOutput::kText;
      encoded.clear();
      ASSERT_TRUE(encode_conversion_record(f, blocks[i], gzip ? &member : nullptr, encoded));
      ASSERT_TRUE(writer.append(encoded));
    }
    EXPECT_EQ(writer.bytes_written(), sink.bytes.size());
    if (gzip) {
      EXPECT_EQ(testing::GzipMemberSizes(sink.bytes).size(), blocks.size());
    }
    const std::vector<testing::ParsedRecord> got = testing::ParseWarc(sink.bytes);
    ASSERT_EQ(got.size(), blocks.size());
    std::set<std::string> ids;
    const std::regex date(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      const testing::ParsedRecord& r = got[i];
      EXPECT_EQ(r.version, "WARC/1.1");
      EXPECT_EQ(r.Field("WARC-Type"), "conversion");
      EXPECT_EQ(r.Field("WARC-Target-URI"), "http://example.com/" + std::to_string(i));
      EXPECT_EQ(r.Field("WARC-Refers-To"), i % 2 == 0 ? "<urn:uuid:source-" + std::to_string(i) + ">" : "(none)");
      EXPECT_EQ(r.Field("Content-Type"), "text/plain");
      EXPECT_EQ(r.Field("Detag-Output"), i % 3 == 0 ? "tags" : "text");
      EXPECT_TRUE(std::regex_match(r.Field("WARC-Date"), date)) << r.Field("WARC-Date");
      ids.insert(r.Field("WARC-Record-ID"));
      EXPECT_TRUE(testing::SameBytes(r.block, blocks[i]));
    }
    EXPECT_EQ(ids.size(), blocks.size());
    // Our own reader takes it too, each gzip record checked in its member.
    MemorySource source(sink.bytes);
    WarcReader reader(source);
    std::size_t n = 0;
    char buf[4096];
    while (reader.next() == WarcStatus::kOk) {
      while (reader.read_block(buf, sizeof buf) > 0) {
      }
      EXPECT_TRUE(reader.record_checked());
      EXPECT_EQ(reader.record().member_start, gzip);
      ++n;
    }
    EXPECT_EQ(n, blocks.size());
    EXPECT_EQ(reader.damage().status, WarcStatus::kOk);
  }
}

// A block in pieces (a large text read back from where it was spilled)
// makes the same record as the block whole.
TEST(WarcWriter, ARecordWrittenInPieces) {
  const std::string block = testing::Pattern(1 << 20, 5);
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    GzipMember member(1);
    std::string whole;
    ASSERT_TRUE(encode_conversion_record(Fixed(), block, gzip ? &member : nullptr, whole));
    StringSink sink;
    WarcRecordEncoder encoder(sink, gzip ? &member : nullptr);
    ASSERT_TRUE(encoder.begin(Fixed(), block.size()));
    for (std::size_t at = 0; at < block.size(); at += 77777) {
      ASSERT_TRUE(encoder.write(block.data() + at, std::min<std::size_t>(77777, block.size() - at)));
    }
    ASSERT_TRUE(encoder.finish());
    if (gzip) {
      EXPECT_EQ(testing::GzipMemberSizes(sink.bytes).size(), 1u);
      EXPECT_TRUE(testing::SameBytes(testing::Gunzip(sink.bytes), testing::Gunzip(whole)));
    } else {
      EXPECT_TRUE(testing::SameBytes(sink.bytes, whole));
    }
  }
  // A block of another length than announced is no record.
  for (std::size_t wrote : {std::size_t{9}, std::size_t{11}}) {
    StringSink sink;
    WarcRecordEncoder encoder(sink, nullptr);
    ASSERT_TRUE(encoder.begin(Fixed(), 10));
    const std::string bytes(wrote, 'x');
    encoder.write(bytes.data(), bytes.size());
    EXPECT_FALSE(encoder.finish()) << wrote << " bytes for 10";
  }
}

TEST(WarcWriter, AFailedWriteStays) {
  for (std::size_t fail_after : {std::size_t{0}, std::size_t{100}}) {
    StringSink sink;
    sink.fail_after_ = fail_after;
    WarcWriter writer(sink);
    EXPECT_TRUE(writer.write(Fixed(), std::string(10, 'a')) == (fail_after > 300));
    EXPECT_TRUE(writer.failed());
    EXPECT_FALSE(writer.append("more"));
    EXPECT_FALSE(writer.write(Fixed(), "more"));
    EXPECT_EQ(writer.bytes_written(), 0u);
  }
  // A deflate stream that zlib would not start (no such level) fails each
  // record and leaves what was encoded before as it was.
  GzipMember broken(42);
  std::string before = "earlier records";
  EXPECT_FALSE(encode_conversion_record(Fixed(), "text", &broken, before));
  EXPECT_EQ(before, "earlier records");
  StringSink untouched;
  WarcWriter refused(untouched);
  EXPECT_FALSE(refused.write(Fixed(), "text", &broken));
  EXPECT_TRUE(refused.failed());
  EXPECT_EQ(untouched.bytes, "");
  // Failing in the middle of a gzip member, through the encoder.
  StringSink sink;
  sink.fail_after_ = 20;
  GzipMember member;
  WarcRecordEncoder encoder(sink, &member);
  const std::string block = testing::Pattern(1 << 20);
  const bool ok = encoder.begin(Fixed(), block.size()) && encoder.write(block.data(), block.size()) && encoder.finish();
  EXPECT_FALSE(ok);
  // The member is reused after a failure: begin() starts afresh.
  std::string again;
  ASSERT_TRUE(member.compress("after", again));
  EXPECT_EQ(testing::Gunzip(again), "after");
}

TEST(WarcWriter, RecordIdsAreFreshVersion4Uuids) {
  const std::regex uuid(R"(<urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}>)");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_record_id();
    ASSERT_TRUE(std::regex_match(id, uuid)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(WarcWriter, Dates) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  for (const Case& c : {Case{0, "1970-01-01T00:00:00Z"}, Case{951782400, "2000-02-29T00:00:00Z"},
                        Case{1798986896, "2027-01-03T14:34:56Z"}, Case{4102444799, "2099-12-31T23:59:59Z"}}) {
    EXPECT_EQ(warc_date(c.seconds), c.text);
  }
}

TEST(WarcWriter, FileUris) {
  struct Case {
    const char* path;
    const char* uri;
  };
  const Case cases[] = {
      {"/srv/site/index.html", "file:///srv/site/index.html"},
      {"/a b/c%d#e?f", "file:///a%20b/c%25d%23e%3Ff"},
      {"/keep/-._~!$&'()*+,;=:@/", "file:///keep/-._~!$&'()*+,;=:@/"},
      {"/caf\xc3\xa9/\x01\x7f\"<>\\^`{|}[]", "file:///caf%C3%A9/%01%7F%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {"/", "file:///"},
  };
  for (const Case& c : cases) EXPECT_EQ(file_uri(c.path), c.uri) << c.path;
  // A relative path is taken from the current directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = file_uri(std::string(cwd) + "/site.tar/a b.html");
  EXPECT_EQ(file_uri("site.tar/a b.html"), here);
  EXPECT_EQ(here.substr(here.size() - 20), "/site.tar/a%20b.html");
}

}  // namespace
}  // namespace detag
