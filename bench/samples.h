// Deterministic sample documents for the benchmarks, each stressing one
// thing. The same name and size always give the same bytes.
#ifndef DETAG_BENCH_SAMPLES_H
#define DETAG_BENCH_SAMPLES_H

#include <cstddef>
#include <string>
#include <vector>

namespace detag::bench {

// plain, tag_dense, whitespace, long_tags, every_rule, realistic
const std::vector<std::string>& sample_names();

// A document of about `size` bytes (never less, at most a few KiB more).
// Returns an empty string for an unknown name.
std::string make_sample(const std::string& name, std::size_t size);

}  // namespace detag::bench

#endif
