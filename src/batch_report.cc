/*
 * Turns the failure flags of one conversion into messages, quoting names as given: escaping
 * control bytes is left to the caller.
 */
#include "batch_report.h"

namespace detag {

std::vector<std::string> failure_messages(const std::string& path, const std::string& text_path,
                                          const std::string& tag_path, const ConvertFileResult& r) {
  std::vector<std::string> m;
  if (r.ok()) return m;
  // This and the next failure each stand alone: later flags are not looked at.
  if (r.input_unopened) return {"Can't open this HTML file."};
  if (r.input_changed) return {"changed since it was listed; not converted"};
  // From here flags add up: two failed writes give two messages, text first.
  if (r.text_uncreated) m.push_back("Unable to create " + text_path);
  if (r.tag_uncreated) m.push_back("Unable to create " + tag_path);
  if (r.read_failed) m.push_back("Unable to read " + path);
  if (r.hold_failed) m.push_back("Unable to convert " + path);
  if (r.text_write_failed) m.push_back("Unable to write " + text_path);
  if (r.tag_write_failed) m.push_back("Unable to write " + tag_path);
  if (r.input_close_failed) m.push_back("Unable to close " + path);
  return m;
}

}  // namespace detag
