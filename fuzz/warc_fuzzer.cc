// libFuzzer entry for the WARC layer: the input is read as a WARC file
// (plain or gzip, by its first bytes; the input's first byte also picks how
// much the source gives a call), every response record's HTTP body decoded.
// The properties: it ends, never crashes, a record read to its end gave
// exactly its Content-Length bytes, damage stays once reported, and a block
// written as a conversion record reads back the same.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "http_body.h"
#include "warc_reader.h"
#include "warc_writer.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "WARC property broken: %s\n", what);
  std::abort();
}

class Pieces : public detag::ByteSource {
 public:
  Pieces(const std::uint8_t* data, std::size_t size, std::size_t piece) : data_(data), size_(size), piece_(piece) {}
  long read(char* buf, std::size_t n) override {
    n = std::min({n, size_ - pos_, piece_});
    std::memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_, pos_ = 0, piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] < 128 ? std::size_t{1} + data[0] : std::size_t{1} << 16;
  Pieces source(data + 1, size - 1, piece);
  detag::WarcReader reader(source);
  static char buf[1 << 16];
  std::string last_block;
  detag::WarcStatus status;
  while ((status = reader.next()) == detag::WarcStatus::kOk) {
    const std::uint64_t length = reader.record().content_length;
    detag::WarcBlockSource block(reader);
    std::uint64_t got = 0;
    long r = 0;
    if (detag::judge_record(reader.record()) == detag::RecordVerdict::kNeedsHttpHead) {
      detag::HttpBody body(block);
      if (body.read_head() == detag::HttpStatus::kOk) {
        while ((r = body.read(buf, data[0] % 7 == 0 ? 1 : sizeof buf)) > 0) {
        }
        if ((r < 0) != (body.status() != detag::HttpStatus::kOk)) broken("the body's status and its read disagree");
      }
      continue;
    }
    last_block.clear();
    while ((r = reader.read_block(buf, sizeof buf)) > 0) {
      got += static_cast<std::uint64_t>(r);
      if (last_block.size() < 4096) last_block.append(buf, std::min<std::size_t>(static_cast<std::size_t>(r), 4096));
    }
    if (r == 0 && got != length) broken("a block read to its end is not Content-Length bytes");
    if (r < 0) break;
  }
  if (status != detag::WarcStatus::kEnd && status != detag::WarcStatus::kOk && reader.next() != status) {
    broken("damage did not stay");
  }

  // What was read, written as a conversion record and read again.
  detag::ConversionFields fields;
  fields.target_uri.assign(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 64));
  fields.record_id = "<urn:uuid:fuzz>";
  fields.date = 0;
  detag::GzipMember gzip;
  std::string record;
  if (!detag::encode_conversion_record(fields, last_block, data[0] & 1 ? &gzip : nullptr, record)) {
    broken("a record could not be encoded");
  }
  Pieces again(reinterpret_cast<const std::uint8_t*>(record.data()), record.size(), piece);
  detag::WarcReader back(again);
  std::string read_back;
  if (back.next() != detag::WarcStatus::kOk) broken("a conversion record does not read back");
  long r;
  while ((r = back.read_block(buf, sizeof buf)) > 0) read_back.append(buf, static_cast<std::size_t>(r));
  if (r != 0 || read_back != last_block || back.next() != detag::WarcStatus::kEnd) {
    broken("a conversion record reads back otherwise");
  }
  return 0;
}
