#include "inflater.h"

#include <cstring>
#include <initializer_list>

namespace detag {

namespace {

// zlib tells its data errors apart only by the message it sets; these
// strings have stood unchanged since zlib 1.2.0.
InflateFault fault_of(int ret, const char* msg) {
  if (ret == Z_MEM_ERROR) return InflateFault::kMemory;
  if (msg == nullptr) return InflateFault::kData;
  for (const char* header : {"incorrect header check", "unknown compression method", "unknown header flags set",
                             "header crc mismatch", "invalid window size"}) {
    if (std::strcmp(msg, header) == 0) return InflateFault::kHeader;
  }
  for (const char* check : {"incorrect data check", "incorrect length check"}) {
    if (std::strcmp(msg, check) == 0) return InflateFault::kCheck;
  }
  return InflateFault::kData;
}

// zlib's window sizes say the wrapper: 15 a window of 32 KiB, + 16 gzip
// alone, + 32 zlib or gzip by the header, negative none.
int window_bits(Inflater::Wrapper wrapper) {
  if (wrapper == Inflater::Wrapper::kZlib) return 15 + 32;
  if (wrapper == Inflater::Wrapper::kRaw) return -15;
  return 15 + 16;
}

}  // namespace

Inflater::Inflater(Wrapper wrapper) { ok_ = inflateInit2(&z_, window_bits(wrapper)) == Z_OK; }

Inflater::~Inflater() {
  if (ok_) inflateEnd(&z_);
}

bool Inflater::reset() {
  fault_ = InflateFault::kNone;
  return inflateReset(&z_) == Z_OK;
}

int Inflater::step() {
  const int ret = inflate(&z_, Z_NO_FLUSH);
  if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) fault_ = fault_of(ret, z_.msg);
  return ret;
}

}  // namespace detag
