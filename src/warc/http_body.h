// The documents inside WARC records: the HTTP response a `response` record
// holds, its head parsed and its body streamed decoded (a chunked
// Transfer-Encoding, then a gzip or deflate Content-Encoding, as crawlers
// store what servers sent), and the rule of which records are documents.
// Damage is reported, never guessed around.
#ifndef DETAG_HTTP_BODY_H
#define DETAG_HTTP_BODY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "byte_io.h"
#include "header_fields.h"
#include "warc_reader.h"

namespace detag {

enum class HttpStatus {
  kOk,
  kSourceFailed,         // the block's source failed (for a WARC block, the reader's damage() says how)
  kBadStatusLine,        // the block does not start with "HTTP/<version> <3 digits>"
  kBadHeader,            // a head line that is no field, or a head past kHttpMaxHead
  kTruncated,            // the block ends inside the head, a chunk or a compressed body
  kBadChunk,             // a chunk size that is not hexadecimal, or a chunk not ended by CRLF
  kBadCompression,       // a gzip or zlib header, or deflate data, that cannot be decoded
  kBadCheck,             // compressed data decoded, but its CRC-32 (Adler-32) or length differs
  kTrailingData,         // bytes after the end of a deflate body
  kUnsupportedEncoding,  // a Transfer-Encoding or Content-Encoding we do not decode (br, compress, ...)
  kNoMemory,             // zlib could not have its memory
};

// A few words for a message: "bad chunk", "unsupported encoding", ...
const char* http_status_text(HttpStatus status);

// A longer head is damage: it bounds the memory a damaged record can take.
constexpr std::size_t kHttpMaxHead = 256 * 1024;

struct HttpHead {
  std::string status_line;  // without its line end
  int status_code = 0;      // 100 to 999
  HeaderFields fields;      // in the order written
  // The first Content-Type; the Transfer-Encoding and Content-Encoding
  // fields, all of each joined by ", ". Empty when absent.
  std::string content_type;
  std::string transfer_encoding;
  std::string content_encoding;
};

class HttpBody {
 public:
  // `block` is a response record's block, read from its start in pieces of
  // at most 64 KiB, and not after it returned 0 or -1.
  explicit HttpBody(ByteSource& block);
  ~HttpBody();
  HttpBody(const HttpBody&) = delete;
  HttpBody& operator=(const HttpBody&) = delete;

  // Reads the status line and the header fields. kOk: head() holds them and
  // read() gives the body. kUnsupportedEncoding: head() holds them, the body
  // cannot be decoded. Anything else: damage.
  HttpStatus read_head();
  const HttpHead& head() const { return head_; }

  // Up to n bytes of the decoded body: the count (> 0), 0 at its end, -1 on
  // damage (status() says which). The body ends where the block ends, or
  // where the chunked encoding says it does (a Content-Length field is not
  // consulted: the record's length is the stored truth); bytes after the
  // last chunk's trailers are read and dropped. So 0 comes only once the
  // block has given its 0: for a WARC block, once the record's end was
  // read and WarcReader::record_checked() can tell. After damage of the
  // body alone the reader goes on to the next record as usual.
  long read(char* buf, std::size_t n);

  HttpStatus status() const { return status_; }

 private:
  enum class Chunk { kSize, kData, kDataEnd, kTrailers, kDone };
  enum class Coding { kNone, kGzip, kDeflate };
  struct Zlib;

  bool fill_raw();
  int read_raw_line(std::size_t cap);
  long read_unchunked(char* dst, std::size_t n);
  long read_chunked(char* dst, std::size_t n);
  long read_decoded(char* dst, std::size_t n) { return chunked_ ? read_chunked(dst, n) : read_unchunked(dst, n); }
  long read_inflated(char* dst, std::size_t n);
  bool fill_compressed();
  long fail(HttpStatus status);
  HttpStatus fail_head(HttpStatus status);

  ByteSource& block_;
  HttpHead head_;
  HttpStatus status_ = HttpStatus::kOk;
  bool head_read_ = false;
  bool done_ = false;
  std::unique_ptr<char[]> raw_;  // block bytes not yet used
  std::size_t rpos_ = 0, rend_ = 0;
  bool raw_ended_ = false;
  bool chunked_ = false;
  Chunk chunk_ = Chunk::kSize;
  std::uint64_t chunk_left_ = 0;
  Coding coding_ = Coding::kNone;
  std::unique_ptr<Zlib> z_;
  std::unique_ptr<char[]> zin_;  // dechunked, still compressed
  bool zin_ended_ = false;
  std::string line_;
};

// Whether a Content-Type names HTML: text/html or application/xhtml+xml,
// in any case, parameters such as "; charset=" aside.
bool is_html_type(std::string_view content_type);

enum class RecordVerdict {
  kDocument,       // convert it: a response record's HTTP body, or a resource record's block
  kNeedsHttpHead,  // a response record: read its block's HTTP head, then ask again with it
  kOtherType,      // neither a response nor a resource record (request, metadata, revisit, warcinfo, ...)
  kNotHttp,        // a response record whose Content-Type is not application/http (a dns: record, ...)
  kNotHtml,        // its Content-Type (the HTTP one for a response) is missing or not HTML
};

// The rule of which records are documents: a `response` record whose HTTP
// Content-Type is HTML, a `resource` record whose own Content-Type is.
// `http` is the response's head once read, nullptr before.
RecordVerdict judge_record(const WarcRecord& record, const HttpHead* http = nullptr);

// The reason a summary can count: "not a response or resource record", ...
const char* record_verdict_text(RecordVerdict verdict);

}  // namespace detag

#endif
