/*
 * Writes each document as two WARC records, text then tags, to a temporary file that commit()
 * renames into place. With gzip, prepare() encodes both records into a buffer without touching the
 * writer's own state, and write() appends that buffer; otherwise write() makes the headers and
 * sends the outputs' bytes itself. The first failure in write() is kept: later writes are refused,
 * and commit() then removes the file instead of renaming it.
 */
#include "warc_output.h"

#include <cerrno>
#include <new>
#include <vector>

#include <unistd.h>

#include "fd_io.h"
#include "temp_output.h"
#include "warc_writer.h"

namespace detag {

namespace {

class WarcFileWriter : public DocumentWriter {
 public:
  WarcFileWriter(std::string path, std::string temp, int fd, bool gzip)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(fd), gzip_(gzip) {}
  ~WarcFileWriter() override {
    // commit() and abandon() both leave fd_ at -1, so this removes only a file that neither has
    // dealt with.
    if (fd_ >= 0) abandon();
  }
  WarcFileWriter(const WarcFileWriter&) = delete;
  WarcFileWriter& operator=(const WarcFileWriter&) = delete;

  bool prepares() const override { return gzip_; }

  // Each record its own member, compressed by the worker's own stream.
  bool prepare(const OutputDocument& doc, HeldBytes& prepared) override {
    // One stream per thread, reused from document to document, so that concurrent calls never
    // share one.
    thread_local GzipMember gzip;
    return encode(doc, WarcOutput::kText, *doc.text, &gzip, prepared) &&
           encode(doc, WarcOutput::kTags, *doc.tag, &gzip, prepared);
  }

  bool write(const OutputDocument& doc) override {
    if (failed()) return false;
    FdSink sink(fd_);
    if (doc.prepared != nullptr) return append(*doc.prepared, sink);
    // Uncompressed: the two headers made here, the outputs' bytes gathered
    // with them into one system call where they are all in memory.
    headers_.clear();
    if (!conversion_header(fields(doc, WarcOutput::kText), doc.text->size(), headers_)) return fail(errno);
    // Marks where the tags' header starts: with headers of 300 and 310 bytes, text_end is 300 and
    // the second range covers bytes 300 to 609. Ranges are taken only once both headers are in,
    // since appending the second may move the string's storage.
    const std::size_t text_end = headers_.size();
    if (!conversion_header(fields(doc, WarcOutput::kTags), doc.tag->size(), headers_)) return fail(errno);
    if (!doc.text->spilled() && !doc.tag->spilled()) {
      ranges_.clear();
      ranges_.push_back({headers_.data(), text_end});
      doc.text->memory_ranges(ranges_);
      ranges_.push_back({kWarcRecordEnd.data(), kWarcRecordEnd.size()});
      ranges_.push_back({headers_.data() + text_end, headers_.size() - text_end});
      doc.tag->memory_ranges(ranges_);
      ranges_.push_back({kWarcRecordEnd.data(), kWarcRecordEnd.size()});
      return sink.write_ranges(ranges_.data(), ranges_.size()) || fail(errno);
    }
    // A spilled output is not all in memory, so the records go out one after the other, the second
    // only if the first was written.
    return record(headers_.data(), text_end, *doc.text, sink) &&
           record(headers_.data() + text_end, headers_.size() - text_end, *doc.tag, sink);
  }

  bool commit() override {
    if (failed()) {
      abandon();
      return false;
    }
    // The file is closed before the rename because close can still report a failed write. The
    // descriptor is given up whatever the result, which also keeps the destructor from abandoning
    // a finished file.
    const int r = close(fd_);
    fd_ = -1;
    if (r != 0 || rename(temp_.c_str(), path_.c_str()) != 0) {
      // Recorded before unlink, which may change errno.
      fail(errno);
      unlink(temp_.c_str());
      return false;
    }
    return true;
  }

  void abandon() override {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    unlink(temp_.c_str());
  }

  bool failed() const override { return failure_.error != 0; }
  const WriteFailure& failure() const override { return failure_; }

 private:
  static ConversionFields fields(const OutputDocument& doc, WarcOutput output) {
    ConversionFields f;
    f.target_uri = doc.uri;
    f.refers_to = doc.refers_to;
    f.output = output;
    return f;
  }

  static bool encode(const OutputDocument& doc, WarcOutput output, const HeldBytes& block, GzipMember* gzip,
                     HeldBytes& out) {
    // The record's size is given to begin() before any of its bytes, and each step runs only if
    // the one before succeeded.
    WarcRecordEncoder encoder(out, gzip);
    return encoder.begin(fields(doc, output), block.size()) &&
           block.each_piece([&](const char* data, std::size_t n) { return encoder.write(data, n); }) &&
           encoder.finish();
  }

  // The header and the part of the block in memory go in one gathered write, then the spilled
  // rest, then the record's end; that order is the order of the bytes in the file.
  bool record(const char* head, std::size_t head_size, const HeldBytes& block, FdSink& sink) {
    ranges_.clear();
    ranges_.push_back({head, head_size});
    block.memory_ranges(ranges_);
    if (!sink.write_ranges(ranges_.data(), ranges_.size())) return fail(errno);
    if (!block.each_spilled_piece([&](const char* data, std::size_t n) { return sink.write(data, n); }))
      return fail(errno);
    return sink.write(kWarcRecordEnd.data(), kWarcRecordEnd.size()) || fail(errno);
  }

  bool append(const HeldBytes& bytes, FdSink& sink) {
    ranges_.clear();
    bytes.memory_ranges(ranges_);
    if (!sink.write_ranges(ranges_.data(), ranges_.size())) return fail(errno);
    return bytes.each_spilled_piece([&](const char* data, std::size_t n) { return sink.write(data, n); }) ||
           fail(errno);
  }

  bool fail(int error) {
    failure_.name = path_;
    // Zero means no failure to failed(), so an error without a code becomes EIO.
    failure_.error = error != 0 ? error : EIO;
    return false;
  }

  std::string path_;
  std::string temp_;
  int fd_;
  const bool gzip_;
  std::string headers_;
  std::vector<ByteRange> ranges_;
  WriteFailure failure_;
};

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::unique_ptr<DocumentWriter> open_warc_writer(const std::string& path, bool gzip, WriteFailure& failure) {
  failure = WriteFailure();
  std::string temp;
  const int fd = open_temp_output(path, temp);
  if (fd < 0) {
    failure = {path, errno, true};
    return nullptr;
  }
  try {
    return std::make_unique<WarcFileWriter>(path, temp, fd, gzip);
  } catch (const std::bad_alloc&) {
    // No writer exists to own the descriptor and the file, so they are removed here.
    drop_temp_output(fd, temp);
    failure = {path, ENOMEM, true};
    return nullptr;
  }
}

std::string warc_output_name(const std::string& path) {
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const std::size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  // The order matters: "in/crawl.warc.gz" has become "crawl.warc.gz" by now, loses ".gz", then
  // ".warc", and ends as "crawl.warc.gz" again. Each suffix is taken off once at most, and never
  // when it is the whole name: ".warc" gives ".warc.warc.gz".
  for (const char* suffix : {".gz", ".warc"})
    if (ends_with(name, suffix) && name.size() > std::string(suffix).size())
      name.resize(name.size() - std::string(suffix).size());
  return name + ".warc.gz";
}

}  // namespace detag
