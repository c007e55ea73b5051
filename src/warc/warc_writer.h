// WARC files of `conversion` records, the plain text of converted
// documents: one record per output, the text and the tags of a document
// told apart by a field of our own, Detag-Output.
//
// The work is split for a pipeline of workers and one writer: a worker
// encodes its own record, gzip member and all (encode_conversion_record,
// GzipMember, WarcRecordEncoder), and the writer only appends the bytes in
// order (WarcWriter). Each record its own gzip member lets readers of the
// .warc.gz seek to any record.
#ifndef DETAG_WARC_WRITER_H
#define DETAG_WARC_WRITER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "byte_io.h"

namespace detag {

enum class WarcOutput { kText, kTags };

struct ConversionFields {
  std::string target_uri;  // WARC-Target-URI: the source record's, or file_uri() of a file or member
  // The source record's WARC-Record-ID as it was written ("<urn:uuid:...>"),
  // given as WARC-Refers-To; empty for a source that was no WARC record.
  std::string refers_to;
  WarcOutput output = WarcOutput::kText;
  std::string record_id;   // empty: a fresh new_record_id()
  std::int64_t date = -1;  // WARC-Date in seconds since 1970 (UTC); -1: now
};

// zlib's level for the records' members: 1, the fastest. One core's
// figures (bench/warc_bench), in MB/s of pages and MB of records, on 10,000
// pages of realistic sizes (make_tree, 289.6 MB of outputs) and on the
// documentation pages of /usr/share/doc (55.9 MB of outputs):
//   level 1: 125 MB/s into 66.7 MB; 198 MB/s into 8.1 MB
//   level 3:  82 MB/s into 62.6 MB; 162 MB/s into 7.5 MB
//   level 6:  34 MB/s into 56.3 MB;  66 MB/s into 6.5 MB
// A few per cent more bytes cost less than the workers' time away from
// converting.
constexpr int kWarcGzipLevel = 1;

// "<urn:uuid:...>", a random (version 4) UUID from getrandom(); empty when
// the system gives no random bytes.
std::string new_record_id();

// "2027-01-03T14:21:05Z": UTC, to the second.
std::string warc_date(std::int64_t seconds);

// A file: URI for a path, "file:///..." with every byte outside a path's
// unreserved and sub-delimiter characters percent-encoded (spaces, '%',
// '?', '#', bytes of UTF-8 names, ...). A relative path is taken from the
// current directory; dot segments are kept as written.
std::string file_uri(std::string_view path);

// The header of a conversion record whose block is content_length bytes,
// through the blank line after it, appended to out. Control characters in
// the URI and the id are percent-encoded, as they could not stand in a
// header line. False (out as it was) when no record id could be had.
bool conversion_header(const ConversionFields& fields, std::uint64_t content_length, std::string& out);

// What follows every record's block.
constexpr std::string_view kWarcRecordEnd = "\r\n\r\n";

// One deflate stream, kept by a worker and reused member after member (a
// fresh zlib stream costs more than a small record's compression).
class GzipMember {
 public:
  explicit GzipMember(int level = kWarcGzipLevel);
  ~GzipMember();
  GzipMember(const GzipMember&) = delete;
  GzipMember& operator=(const GzipMember&) = delete;

  // data as one whole gzip member, appended to out. False when zlib lacks
  // memory (out then holds part of a member).
  bool compress(std::string_view data, std::string& out);

  // The same in pieces, for a record not held whole: begin(), add() as many
  // times as needed, finish(), each writing its compressed bytes to out.
  bool begin();
  bool add(const char* data, std::size_t n, ByteSink& out);
  bool finish(ByteSink& out);

 private:
  bool run(const char* data, std::size_t n, int flush, ByteSink& out);
  struct Stream;
  std::unique_ptr<Stream> z_;
  std::unique_ptr<char[]> out_;
};

// A whole record (header, block, the two CRLFs) appended to out, as one
// gzip member when gzip is given. False when no id could be had, or zlib
// lacks memory; out is then as it was.
bool encode_conversion_record(const ConversionFields& fields, std::string_view block, GzipMember* gzip,
                              std::string& out);

// A record whose block comes in pieces (a large document's text, read back
// from where it was spilled): begin() with the block's length, write() the
// block, finish(). Compressed into one member through gzip when given.
class WarcRecordEncoder {
 public:
  WarcRecordEncoder(ByteSink& out, GzipMember* gzip) : out_(out), gzip_(gzip) {}
  bool begin(const ConversionFields& fields, std::uint64_t content_length);
  bool write(const char* data, std::size_t n);
  // False also when the block written was not content_length bytes: the
  // record would be damage to every reader.
  bool finish();

 private:
  bool put(const char* data, std::size_t n);
  ByteSink& out_;
  GzipMember* gzip_;
  std::uint64_t left_ = 0;
  bool ok_ = false;
};

// The one writer of an output WARC: appends records encoded elsewhere, in
// the order it is given them. Its first failure stays.
class WarcWriter {
 public:
  explicit WarcWriter(ByteSink& sink) : sink_(sink) {}
  bool append(std::string_view encoded);
  // Encodes and appends in one, on the caller's thread.
  bool write(const ConversionFields& fields, std::string_view block, GzipMember* gzip = nullptr);
  std::uint64_t bytes_written() const { return written_; }
  bool failed() const { return failed_; }

 private:
  ByteSink& sink_;
  std::uint64_t written_ = 0;
  bool failed_ = false;
  std::string scratch_;
};

}  // namespace detag

#endif
