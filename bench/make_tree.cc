// Writes a tree of pages of realistic sizes for the tree benchmark, when no
// real documentation pages are at hand: make_tree DIR FILES TOTAL_BYTES.
// Twenty top folders of two levels, about 40 pages a folder, sizes spread
// as documentation pages are (most a few kilobytes, a few near a megabyte),
// scaled to the total.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "samples.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_tree DIR FILES TOTAL_BYTES\n");
    return 2;
  }
  const std::string root = argv[1];
  const std::size_t files = std::strtoull(argv[2], nullptr, 10);
  const double total = std::strtod(argv[3], nullptr);
  std::mt19937_64 rng(20261222);
  std::lognormal_distribution<double> spread(9.3, 1.2);  // median about 11 KB
  std::vector<double> sizes(files);
  double sum = 0;
  for (double& s : sizes) sum += (s = spread(rng));
  // One long page to draw a sample from, cut into pieces: generating each
  // page on its own would take longer than the benchmark.
  const std::string text = detag::bench::make_sample("realistic", 64u << 20);
  mkdir(root.c_str(), 0755);
  std::size_t at = 0;
  for (std::size_t i = 0; i < files; ++i) {
    const std::string top = root + "/package" + std::to_string(i % 20);
    const std::string sub = top + "/part" + std::to_string(i / 20 % 12);
    mkdir(top.c_str(), 0755);
    mkdir(sub.c_str(), 0755);
    const auto n = static_cast<std::size_t>(sizes[i] * total / sum);
    if (at + n > text.size()) at = 0;
    const std::string name = sub + "/page" + std::to_string(i) + (i % 3 == 0 ? ".htm" : ".html");
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr || std::fwrite(text.data() + at, 1, n, f) != n || std::fclose(f) != 0) {
      std::perror(name.c_str());
      return 1;
    }
    at += n;
  }
  return 0;
}
