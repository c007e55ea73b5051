// WARC files read record after record from a stream, in bounded memory
// whatever a record's size: the header of each record held, its block
// handed to the caller piece by piece.
//
// Three forms, told from the first bytes: uncompressed; gzip with one
// member per record (the usual .warc.gz, whose readers can seek to a
// record); one gzip stream over all records. A gzip member's CRC is checked
// by zlib when the member ends. Damage (the file cut short, a bad gzip
// header, data or CRC, a bad version line or header, a Content-Length
// missing or not a number) is reported once with where it was found; what
// was handed out before it stands, and every later call reports the same.
#ifndef DETAG_WARC_READER_H
#define DETAG_WARC_READER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "byte_io.h"
#include "header_fields.h"

namespace detag {

enum class WarcStatus {
  kOk,             // a record's header was read
  kEnd,            // the file ended cleanly between records
  kReadError,      // the source failed (WarcDamage::error holds its errno)
  kTruncated,      // the file ends inside a record or inside a gzip member
  kBadGzipHeader,  // what should start a gzip member does not
  kBadGzipData,    // a gzip member's deflate data cannot be decoded
  kBadGzipCheck,   // a gzip member decoded, but its CRC-32 or length differs
  kBadVersion,     // a record that does not start with a WARC/1.0 or WARC/1.1 line
  kBadHeader,      // a header line that is no field, or a header past kWarcMaxHeader
  kBadLength,      // Content-Length missing, not a decimal number, or given twice unlike
  kBadRecordEnd,   // the block not followed by the two CRLFs that end a record
  kNoMemory,       // zlib could not have its memory
};

// A few words for a message: "cut short", "bad gzip CRC", ...
const char* warc_status_text(WarcStatus status);

// Where damage was found. `offset` is a byte offset in the file: for an
// uncompressed file that of the record being read; for gzip, that of the
// member being read (for a record header's damage, the member the record
// starts in). `inflated_offset` is where in the uncompressed WARC data it
// was seen (for an uncompressed file, a file offset too).
struct WarcDamage {
  WarcStatus status = WarcStatus::kOk;
  std::uint64_t offset = 0;
  std::uint64_t inflated_offset = 0;
  int error = 0;  // errno of a kReadError
};

struct WarcRecord {
  std::string version;  // "WARC/1.0" or "WARC/1.1"
  HeaderFields fields;  // in the order written
  std::uint64_t content_length = 0;
  // The record's place in the file: uncompressed, its own byte offset; gzip,
  // the offset of the member its first byte is in (its own member's, one
  // member per record). inflated_offset: its offset in the uncompressed data.
  std::uint64_t offset = 0;
  std::uint64_t inflated_offset = 0;
  bool member_start = false;  // gzip: the record starts its member

  const std::string* field(std::string_view name) const { return fields.find(name); }
  // WARC-Type, empty when there is none.
  std::string_view type() const;
};

// A longer header block is damage, not a record: it bounds the memory a
// damaged file can take.
constexpr std::size_t kWarcMaxHeader = 1 << 20;

// How many bytes of a file's start warc_form_of() wants to decide.
constexpr std::size_t kWarcSniffBytes = 4096;

enum class WarcForm { kNotWarc, kPlain, kGzip };

// Whether a file whose first bytes are [data, data + n) is a WARC: it starts
// with "WARC/1.", or is gzip whose inflated start does. Give it the first
// kWarcSniffBytes bytes (fewer for a shorter file). Reads nothing else.
WarcForm warc_form_of(const char* data, std::size_t n);

class WarcReader {
 public:
  // `source` is read from its start, in pieces of at most 64 KiB, and not
  // after it returned 0 or -1.
  explicit WarcReader(ByteSource& source);
  ~WarcReader();
  WarcReader(const WarcReader&) = delete;
  WarcReader& operator=(const WarcReader&) = delete;

  // Moves to the next record, passing over what is left of the current
  // one's block. kOk: record() holds its header and read_block() gives its
  // block. kEnd: no more records. Anything else: damage(), for good.
  WarcStatus next();

  // Reads up to n bytes of the current record's block: the count (> 0);
  // 0 at its end, once the two CRLFs after it were read and, for a record
  // alone in its gzip member, that member's CRC checked; -1 on damage.
  long read_block(char* buf, std::size_t n);

  // After read_block() returned 0: whether the record has been checked as
  // far as the form allows. Uncompressed, always; gzip, when its member
  // ended with it and so had its CRC checked. With one gzip stream over many
  // records the check comes at the stream's end: next() reports a bad CRC
  // there, after the records were handed out.
  bool record_checked() const { return checked_; }

  const WarcRecord& record() const { return record_; }
  const WarcDamage& damage() const { return damage_; }
  // Decided by the first next(): kPlain or kGzip.
  WarcForm form() const { return gzip_ ? WarcForm::kGzip : WarcForm::kPlain; }
  // Bytes taken from the source so far, for progress.
  std::uint64_t bytes_read() const { return in_total_; }

 private:
  enum class State { kStart, kBetween, kInBlock, kBlockRead, kDone };
  struct Gzip;

  bool start();
  long produce(char* dst, std::size_t cap);
  long produce_gzip(char* dst, std::size_t cap);
  bool fill();
  bool refill_input();
  bool finish_block();
  bool skip_blank_lines();
  WarcStatus read_header();
  std::uint64_t data_pos() const { return delivered_ - (end_ - pos_); }
  std::uint64_t compressed_pos() const;
  long fail(WarcStatus status, std::uint64_t offset);

  ByteSource& source_;
  State state_ = State::kStart;
  bool gzip_ = false;
  bool input_ended_ = false;  // the source said 0 and all it gave was used
  bool source_ended_ = false;
  bool checked_ = false;
  std::unique_ptr<Gzip> z_;
  std::unique_ptr<char[]> in_;  // what the source gave, not yet used
  std::size_t in_pos_ = 0, in_end_ = 0;
  std::unique_ptr<char[]> buf_;  // WARC data (inflated) not yet used
  std::size_t pos_ = 0, end_ = 0;
  std::uint64_t in_total_ = 0;
  std::uint64_t delivered_ = 0;  // WARC data bytes produced so far
  std::uint64_t remaining_ = 0;  // of the current block
  std::uint64_t member_offset_ = 0;
  std::uint64_t member_data_start_ = 0;
  bool member_ended_ = true;
  std::string line_;
  WarcRecord record_;
  WarcDamage damage_;
};

// The current record's block as a byte source, for HttpBody or for the
// conversion of a resource record.
class WarcBlockSource : public ByteSource {
 public:
  explicit WarcBlockSource(WarcReader& reader) : reader_(reader) {}
  long read(char* buf, std::size_t n) override { return reader_.read_block(buf, n); }

 private:
  WarcReader& reader_;
};

}  // namespace detag

#endif
