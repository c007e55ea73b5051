/*
 * Turns the outcome of a conversion into messages, and messages into the words shown. failures()
 * reads the result's flags into Said records, which carry only a number, a name and an errno;
 * message_text() joins these with the words in the table, and message_line() adds the path and
 * escapes both. The table is constant and is indexed by message number, so its rows must stay in
 * number order without gaps.
 */
#include "batch_report.h"

#include <cstring>

#include "shown_name.h"

namespace detag {

// One row a message, by number; tests/api_names_test.py reads this table
// to see that each is documented and tested.
const MessageForm kMessageForms[] = {
    {Message::kCantOpen, "Can't open this HTML file.", false, Reason::kColon, ""},
    {Message::kChanged, "changed since it was listed; not converted", false, Reason::kNone, ""},
    {Message::kUnableToCreate, "Unable to create ", true, Reason::kColon, ""},
    {Message::kUnableToRead, "Unable to read ", true, Reason::kColon, ""},
    {Message::kUnableToConvert, "Unable to convert ", true, Reason::kNone, ""},
    {Message::kUnableToWrite, "Unable to write ", true, Reason::kColon, ""},
    {Message::kUnableToClose, "Unable to close ", true, Reason::kColon, ""},
    {Message::kSameOutputs, "same output files as ", true, Reason::kNone, "; not converted"},
    {Message::kNotHtml, "Not a valid HTML file.", false, Reason::kColon, ""},
    {Message::kMovedWhileWalked, "moved while it was walked; the rest of it is left out", false, Reason::kNone, ""},
    {Message::kCannotReadDirectory, "cannot read this directory", false, Reason::kParentheses, ""},
    {Message::kCannotReadRest, "cannot read this directory", false, Reason::kParentheses,
     "; the rest of it is left out"},
    {Message::kCannotEnterDirectory, "cannot enter this directory", false, Reason::kParentheses, ""},
    {Message::kCannotLookAtEntry, "cannot look at this entry", false, Reason::kParentheses, ""},
    {Message::kArchiveDamaged, "damaged at ", true, Reason::kNone, "; the rest of it is left out"},
    {Message::kOutsideOutput, "names a place outside the output; not converted", false, Reason::kNone, ""},
    {Message::kCannotReadArchive, "cannot read this archive", false, Reason::kParentheses, ""},
};
const int kMessageCount = static_cast<int>(sizeof kMessageForms / sizeof kMessageForms[0]);

// Numbers start at 1 and rows at 0, so message 3 is row 2. The row's own id is compared as well: a
// row out of place gives null rather than another message's words.
const MessageForm* message_form(int id) {
  if (id < 1 || id > kMessageCount) return nullptr;
  const MessageForm* form = &kMessageForms[id - 1];
  return static_cast<int>(form->id) == id ? form : nullptr;
}

// For kCannotReadRest with EACCES the lead, the reason in parentheses and the tail give "cannot
// read this directory (Permission denied); the rest of it is left out". An error of 0 drops the
// punctuation along with the reason. A number without a form gives an empty string.
std::string message_text(const Said& said) {
  const MessageForm* form = message_form(static_cast<int>(said.id));
  if (form == nullptr) return std::string();
  std::string text = form->lead;
  if (form->takes_name) text += said.name;
  if (said.error != 0 && form->reason == Reason::kColon) text += std::string(": ") + std::strerror(said.error);
  if (said.error != 0 && form->reason == Reason::kParentheses)
    text += std::string(" (") + std::strerror(said.error) + ")";
  return text + form->tail;
}

std::vector<Said> failures(const std::string& path, const std::string& text_path, const std::string& tag_path,
                           const ConvertFileResult& r) {
  std::vector<Said> m;
  if (r.ok()) return m;
  // An input that could not be opened, or that changed, is the sole message: the flags below are
  // not looked at.
  if (r.input_unopened) return {{Message::kCantOpen, "", r.input_error}};
  if (r.input_changed) return {{Message::kChanged, "", 0}};
  // From here on the flags add up, so one result can give several messages, in this fixed order.
  // Creating and writing an output share one error field.
  if (r.text_uncreated) m.push_back({Message::kUnableToCreate, text_path, r.text_error});
  if (r.tag_uncreated) m.push_back({Message::kUnableToCreate, tag_path, r.tag_error});
  if (r.read_failed) m.push_back({Message::kUnableToRead, path, r.input_error});
  // This form takes no reason, so the error is 0.
  if (r.hold_failed) m.push_back({Message::kUnableToConvert, path, 0});
  if (r.text_write_failed) m.push_back({Message::kUnableToWrite, text_path, r.text_error});
  if (r.tag_write_failed) m.push_back({Message::kUnableToWrite, tag_path, r.tag_error});
  if (r.input_close_failed) m.push_back({Message::kUnableToClose, path, r.close_error});
  return m;
}

std::vector<std::string> failure_messages(const std::string& path, const std::string& text_path,
                                          const std::string& tag_path, const ConvertFileResult& r) {
  std::vector<std::string> texts;
  for (const Said& said : failures(path, text_path, tag_path, r)) texts.push_back(message_text(said));
  return texts;
}

std::string message_line(const std::string& path, const Said& said) {
  // The text is escaped as a whole because it may quote a file name, which can hold control bytes
  // just as the path can.
  return shown_name(path) + ": " + shown_name(message_text(said));
}

}  // namespace detag
