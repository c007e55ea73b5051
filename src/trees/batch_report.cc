#include "batch_report.h"

#include <cstring>

namespace detag {

namespace {

// detag's message, then the system's reason where there is one.
std::string with_reason(std::string message, int error) {
  if (error != 0) message += std::string(": ") + std::strerror(error);
  return message;
}

}  // namespace

std::vector<std::string> failure_messages(const std::string& path, const std::string& text_path,
                                          const std::string& tag_path, const ConvertFileResult& r) {
  std::vector<std::string> m;
  if (r.ok()) return m;
  if (r.input_unopened) return {with_reason("Can't open this HTML file.", r.input_error)};
  if (r.input_changed) return {"changed since it was listed; not converted"};
  if (r.text_uncreated) m.push_back(with_reason("Unable to create " + text_path, r.text_error));
  if (r.tag_uncreated) m.push_back(with_reason("Unable to create " + tag_path, r.tag_error));
  if (r.read_failed) m.push_back(with_reason("Unable to read " + path, r.input_error));
  if (r.hold_failed) m.push_back("Unable to convert " + path);
  if (r.text_write_failed) m.push_back(with_reason("Unable to write " + text_path, r.text_error));
  if (r.tag_write_failed) m.push_back(with_reason("Unable to write " + tag_path, r.tag_error));
  if (r.input_close_failed) m.push_back(with_reason("Unable to close " + path, r.close_error));
  return m;
}

}  // namespace detag
