// The words of detag-batch's progress line and closing summary.
#ifndef DETAG_BATCH_PROGRESS_H
#define DETAG_BATCH_PROGRESS_H

#include <cstdint>
#include <string>

namespace detag {

struct BatchCounts {
  std::uint64_t files_done = 0;   // converted or failed
  std::uint64_t files_total = 0;  // found so far
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t failed = 0;
  bool walking = false;  // more files may be found: the totals are not final
  // With -o: the files are documents (an archive's members among them),
  // the bytes those of the files and archives read, and the summary counts
  // the archives' members passed over too.
  bool documents = false;
  std::uint64_t passed_over = 0;
};

// "120/9993 files  12%  31.2/257.6 MB  362 MB/s  0:03 left": the percent is
// of bytes, which says more about the time left than a count of files.
// While the walk goes on, a share of totals still growing would mislead:
// "120/4000+ files  31.2/98.1+ MB  362 MB/s", the totals found so far.
std::string progress_line(const BatchCounts& counts, double seconds);

// "9993 files, 257.6 MB in 0.71 s, 362 MB/s, 0 failed"; with documents,
// "9993 documents, 261.2 MB in 0.36 s, 725 MB/s, 12 passed over, 0 failed"
std::string summary_line(const BatchCounts& counts, double seconds);

}  // namespace detag

#endif
