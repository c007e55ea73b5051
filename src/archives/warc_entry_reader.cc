/*
 * Presents a WARC as a stream of entries in one forward pass, through stacked sources: the
 * descriptor, the record reader, the current record's block and, for a record judged by its HTTP
 * head, a decoder over that block. next() moves to a record and decides what it is; read() then
 * takes its bytes from the decoder if next() left one, else straight from the record. Both report
 * failure through the same damage text and place, with a flag telling one entry's damage from the
 * archive's.
 */
#include "warc_entry_reader.h"

#include <string>

#include <unistd.h>

#include "eintr.h"
#include "fd_io.h"
#include "http_body.h"
#include "tunings.h"
#include "warc_reader.h"

namespace detag {

namespace {

class WarcEntryReader : public EntryReader {
 public:
  explicit WarcEntryReader(int fd) : fd_(fd), file_(fd), reader_(file_), block_(reader_) {}
  ~WarcEntryReader() override {
    http_.reset();
    close(fd_);
  }
  WarcEntryReader(const WarcEntryReader&) = delete;
  WarcEntryReader& operator=(const WarcEntryReader&) = delete;

  Next next(Entry& entry) override {
    // The old decoder reads through block_, which follows the reader, so it goes before the reader
    // moves on.
    http_.reset();
    body_failed_ = HttpStatus::kOk;
    const WarcStatus status = reader_.next();
    if (status == WarcStatus::kEnd) return Next::kEnd;
    if (status != WarcStatus::kOk) return archive_damaged();
    const WarcRecord& record = reader_.record();
    entry = Entry();
    entry.offset = record.offset;
    if (const std::string* uri = record.field("WARC-Target-URI")) entry.name = *uri;
    if (const std::string* id = record.field("WARC-Record-ID")) entry.record_id = *id;
    RecordVerdict verdict = judge_record(record);
    if (verdict == RecordVerdict::kDocument) {
      entry.size = record.content_length;
      return Next::kEntry;
    }
    if (verdict != RecordVerdict::kNeedsHttpHead) {
      entry.passed_over = record_verdict_text(verdict);
      return Next::kEntry;
    }
    http_ = std::make_unique<HttpBody>(block_);
    const HttpStatus head = http_->read_head();
    if (head == HttpStatus::kSourceFailed) return archive_damaged();
    // An undecodable encoding still leaves a head to judge by: its reason is given only if the
    // record would otherwise be a document.
    if (head != HttpStatus::kOk && head != HttpStatus::kUnsupportedEncoding) {
      // A response that is no HTTP: the record's own damage, said when its
      // document is read, the records after it read as usual.
      body_failed_ = head;
      return Next::kEntry;
    }
    verdict = judge_record(record, &http_->head());
    if (verdict != RecordVerdict::kDocument) {
      entry.passed_over = record_verdict_text(verdict);
    } else if (head == HttpStatus::kUnsupportedEncoding) {
      entry.passed_over = http_status_text(head);
    } else {
      // Only an estimate: content_length counts the HTTP head as well, and the decoded length of a
      // coded body is not known until it is read.
      const bool coded = !http_->head().content_encoding.empty();
      entry.size = coded ? record.content_length * kWarcBodyGrowth : record.content_length;
    }
    return Next::kEntry;
  }

  long read(char* buf, std::size_t n) override {
    entry_damaged_ = false;
    // Kept until the following next(), so repeated reads of this entry fail alike.
    if (body_failed_ != HttpStatus::kOk) return entry_failed(body_failed_);
    if (!http_) {
      const long got = reader_.read_block(buf, n);
      if (got < 0) archive_damaged();
      return got;
    }
    const long got = http_->read(buf, n);
    if (got >= 0) return got;
    // A failing source means the archive itself broke under the decoder; any other status condemns
    // this entry alone.
    if (http_->status() == HttpStatus::kSourceFailed) {
      archive_damaged();
      return -1;
    }
    return entry_failed(http_->status());
  }

  std::string damage() const override { return damage_; }
  std::string damage_place() const override { return "offset " + std::to_string(place_); }
  bool entry_damaged() const override { return entry_damaged_; }
  std::uint64_t bytes_read() const override { return reader_.bytes_read(); }

 private:
  Next archive_damaged() {
    const WarcDamage& d = reader_.damage();
    damage_ = warc_status_text(d.status);
    place_ = d.offset;
    entry_damaged_ = false;
    return Next::kDamaged;
  }
  long entry_failed(HttpStatus status) {
    damage_ = http_status_text(status);
    place_ = reader_.record().offset;
    entry_damaged_ = true;
    return -1;
  }

  // Each is built on the one before, so the declaration order matters.
  int fd_;
  FdSource file_;
  WarcReader reader_;
  WarcBlockSource block_;
  std::unique_ptr<HttpBody> http_;
  HttpStatus body_failed_ = HttpStatus::kOk;
  bool entry_damaged_ = false;
  std::string damage_;
  std::uint64_t place_ = 0;
};

}  // namespace

std::unique_ptr<EntryReader> open_warc(int fd) { return std::make_unique<WarcEntryReader>(fd); }

bool is_warc(int fd) {
  char head[kWarcSniffBytes];
  std::size_t got = 0;
  // pread may return less than asked; a file shorter than the buffer is judged on what it has.
  while (got < sizeof head) {
    const ssize_t n = retry_on_eintr([&] { return pread(fd, head + got, sizeof head - got, static_cast<off_t>(got)); });
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return warc_form_of(head, got) != WarcForm::kNotWarc;
}

}  // namespace detag
