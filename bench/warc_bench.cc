// What the WARC layer costs on one thread: reading records in each form,
// decoding their HTTP bodies, and encoding conversion records (the work a
// worker does per output).
//   warc_bench [--runs N] FILE...
// reads the FILEs (pages; @LIST stands for the files LIST names, one a
// line) once into memory, makes of them in memory a crawl of `response`
// records, one per page, in each form, and prints the best of N runs
// (default 5) of each figure in MB/s of pages (1e6 bytes of the pages a
// second of wall time):
//   read plain / gzip per record / one gzip stream: WarcReader, judge_record
//     and HttpBody over every record, the bodies dropped;
//   read gzip per record, bodies chunked and gzip: the same over bodies as
//     servers send them;
//   encode level L: both outputs of every page (detag_convert's, made
//     before the clock starts) as conversion records, each its own gzip
//     member at zlib level L (0: no gzip), with the compressed size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "byte_io.h"
#include "detag/detag.h"
#include "http_body.h"
#include "warc_reader.h"
#include "warc_writer.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "warc_bench: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Memory : public detag::ByteSource {
 public:
  explicit Memory(const std::string& s) : s_(s) {}
  long read(char* buf, std::size_t n) override {
    n = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }

 private:
  const std::string& s_;
  std::size_t pos_ = 0;
};

int append(void* user, const char* data, std::size_t n) {
  static_cast<std::string*>(user)->append(data, n);
  return 0;
}

std::string chunked(const std::string& body) {
  std::string s;
  for (std::size_t at = 0; at < body.size(); at += 8192) {
    const std::string piece = body.substr(at, 8192);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
    s += line + piece + "\r\n";
  }
  return s + "0\r\n\r\n";
}

std::string record(const std::string& block, std::size_t i) {
  return "WARC/1.0\r\nWARC-Type: response\r\nWARC-Target-URI: http://example.com/" + std::to_string(i) +
         "\r\nWARC-Record-ID: <urn:uuid:" + std::to_string(i) +
         ">\r\nContent-Type: application/http; msgtype=response\r\nContent-Length: " + std::to_string(block.size()) +
         "\r\n\r\n" + block + "\r\n\r\n";
}

// Every record read and every document's body decoded; false on damage.
bool read_all(const std::string& file, std::size_t pages) {
  Memory source(file);
  detag::WarcReader reader(source);
  static char buf[1 << 16];
  std::size_t documents = 0;
  while (reader.next() == detag::WarcStatus::kOk) {
    detag::WarcBlockSource block(reader);
    detag::HttpBody body(block);
    if (body.read_head() != detag::HttpStatus::kOk) return false;
    if (detag::judge_record(reader.record(), &body.head()) != detag::RecordVerdict::kDocument) continue;
    long r;
    while ((r = body.read(buf, sizeof buf)) > 0) {
    }
    if (r < 0) return false;
    ++documents;
  }
  return reader.damage().status == detag::WarcStatus::kOk && documents == pages;
}

template <class Run>
double best_seconds(int runs, Run run) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (argv[i][0] == '@') {
      std::ifstream list(argv[i] + 1);
      for (std::string line; std::getline(list, line);) {
        if (!line.empty()) names.push_back(line);
      }
    } else {
      names.emplace_back(argv[i]);
    }
  }
  if (names.empty()) {
    std::fprintf(stderr, "usage: warc_bench [--runs N] FILE... (or @LIST)\n");
    return 2;
  }
  std::vector<std::string> pages;
  double page_bytes = 0;
  for (const std::string& n : names) {
    pages.push_back(slurp(n));
    page_bytes += static_cast<double>(pages.back().size());
  }

  detag::GzipMember gzip;
  std::string plain, per_record, encoded_bodies;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string& p = pages[i];
    const std::string r = record("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                     std::to_string(p.size()) + "\r\n\r\n" + p,
                                 i);
    plain += r;
    gzip.compress(r, per_record);
    std::string body;
    gzip.compress(p, body);
    gzip.compress(record("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n"
                         "Content-Encoding: gzip\r\n\r\n" +
                             chunked(body),
                         i),
                  encoded_bodies);
  }
  std::string stream;
  gzip.compress(plain, stream);

  struct Form {
    const char* name;
    const std::string* file;
  };
  for (const Form& f : {Form{"plain", &plain}, Form{"gzip per record", &per_record}, Form{"one gzip stream", &stream},
                        Form{"gzip per record, bodies chunked and gzip", &encoded_bodies}}) {
    bool ok = true;
    const double s = best_seconds(runs, [&] { ok = ok && read_all(*f.file, pages.size()); });
    if (!ok) {
      std::fprintf(stderr, "warc_bench: %s did not read back\n", f.name);
      return 1;
    }
    std::printf("read %s: %.0f MB/s of pages (%.1f MB file, %zu pages, %.1f MB of pages)\n", f.name,
                page_bytes / s / 1e6, static_cast<double>(f.file->size()) / 1e6, pages.size(), page_bytes / 1e6);
  }

  std::vector<std::string> texts(pages.size()), tags(pages.size());
  double output_bytes = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (detag_convert(pages[i].data(), pages[i].size(), append, nullptr, &texts[i]) != DETAG_OK ||
        detag_convert(pages[i].data(), pages[i].size(), nullptr, append, &tags[i]) != DETAG_OK) {
      std::fprintf(stderr, "warc_bench: %s did not convert\n", names[i].c_str());
      return 1;
    }
    output_bytes += static_cast<double>(texts[i].size() + tags[i].size());
  }
  for (int level : {0, 1, 3, 6}) {
    detag::GzipMember member(level);
    std::string out;
    const double s = best_seconds(runs, [&] {
      out.clear();
      for (std::size_t i = 0; i < pages.size(); ++i) {
        detag::ConversionFields f;
        f.target_uri = "http://example.com/" + std::to_string(i);
        f.refers_to = "<urn:uuid:" + std::to_string(i) + ">";
        detag::encode_conversion_record(f, texts[i], level > 0 ? &member : nullptr, out);
        f.output = detag::WarcOutput::kTags;
        detag::encode_conversion_record(f, tags[i], level > 0 ? &member : nullptr, out);
      }
    });
    std::printf("encode level %d: %.0f MB/s of pages, %.0f MB/s of outputs (%.1f MB of outputs into %.1f MB)\n", level,
                page_bytes / s / 1e6, output_bytes / s / 1e6, output_bytes / 1e6, static_cast<double>(out.size()) / 1e6);
  }
  return 0;
}
