// HTTP responses as crawlers store them, decoded from a record's block: the
// head, chunked bodies, gzip and both kinds of deflate, damage of each; and
// the rule of which records are documents.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "http_body.h"
#include "memory_io.h"
#include "test_support.h"
#include "warc_fixtures.h"
#include "warc_reader.h"

namespace detag {
namespace {

using testing::Chunked;
using testing::HttpResponse;

// Both statuses start as kOk, and body keeps that value when the head fails, because Decode then
// returns before decoding. It says something about the body only when head is kOk.
struct Decoded {
  HttpStatus head = HttpStatus::kOk;
  HttpStatus body = HttpStatus::kOk;
  HttpHead fields;
  std::string bytes;
};

// Runs one block through HttpBody. `chunk` bounds what the source gives per read and `piece` is
// the size of each read of the decoded body, so a test can move the input and output boundaries
// separately. The default chunk, -1 as a size_t, is the largest value and leaves the block whole.
Decoded Decode(const std::string& block, std::size_t chunk = static_cast<std::size_t>(-1), std::size_t piece = 65536) {
  MemorySource source(block, chunk);
  HttpBody body(source);
  Decoded out;
  out.head = body.read_head();
  // Taken before the head's status is looked at, so a caller can also examine the fields of a head
  // that was refused.
  out.fields = body.head();
  if (out.head != HttpStatus::kOk) {
    char c;
    // After a failed head a read must give -1: a 0 would look like a body that is merely empty.
    EXPECT_EQ(body.read(&c, 1), -1);
    return out;
  }
  std::vector<char> buf(piece);
  long r;
  while ((r = body.read(buf.data(), piece)) > 0) out.bytes.append(buf.data(), static_cast<std::size_t>(r));
  // The status is asked for only after a negative read; a read of 0 is the normal end and counts
  // as kOk.
  out.body = r < 0 ? body.status() : HttpStatus::kOk;
  if (r < 0) {
    // A failed read has to carry a reason. With kOk here the caller would take the failure for a
    // complete body.
    EXPECT_NE(out.body, HttpStatus::kOk);
  }
  return out;
}

// A page large enough for several buffers of every stage.
std::string Page() {
  std::string p = "<html><body>";
  // The running number makes each paragraph different, so a lost, doubled or moved stretch shows
  // in a comparison. The text depends on nothing else, so separate calls give equal pages, each
  // over 150000 bytes and thus more than two of Decode's default 65536-byte reads.
  for (int i = 0; p.size() < 150000; ++i) p += "<p>Paragraph " + std::to_string(i) + " of the page.</p>\n";
  return p + "</body></html>";
}

// Each row wraps the same page in another way and must decode to exactly that page with the same
// content type, so a new form needs only a new row.
TEST(HttpBody, DecodesWhatServersSend) {
  const std::string page = Page();
  const std::string type = "text/html; charset=utf-8";
  struct Case {
    const char* what;
    std::string block;
  };
  // The row with Content-Length 12 still expects the whole page: the block's end bounds the body,
  // not that field. Names of codings match in either case, as "Chunked" and "X-Gzip" show. Under
  // "deflate" the data may be zlib, raw deflate or even gzip, and a second gzip member continues
  // the first.
  const Case cases[] = {
      {"as it is", HttpResponse({{"Content-Type", type}, {"Content-Length", std::to_string(page.size())}}, page)},
      {"a wrong Content-Length", HttpResponse({{"Content-Type", type}, {"Content-Length", "12"}}, page)},
      {"identity", HttpResponse({{"Content-Type", type}, {"Content-Encoding", "identity"}}, page)},
      {"chunked", HttpResponse({{"Content-Type", type}, {"Transfer-Encoding", "chunked"}}, Chunked(page, 1000))},
      {"chunked in one",
       HttpResponse({{"Content-Type", type}, {"Transfer-Encoding", "Chunked"}}, Chunked(page, 1 << 20))},
      {"chunked, lower-case sizes", HttpResponse({{"Content-Type", type}, {"Transfer-Encoding", "chunked"}},
                                                 "1f4\r\n" + page.substr(0, 500) + "\r\n" +
                                                     [&] {
                                                       // The first chunk's size, 1f4, is 500, so the second
                                                       // holds page.size() - 500 bytes. For a page of just
                                                       // over 150000 bytes that is five hex digits, well
                                                       // within the 16 characters. "%zx" writes the
                                                       // lower-case digits this row is about, and " ; a=b"
                                                       // adds a blank and a chunk extension for the parser
                                                       // to skip.
                                                       char n[16];
                                                       std::snprintf(n, sizeof n, "%zx", page.size() - 500);
                                                       return std::string(n);
                                                     }() + " ; a=b\r\n" +
                                                     page.substr(500) + "\r\n0\r\n\r\n")},
      {"gzip", HttpResponse({{"Content-Type", type}, {"Content-Encoding", "gzip"}}, testing::Gzip(page))},
      {"x-gzip", HttpResponse({{"Content-Type", type}, {"Content-Encoding", "X-Gzip"}}, testing::Gzip(page))},
      {"two gzip members", HttpResponse({{"Content-Type", type}, {"Content-Encoding", "gzip"}},
                                        testing::Gzip(page.substr(0, 777)) + testing::Gzip(page.substr(777)))},
      {"deflate as zlib", HttpResponse({{"Content-Encoding", "deflate"}, {"Content-Type", type}},
                                       testing::Compress(page, 15))},
      {"deflate as raw deflate", HttpResponse({{"Content-Encoding", "deflate"}, {"Content-Type", type}},
                                              testing::Compress(page, -15))},
      {"deflate that is gzip", HttpResponse({{"Content-Encoding", "deflate"}, {"Content-Type", type}},
                                            testing::Gzip(page))},
      {"chunked gzip", HttpResponse({{"Content-Type", type}, {"Transfer-Encoding", "chunked"},
                                     {"Content-Encoding", "gzip"}},
                                    Chunked(testing::Gzip(page), 333))},
      {"chunked deflate, encodings listed twice",
       HttpResponse({{"Content-Type", type}, {"Transfer-Encoding", "identity"}, {"Transfer-Encoding", "chunked"},
                     {"Content-Encoding", "identity, deflate"}},
                    Chunked(testing::Compress(page, -15), 4096))},
      {"folded header, bare LF", "HTTP/1.0 200 OK\nContent-Type:\n " + type + "\nX-Other: x\n\n" + page},
  };
  for (const Case& c : cases) {
    // One byte at a time puts a source boundary inside every line end, chunk size and compressed
    // header; the largest size_t gives the block in one piece.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1000}, ~std::size_t{0}}) {
      SCOPED_TRACE(std::string(c.what) + ", block in pieces of " + std::to_string(chunk));
      // With one-byte input the output is taken 7 bytes at a time, so decoded bytes that do not
      // fit into one read must be kept for the next.
      const Decoded got = Decode(c.block, chunk, chunk == 1 ? 7 : 65536);
      ASSERT_EQ(got.head, HttpStatus::kOk);
      EXPECT_EQ(got.body, HttpStatus::kOk) << http_status_text(got.body);
      EXPECT_EQ(got.fields.status_code, 200);
      // Compared exactly: in the folded row the line break and the blank after it must not become
      // part of the value.
      EXPECT_EQ(got.fields.content_type, type);
      EXPECT_TRUE(testing::SameBytes(got.bytes, page));
    }
  }
}

TEST(HttpBody, EmptyBodies) {
  for (const char* encoding : {"gzip", "deflate", "identity"}) {
    // No byte at all after the head is an empty body even where gzip or deflate is announced; it
    // must not be reported as a compressed stream cut short.
    const Decoded got = Decode(HttpResponse({{"Content-Encoding", encoding}}, "", "HTTP/1.1 304 Not Modified"));
    EXPECT_EQ(got.body, HttpStatus::kOk) << encoding;
    EXPECT_EQ(got.fields.status_code, 304);
    EXPECT_EQ(got.bytes, "");
  }
  // Chunked coding has its own end mark, so its empty body is the zero-size chunk and a blank
  // line, not the absence of bytes.
  const Decoded chunked = Decode(HttpResponse({{"Transfer-Encoding", "chunked"}}, "0\r\n\r\n"));
  EXPECT_EQ(chunked.body, HttpStatus::kOk);
  EXPECT_EQ(chunked.bytes, "");
  const Decoded head_only = Decode("HTTP/1.1 204 No Content\r\n\r\n");
  EXPECT_EQ(head_only.body, HttpStatus::kOk);
  EXPECT_EQ(head_only.fields.status_code, 204);
}

TEST(HttpBody, DamageIsReportedNotGuessed) {
  // The last row keeps 500 bytes of the chunked gzip, so this text must compress to more than that
  // holds. Were it made much shorter, that row would no longer be cut.
  const std::string page = Page().substr(0, 5000);
  const std::string gz = testing::Gzip(page);
  std::string bad_crc = gz;
  // A gzip member ends in four bytes of CRC-32 and four of length, so size - 8 is the CRC's first
  // byte. Flipping one bit makes it wrong for certain while the data and the length stay right,
  // leaving the CRC as the only fault.
  bad_crc[gz.size() - 8] = static_cast<char>(bad_crc[gz.size() - 8] ^ 1);
  const std::vector<std::pair<std::string, std::string>> gzip = {{"Content-Encoding", "gzip"}};
  const std::vector<std::pair<std::string, std::string>> chunked = {{"Transfer-Encoding", "chunked"}};
  struct Case {
    const char* what;
    std::string block;
    // The body's status is compared only when the head is expected and found good; rows whose head
    // fails just fill it with ok.
    HttpStatus head, body;
  };
  const HttpStatus ok = HttpStatus::kOk;
  // Some rows differ narrowly. Size 10 is hex for 16, but three bytes follow: truncated. Size 2
  // before "abc" leaves 'c' where a line end belongs: a bad chunk. 1000000000000000 is 2^60, over
  // the limit. Bytes after a gzip member are tried as another member, so garbage is bad
  // compression; a zlib stream has no successor, so more bytes are trailing data.
  const Case cases[] = {
      {"no status line", "<html>not HTTP</html>", HttpStatus::kBadStatusLine, ok},
      {"a status of two digits", "HTTP/1.1 20 OK\r\n\r\n", HttpStatus::kBadStatusLine, ok},
      {"a status of four digits", "HTTP/1.1 2000 OK\r\n\r\n", HttpStatus::kBadStatusLine, ok},
      {"no version", "HTTP/ 200 OK\r\n\r\n", HttpStatus::kBadStatusLine, ok},
      {"an empty block", "", HttpStatus::kTruncated, ok},
      {"a line with no colon", "HTTP/1.1 200 OK\r\nContent-Type text/html\r\n\r\n", HttpStatus::kBadHeader, ok},
      {"a head past its limit", "HTTP/1.1 200 OK\r\nX: " + std::string(kHttpMaxHead, 'a') + "\r\n\r\n",
       HttpStatus::kBadHeader, ok},
      {"the head cut", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", HttpStatus::kTruncated, ok},
      {"brotli", HttpResponse({{"Content-Encoding", "br"}}, "x"), HttpStatus::kUnsupportedEncoding, ok},
      {"gzip twice", HttpResponse({{"Content-Encoding", "gzip, gzip"}}, "x"), HttpStatus::kUnsupportedEncoding, ok},
      {"gzip as a transfer coding", HttpResponse({{"Transfer-Encoding", "gzip, chunked"}}, "x"),
       HttpStatus::kUnsupportedEncoding, ok},
      {"a chunk size not hex", HttpResponse(chunked, "zz\r\nab\r\n0\r\n\r\n"), ok, HttpStatus::kBadChunk},
      {"a chunk size with junk", HttpResponse(chunked, "2 x\r\nab\r\n0\r\n\r\n"), ok, HttpStatus::kBadChunk},
      {"a chunk size past 2^56", HttpResponse(chunked, "1000000000000000\r\n"), ok, HttpStatus::kBadChunk},
      {"a chunk longer than its size", HttpResponse(chunked, "2\r\nabc\r\n0\r\n\r\n"), ok, HttpStatus::kBadChunk},
      {"a chunk cut", HttpResponse(chunked, "10\r\nabc"), ok, HttpStatus::kTruncated},
      {"no last chunk", HttpResponse(chunked, "3\r\nabc\r\n"), ok, HttpStatus::kTruncated},
      {"no blank line after the last", HttpResponse(chunked, "3\r\nabc\r\n0\r\n"), ok, HttpStatus::kTruncated},
      {"gzip cut", HttpResponse(gzip, gz.substr(0, gz.size() / 2)), ok, HttpStatus::kTruncated},
      {"gzip without its trailer", HttpResponse(gzip, gz.substr(0, gz.size() - 8)), ok, HttpStatus::kTruncated},
      {"gzip with a bad CRC", HttpResponse(gzip, bad_crc), ok, HttpStatus::kBadCheck},
      {"not gzip at all", HttpResponse(gzip, page), ok, HttpStatus::kBadCompression},
      {"gzip and then garbage", HttpResponse(gzip, gz + "garbage"), ok, HttpStatus::kBadCompression},
      {"zlib and then more", HttpResponse({{"Content-Encoding", "deflate"}}, testing::Compress(page, 15) + "more"), ok,
       HttpStatus::kTrailingData},
      {"chunked gzip cut in a chunk", HttpResponse({{"Transfer-Encoding", "chunked"}, {"Content-Encoding", "gzip"}},
                                                   Chunked(gz, 100).substr(0, 500)),
       ok, HttpStatus::kTruncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Pieces of 100 bytes make the long head and the compressed bodies span several source reads,
    // so damage is also met away from the first one.
    const Decoded got = Decode(c.block, 100);
    EXPECT_EQ(got.head, c.head) << http_status_text(got.head);
    if (got.head == ok) {
      EXPECT_EQ(got.body, c.body) << http_status_text(got.body);
    }
  }
  // An encoding we cannot decode still leaves the head to judge by.
  const Decoded br = Decode(HttpResponse({{"Content-Type", "text/html"}, {"Content-Encoding", "br"}}, "x"));
  EXPECT_EQ(br.fields.content_type, "text/html");
  // The coding's name is kept as well as the type, so a message can name what was refused.
  EXPECT_EQ(br.fields.content_encoding, "br");
}

// The block's own failure (the WARC file damaged under it) is not the
// body's: it says so, and the reader's damage says what.
TEST(HttpBody, ARecordCutShortInItsBody) {
  const std::string block = HttpResponse({{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}},
                                         testing::Gzip(Page()));
  // Plain, not compressed, so that cutting the file shortens the block itself and the WARC reader,
  // not a gzip layer around the record, meets the damage.
  const std::string file = testing::RecordBytes({{{"WARC-Type", "response"}}, block});
  // A WARC record closes with two line ends, four bytes; a cut of 100 therefore reaches into the
  // gzip body, while the HTTP head at the block's start stays whole.
  MemorySource source(file.substr(0, file.size() - 100));
  WarcReader reader(source);
  ASSERT_EQ(reader.next(), WarcStatus::kOk);
  // The layers pull from one another: HttpBody reads the record's block, which reads through the
  // reader, which reads the source. Each holds on to the one below, so they are declared in that
  // order and the reader can be asked for its damage afterwards.
  WarcBlockSource record(reader);
  HttpBody body(record);
  ASSERT_EQ(body.read_head(), HttpStatus::kOk);
  char buf[4096];
  long r;
  // What decodes before the cut is dropped; only the value that ends the loop matters, and it must
  // be -1, not a 0 that would pass the part for a whole page.
  while ((r = body.read(buf, sizeof buf)) > 0) {
  }
  EXPECT_EQ(r, -1);
  // Not kTruncated, which is for a body that stops short within a block that is itself complete,
  // as in the "gzip cut" row of the damage test.
  EXPECT_EQ(body.status(), HttpStatus::kSourceFailed);
  EXPECT_EQ(reader.damage().status, WarcStatus::kTruncated);
}

// The type is matched whole and without regard to case, after parameters from ';' on and blanks
// around it are dropped. So " text/html ;charset=x" passes, while "text/htmlx" fails although it
// starts with the right name, and "text / html" fails because inner blanks count.
TEST(HttpBody, HtmlTypes) {
  for (const char* yes : {"text/html", "TEXT/HTML", "text/html; charset=UTF-8", " text/html ;charset=x",
                          "application/xhtml+xml", "Application/XHTML+XML; q=1"}) {
    EXPECT_TRUE(is_html_type(yes)) << yes;
  }
  for (const char* no : {"", "text/plain", "text/htmlx", "text/xml", "application/xhtml", "text / html",
                         "image/html", "html"}) {
    EXPECT_FALSE(is_html_type(no)) << no;
  }
}

// Makes a record of header fields alone, with no block, which is all that judging needs. Each
// field goes in as a "name: value" line, and one that add_line refuses fails the test at once
// instead of giving a misleading verdict later.
WarcRecord Record(std::vector<std::pair<std::string, std::string>> fields) {
  WarcRecord r;
  for (const auto& [name, value] : fields) EXPECT_TRUE(r.fields.add_line(name + ": " + value));
  return r;
}

TEST(JudgeRecord, ResponsesAndResourcesOfHtml) {
  HttpHead html;
  html.content_type = "text/html; charset=iso-8859-1";
  HttpHead xhtml;
  xhtml.content_type = "application/xhtml+xml";
  HttpHead pdf;
  pdf.content_type = "application/pdf";
  // A head that was read but named no type: this differs from a null pointer, which means that no
  // head has been read yet.
  const HttpHead none;
  const std::string http = "application/http; msgtype=response";
  struct Case {
    const char* what;
    WarcRecord record;
    // Points at one of the heads above, which must outlive the table, or is null.
    const HttpHead* head;
    RecordVerdict verdict;
  };
  // The record's own type comes first: a revisit is refused even with an HTML head. A response is
  // then judged by its HTTP head, and asks for one if none is given, unless its Content-Type is
  // something other than HTTP, such as text/dns. With no Content-Type it is taken as HTTP. A
  // resource has no HTTP head, so its own Content-Type decides, even when an HTML head is passed.
  const Case cases[] = {
      {"a response before its head", Record({{"WARC-Type", "response"}, {"Content-Type", http}}), nullptr,
       RecordVerdict::kNeedsHttpHead},
      {"an HTML response", Record({{"WARC-Type", "response"}, {"Content-Type", http}}), &html,
       RecordVerdict::kDocument},
      {"an XHTML response", Record({{"WARC-Type", "Response"}, {"content-type", "Application/HTTP"}}), &xhtml,
       RecordVerdict::kDocument},
      {"a PDF response", Record({{"WARC-Type", "response"}, {"Content-Type", http}}), &pdf, RecordVerdict::kNotHtml},
      {"a response with no type", Record({{"WARC-Type", "response"}, {"Content-Type", http}}), &none,
       RecordVerdict::kNotHtml},
      {"a response with no type of its own", Record({{"WARC-Type", "response"}}), &html, RecordVerdict::kDocument},
      {"a dns: response", Record({{"WARC-Type", "response"}, {"Content-Type", "text/dns"}}), nullptr,
       RecordVerdict::kNotHttp},
      {"an HTML resource", Record({{"WARC-Type", "resource"}, {"Content-Type", "text/html;charset=utf-8"}}), nullptr,
       RecordVerdict::kDocument},
      {"a resource's own type decides", Record({{"WARC-Type", "resource"}, {"Content-Type", "text/plain"}}), &html,
       RecordVerdict::kNotHtml},
      {"a resource with no type", Record({{"WARC-Type", "resource"}}), nullptr, RecordVerdict::kNotHtml},
      {"a request", Record({{"WARC-Type", "request"}, {"Content-Type", "text/html"}}), nullptr,
       RecordVerdict::kOtherType},
      {"a revisit", Record({{"WARC-Type", "revisit"}, {"Content-Type", http}}), &html, RecordVerdict::kOtherType},
      {"a conversion", Record({{"WARC-Type", "conversion"}, {"Content-Type", "text/html"}}), nullptr,
       RecordVerdict::kOtherType},
      {"metadata", Record({{"WARC-Type", "metadata"}}), nullptr, RecordVerdict::kOtherType},
      {"no type", Record({{"Content-Type", "text/html"}}), nullptr, RecordVerdict::kOtherType},
  };
  for (const Case& c : cases) {
    const RecordVerdict got = judge_record(c.record, c.head);
    EXPECT_EQ(got, c.verdict) << c.what << ": " << record_verdict_text(got);
  }
}

// A crawl's response records, read through the reader and decoded: the
// documents and the reasons for the others, as the batch will count them.
TEST(JudgeRecord, ACrawlThroughReaderAndBody) {
  const std::string page = Page();
  const std::string http = "application/http; msgtype=response";
  // The page comes three times: as a chunked gzip response, as a bare resource and as a chunked
  // response with bytes after its end. The other four records each have a reason to be passed
  // over.
  const std::vector<testing::TestRecord> records = {
      {{{"WARC-Type", "warcinfo"}}, "software: test\r\n"},
      {{{"WARC-Type", "request"}, {"Content-Type", "application/http; msgtype=request"}}, "GET / HTTP/1.1\r\n\r\n"},
      {{{"WARC-Type", "response"}, {"Content-Type", http}},
       HttpResponse({{"Content-Type", "text/html"}, {"Transfer-Encoding", "chunked"}, {"Content-Encoding", "gzip"}},
                    Chunked(testing::Gzip(page), 8000))},
      {{{"WARC-Type", "response"}, {"Content-Type", http}}, HttpResponse({{"Content-Type", "image/png"}}, "\x89PNG")},
      {{{"WARC-Type", "resource"}, {"Content-Type", "text/html"}}, page},
      {{{"WARC-Type", "response"}, {"Content-Type", "text/dns"}}, "example.com. 300 IN A 192.0.2.1\n"},
      // Bytes after the last chunk are no part of the body.
      {{{"WARC-Type", "response"}, {"Content-Type", http}},
       HttpResponse({{"Content-Type", "text/html"}, {"Transfer-Encoding", "chunked"}}, Chunked(page, 65536) + "junk")},
  };
  // The same records plain, with a gzip member for each and as a single gzip stream must give the
  // same verdicts and documents; only the moment when a record counts as checked differs.
  for (testing::Form form : {testing::Form::kPlain, testing::Form::kGzipPerRecord, testing::Form::kGzipStream}) {
    SCOPED_TRACE(testing::FormName(form));
    // Pieces of 5000 bytes are smaller than the page, so records and gzip members run across
    // source reads.
    MemorySource source(testing::WarcFile(records, form), 5000);
    WarcReader reader(source);
    std::vector<RecordVerdict> verdicts;
    std::vector<std::string> documents;
    // Records that are not documents are left unread or partly read, so next() itself must pass
    // over the rest of a block to find the following record.
    while (reader.next() == WarcStatus::kOk) {
      // Judged first without a head, so the block is parsed as HTTP only when the verdict asks for
      // it. The bytes of a resource would fail as a status line.
      RecordVerdict v = judge_record(reader.record());
      WarcBlockSource block(reader);
      std::string doc;
      char buf[10000];
      // Starts at 0 so that a record whose body is never read passes the check after the branches,
      // which is there to catch a read that ended in -1.
      long r = 0;
      if (v == RecordVerdict::kNeedsHttpHead) {
        HttpBody body(block);
        ASSERT_EQ(body.read_head(), HttpStatus::kOk);
        // The head belongs to `body`, so this second judgement and the reading both stay inside
        // the block where `body` lives.
        v = judge_record(reader.record(), &body.head());
        if (v == RecordVerdict::kDocument) {
          while ((r = body.read(buf, sizeof buf)) > 0) doc.append(buf, static_cast<std::size_t>(r));
        }
      } else if (v == RecordVerdict::kDocument) {
        while ((r = block.read(buf, sizeof buf)) > 0) doc.append(buf, static_cast<std::size_t>(r));
      }
      ASSERT_EQ(r, 0);
      // A document's end is its record's: checked as far as the form allows
      // (one stream at its end, after the last record).
      if (v == RecordVerdict::kDocument) {
        // This record's verdict is not stored yet, so verdicts.size() + 1 is its place counted
        // from 1. In the single stream the documents stand at 3, 5 and 7 of 7 records, and only
        // the last may count as checked. The check has to come before next() moves the reader on.
        EXPECT_EQ(reader.record_checked(),
                  form != testing::Form::kGzipStream || verdicts.size() + 1 == records.size());
      }
      verdicts.push_back(v);
      if (v == RecordVerdict::kDocument) documents.push_back(doc);
    }
    // The loop stops at any status but kOk, so this tells the normal end of the file from a
    // failure that cut the crawl short.
    EXPECT_EQ(reader.damage().status, WarcStatus::kOk);
    EXPECT_EQ(verdicts, (std::vector<RecordVerdict>{RecordVerdict::kOtherType, RecordVerdict::kOtherType,
                                                    RecordVerdict::kDocument, RecordVerdict::kNotHtml,
                                                    RecordVerdict::kDocument, RecordVerdict::kNotHttp,
                                                    RecordVerdict::kDocument}));
    // Without the count, the loop below would pass on an empty list.
    ASSERT_EQ(documents.size(), 3u);
    for (const std::string& doc : documents) EXPECT_TRUE(testing::SameBytes(doc, page));
  }
}

// Each status its own words, for the messages that will quote them.
TEST(StatusTexts, EveryStatusHasItsOwn) {
  // A set drops repeats, so it has as many texts as there are statuses only if no two share their
  // words.
  std::set<std::string> warc, http, verdicts;
  // The loops rely on values that run from 0 without gaps up to the last enumerator named here. A
  // status added after that one goes unchecked until the loop and the count below name it instead.
  for (int s = 0; s <= static_cast<int>(WarcStatus::kNoMemory); ++s) {
    warc.insert(warc_status_text(static_cast<WarcStatus>(s)));
  }
  for (int s = 0; s <= static_cast<int>(HttpStatus::kNoMemory); ++s) {
    http.insert(http_status_text(static_cast<HttpStatus>(s)));
  }
  for (int v = 0; v <= static_cast<int>(RecordVerdict::kNotHtml); ++v) {
    verdicts.insert(record_verdict_text(static_cast<RecordVerdict>(v)));
  }
  EXPECT_EQ(warc.size(), static_cast<std::size_t>(WarcStatus::kNoMemory) + 1);
  EXPECT_EQ(http.size(), static_cast<std::size_t>(HttpStatus::kNoMemory) + 1);
  EXPECT_EQ(verdicts.size(), static_cast<std::size_t>(RecordVerdict::kNotHtml) + 1);
  // A single status worded "unknown" would still differ from all the others and pass the counts,
  // so the word is ruled out by itself.
  EXPECT_EQ(warc.count("unknown") + http.count("unknown") + verdicts.count("unknown"), 0u);
}

}  // namespace
}  // namespace detag
