/*
 * Formats a snapshot of a batch's counts and the elapsed seconds as one line of text, for display
 * during the run or at its end. Nothing is kept between calls, so the rate is the average over the
 * seconds passed in. A megabyte here is 1e6 bytes.
 */
#include "batch_progress.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace detag {

namespace {

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// Rate in MB/s, 0 until there is a time to divide by.
double rate(std::uint64_t bytes, double seconds) { return seconds > 0 ? megabytes(bytes) / seconds : 0; }

}  // namespace

std::string progress_line(const BatchCounts& c, double seconds) {
  const char* const files = c.documents ? "documents" : "files";
  const double r = rate(c.bytes_done, seconds);
  if (c.walking) {
    char line[160];
    std::snprintf(line, sizeof line, "%" PRIu64 "/%" PRIu64 "+ %s  %.1f/%.1f+ MB  %.0f MB/s", c.files_done,
                  c.files_total, files, megabytes(c.bytes_done), megabytes(c.bytes_total), r);
    return line;
  }
  // The cast drops the fraction, so 99.9 shows as 99. With no bytes to count, as when every file
  // is empty, files decide: 1 of 3 gives 33.
  const int percent =
      c.bytes_total > 0
          ? static_cast<int>(100.0 * static_cast<double>(c.bytes_done) / static_cast<double>(c.bytes_total))
          : (c.files_total > 0 ? static_cast<int>(100 * c.files_done / c.files_total) : 0);
  char left[32] = "";
  // A zero rate would divide by zero, and the unsigned subtraction would wrap if more bytes were
  // done than counted; in both cases `left` stays empty and prints nothing.
  if (r > 0 && c.bytes_total >= c.bytes_done) {
    // 250 MB left at 2 MB/s is 125 s, shown as 2:05; minutes run on past 59.
    const auto s = static_cast<std::uint64_t>(std::llround(megabytes(c.bytes_total - c.bytes_done) / r));
    std::snprintf(left, sizeof left, "  %" PRIu64 ":%02" PRIu64 " left", s / 60, s % 60);
  }
  char line[160];
  std::snprintf(line, sizeof line, "%" PRIu64 "/%" PRIu64 " %s  %d%%  %.1f/%.1f MB  %.0f MB/s%s", c.files_done,
                c.files_total, files, percent, megabytes(c.bytes_done), megabytes(c.bytes_total), r, left);
  return line;
}

std::string summary_line(const BatchCounts& c, double seconds) {
  char line[200];
  if (c.documents) {
    std::snprintf(line, sizeof line,
                  "%" PRIu64 " documents, %.1f MB in %.2f s, %.0f MB/s, %" PRIu64 " passed over, %" PRIu64 " failed",
                  c.files_done, megabytes(c.bytes_done), seconds, rate(c.bytes_done, seconds), c.passed_over, c.failed);
    return line;
  }
  std::snprintf(line, sizeof line, "%" PRIu64 " files, %.1f MB in %.2f s, %.0f MB/s, %" PRIu64 " failed", c.files_done,
                megabytes(c.bytes_done), seconds, rate(c.bytes_done, seconds), c.failed);
  return line;
}

}  // namespace detag
