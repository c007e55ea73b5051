// What detag-batch says: every message of a batch, the walk's and the
// conversions', in one table. Shared by every program that converts trees
// (detag-batch, and through libdetag the Python package), so each says the
// same words.
#ifndef DETAG_BATCH_REPORT_H
#define DETAG_BATCH_REPORT_H

#include <string>
#include <vector>

#include "convert_file.h"

namespace detag {

// The messages, by number; the numbers are libdetag's DETAG_MESSAGE_
// values, so they never change once given. A new one takes the next number
// and a row of kMessageForms.
enum class Message : int {
  kCantOpen = 1,
  kChanged = 2,
  kUnableToCreate = 3,
  kUnableToRead = 4,
  kUnableToConvert = 5,
  kUnableToWrite = 6,
  kUnableToClose = 7,
  kSameOutputs = 8,
  kNotHtml = 9,
  kMovedWhileWalked = 10,
  kCannotReadDirectory = 11,
  kCannotReadRest = 12,
  kCannotEnterDirectory = 13,
  kCannotLookAtEntry = 14,
  kArchiveDamaged = 15,
  kOutsideOutput = 16,
  kCannotReadArchive = 17,
};

// How the system's reason, where there is one, follows a message's words.
enum class Reason { kNone, kColon, kParentheses };

// One message's words: `lead`, then the name it quotes if it takes one,
// then the reason, then `tail`.
struct MessageForm {
  Message id;
  const char* lead;
  bool takes_name;
  Reason reason;
  const char* tail;
};

// Every message, in the order of their numbers.
extern const MessageForm kMessageForms[];
extern const int kMessageCount;

// The form of `id`; null for a number no message has.
const MessageForm* message_form(int id);

// A message as said of one path: which, the name it quotes, the reason.
struct Said {
  Message id;
  std::string name;
  int error = 0;  // an errno value, or 0 for none
};

// The message's text, as detag-batch shows it after "PATH: " (before any
// escaping): "Unable to create ro/page.txt: Permission denied".
std::string message_text(const Said& said);

// The messages for `r`, none when it is ok. `path`, `text_path` and
// `tag_path` are the input's and outputs' names as the messages show them.
std::vector<Said> failures(const std::string& path, const std::string& text_path, const std::string& tag_path,
                           const ConvertFileResult& r);

// The same as their texts.
std::vector<std::string> failure_messages(const std::string& path, const std::string& text_path,
                                          const std::string& tag_path, const ConvertFileResult& r);

// The line detag-batch prints after its own name and ": " for `said` of
// `path`: the path and the message, each with its control bytes escaped.
std::string message_line(const std::string& path, const Said& said);

}  // namespace detag

#endif
