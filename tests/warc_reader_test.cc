// The WARC reader over files made by the tests' own writer: every form, any
// read boundaries, damage at many places, and a large record in bounded
// memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "http_body.h"
#include "memory_io.h"
#include "test_support.h"
#include "warc_fixtures.h"
#include "warc_reader.h"

namespace detag {
namespace {

using testing::Form;
using testing::TestRecord;

// A crawl's kinds of record, with blocks that cross the reader's buffers,
// one that is empty, and one that holds what looks like a record.
std::vector<TestRecord> Crawl() {
  std::vector<TestRecord> r;
  // Tests reach into this list by position: record 1 is the good record of the header tests,
  // record 2 carries the continued field, record 5 the long block. The WARC-Type field stays first
  // in each record, because the type is compared with fields[0].
  r.push_back({{{"WARC-Type", "warcinfo"},
                {"WARC-Record-ID", "<urn:uuid:00000000-0000-4000-8000-000000000001>"},
                {"Content-Type", "application/warc-fields"}},
               "software: test\r\nformat: WARC File Format 1.1\r\n",
               "WARC/1.1"});
  r.push_back({{{"WARC-Type", "request"},
                {"WARC-Target-URI", "http://example.com/"},
                {"Content-Type", "application/http; msgtype=request"}},
               "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"});
  // The lower-case field name makes type() find it whatever its case. X-Long runs over three
  // lines, one continued with a tab and one with two spaces, and should read back joined by single
  // spaces.
  r.push_back({{{"warc-type", "response"},
                {"X-Long", "first part\r\n\tsecond part\r\n  third"},
                {"Content-Type", "application/http; msgtype=response"}},
               testing::HttpResponse({{"Content-Type", "text/html"}}, "<p>Hello</p>")});
  // Content-Length is 0 here, so the first read_block on this record should return 0, which must
  // not be taken for the end of the file.
  r.push_back({{{"WARC-Type", "metadata"}}, ""});
  // Only a reader that counts Content-Length bytes gets past this block; one that searched for a
  // blank line or a version line would split it in two.
  r.push_back({{{"WARC-Type", "resource"}, {"Content-Type", "text/html"}},
               "<p>a block\r\n\r\nWARC/1.0\r\nContent-Length: 5\r\n\r\nthat is no record</p>"});
  // At 200,000 bytes this is longer than any single read the tests ask for, so its block always
  // takes several. The period of 251 shares no factor with power-of-two buffer sizes, so a buffer
  // repeated or skipped shows in the bytes.
  r.push_back({{{"WARC-Type", "resource"}, {"Content-Type", "application/octet-stream"}},
               testing::Pattern(200 * 1000, 7)});
  r.push_back({{{"WARC-Type", "resource"}, {"Content-Type", "text/html"}}, "<b>last</b>", "WARC/1.1"});
  return r;
}

struct Got {
  WarcRecord header;
  std::string block;
  bool checked = false;
};

// status tells why reading stopped: kEnd for a clean end, anything else for damage. A record whose
// block failed part way is not in records, so records.size() is also the index of the record that
// failed.
struct ReadResult {
  std::vector<Got> records;  // those whose block was read to its end
  WarcStatus status = WarcStatus::kOk;
  WarcDamage damage;
  WarcForm form = WarcForm::kNotWarc;
};

// Every record and block, reading `piece` bytes at a time from a source
// that gives at most `chunk` bytes a call.
ReadResult ReadAll(ByteSource& source, std::size_t piece) {
  WarcReader reader(source);
  ReadResult out;
  std::vector<char> buf(piece);
  // The bound turns a reader that keeps finding records in a finite file into a loop that ends
  // with status still kOk, instead of a test that hangs.
  for (int guard = 0; guard < 100000; ++guard) {
    out.status = reader.next();
    if (out.status != WarcStatus::kOk) break;
    Got g;
    g.header = reader.record();
    // read_block returns the count of bytes given, 0 at the end of the block and a negative number
    // on damage. A call may give fewer bytes than piece, so the block is gathered until one of the
    // other two comes.
    long r;
    while ((r = reader.read_block(buf.data(), piece)) > 0) g.block.append(buf.data(), static_cast<std::size_t>(r));
    // The last next() said kOk, so the reason has to come from damage(). Leaving here drops g, and
    // with it the part of the block already read.
    if (r < 0) {
      out.status = reader.damage().status;
      EXPECT_NE(out.status, WarcStatus::kOk);
      break;
    }
    // Asked only once the block has been read to its end: the check of a gzip member comes after
    // its data, so an earlier answer could differ.
    g.checked = reader.record_checked();
    out.records.push_back(std::move(g));
  }
  // Taken after a clean end as well, since the cut test expects an offset of 0 there for a single
  // stream.
  out.damage = reader.damage();
  out.form = reader.form();
  // Damage stays: every later call says the same, never a record more.
  if (out.status != WarcStatus::kEnd) {
    EXPECT_EQ(reader.next(), out.status);
    char c;
    // With no record open, read_block must report the failure again; a 0 would look like an empty
    // block.
    EXPECT_EQ(reader.read_block(&c, 1), -1);
  } else {
    EXPECT_EQ(reader.next(), WarcStatus::kEnd);
  }
  return out;
}

// The default chunk is the largest std::size_t, which sets no limit on what the source gives in
// one call.
ReadResult ReadAll(const std::string& file, std::size_t chunk = static_cast<std::size_t>(-1),
                   std::size_t piece = 65536) {
  MemorySource source(file, chunk);
  return ReadAll(source, piece);
}

TEST(WarcReader, ReadsEveryFormWhereverTheReadsEnd) {
  const std::vector<TestRecord> want = Crawl();
  // This file is built only for its offsets. Where a record starts in the plain file is where it
  // starts in the inflated data of either gzip form, so one list serves all three.
  std::vector<std::uint64_t> plain_offsets;
  testing::WarcFile(want, Form::kPlain, &plain_offsets);
  for (Form form : {Form::kPlain, Form::kGzipPerRecord, Form::kGzipStream}) {
    std::vector<std::uint64_t> offsets;
    const std::string file = testing::WarcFile(want, form, &offsets);
    struct Reads {
      std::size_t chunk, piece;
    };
    // The pairs set small source pieces against large reads and the reverse: single bytes from the
    // source, two odd sizes that never line up, single bytes asked for, and reads of 100,000
    // bytes, of which the long block needs at least two.
    for (const Reads reads : {Reads{1, 65536}, Reads{7, 13}, Reads{1000, 1}, Reads{~std::size_t{0}, 65536},
                              Reads{~std::size_t{0}, 100 * 1000}}) {
      SCOPED_TRACE(std::string(testing::FormName(form)) + ", source pieces " + std::to_string(reads.chunk) +
                   ", reads " + std::to_string(reads.piece));
      const ReadResult got = ReadAll(file, reads.chunk, reads.piece);
      EXPECT_EQ(got.status, WarcStatus::kEnd);
      EXPECT_EQ(got.form, form == Form::kPlain ? WarcForm::kPlain : WarcForm::kGzip);
      ASSERT_EQ(got.records.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        const Got& g = got.records[i];
        EXPECT_TRUE(testing::SameBytes(g.block, want[i].block));
        EXPECT_EQ(g.header.version, want[i].version);
        EXPECT_EQ(g.header.type(), want[i].fields[0].second);
        EXPECT_EQ(g.header.content_length, want[i].block.size());
        // The one more is the Content-Length that RecordBytes adds. Record 2 gives 3 + 1 = 4, so
        // its continuation lines must not count as fields of their own.
        EXPECT_EQ(g.header.fields.all().size(), want[i].fields.size() + 1);
        EXPECT_EQ(g.header.inflated_offset, plain_offsets[i]);
        // offset is a place in the file as stored, and there a single stream has just one member,
        // starting at 0, for all its records.
        EXPECT_EQ(g.header.offset, form == Form::kGzipStream ? 0 : offsets[i]);
        EXPECT_EQ(g.header.member_start, form == Form::kGzipPerRecord || (form == Form::kGzipStream && i == 0));
        // One stream is checked at its end, after the last record.
        EXPECT_EQ(g.checked, form != Form::kGzipStream || i + 1 == want.size());
      }
      // The lookup uses another case than the file does, and each line break with the blanks after
      // it should have become one space.
      const std::string* continued = got.records[2].header.field("x-LONG");
      ASSERT_NE(continued, nullptr);
      EXPECT_EQ(*continued, "first part second part third");
    }
  }
}

TEST(WarcReader, PassesOverWhatIsLeftOfABlock) {
  const std::vector<TestRecord> want = Crawl();
  for (Form form : {Form::kPlain, Form::kGzipPerRecord, Form::kGzipStream}) {
    SCOPED_TRACE(testing::FormName(form));
    const std::string file = testing::WarcFile(want, form);
    // Nothing read, one byte read, and 70,000 asked for, which covers every block but the one of
    // 200,000 bytes. The next next() then has to skip a whole block, most of one, or nothing.
    for (std::size_t read_first : {std::size_t{0}, std::size_t{1}, std::size_t{70000}}) {
      MemorySource source(file);
      WarcReader reader(source);
      // The extra byte keeps the buffer from being empty when read_first is 0.
      std::vector<char> buf(read_first + 1);
      for (const TestRecord& r : want) {
        ASSERT_EQ(reader.next(), WarcStatus::kOk);
        EXPECT_EQ(reader.record().content_length, r.block.size());
        // An empty block would rightly give 0 bytes and fail the ASSERT_GT below.
        if (read_first > 0 && !r.block.empty()) {
          const long got = reader.read_block(buf.data(), read_first);
          ASSERT_GT(got, 0);
          EXPECT_EQ(std::string(buf.data(), static_cast<std::size_t>(got)), r.block.substr(0, got));
        }
      }
      EXPECT_EQ(reader.next(), WarcStatus::kEnd);
      // bytes_read counts bytes of the file as stored, so for gzip the compressed size, and
      // skipped blocks count too.
      EXPECT_EQ(reader.bytes_read(), file.size());
    }
    // Cut inside a block passed over: the record it is in is the damage.
    std::vector<std::uint64_t> starts;
    testing::WarcFile(want, Form::kPlain, &starts);
    // The 1000 bytes kept of record 5 hold its whole header and the beginning of its block.
    MemorySource cut(testing::WarcFile(want, Form::kPlain).substr(0, starts[5] + 1000));
    WarcReader reader(cut);
    // Six calls succeed, for records 0 to 5, since the header of record 5 is complete. The seventh
    // has to pass over its block and runs out of data, and the offset reported is where that
    // record starts, not where the data stops.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(reader.next(), WarcStatus::kOk);
    EXPECT_EQ(reader.next(), WarcStatus::kTruncated);
    EXPECT_EQ(reader.damage().offset, starts[5]);
  }
}

TEST(WarcReader, BlankLinesBetweenRecordsAndAnEmptyFile) {
  const std::vector<TestRecord> want = Crawl();
  // One line break stands before the first record, and a CRLF and a bare LF follow each record's
  // own closing CRLF CRLF.
  std::string file = "\r\n";
  for (const TestRecord& r : want) file += testing::RecordBytes(r) + "\r\n\n";
  const ReadResult got = ReadAll(file);
  EXPECT_EQ(got.status, WarcStatus::kEnd);
  EXPECT_EQ(got.records.size(), want.size());
  const ReadResult none = ReadAll("");
  EXPECT_EQ(none.status, WarcStatus::kEnd);
  EXPECT_TRUE(none.records.empty());
}

// The end of every record in the file, for the cuts below.
std::vector<std::uint64_t> RecordEnds(const std::vector<TestRecord>& records, Form form) {
  std::vector<std::uint64_t> offsets;
  const std::string file = testing::WarcFile(records, form, &offsets);
  // A record ends where the next begins, so the starts move down by one and the file's size closes
  // the list: starts 0, 100, 250 in a file of 400 give 100, 250, 400. There must be at least one
  // record to erase. For one stream the starts are inflated offsets while the size is compressed,
  // so the cut test does not use the list for that form.
  offsets.erase(offsets.begin());
  offsets.push_back(file.size());
  return offsets;
}

TEST(WarcReader, ACutFileKeepsEveryRecordBeforeTheCut) {
  std::vector<TestRecord> want = Crawl();
  want[5].block.resize(3000);  // small, so that every tenth byte is a few hundred cuts
  for (Form form : {Form::kPlain, Form::kGzipPerRecord, Form::kGzipStream}) {
    std::vector<std::uint64_t> starts;
    const std::string file = testing::WarcFile(want, form, &starts);
    const std::vector<std::uint64_t> ends = RecordEnds(want, form);
    std::size_t kept_before = 0;
    std::vector<std::size_t> cuts;
    for (std::size_t cut = 0; cut < file.size(); cut += 10) cuts.push_back(cut);
    // The loop stops short of the size, so the uncut file is added by hand.
    cuts.push_back(file.size());
    for (std::size_t cut : cuts) {
      SCOPED_TRACE(std::string(testing::FormName(form)) + ", cut at " + std::to_string(cut));
      const ReadResult got = ReadAll(file.substr(0, cut), 3);
      for (std::size_t i = 0; i < got.records.size(); ++i) {
        EXPECT_TRUE(testing::SameBytes(got.records[i].block, want[i].block)) << "record " << i;
      }
      if (form == Form::kGzipStream) {
        // Where the inflated data stops inside one stream is deflate's
        // business; the records kept only grow with the cut.
        EXPECT_EQ(got.status, cut == 0 || cut == file.size() ? WarcStatus::kEnd : WarcStatus::kTruncated);
        // The only member starts at 0, and a clean end leaves the offset at 0 too.
        EXPECT_EQ(got.damage.offset, 0u);
        EXPECT_GE(got.records.size(), kept_before);
        kept_before = got.records.size();
        continue;
      }
      // Counts the ends at or before the cut. With ends 100, 250, 400, a cut at 250 gives 2 whole
      // records and a cut at 249 gives 1.
      const auto whole = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin());
      EXPECT_EQ(got.records.size(), whole);
      // A file cut exactly between two records cannot be told from a shorter whole one, so it must
      // end cleanly; so must the empty file of cut 0.
      const bool at_boundary = cut == 0 || std::find(ends.begin(), ends.end(), cut) != ends.end();
      if (at_boundary) {
        EXPECT_EQ(got.status, WarcStatus::kEnd);
      } else {
        EXPECT_EQ(got.status, WarcStatus::kTruncated);
        // whole is a valid index here, because a cut at the file's size has been dealt with as a
        // boundary.
        EXPECT_EQ(got.damage.offset, starts[whole]);
      }
    }
  }
}

// Damage to the gzip members themselves: found in the member it is in, the
// records of the members before it kept.
TEST(WarcReader, DamagedGzipIsFoundInItsMember) {
  const std::vector<TestRecord> want = Crawl();
  std::vector<std::uint64_t> starts;
  const std::string file = testing::WarcFile(want, Form::kGzipPerRecord, &starts);
  const std::vector<std::uint64_t> ends = RecordEnds(want, Form::kGzipPerRecord);
  struct Case {
    const char* what;
    std::size_t at;  // the byte changed
    WarcStatus status;
  };
  // A gzip member ends with four bytes of CRC and then four of length, so ends[2] - 8 is the first
  // CRC byte, - 5 the last, and - 4 the first of the length. At its start come two magic bytes and
  // then the method, at + 2.
  const Case cases[] = {
      {"the CRC of member 2", ends[2] - 8, WarcStatus::kBadGzipCheck},
      {"the last CRC byte of member 2", ends[2] - 5, WarcStatus::kBadGzipCheck},
      {"the length of member 2", ends[2] - 4, WarcStatus::kBadGzipCheck},
      {"the magic of member 2", starts[2], WarcStatus::kBadGzipHeader},
      {"the method of member 4", starts[4] + 2, WarcStatus::kBadGzipHeader},
      {"the CRC of the last member", file.size() - 6, WarcStatus::kBadGzipCheck},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = file;
    bad[c.at] = static_cast<char>(bad[c.at] ^ 0x55);
    // Finds the member that holds the byte. starts[2] equals ends[1], and upper_bound steps past
    // an equal value, so that byte belongs to member 2 as it should.
    const std::size_t member =
        static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), c.at) - ends.begin());
    const ReadResult got = ReadAll(bad, 100);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.damage.offset, starts[member]);
    // The damaged member's own record is not counted, even when only its trailer is wrong:
    // read_block must fail rather than report the end of the block before the check has passed.
    EXPECT_EQ(got.records.size(), member);
  }
  // Bytes after the last member that are no member.
  const ReadResult tail = ReadAll(file + std::string(8, '\0'));
  EXPECT_EQ(tail.status, WarcStatus::kBadGzipHeader);
  EXPECT_EQ(tail.damage.offset, file.size());
  EXPECT_EQ(tail.records.size(), want.size());
  // One stream's CRC comes at its end: every record but the last, whose
  // block's end is the check, was handed out unchecked.
  std::string stream = testing::WarcFile(want, Form::kGzipStream);
  // The seventh byte from the end is the second byte of the CRC, and one flipped bit is enough.
  stream[stream.size() - 7] = static_cast<char>(stream[stream.size() - 7] ^ 1);
  const ReadResult late = ReadAll(stream);
  EXPECT_EQ(late.status, WarcStatus::kBadGzipCheck);
  EXPECT_EQ(late.damage.offset, 0u);
  ASSERT_EQ(late.records.size(), want.size() - 1);
  EXPECT_FALSE(late.records.back().checked);
}

// Any one byte changed ends the read, never in a crash or a loop, and the
// members before the one changed give their records unchanged.
TEST(WarcReader, AnyByteChangedStopsCleanly) {
  std::vector<TestRecord> want = Crawl();
  // Every byte of the file gets a read of its own, so the long block is shortened to keep the run
  // quick.
  want[5].block.resize(500);
  std::vector<std::uint64_t> starts;
  const std::string file = testing::WarcFile(want, Form::kGzipPerRecord, &starts);
  const std::vector<std::uint64_t> ends = RecordEnds(want, Form::kGzipPerRecord);
  for (std::size_t at = 0; at < file.size(); ++at) {
    std::string bad = file;
    bad[at] = static_cast<char>(~bad[at]);
    const ReadResult got = ReadAll(bad, 512, 4096);
    const std::size_t member = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin());
    // At least, not exactly: some gzip header bytes, such as the time stamp, can change without
    // harm to the data, and then the later records are read as well. For the same reason no status
    // is expected here.
    ASSERT_GE(got.records.size(), member) << "byte " << at;
    for (std::size_t i = 0; i < member; ++i) ASSERT_EQ(got.records[i].block, want[i].block) << "byte " << at;
  }
}

TEST(WarcReader, BadHeadersAreDamageAtTheirRecord) {
  const std::string good = testing::RecordBytes(Crawl()[1]);
  struct Case {
    const char* what;
    std::string next;  // what follows a good record
    WarcStatus status;
  };
  const std::string type = "WARC/1.0\r\nWARC-Type: resource\r\n";
  // Apart from the fault each case names, the text is kept well formed where it can be, so that
  // the status has one cause. The length 9999999999999999999 still fits an unsigned 64-bit number,
  // so it must be refused by the limit and not by overflow. In the last case "de" stands where the
  // closing CRLF CRLF should begin.
  const Case cases[] = {
      {"an older version", "WARC/0.9\r\nContent-Length: 0\r\n\r\n\r\n\r\n", WarcStatus::kBadVersion},
      {"a later version", "WARC/1.2\r\nContent-Length: 0\r\n\r\n\r\n\r\n", WarcStatus::kBadVersion},
      {"an HTTP message", "HTTP/1.1 200 OK\r\n\r\n", WarcStatus::kBadVersion},
      {"a long line of garbage", std::string(100000, 'x'), WarcStatus::kBadVersion},
      {"the version line cut", "WARC/1.0", WarcStatus::kTruncated},
      {"a field without its colon", type + "Content-Length 3\r\n\r\nabc\r\n\r\n", WarcStatus::kBadHeader},
      {"a space in a name", type + "Content Length: 3\r\n\r\nabc\r\n\r\n", WarcStatus::kBadHeader},
      {"a continuation first", "WARC/1.0\r\n continued\r\nContent-Length: 0\r\n\r\n\r\n\r\n", WarcStatus::kBadHeader},
      {"a header past the limit", type + "X: " + std::string(kWarcMaxHeader, 'v') + "\r\n", WarcStatus::kBadHeader},
      {"the header cut", type, WarcStatus::kTruncated},
      {"no Content-Length", type + "\r\n\r\n\r\n", WarcStatus::kBadLength},
      {"a length with a letter", type + "Content-Length: 12a\r\n\r\n", WarcStatus::kBadLength},
      {"a negative length", type + "Content-Length: -5\r\n\r\n", WarcStatus::kBadLength},
      {"a signed length", type + "Content-Length: +5\r\n\r\n", WarcStatus::kBadLength},
      {"an empty length", type + "Content-Length:\r\n\r\n", WarcStatus::kBadLength},
      {"a length past 2^60", type + "Content-Length: 9999999999999999999\r\n\r\n", WarcStatus::kBadLength},
      {"two lengths unlike", type + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabc\r\n\r\n",
       WarcStatus::kBadLength},
      {"the block cut", type + "Content-Length: 5\r\n\r\nabc", WarcStatus::kTruncated},
      {"the record's end cut", type + "Content-Length: 3\r\n\r\nabc\r\n", WarcStatus::kTruncated},
      {"a block longer than its length", type + "Content-Length: 3\r\n\r\nabcde\r\n\r\n", WarcStatus::kBadRecordEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (Form form : {Form::kPlain, Form::kGzipStream}) {
      std::string file = good + c.next;
      // The bad text is compressed after it is put together, so the gzip member is sound and the
      // fault lies in the WARC data alone.
      if (form == Form::kGzipStream) file = testing::Gzip(file);
      const ReadResult got = ReadAll(file, 4096, 1000);
      EXPECT_EQ(got.status, c.status) << testing::FormName(form) << ": " << warc_status_text(got.status);
      ASSERT_EQ(got.records.size(), 1u);
      EXPECT_EQ(got.damage.offset, form == Form::kPlain ? good.size() : 0u);
      // Only a lower bound, since the place may be the start of the bad record or a point further
      // in.
      EXPECT_GE(got.damage.inflated_offset, good.size());
    }
  }
  // Two lengths alike are one length.
  const ReadResult twice = ReadAll(good + type + "Content-Length: 3\r\ncontent-length: 3\r\n\r\nabc\r\n\r\n");
  // The second length is also spelled in lower case, so both must be recognised as the same field
  // before their values are compared.
  EXPECT_EQ(twice.status, WarcStatus::kEnd);
  ASSERT_EQ(twice.records.size(), 2u);
  EXPECT_EQ(twice.records[1].block, "abc");
}

// A source that gives its bytes, then fails.
class FailingSource : public ByteSource {
 public:
  explicit FailingSource(std::string data) : bytes_(std::move(data)) {}
  // Passes on the data as long as there is some, then turns the 0 that means end of file into -1
  // with errno set. A reader that took any result below 1 for the end would report kEnd or
  // kTruncated instead of the error.
  long read(char* buf, std::size_t n) override {
    const long r = bytes_.read(buf, n);
    if (r == 0) errno = EIO;
    return r == 0 ? -1 : r;
  }

 private:
  MemorySource bytes_;
};

TEST(WarcReader, AReadErrorIsReportedWithItsErrno) {
  const std::vector<TestRecord> want = Crawl();
  for (Form form : {Form::kPlain, Form::kGzipPerRecord}) {
    SCOPED_TRACE(testing::FormName(form));
    std::vector<std::uint64_t> starts;
    const std::string file = testing::WarcFile(want, form, &starts);
    const auto third = static_cast<std::size_t>(starts[3]);
    // The source fails at once, exactly between records 2 and 3, and five bytes into record 3. At
    // the first two a plain end of file would be a clean end, so they show that the error is not
    // lost there.
    for (std::size_t cut : {std::size_t{0}, third, third + 5}) {
      FailingSource source(file.substr(0, cut));
      const ReadResult got = ReadAll(source, 4096);
      EXPECT_EQ(got.status, WarcStatus::kReadError);
      EXPECT_EQ(got.damage.error, EIO);
      EXPECT_EQ(got.records.size(), cut == 0 ? 0u : 3u);
    }
  }
}

TEST(WarcFormOf, TellsAWarcFromItsFirstBytes) {
  const std::string plain = testing::WarcFile(Crawl(), Form::kPlain);
  // Cut to the sniffing length, as a caller would have only the first bytes of a file.
  const std::string start = plain.substr(0, kWarcSniffBytes);
  struct Case {
    const char* what;
    std::string bytes;
    WarcForm form;
  };
  // The file name lies between the gzip header and the data, so it has to be passed over before
  // anything can be inflated. The member cut at 30 bytes is stored at level 0: 10 bytes of header
  // and 5 of block header leave 15 of text, "WARC/1.1", a line break and "WARC-", enough to tell
  // by.
  const Case cases[] = {
      {"a plain WARC", start, WarcForm::kPlain},
      {"a WARC/1.1 record", "WARC/1.1\r\n", WarcForm::kPlain},
      {"gzip per record", testing::WarcFile(Crawl(), Form::kGzipPerRecord).substr(0, kWarcSniffBytes), WarcForm::kGzip},
      {"one gzip stream", testing::Gzip(plain).substr(0, kWarcSniffBytes), WarcForm::kGzip},
      {"gzip with a file name in its header", testing::Gzip(plain, 6, "crawl-00001.warc").substr(0, 200),
       WarcForm::kGzip},
      {"a gzip member cut after its first bytes", testing::Gzip(plain, 0).substr(0, 30), WarcForm::kGzip},
      {"gzip of a page", testing::Gzip("<html><body>WARC/1.0</body></html>"), WarcForm::kNotWarc},
      {"gzip of too little", testing::Gzip("WARC/"), WarcForm::kNotWarc},
      {"a page", "<html>WARC/1.0", WarcForm::kNotWarc},
      {"a version but not one of ours", "WARC/0.17\r\n", WarcForm::kNotWarc},
      {"too short", "WARC/1", WarcForm::kNotWarc},
      {"empty", "", WarcForm::kNotWarc},
      {"gzip magic alone", "\x1f\x8b", WarcForm::kNotWarc},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(warc_form_of(c.bytes.data(), c.bytes.size()), c.form) << c.what;
  }
}

// A record of 5 MiB goes through the reader in a few hundred KiB, not its
// size: plain, from a source that makes the file as it is read (so the
// source holds none of it); gzip; and as an HTTP response, chunked and
// gzip, decoded by HttpBody.
TEST(WarcReader, ALargeRecordIsReadInBoundedMemory) {
  if (testing::kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps what is freed, and its shadow counts";
  constexpr std::size_t kBlock = 5 << 20;
  const std::string head = "WARC/1.0\r\nWARC-Type: resource\r\nContent-Type: text/html\r\nContent-Length: " +
                           std::to_string(kBlock) + "\r\n\r\n";
  // Works out each byte from its position: the header, then the same bytes as Pattern with seed 0,
  // then the closing CRLF CRLF. pos_ carries on from call to call.
  class MadeSource : public ByteSource {
   public:
    explicit MadeSource(std::string head) : head_(std::move(head)) {}
    long read(char* buf, std::size_t n) override {
      const std::size_t total = head_.size() + kBlock + 4;
      // Once pos_ reaches total this makes n 0, which is the end of the data.
      n = std::min(n, total - pos_);
      for (std::size_t i = 0; i < n; ++i, ++pos_) {
        if (pos_ < head_.size()) {
          buf[i] = head_[pos_];
        } else {
          // kBlock is even, so the first byte after the block has remainder 0 and is the CR; the
          // four bytes come out as CR LF CR LF. An odd kBlock would start them with LF.
          buf[i] = pos_ < head_.size() + kBlock ? static_cast<char>((pos_ - head_.size()) % 251)
                                                : "\r\n"[(pos_ - head_.size()) % 2];
        }
      }
      return static_cast<long>(n);
    }

   private:
    std::string head_;
    std::size_t pos_ = 0;
  };
  const std::string block = testing::Pattern(kBlock);
  // The child compares checksums, so it never has to hold the block it reads.
  const uLong want_crc = crc32(0, reinterpret_cast<const Bytef*>(block.data()), kBlock);
  // Held compressed while the child measures: a few KiB.
  const std::string gzipped = testing::Gzip(head + block + "\r\n\r\n");
  const std::string http = testing::WarcFile(
      {{{{"WARC-Type", "response"}},
        testing::HttpResponse({{"Transfer-Encoding", "chunked"}, {"Content-Encoding", "gzip"}},
                              testing::Chunked(testing::Gzip(block), 4096))}},
      Form::kGzipPerRecord);
  for (const char* form : {"plain", "gzip", "chunked gzip HTTP"}) {
    SCOPED_TRACE(form);
    // A process for each form keeps the peak of one from hiding or adding to that of the next.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child answers through its exit code alone: up to 99 is the peak in units of 64 KiB, 100
    // means it could not be measured, 101 that the first header was not read, 102 that the data or
    // the end was wrong. The size is capped at 99 to stay clear of the other three.
    if (pid == 0) {
      MadeSource made(head);
      MemorySource compressed(gzipped);
      MemorySource response(http);
      // Chosen by the first letter of the form's name. The cast gives both sides of the
      // conditional the common base type, as MadeSource and MemorySource are unrelated.
      ByteSource& source = form[0] == 'p' ? static_cast<ByteSource&>(made) : form[0] == 'g' ? compressed : response;
      // Started after the sources are built, so that the growth is that of the reader and the
      // decoder and not of the input.
      testing::PeakGrowth peak;
      if (!peak.Start()) testing::ExitChild(100);
      WarcReader reader(source);
      if (reader.next() != WarcStatus::kOk) testing::ExitChild(101);
      WarcBlockSource record(reader);
      HttpBody body(record);
      const auto read = [&](char* buf, std::size_t n) {
        return form[0] == 'c' ? body.read(buf, n) : record.read(buf, n);
      };
      char buf[16384];
      uLong crc = crc32(0, nullptr, 0);
      long r;
      while ((r = read(buf, sizeof buf)) > 0) crc = crc32(crc, reinterpret_cast<Bytef*>(buf), static_cast<uInt>(r));
      // r is 0 only when the data ended without an error. next() must then find the end of the
      // file, which also shows that the record closed properly.
      if (r != 0 || crc != want_crc || reader.next() != WarcStatus::kEnd) testing::ExitChild(102);
      // In KiB of 64, rounded up.
      testing::ExitChild(static_cast<int>(std::min<long long>(99, (peak.Bytes() + 65535) >> 16)));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    if (code == 100) GTEST_SKIP() << "no peak of the resident size to measure by";
    ASSERT_LT(code, 101) << "the record was not read back whole";
    // The reader's two buffers, the body's two, zlib's windows (6 to 12
    // units measured, the kernel's count lagging by up to 64 pages): far
    // from the record's 80.
    EXPECT_LE(code, 24) << "64 KiB units at the peak";
  }
}

}  // namespace
}  // namespace detag
