#include "http_body.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "inflater.h"

namespace detag {

namespace {

constexpr std::size_t kRawSize = 64 * 1024;
constexpr std::size_t kZinSize = 64 * 1024;
// A chunk-size line with its extensions; longer is no chunk size.
constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::size_t kMaxStatusLine = 8192;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The codings of a comma-separated list, lower case, "identity" left out.
std::vector<std::string> codings(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = trim_space(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    std::string name(item);
    std::transform(name.begin(), name.end(), name.begin(), lower);
    if (name != "identity") out.push_back(name);
  }
  return out;
}

// The media type of a Content-Type, parameters and white space aside.
std::string_view media_type(std::string_view content_type) {
  return trim_space(content_type.substr(0, content_type.find(';')));
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/" version SP 3DIGIT [SP reason]: the code, or 0 for no status line.
int parse_status_line(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return 0;
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp == 5) return 0;
  std::string_view rest = line.substr(sp + 1);
  if (rest.size() < 3 || !digit(rest[0]) || !digit(rest[1]) || !digit(rest[2]) || rest[0] == '0') return 0;
  if (rest.size() > 3 && rest[3] != ' ') return 0;
  return (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

struct HttpBody::Zlib {
  explicit Zlib(Inflater::Wrapper w) : inflater(w) {}
  Inflater inflater;
};

const char* http_status_text(HttpStatus status) {
  switch (status) {
    case HttpStatus::kOk: return "ok";
    case HttpStatus::kSourceFailed: return "record unreadable";
    case HttpStatus::kBadStatusLine: return "no HTTP status line";
    case HttpStatus::kBadHeader: return "bad HTTP header";
    case HttpStatus::kTruncated: return "HTTP body cut short";
    case HttpStatus::kBadChunk: return "bad chunk";
    case HttpStatus::kBadCompression: return "bad compressed body";
    case HttpStatus::kBadCheck: return "bad CRC of compressed body";
    case HttpStatus::kTrailingData: return "data after the compressed body";
    case HttpStatus::kUnsupportedEncoding: return "unsupported encoding";
    case HttpStatus::kNoMemory: return "out of memory";
  }
  return "unknown";
}

HttpBody::HttpBody(ByteSource& block) : block_(block), raw_(new char[kRawSize]) {}

HttpBody::~HttpBody() = default;

long HttpBody::fail(HttpStatus status) {
  if (status_ == HttpStatus::kOk) status_ = status;
  return -1;
}

HttpStatus HttpBody::fail_head(HttpStatus status) {
  fail(status);
  return status_;
}

// raw_ refilled from empty: true with bytes in it; false at the block's end
// (raw_ended_) or when it failed.
bool HttpBody::fill_raw() {
  rpos_ = rend_ = 0;
  if (raw_ended_) return false;
  const long r = block_.read(raw_.get(), kRawSize);
  if (r <= 0) {
    raw_ended_ = true;
    if (r < 0) fail(HttpStatus::kSourceFailed);
    return false;
  }
  rend_ = static_cast<std::size_t>(r);
  return true;
}

// One line of the block into line_: 1 whole, 0 the block ended first (or
// failed: status_), -1 longer than cap.
int HttpBody::read_raw_line(std::size_t cap) {
  line_.clear();
  for (;;) {
    const char* p = raw_.get() + rpos_;
    const LineStep step = take_line(p, raw_.get() + rend_, line_, cap);
    rpos_ = static_cast<std::size_t>(p - raw_.get());
    if (step == LineStep::kDone) return 1;
    if (step == LineStep::kTooLong) return -1;
    if (!fill_raw()) return 0;
  }
}

HttpStatus HttpBody::read_head() {
  if (head_read_) return status_;
  head_read_ = true;
  std::size_t used = 0;
  bool first = true;
  for (;;) {
    const int got = read_raw_line(first ? kMaxStatusLine : kHttpMaxHead - used);
    if (got < 0) return fail_head(first ? HttpStatus::kBadStatusLine : HttpStatus::kBadHeader);
    if (got == 0) {
      // A block that ends in its first line is a status line cut short
      // only if it began as one.
      const bool began = std::string_view("HTTP/").substr(0, line_.size()) == std::string_view(line_).substr(0, 5);
      return fail_head(first && !began ? HttpStatus::kBadStatusLine : HttpStatus::kTruncated);
    }
    used += line_.size() + 2;
    if (first) {
      head_.status_code = parse_status_line(line_);
      if (head_.status_code == 0) return fail_head(HttpStatus::kBadStatusLine);
      head_.status_line = line_;
      first = false;
      continue;
    }
    if (line_.empty()) break;
    if (!head_.fields.add_line(line_)) return fail_head(HttpStatus::kBadHeader);
  }
  const std::string* type = head_.fields.find("Content-Type");
  if (type != nullptr) head_.content_type = *type;
  head_.transfer_encoding = head_.fields.joined("Transfer-Encoding");
  head_.content_encoding = head_.fields.joined("Content-Encoding");

  const std::vector<std::string> transfer = codings(head_.transfer_encoding);
  if (transfer.size() > 1 || (transfer.size() == 1 && transfer[0] != "chunked")) {
    return fail_head(HttpStatus::kUnsupportedEncoding);
  }
  chunked_ = transfer.size() == 1;
  const std::vector<std::string> content = codings(head_.content_encoding);
  if (content.size() > 1) return fail_head(HttpStatus::kUnsupportedEncoding);
  if (content.size() == 1) {
    if (content[0] == "gzip" || content[0] == "x-gzip") {
      coding_ = Coding::kGzip;
    } else if (content[0] == "deflate") {
      coding_ = Coding::kDeflate;
    } else {
      return fail_head(HttpStatus::kUnsupportedEncoding);
    }
    zin_.reset(new char[kZinSize]);
  }
  return HttpStatus::kOk;
}

long HttpBody::read_unchunked(char* dst, std::size_t n) {
  if (rpos_ < rend_) {
    n = std::min(n, rend_ - rpos_);
    std::memcpy(dst, raw_.get() + rpos_, n);
    rpos_ += n;
    return static_cast<long>(n);
  }
  if (raw_ended_) return status_ == HttpStatus::kOk ? 0 : -1;
  // Nothing held: straight from the block into the caller's buffer.
  const long r = block_.read(dst, n);
  if (r <= 0) {
    raw_ended_ = true;
    if (r < 0) return fail(HttpStatus::kSourceFailed);
  }
  return r;
}

long HttpBody::read_chunked(char* dst, std::size_t n) {
  for (;;) {
    switch (chunk_) {
      case Chunk::kSize: {
        const int got = read_raw_line(kMaxChunkLine);
        if (got < 0) return fail(HttpStatus::kBadChunk);
        if (got == 0) return fail(HttpStatus::kTruncated);
        // Hexadecimal digits, then extensions after ';' (or white space
        // before them), which carry nothing for the body.
        std::uint64_t size = 0;
        std::size_t i = 0;
        for (; i < line_.size() && hex_value(line_[i]) >= 0; ++i) {
          if (i == 15) return fail(HttpStatus::kBadChunk);
          size = size * 16 + static_cast<std::uint64_t>(hex_value(line_[i]));
        }
        const std::string_view rest = trim_space(std::string_view(line_).substr(i));
        if (i == 0 || (!rest.empty() && rest.front() != ';')) return fail(HttpStatus::kBadChunk);
        chunk_left_ = size;
        chunk_ = size == 0 ? Chunk::kTrailers : Chunk::kData;
        break;
      }
      case Chunk::kData: {
        if (rpos_ == rend_ && !fill_raw()) return fail(HttpStatus::kTruncated);
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>({n, chunk_left_, rend_ - rpos_}));
        std::memcpy(dst, raw_.get() + rpos_, take);
        rpos_ += take;
        chunk_left_ -= take;
        if (chunk_left_ == 0) chunk_ = Chunk::kDataEnd;
        return static_cast<long>(take);
      }
      case Chunk::kDataEnd: {
        const int got = read_raw_line(2);
        if (got == 0) return fail(HttpStatus::kTruncated);
        if (got < 0 || !line_.empty()) return fail(HttpStatus::kBadChunk);
        chunk_ = Chunk::kSize;
        break;
      }
      case Chunk::kTrailers: {
        // Trailer fields say nothing of the body's bytes; the blank line
        // ends them, and the body.
        const int got = read_raw_line(kHttpMaxHead);
        if (got < 0) return fail(HttpStatus::kBadChunk);
        if (got == 0) return fail(HttpStatus::kTruncated);
        if (line_.empty()) chunk_ = Chunk::kDone;
        break;
      }
      case Chunk::kDone:
        // What follows the last chunk is no part of the body, but the
        // block is read to its end all the same: the body ends only once
        // the record has (and a gzip member's check with it).
        rpos_ = rend_;
        while (fill_raw()) rpos_ = rend_;
        return status_ == HttpStatus::kOk ? 0 : -1;
    }
  }
}

// The compressed input refilled from empty; false at its end or on damage.
bool HttpBody::fill_compressed() {
  z_stream& z = z_->inflater.z();
  if (zin_ended_) return false;
  const long r = read_decoded(zin_.get(), kZinSize);
  if (r <= 0) {
    zin_ended_ = true;
    return false;
  }
  z.next_in = reinterpret_cast<Bytef*>(zin_.get());
  z.avail_in = static_cast<uInt>(r);
  return true;
}

long HttpBody::read_inflated(char* dst, std::size_t n) {
  if (!z_) {
    // The wrapper is known only from the first bytes: servers send
    // "deflate" as a zlib stream or as bare deflate data, and some send
    // gzip under that name.
    std::size_t have = 0;
    while (have < 2) {
      const long r = read_decoded(zin_.get() + have, kZinSize - have);
      if (r < 0) return -1;
      if (r == 0) break;
      have += static_cast<std::size_t>(r);
    }
    if (have == 0) return 0;  // no body at all: nothing to decode (a HEAD, a 304)
    const auto r = static_cast<long>(have);
    Inflater::Wrapper wrapper = Inflater::Wrapper::kGzip;
    if (coding_ == Coding::kDeflate) {
      const auto b0 = static_cast<unsigned char>(zin_[0]);
      const auto b1 = r > 1 ? static_cast<unsigned char>(zin_[1]) : 0u;
      const bool gzip = b0 == 0x1f && b1 == 0x8b;
      const bool zlib = r > 1 && (b0 & 0x0f) == 8 && (b0 >> 4) <= 7 && (b0 * 256u + b1) % 31 == 0;
      wrapper = gzip || zlib ? Inflater::Wrapper::kZlib : Inflater::Wrapper::kRaw;
    }
    z_ = std::make_unique<Zlib>(wrapper);
    if (!z_->inflater.ok()) return fail(HttpStatus::kNoMemory);
    z_->inflater.z().next_in = reinterpret_cast<Bytef*>(zin_.get());
    z_->inflater.z().avail_in = static_cast<uInt>(r);
  }
  Inflater& inflater = z_->inflater;
  z_stream& z = inflater.z();
  n = std::min<std::size_t>(n, std::size_t{1} << 30);
  for (;;) {
    if (z.avail_in == 0 && !fill_compressed()) {
      return status_ != HttpStatus::kOk ? -1 : fail(HttpStatus::kTruncated);
    }
    z.next_out = reinterpret_cast<Bytef*>(dst);
    z.avail_out = static_cast<uInt>(n);
    const int ret = inflater.step();
    const std::size_t got = n - z.avail_out;
    if (ret == Z_STREAM_END) {
      // gzip members may follow one another, as gunzip reads them; after
      // a zlib or raw stream nothing may follow.
      const bool more = z.avail_in > 0 || fill_compressed();
      if (status_ != HttpStatus::kOk) return -1;
      if (more) {
        if (coding_ != Coding::kGzip) return fail(HttpStatus::kTrailingData);
        if (!inflater.reset()) return fail(HttpStatus::kNoMemory);
      } else {
        done_ = true;
      }
      if (got > 0) return static_cast<long>(got);
      if (done_) return 0;
      continue;
    }
    if (got > 0) return static_cast<long>(got);
    if (ret == Z_OK || (ret == Z_BUF_ERROR && z.avail_in == 0)) continue;
    switch (inflater.fault()) {
      case InflateFault::kCheck: return fail(HttpStatus::kBadCheck);
      case InflateFault::kMemory: return fail(HttpStatus::kNoMemory);
      case InflateFault::kNone:
      case InflateFault::kHeader:
      case InflateFault::kData: break;
    }
    return fail(HttpStatus::kBadCompression);
  }
}

long HttpBody::read(char* buf, std::size_t n) {
  if (!head_read_ && read_head() != HttpStatus::kOk) return -1;
  if (status_ != HttpStatus::kOk) return -1;
  if (done_ || n == 0) return 0;
  if (coding_ == Coding::kNone) return read_decoded(buf, n);
  return read_inflated(buf, n);
}

bool is_html_type(std::string_view content_type) {
  const std::string_view type = media_type(content_type);
  return equal_ignoring_case(type, "text/html") || equal_ignoring_case(type, "application/xhtml+xml");
}

RecordVerdict judge_record(const WarcRecord& record, const HttpHead* http) {
  const std::string_view type = record.type();
  const std::string* own = record.field("Content-Type");
  if (equal_ignoring_case(type, "resource")) {
    return own != nullptr && is_html_type(*own) ? RecordVerdict::kDocument : RecordVerdict::kNotHtml;
  }
  if (!equal_ignoring_case(type, "response")) return RecordVerdict::kOtherType;
  // A response record without a Content-Type is tried as HTTP: its status
  // line then tells.
  if (own != nullptr && !equal_ignoring_case(media_type(*own), "application/http")) return RecordVerdict::kNotHttp;
  if (http == nullptr) return RecordVerdict::kNeedsHttpHead;
  return is_html_type(http->content_type) ? RecordVerdict::kDocument : RecordVerdict::kNotHtml;
}

const char* record_verdict_text(RecordVerdict verdict) {
  switch (verdict) {
    case RecordVerdict::kDocument: return "a document";
    case RecordVerdict::kNeedsHttpHead: return "an HTTP response not yet read";
    case RecordVerdict::kOtherType: return "not a response or resource record";
    case RecordVerdict::kNotHttp: return "a response record not of HTTP";
    case RecordVerdict::kNotHtml: return "not HTML";
  }
  return "unknown";
}

}  // namespace detag
