#include "warc_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "inflater.h"

namespace detag {

namespace {

constexpr std::size_t kInSize = 64 * 1024;
constexpr std::size_t kBufSize = 64 * 1024;
// "WARC/1.1" and room for a stray byte or two: a longer first line is no
// version line, and holding more of it would be holding garbage.
constexpr std::size_t kMaxVersionLine = 64;
constexpr char kMagic[] = "WARC/1.";
constexpr std::size_t kMagicSize = sizeof kMagic - 1;

// A decimal count with no sign or space: anything else is damage, never a
// guess at what was meant.
bool parse_length(const std::string& s, std::uint64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

}  // namespace

struct WarcReader::Gzip {
  Inflater inflater{Inflater::Wrapper::kGzip};
};

const char* warc_status_text(WarcStatus status) {
  switch (status) {
    case WarcStatus::kOk: return "a record";
    case WarcStatus::kEnd: return "the end";
    case WarcStatus::kReadError: return "read error";
    case WarcStatus::kTruncated: return "cut short";
    case WarcStatus::kBadGzipHeader: return "bad gzip header";
    case WarcStatus::kBadGzipData: return "bad gzip data";
    case WarcStatus::kBadGzipCheck: return "bad gzip CRC";
    case WarcStatus::kBadVersion: return "no WARC/1.0 or WARC/1.1 version line";
    case WarcStatus::kBadHeader: return "bad WARC header";
    case WarcStatus::kBadLength: return "Content-Length missing or not a number";
    case WarcStatus::kBadRecordEnd: return "record not ended by two CRLFs";
    case WarcStatus::kNoMemory: return "out of memory";
  }
  return "unknown";
}

std::string_view WarcRecord::type() const {
  const std::string* t = field("WARC-Type");
  return t != nullptr ? std::string_view(*t) : std::string_view();
}

WarcForm warc_form_of(const char* data, std::size_t n) {
  if (n >= 2 && static_cast<unsigned char>(data[0]) == 0x1f && static_cast<unsigned char>(data[1]) == 0x8b) {
    Inflater inflater(Inflater::Wrapper::kGzip);
    if (!inflater.ok()) return WarcForm::kNotWarc;
    char start[kMagicSize];
    z_stream& z = inflater.z();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(n, kWarcSniffBytes));
    z.next_out = reinterpret_cast<Bytef*>(start);
    z.avail_out = sizeof start;
    // Each call makes progress or ends: the input or the output runs out.
    while (z.avail_out > 0 && inflater.step() == Z_OK) {
    }
    return z.avail_out == 0 && std::memcmp(start, kMagic, kMagicSize) == 0 ? WarcForm::kGzip : WarcForm::kNotWarc;
  }
  return n >= kMagicSize && std::memcmp(data, kMagic, kMagicSize) == 0 ? WarcForm::kPlain : WarcForm::kNotWarc;
}

WarcReader::WarcReader(ByteSource& source) : source_(source), in_(new char[kInSize]), buf_(new char[kBufSize]) {}

WarcReader::~WarcReader() = default;

long WarcReader::fail(WarcStatus status, std::uint64_t offset) {
  if (state_ != State::kDone || damage_.status == WarcStatus::kOk) {
    damage_.status = status;
    damage_.offset = offset;
    damage_.inflated_offset = data_pos();
  }
  state_ = State::kDone;
  return -1;
}

std::uint64_t WarcReader::compressed_pos() const { return in_total_ - z_->inflater.z().avail_in; }

// The first bytes decide the form; the plain form hands them out first.
bool WarcReader::start() {
  while (in_end_ < 2 && !source_ended_) {
    const long r = source_.read(in_.get() + in_end_, kInSize - in_end_);
    if (r < 0) {
      damage_.error = errno;
      fail(WarcStatus::kReadError, 0);
      return false;
    }
    if (r == 0) source_ended_ = true;
    in_end_ += static_cast<std::size_t>(r);
    in_total_ += static_cast<std::uint64_t>(r);
  }
  gzip_ = in_end_ >= 2 && static_cast<unsigned char>(in_[0]) == 0x1f && static_cast<unsigned char>(in_[1]) == 0x8b;
  if (gzip_) {
    z_ = std::make_unique<Gzip>();
    if (!z_->inflater.ok()) {
      fail(WarcStatus::kNoMemory, 0);
      return false;
    }
    z_->inflater.z().next_in = reinterpret_cast<Bytef*>(in_.get());
    z_->inflater.z().avail_in = static_cast<uInt>(in_end_);
  }
  state_ = State::kBetween;
  return true;
}

// More compressed input, once zlib has taken all it had. False only on a
// read error; at the source's end zlib is simply left with none.
bool WarcReader::refill_input() {
  z_stream& z = z_->inflater.z();
  if (z.avail_in > 0 || source_ended_) return true;
  const long r = source_.read(in_.get(), kInSize);
  if (r < 0) {
    damage_.error = errno;
    fail(WarcStatus::kReadError, member_offset_);
    return false;
  }
  if (r == 0) {
    source_ended_ = true;
    return true;
  }
  in_total_ += static_cast<std::uint64_t>(r);
  z.next_in = reinterpret_cast<Bytef*>(in_.get());
  z.avail_in = static_cast<uInt>(r);
  return true;
}

// Up to cap bytes of WARC data into dst: the count, 0 when a gzip member
// has just ended or the input has (input_ended_), -1 on damage. Called only
// with buf_ used up, so that buf_ never holds the data of two members and
// the member a byte came from is always the current one.
long WarcReader::produce(char* dst, std::size_t cap) {
  cap = std::min<std::size_t>(cap, std::size_t{1} << 30);
  if (gzip_) return produce_gzip(dst, cap);
  if (in_pos_ < in_end_) {
    const std::size_t n = std::min(cap, in_end_ - in_pos_);
    std::memcpy(dst, in_.get() + in_pos_, n);
    in_pos_ += n;
    delivered_ += n;
    return static_cast<long>(n);
  }
  if (source_ended_) {
    input_ended_ = true;
    return 0;
  }
  const long r = source_.read(dst, cap);
  if (r < 0) {
    damage_.error = errno;
    return fail(WarcStatus::kReadError, state_ == State::kBetween ? data_pos() : record_.offset);
  }
  if (r == 0) {
    source_ended_ = input_ended_ = true;
    return 0;
  }
  in_total_ += static_cast<std::uint64_t>(r);
  delivered_ += static_cast<std::uint64_t>(r);
  return r;
}

long WarcReader::produce_gzip(char* dst, std::size_t cap) {
  Inflater& inflater = z_->inflater;
  z_stream& z = inflater.z();
  for (;;) {
    if (member_ended_) {
      if (!refill_input()) return -1;
      if (z.avail_in == 0) {
        input_ended_ = true;
        return 0;
      }
      if (!inflater.reset()) return fail(WarcStatus::kNoMemory, compressed_pos());
      member_offset_ = compressed_pos();
      member_data_start_ = delivered_;
      member_ended_ = false;
    }
    if (z.avail_in == 0) {
      if (!refill_input()) return -1;
      if (z.avail_in == 0) return fail(WarcStatus::kTruncated, member_offset_);
    }
    z.next_out = reinterpret_cast<Bytef*>(dst);
    z.avail_out = static_cast<uInt>(cap);
    const int ret = inflater.step();
    const std::size_t got = cap - z.avail_out;
    delivered_ += got;
    if (ret == Z_STREAM_END) {
      member_ended_ = true;
      return static_cast<long>(got);
    }
    if (got > 0) return static_cast<long>(got);
    if (ret == Z_OK || (ret == Z_BUF_ERROR && z.avail_in == 0)) continue;
    switch (inflater.fault()) {
      case InflateFault::kHeader: return fail(WarcStatus::kBadGzipHeader, member_offset_);
      case InflateFault::kCheck: return fail(WarcStatus::kBadGzipCheck, member_offset_);
      case InflateFault::kMemory: return fail(WarcStatus::kNoMemory, member_offset_);
      case InflateFault::kNone:
      case InflateFault::kData: break;
    }
    return fail(WarcStatus::kBadGzipData, member_offset_);
  }
}

// buf_ refilled from empty: true with bytes in it; false at the input's
// end (input_ended_) or on damage (state_ kDone).
bool WarcReader::fill() {
  pos_ = end_ = 0;
  for (;;) {
    const long r = produce(buf_.get(), kBufSize);
    if (r > 0) {
      end_ = static_cast<std::size_t>(r);
      return true;
    }
    if (r < 0 || input_ended_) return false;
  }
}

// Blank lines between records are passed over, as writers leave some.
// False at a clean end of the input or on damage.
bool WarcReader::skip_blank_lines() {
  for (;;) {
    if (pos_ == end_ && !fill()) return false;
    while (pos_ < end_ && (buf_[pos_] == '\r' || buf_[pos_] == '\n')) ++pos_;
    if (pos_ < end_) return true;
  }
}

WarcStatus WarcReader::read_header() {
  // pos_ < end_ here, so the record's first byte is the current member's.
  record_.inflated_offset = data_pos();
  record_.offset = gzip_ ? member_offset_ : data_pos();
  record_.member_start = gzip_ && data_pos() == member_data_start_;
  record_.fields.clear();
  record_.version.clear();
  record_.content_length = 0;
  state_ = State::kInBlock;  // for the offsets of a failing read: inside the record
  std::size_t used = 0;
  bool first = true;
  for (;;) {
    line_.clear();
    const std::size_t cap = first ? kMaxVersionLine : kWarcMaxHeader - used;
    for (;;) {
      const char* p = buf_.get() + pos_;
      const LineStep step = take_line(p, buf_.get() + end_, line_, cap);
      pos_ = static_cast<std::size_t>(p - buf_.get());
      if (step == LineStep::kDone) break;
      if (step == LineStep::kTooLong) {
        fail(first ? WarcStatus::kBadVersion : WarcStatus::kBadHeader, record_.offset);
        return damage_.status;
      }
      if (!fill()) {
        if (state_ != State::kDone) fail(WarcStatus::kTruncated, record_.offset);
        return damage_.status;
      }
    }
    used += line_.size() + 2;
    if (first) {
      if (line_ != "WARC/1.0" && line_ != "WARC/1.1") {
        fail(WarcStatus::kBadVersion, record_.offset);
        return damage_.status;
      }
      record_.version = line_;
      first = false;
      continue;
    }
    if (line_.empty()) break;
    if (!record_.fields.add_line(line_)) {
      fail(WarcStatus::kBadHeader, record_.offset);
      return damage_.status;
    }
  }
  bool found = false;
  for (const HeaderField& f : record_.fields.all()) {
    if (!equal_ignoring_case(f.name, "Content-Length")) continue;
    std::uint64_t length = 0;
    if (!parse_length(f.value, length) || (found && length != record_.content_length)) {
      fail(WarcStatus::kBadLength, record_.offset);
      return damage_.status;
    }
    record_.content_length = length;
    found = true;
  }
  if (!found) {
    fail(WarcStatus::kBadLength, record_.offset);
    return damage_.status;
  }
  remaining_ = record_.content_length;
  checked_ = false;
  return WarcStatus::kOk;
}

// The block read: the two CRLFs after it, then, for gzip, the end of the
// member if the record's data ends it (which checks its CRC).
bool WarcReader::finish_block() {
  static constexpr char kEnd[] = "\r\n\r\n";
  for (std::size_t i = 0; i < 4; ++i) {
    if (pos_ == end_ && !fill()) {
      if (state_ != State::kDone) fail(WarcStatus::kTruncated, record_.offset);
      return false;
    }
    if (buf_[pos_] != kEnd[i]) {
      fail(WarcStatus::kBadRecordEnd, record_.offset);
      return false;
    }
    ++pos_;
  }
  checked_ = !gzip_;
  if (gzip_ && pos_ == end_) {
    if (!member_ended_) {
      // One call: at the member's end zlib reads its trailer and gives
      // nothing more; bytes given are the next record's, of the same member.
      pos_ = end_ = 0;
      const long r = produce(buf_.get(), kBufSize);
      if (r < 0) return false;
      end_ = static_cast<std::size_t>(r);
      checked_ = r == 0;
    } else {
      checked_ = true;
    }
  }
  state_ = State::kBlockRead;
  return true;
}

WarcStatus WarcReader::next() {
  switch (state_) {
    case State::kDone: return damage_.status == WarcStatus::kOk ? WarcStatus::kEnd : damage_.status;
    case State::kStart:
      if (!start()) return damage_.status;
      break;
    case State::kInBlock:
      while (remaining_ > 0) {
        if (pos_ == end_ && !fill()) {
          if (state_ != State::kDone) fail(WarcStatus::kTruncated, record_.offset);
          return damage_.status;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, end_ - pos_));
        pos_ += n;
        remaining_ -= n;
      }
      if (!finish_block()) return damage_.status;
      break;
    case State::kBetween:
    case State::kBlockRead: break;
  }
  state_ = State::kBetween;
  if (!skip_blank_lines()) {
    if (state_ == State::kDone) return damage_.status;
    state_ = State::kDone;
    return WarcStatus::kEnd;
  }
  return read_header();
}

long WarcReader::read_block(char* buf, std::size_t n) {
  if (state_ == State::kBlockRead) return 0;
  if (state_ != State::kInBlock) return damage_.status == WarcStatus::kOk ? 0 : -1;
  if (remaining_ == 0) return finish_block() ? 0 : -1;
  n = static_cast<std::size_t>(std::min<std::uint64_t>({n, remaining_, std::uint64_t{1} << 30}));
  if (n == 0) return 0;
  if (pos_ < end_) {
    n = std::min(n, end_ - pos_);
    std::memcpy(buf, buf_.get() + pos_, n);
    pos_ += n;
    remaining_ -= n;
    return static_cast<long>(n);
  }
  // Nothing held: straight into the caller's buffer, with no copy.
  for (;;) {
    const long r = produce(buf, n);
    if (r > 0) {
      remaining_ -= static_cast<std::uint64_t>(r);
      return r;
    }
    if (r < 0) return -1;
    if (input_ended_) return fail(WarcStatus::kTruncated, record_.offset);
  }
}

}  // namespace detag
