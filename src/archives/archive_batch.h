// detag-batch with -o: trees, tars and zips converted into one tar, or
// into a folder (each archive into a tar of its own there, side by side).
// Each output is fed by a ring of documents in flight, converted on the
// workers and written in their order by one writer thread; an archive is
// read in its own order by one thread; everything in flight shares one
// memory budget.
#ifndef DETAG_ARCHIVE_BATCH_H
#define DETAG_ARCHIVE_BATCH_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "batch_plan.h"
#include "batch_report.h"
#include "tree_walk.h"
#include "tunings.h"

namespace detag {

// Where the batch says what happens; the program's console. Called from
// any thread.
class BatchConsole {
 public:
  virtual ~BatchConsole() = default;
  virtual void error(const std::string& path, const Said& said) = 0;
  // One more input, or output, not converted in full.
  virtual void failed() = 0;
  // Inputs found and their bytes (an archive's bytes, its members as
  // files); and the same when done (an archive's bytes as they are read).
  virtual void found(std::uint64_t files, std::uint64_t bytes) = 0;
  virtual void done(std::uint64_t files, std::uint64_t bytes) = 0;
  virtual void passed_over() = 0;
};

struct ArchiveBatchOptions {
  unsigned workers = 1;  // 0 is taken for 1
  std::size_t directories = TreeWalk::kLeastDirectories;
  std::size_t memory = kArchiveMemory;  // what waits for room, or goes to temporary files past it
};

// Runs `plan` (its output other than kBeside); every failure is said and
// counted through `console`.
void run_archive_batch(const BatchPlan& plan, const ArchiveBatchOptions& options, BatchConsole& console);

}  // namespace detag

#endif
