// One zlib inflate stream, owned: its three wrappers, and what its
// failures mean. Both the WARC reader and the HTTP body decoder run on it.
#ifndef DETAG_INFLATER_H
#define DETAG_INFLATER_H

#include <cstddef>

#include <zlib.h>

namespace detag {

enum class InflateFault {
  kNone,
  kHeader,  // a gzip or zlib header that is not one
  kData,    // deflate data that cannot be decoded
  kCheck,   // the data decoded, but its CRC-32 (or Adler-32) or length differs
  kMemory,  // zlib could not have its window
};

class Inflater {
 public:
  enum class Wrapper {
    kGzip,  // gzip members only
    kZlib,  // a zlib stream or a gzip member, told by its first bytes
    kRaw,   // deflate data with no wrapper
  };
  explicit Inflater(Wrapper wrapper);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // False when zlib could not start the stream (memory).
  bool ok() const { return ok_; }
  // Ready for a new stream, keeping the input zlib has not taken.
  bool reset();
  z_stream& z() { return z_; }
  // One inflate() over what z() points at: Z_OK, Z_STREAM_END, Z_BUF_ERROR
  // (no progress could be made) or a fault, which fault() then names.
  int step();
  InflateFault fault() const { return fault_; }

 private:
  z_stream z_{};
  bool ok_ = false;
  InflateFault fault_ = InflateFault::kNone;
};

}  // namespace detag

#endif
