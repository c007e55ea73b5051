// WARC files for the tests, made and read by code of the tests' own: plain
// string building and zlib's own calls, sharing nothing with src/warc, so
// that a fault there cannot hide itself by being made twice.
#ifndef DETAG_WARC_FIXTURES_H
#define DETAG_WARC_FIXTURES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

namespace detag::testing {

// Bytes that show any one lost, doubled or moved.
inline std::string Pattern(std::size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i + seed) % 251);
  return s;
}

// data compressed by zlib in one go: window_bits 15 + 16 a gzip member
// (with `name`, when given, in its FNAME field as gzip(1) writes it), 15 a
// zlib stream, -15 raw deflate data.
inline std::string Compress(const std::string& data, int window_bits, int level = 6, const char* name = nullptr) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header header{};
  if (name != nullptr) {
    header.name = reinterpret_cast<Bytef*>(const_cast<char*>(name));
    EXPECT_EQ(deflateSetHeader(&z, &header), Z_OK);
  }
  std::string out(deflateBound(&z, data.size()) + 64 + (name != nullptr ? std::strlen(name) : 0), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string Gzip(const std::string& data, int level = 6, const char* name = nullptr) {
  return Compress(data, 15 + 16, level, name);
}

// The sizes of the gzip members data is made of, in order; every member
// must decode, the last to the end of data.
inline std::vector<std::size_t> GzipMemberSizes(const std::string& data, std::string* inflated = nullptr) {
  std::vector<std::size_t> sizes;
  std::size_t at = 0;
  while (at < data.size()) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
    z.avail_in = static_cast<uInt>(data.size() - at);
    char buf[16384];
    int ret = Z_OK;
    while (ret == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      ret = inflate(&z, Z_NO_FLUSH);
      if (inflated != nullptr) inflated->append(buf, sizeof buf - z.avail_out);
    }
    EXPECT_EQ(ret, Z_STREAM_END) << "member at " << at;
    const std::size_t used = z.total_in;
    inflateEnd(&z);
    if (ret != Z_STREAM_END) break;
    sizes.push_back(used);
    at += used;
  }
  return sizes;
}

inline std::string Gunzip(const std::string& data) {
  std::string out;
  GzipMemberSizes(data, &out);
  return out;
}

struct TestRecord {
  std::vector<std::pair<std::string, std::string>> fields;  // Content-Length is added after them
  std::string block;
  std::string version = "WARC/1.0";
};

// A record as the format lays it out.
inline std::string RecordBytes(const TestRecord& r) {
  std::string s = r.version + "\r\n";
  for (const auto& [name, value] : r.fields) s += name + ": " + value + "\r\n";
  s += "Content-Length: " + std::to_string(r.block.size()) + "\r\n\r\n";
  s += r.block;
  s += "\r\n\r\n";
  return s;
}

enum class Form { kPlain, kGzipPerRecord, kGzipStream };

inline const char* FormName(Form f) {
  switch (f) {
    case Form::kPlain: return "plain";
    case Form::kGzipPerRecord: return "gzip per record";
    case Form::kGzipStream: return "one gzip stream";
  }
  return "?";
}

// A WARC file of the records; `offsets`, when given, gets each record's
// offset in the file (for one stream, in the inflated data).
inline std::string WarcFile(const std::vector<TestRecord>& records, Form form,
                            std::vector<std::uint64_t>* offsets = nullptr) {
  std::string all;
  std::string file;
  for (const TestRecord& r : records) {
    const std::string bytes = RecordBytes(r);
    if (offsets != nullptr) offsets->push_back(form == Form::kGzipPerRecord ? file.size() : all.size());
    all += bytes;
    if (form == Form::kGzipPerRecord) file += Gzip(bytes);
  }
  if (form == Form::kPlain) return all;
  if (form == Form::kGzipStream) return Gzip(all);
  return file;
}

inline std::string HttpResponse(const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::string& body, const std::string& status = "HTTP/1.1 200 OK") {
  std::string s = status + "\r\n";
  for (const auto& [name, value] : headers) s += name + ": " + value + "\r\n";
  return s + "\r\n" + body;
}

// body in the chunked transfer coding, in chunks of `size` bytes (the last
// shorter), each size line in upper-case hex with an extension, and a
// trailer field.
inline std::string Chunked(const std::string& body, std::size_t size) {
  std::string s;
  for (std::size_t at = 0; at < body.size(); at += size) {
    const std::string piece = body.substr(at, size);
    char line[32];
    std::snprintf(line, sizeof line, "%zX;ext=\"v\"\r\n", piece.size());
    s += line + piece + "\r\n";
  }
  return s + "0\r\nX-Trailer: done\r\n\r\n";
}

// A record as the tests' own reader sees it: its fields by name, its block.
struct ParsedRecord {
  std::string version;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string block;

  std::string Field(const std::string& name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return "(none)";
  }
};

// The tests' own reader of a whole WARC, gzip or not: a header, then
// Content-Length bytes, then CRLF CRLF. Fails the test on anything else.
inline std::vector<ParsedRecord> ParseWarc(const std::string& file) {
  const std::string data =
      file.size() >= 2 && file[0] == '\x1f' && file[1] == static_cast<char>(0x8b) ? Gunzip(file) : file;
  std::vector<ParsedRecord> out;
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t head_end = data.find("\r\n\r\n", at);
    if (head_end == std::string::npos) {
      ADD_FAILURE() << "a header without its end at " << at;
      break;
    }
    ParsedRecord r;
    std::size_t line_start = at;
    std::size_t length = 0;
    bool have_length = false;
    while (line_start < head_end + 2) {
      const std::size_t eol = data.find("\r\n", line_start);
      const std::string line = data.substr(line_start, eol - line_start);
      line_start = eol + 2;
      if (r.version.empty()) {
        r.version = line;
        continue;
      }
      const std::size_t colon = line.find(": ");
      if (colon == std::string::npos) {
        ADD_FAILURE() << "not a field: " << line;
        continue;
      }
      r.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      if (line.substr(0, colon) == "Content-Length") {
        length = std::stoul(line.substr(colon + 2));
        have_length = true;
      }
    }
    EXPECT_TRUE(have_length);
    r.block = data.substr(head_end + 4, length);
    at = head_end + 4 + length;
    EXPECT_EQ(data.substr(at, 4), "\r\n\r\n") << "record end at " << at;
    at += 4;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace detag::testing

#endif
