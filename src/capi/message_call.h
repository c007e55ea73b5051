// A batch's message handed to a caller's detag_message_fn, as the C
// interface gives every message: the caller's struct filled from `said`.
#ifndef DETAG_MESSAGE_CALL_H
#define DETAG_MESSAGE_CALL_H

#include <string>

#include "batch_report.h"
#include "detag/detag.h"

namespace detag {

// What `fn` returned; 0 without a function.
inline int call_back(detag_message_fn fn, void* user, const std::string& path, const Said& said) {
  if (fn == nullptr) return 0;
  const MessageForm* form = message_form(static_cast<int>(said.id));
  detag_message m{};
  m.size = sizeof m;
  m.id = static_cast<int>(said.id);
  m.error = said.error;
  m.path = path.c_str();
  m.name = form != nullptr && form->takes_name ? said.name.c_str() : nullptr;
  return fn(user, &m);
}

}  // namespace detag

#endif
