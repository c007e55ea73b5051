/*
 * Turns a document's text into a WARC conversion record and passes the encoded bytes to a sink.
 * WarcRecordEncoder sets the order: header, block, closing CRLFs, all through one put() that
 * either compresses into a GzipMember or writes straight out. encode_conversion_record() runs that
 * sequence into a string, and WarcWriter appends such strings whole. A GzipMember shares its
 * deflate state and output buffer between records, so it serves one record at a time. A failure
 * sticks in the encoder until its next begin(), and in the writer for good.
 */
#include "warc_writer.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <sys/random.h>
#include <unistd.h>
#include <zlib.h>

namespace detag {

namespace {

constexpr std::size_t kOutSize = 64 * 1024;
constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

void percent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// A header line ends at CR or LF, so none may stand in a value.
void append_value(std::string& out, std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // '%' and bytes from 0x80 up pass unchanged, so a URI that is already percent-encoded is not
    // encoded twice; a line feed becomes "%0A".
    if (c < 0x20 || c == 0x7f) {
      percent(out, c);
    } else {
      out += ch;
    }
  }
}

// RFC 3986's pchar without '%': unreserved, sub-delims, ':' and '@', and
// the '/' between segments.
bool path_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr() also finds the string's terminator, so without the first test a zero byte would count
  // as a path character.
  return c != '\0' && std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
}

class StringSink : public ByteSink {
 public:
  explicit StringSink(std::string& s) : s_(s) {}
  bool write(const char* data, std::size_t n) override {
    s_.append(data, n);
    return true;
  }

 private:
  std::string& s_;
};

}  // namespace

std::string new_record_id() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    // getrandom() may be interrupted or give fewer bytes than asked, so the loop goes on from what
    // it has.
    const ssize_t r = getrandom(b + got, sizeof b - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::string();
    }
    got += static_cast<std::size_t>(r);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4: random
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  std::string id = "<urn:uuid:";
  for (std::size_t i = 0; i < sizeof b; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the groups of 8-4-4-4-12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHexLower[b[i] >> 4];
    id += kHexLower[b[i] & 15];
  }
  id += '>';
  return id;
}

std::string warc_date(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

std::string file_uri(std::string_view path) {
  std::string full;
  if (path.empty() || path.front() != '/') {
    std::vector<char> cwd(4096);
    while (getcwd(cwd.data(), cwd.size()) == nullptr && errno == ERANGE) cwd.resize(cwd.size() * 2);
    // Without an absolute directory the path stays relative, and the URI below starts with "file:"
    // alone.
    if (cwd[0] == '/') {
      full = cwd.data();
      if (full.back() != '/') full += '/';
    }
  }
  full.append(path);
  std::string uri = !full.empty() && full.front() == '/' ? "file://" : "file:";
  for (char ch : full) {
    const auto c = static_cast<unsigned char>(ch);
    if (path_char(c)) {
      uri += ch;
    } else {
      percent(uri, c);
    }
  }
  return uri;
}

bool conversion_header(const ConversionFields& fields, std::uint64_t content_length, std::string& out) {
  // The id is settled before the first append, which is what leaves out untouched on failure.
  const std::string id = fields.record_id.empty() ? new_record_id() : fields.record_id;
  if (id.empty()) return false;
  out += "WARC/1.1\r\nWARC-Type: conversion\r\nWARC-Record-ID: ";
  append_value(out, id);
  out += "\r\nWARC-Date: ";
  out += warc_date(fields.date >= 0 ? fields.date : static_cast<std::int64_t>(std::time(nullptr)));
  if (!fields.refers_to.empty()) {
    out += "\r\nWARC-Refers-To: ";
    append_value(out, fields.refers_to);
  }
  out += "\r\nWARC-Target-URI: ";
  append_value(out, fields.target_uri);
  out += "\r\nContent-Type: text/plain\r\nDetag-Output: ";
  out += fields.output == WarcOutput::kTags ? "tags" : "text";
  out += "\r\nContent-Length: ";
  out += std::to_string(content_length);
  out += "\r\n\r\n";
  return true;
}

struct GzipMember::Stream {
  // Zeroed, because deflateInit2() reads the allocator fields, and null there selects zlib's own.
  z_stream z{};
  bool ok = false;
};

GzipMember::GzipMember(int level) : z_(new Stream), out_(new char[kOutSize]) {
  // 15 + 16: a gzip wrapper, so each member carries its CRC and length.
  z_->ok = deflateInit2(&z_->z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipMember::~GzipMember() {
  if (z_->ok) deflateEnd(&z_->z);
}

bool GzipMember::begin() { return z_->ok && deflateReset(&z_->z) == Z_OK; }

bool GzipMember::run(const char* data, std::size_t n, int flush, ByteSink& out) {
  z_stream& z = z_->z;
  // zlib counts in 32 bits: a larger piece goes in several.
  while (n > 0 || flush == Z_FINISH) {
    const std::size_t piece = n < (std::size_t{1} << 30) ? n : (std::size_t{1} << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(piece);
    // Only the last piece carries the caller's flush: 2.5 GiB goes as 1, 1 and 0.5 GiB, the first
    // two with Z_NO_FLUSH.
    const int step_flush = piece == n ? flush : Z_NO_FLUSH;
    int ret = Z_OK;
    // A full output buffer may mean more is pending, so deflate() runs again until it leaves room,
    // or, when finishing, until Z_STREAM_END. If the buffer was filled exactly and nothing is
    // pending, the extra call gives Z_BUF_ERROR, which is harmless unless finishing.
    do {
      z.next_out = reinterpret_cast<Bytef*>(out_.get());
      z.avail_out = kOutSize;
      ret = deflate(&z, step_flush);
      if (ret == Z_STREAM_ERROR || (ret == Z_BUF_ERROR && step_flush == Z_FINISH)) return false;
      const std::size_t made = kOutSize - z.avail_out;
      if (made > 0 && !out.write(out_.get(), made)) return false;
    } while (z.avail_out == 0 || (step_flush == Z_FINISH && ret != Z_STREAM_END));
    data += piece;
    n -= piece;
    // With Z_FINISH the outer condition stays true even at n == 0, so the loop has to be left
    // here.
    if (step_flush == Z_FINISH) break;
  }
  return true;
}

bool GzipMember::add(const char* data, std::size_t n, ByteSink& out) { return n == 0 || run(data, n, Z_NO_FLUSH, out); }

bool GzipMember::finish(ByteSink& out) { return run(nullptr, 0, Z_FINISH, out); }

bool GzipMember::compress(std::string_view data, std::string& out) {
  StringSink sink(out);
  return begin() && add(data.data(), data.size(), sink) && finish(sink);
}

bool encode_conversion_record(const ConversionFields& fields, std::string_view block, GzipMember* gzip,
                              std::string& out) {
  const std::size_t was = out.size();
  StringSink sink(out);
  WarcRecordEncoder encoder(sink, gzip);
  if (encoder.begin(fields, block.size()) && encoder.write(block.data(), block.size()) && encoder.finish()) {
    return true;
  }
  out.resize(was);
  return false;
}

bool WarcRecordEncoder::put(const char* data, std::size_t n) {
  return gzip_ != nullptr ? gzip_->add(data, n, out_) : out_.write(data, n);
}

bool WarcRecordEncoder::begin(const ConversionFields& fields, std::uint64_t content_length) {
  std::string header;
  // The header is built first, so that a missing id fails before any byte reaches the sink.
  ok_ = conversion_header(fields, content_length, header) && (gzip_ == nullptr || gzip_->begin()) &&
        put(header.data(), header.size());
  left_ = content_length;
  return ok_;
}

bool WarcRecordEncoder::write(const char* data, std::size_t n) {
  // Content-Length has already gone out, so bytes beyond it are refused: with 10 promised and 6
  // written, a further 5 fail, and finish() then fails too.
  if (!ok_ || n > left_) return ok_ = false;
  left_ -= n;
  return ok_ = n == 0 || put(data, n);
}

bool WarcRecordEncoder::finish() {
  ok_ = ok_ && left_ == 0 && put(kWarcRecordEnd.data(), kWarcRecordEnd.size()) &&
        (gzip_ == nullptr || gzip_->finish(out_));
  return ok_;
}

bool WarcWriter::append(std::string_view encoded) {
  if (failed_) return false;
  if (!sink_.write(encoded.data(), encoded.size())) {
    // The sink may have taken part of the record, so nothing may follow it; written_ counts only
    // appends that succeeded.
    failed_ = true;
    return false;
  }
  written_ += encoded.size();
  return true;
}

bool WarcWriter::write(const ConversionFields& fields, std::string_view block, GzipMember* gzip) {
  if (failed_) return false;
  scratch_.clear();
  // Encoding completes in scratch_ before the sink is touched, so a failure here leaves no partial
  // record in the output, yet still stops the writer.
  if (!encode_conversion_record(fields, block, gzip, scratch_)) {
    failed_ = true;
    return false;
  }
  return append(scratch_);
}

}  // namespace detag
