// The C interface's half for trees of files: the walk of detag-batch, a
// file converted relative to a directory, and the batch's messages, all
// over the trees layer, so a C program (and the Python module) converts a
// tree exactly as detag-batch does and says what detag-batch says. As in
// c_api.cc, nothing thrown gets out, and a struct's size is checked
// before any of it is read.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>

#include "batch_report.h"
#include "convert_file.h"
#include "detag/detag.h"
#include "html_name.h"
#include "quiet_signals.h"
#include "shown_name.h"
#include "tree_walk.h"
#include "tunings.h"

namespace {

using detag::Message;
using detag::Said;

// The sizes of libdetag 1.0's structs, the least a caller may give: a
// field added later grows the struct's sizeof, never these.
constexpr std::size_t kFirstMessage = sizeof(detag_message);
constexpr std::size_t kFirstCallbacks = sizeof(detag_walk_callbacks);
constexpr std::size_t kFirstOptions = sizeof(detag_file_options);
constexpr std::size_t kFirstResult = sizeof(detag_file_result);

// The caller's struct into `out`, which holds the defaults: a shorter
// struct of an older header leaves the fields it lacks at them.
template <class T>
bool take(const T* given, std::size_t least, T& out) {
  // The size is the only field looked at before it has been judged. A larger struct comes from a
  // newer header, and its extra fields would be dropped unheard, so it is refused rather than cut
  // down.
  if (given->size < least || given->size > sizeof(T)) return false;
  std::memcpy(&out, given, given->size);
  // The copy has just put the caller's size into `out`; from here on `out` is a whole struct of
  // this build, whatever length was given.
  out.size = sizeof(T);
  return true;
}

// A callback asked to stop: thrown out of the walk, which lets go of
// every directory as it unwinds.
struct Stopped {};

// `text` into the caller's buffer, snprintf's way.
long give(const std::string& text, char* buf, std::size_t size) {
  // With size 0 nothing is written, so `buf` may be null and the call just measures. A text of 10
  // bytes with size 4 puts 3 bytes and the terminator into `buf` and still returns 10; with size
  // 11 it fits whole. A result of `size` or more therefore means the text was cut.
  if (size > 0) {
    const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
  }
  // A length too large for the return type would turn negative and be taken for some error code.
  if (text.size() > static_cast<std::size_t>(LONG_MAX)) return -DETAG_ERROR_MEMORY;
  return static_cast<long>(text.size());
}

int call_back(detag_message_fn fn, void* user, const std::string& path, const Said& said) {
  if (fn == nullptr) return 0;
  const detag::MessageForm* form = detag::message_form(static_cast<int>(said.id));
  detag_message m{};
  m.size = sizeof m;
  m.id = static_cast<int>(said.id);
  m.error = said.error;
  m.path = path.c_str();
  // The name is passed on only for a message whose form uses one, so a callback must expect null
  // here. Both strings belong to the arguments and are lent for the length of the call.
  m.name = form != nullptr && form->takes_name ? said.name.c_str() : nullptr;
  return fn(user, &m);
}

// The one status for a file, whatever else failed: the first of open,
// create, read, hold, write, close.
int file_status(const detag::ConvertFileResult& r) {
  // A changed input shares the status of one that did not open; only the bits in `failures` tell
  // the two apart. The order of these tests decides: an output not created together with a failed
  // read gives DETAG_ERROR_CREATE.
  if (r.input_unopened || r.input_changed) return DETAG_ERROR_OPEN;
  if (r.text_uncreated || r.tag_uncreated) return DETAG_ERROR_CREATE;
  if (r.read_failed) return DETAG_ERROR_READ;
  if (r.hold_failed) return DETAG_ERROR_HOLD;
  if (r.text_write_failed || r.tag_write_failed) return DETAG_ERROR_WRITE;
  if (r.input_close_failed) return DETAG_ERROR_CLOSE;
  return DETAG_OK;
}

// Every bit to_c() can set. detag_file_messages() refuses a result with any other bit, so a new
// failure has to be added here as well as in to_c() and from_c().
constexpr unsigned kAllFailures = DETAG_FAILED_OPEN | DETAG_FAILED_CHANGED | DETAG_FAILED_TEXT_CREATE |
                                  DETAG_FAILED_TAG_CREATE | DETAG_FAILED_READ | DETAG_FAILED_TEXT_WRITE |
                                  DETAG_FAILED_TAG_WRITE | DETAG_FAILED_HOLD | DETAG_FAILED_CLOSE;

// Keeps each failure as its own bit beside the single status, so that from_c() can rebuild the
// result later. `size` is left to the caller.
void to_c(const detag::ConvertFileResult& r, detag_file_result& out) {
  unsigned f = 0;
  if (r.input_unopened) f |= DETAG_FAILED_OPEN;
  if (r.input_changed) f |= DETAG_FAILED_CHANGED;
  if (r.text_uncreated) f |= DETAG_FAILED_TEXT_CREATE;
  if (r.tag_uncreated) f |= DETAG_FAILED_TAG_CREATE;
  if (r.read_failed) f |= DETAG_FAILED_READ;
  if (r.text_write_failed) f |= DETAG_FAILED_TEXT_WRITE;
  if (r.tag_write_failed) f |= DETAG_FAILED_TAG_WRITE;
  if (r.hold_failed) f |= DETAG_FAILED_HOLD;
  if (r.input_close_failed) f |= DETAG_FAILED_CLOSE;
  out.status = file_status(r);
  out.failures = f;
  out.input_error = r.input_error;
  out.text_error = r.text_error;
  out.tag_error = r.tag_error;
  out.close_error = r.close_error;
}

// The way back from to_c(), for detag_file_messages(). It goes by `failures` and the error numbers
// alone: `status` holds less than the bits do and is not read.
detag::ConvertFileResult from_c(const detag_file_result& in) {
  detag::ConvertFileResult r;
  const unsigned f = in.failures;
  r.input_unopened = (f & DETAG_FAILED_OPEN) != 0;
  r.input_changed = (f & DETAG_FAILED_CHANGED) != 0;
  r.text_uncreated = (f & DETAG_FAILED_TEXT_CREATE) != 0;
  r.tag_uncreated = (f & DETAG_FAILED_TAG_CREATE) != 0;
  r.read_failed = (f & DETAG_FAILED_READ) != 0;
  r.text_write_failed = (f & DETAG_FAILED_TEXT_WRITE) != 0;
  r.tag_write_failed = (f & DETAG_FAILED_TAG_WRITE) != 0;
  r.hold_failed = (f & DETAG_FAILED_HOLD) != 0;
  r.input_close_failed = (f & DETAG_FAILED_CLOSE) != 0;
  r.input_error = in.input_error;
  r.text_error = in.text_error;
  r.tag_error = in.tag_error;
  r.close_error = in.close_error;
  return r;
}

}  // namespace

// The library's numbers are the trees layer's own.
static_assert(static_cast<int>(Message::kCantOpen) == DETAG_MESSAGE_CANT_OPEN, "message numbers");
// The ids are cast straight across, in call_back() on the way out and through message_form() on
// the way in. An entry put in the middle of either list would compile and then give callers the
// wrong message; these lines stop the build instead.
static_assert(static_cast<int>(Message::kChanged) == DETAG_MESSAGE_CHANGED, "message numbers");
static_assert(static_cast<int>(Message::kUnableToCreate) == DETAG_MESSAGE_CREATE, "message numbers");
static_assert(static_cast<int>(Message::kUnableToRead) == DETAG_MESSAGE_READ, "message numbers");
static_assert(static_cast<int>(Message::kUnableToConvert) == DETAG_MESSAGE_CONVERT, "message numbers");
static_assert(static_cast<int>(Message::kUnableToWrite) == DETAG_MESSAGE_WRITE, "message numbers");
static_assert(static_cast<int>(Message::kUnableToClose) == DETAG_MESSAGE_CLOSE, "message numbers");
static_assert(static_cast<int>(Message::kSameOutputs) == DETAG_MESSAGE_CLASH, "message numbers");
static_assert(static_cast<int>(Message::kNotHtml) == DETAG_MESSAGE_NOT_HTML, "message numbers");
static_assert(static_cast<int>(Message::kMovedWhileWalked) == DETAG_MESSAGE_MOVED, "message numbers");
static_assert(static_cast<int>(Message::kCannotReadDirectory) == DETAG_MESSAGE_UNREADABLE, "message numbers");
static_assert(static_cast<int>(Message::kCannotReadRest) == DETAG_MESSAGE_REST_UNREAD, "message numbers");
static_assert(static_cast<int>(Message::kCannotEnterDirectory) == DETAG_MESSAGE_UNENTERABLE, "message numbers");
static_assert(static_cast<int>(Message::kCannotLookAtEntry) == DETAG_MESSAGE_ENTRY_UNSEEN, "message numbers");
static_assert(static_cast<int>(Message::kArchiveDamaged) == DETAG_MESSAGE_DAMAGED, "message numbers");
static_assert(static_cast<int>(Message::kOutsideOutput) == DETAG_MESSAGE_OUTSIDE, "message numbers");
static_assert(static_cast<int>(Message::kCannotReadArchive) == DETAG_MESSAGE_ARCHIVE_UNREAD, "message numbers");

extern "C" {

// Lets a caller know the input size from which a regular file is converted in chunks when more
// than one worker may be used; a smaller one goes through in a single pass.
uint64_t detag_chunk_threshold(void) { return detag::kParallelFrom; }

long detag_format_message(char* buf, size_t size, const detag_message* message, unsigned flags) {
  // Errors come back negated because a result of zero or more is a length. Unknown flags are
  // refused, not ignored.
  if ((buf == nullptr && size > 0) || message == nullptr || (flags & ~DETAG_FORMAT_LINE) != 0)
    return -DETAG_ERROR_ARGUMENT;
  detag_message m{};
  if (!take(message, kFirstMessage, m)) return -DETAG_ERROR_ARGUMENT;
  const detag::MessageForm* form = detag::message_form(m.id);
  // An id without a form is no message at all. The name has to be checked here because a null one
  // would go into a std::string below.
  if (form == nullptr || (form->takes_name && m.name == nullptr)) return -DETAG_ERROR_ARGUMENT;
  const bool line = (flags & DETAG_FORMAT_LINE) != 0;
  // The path matters only for a whole line; the bare text can be asked for without one.
  if (line && m.path == nullptr) return -DETAG_ERROR_ARGUMENT;
  try {
    const Said said{form->id, form->takes_name ? m.name : "", m.error};
    return give(line ? detag::message_line(m.path, said) : detag::message_text(said), buf, size);
  } catch (...) {
    return -DETAG_ERROR_MEMORY;
  }
}

long detag_shown_name(char* buf, size_t size, const char* name, size_t length) {
  // The length is given, so the name may hold zero bytes and needs no terminator. Null is accepted
  // for an empty name only.
  if ((buf == nullptr && size > 0) || (name == nullptr && length > 0)) return -DETAG_ERROR_ARGUMENT;
  try {
    return give(detag::shown_name(length > 0 ? std::string(name, length) : std::string()), buf, size);
  } catch (...) {
    return -DETAG_ERROR_MEMORY;
  }
}

long detag_output_name(char* buf, size_t size, const char* input, int which) {
  if ((buf == nullptr && size > 0) || input == nullptr) return -DETAG_ERROR_ARGUMENT;
  // `which` picks exactly one output; the values are not flags to be combined.
  if (which != DETAG_OUTPUT_TEXT && which != DETAG_OUTPUT_TAG) return -DETAG_ERROR_ARGUMENT;
  try {
    std::string stem;
    // An input that html_stem() turns down has no output names, which counts as a bad argument and
    // not as an empty name.
    if (!detag::html_stem(input, stem)) return -DETAG_ERROR_ARGUMENT;
    return give(which == DETAG_OUTPUT_TEXT ? detag::text_name(stem) : detag::tag_name(stem), buf, size);
  } catch (...) {
    return -DETAG_ERROR_MEMORY;
  }
}

// Turns the walk's C++ events into calls of the caller's functions, all made on this stack before
// the call returns. Unlike the functions that return a length, this one gives its error codes as
// positive numbers.
int detag_walk(const char* const* paths, size_t count, const detag_walk_callbacks* callbacks, void* user) {
  if ((paths == nullptr && count > 0) || callbacks == nullptr) return DETAG_ERROR_ARGUMENT;
  detag_walk_callbacks on{};
  if (!take(callbacks, kFirstCallbacks, on)) return DETAG_ERROR_ARGUMENT;
  // All paths are checked before the walk starts, so a null late in the list cannot leave the
  // earlier ones already reported.
  for (std::size_t i = 0; i < count; ++i)
    if (paths[i] == nullptr) return DETAG_ERROR_ARGUMENT;
  try {
    const std::vector<std::string> named(paths, paths + count);
    // The handlers hold `on` and `user` by reference, which works because run() finishes while
    // both are still in scope.
    detag::TreeWalkEvents events;
    events.input = [&](detag::TreeInput&& in) {
      // Without an input function the walk still goes on, for its messages.
      if (on.input == nullptr) return;
      // The directory's shown path is the text output's but for the
      // output's own name, which lies in it.
      std::string directory;
      // With text_path "docs/sub/page.txt" and text "page.txt", 17 - 8 = 9 bytes are kept:
      // "docs/sub/", the slash included. This relies on text_path ending in exactly `text`.
      if (in.dir) directory = in.text_path.substr(0, in.text_path.size() - in.text.size());
      detag_walk_input w{};
      w.size = sizeof w;
      // An input without a directory of its own is named relative to the current one, so the
      // descriptor and name can go to an "at" call in either case.
      w.dirfd = in.dir ? in.dir->fd() : AT_FDCWD;
      w.directory = in.dir ? directory.c_str() : nullptr;
      // These strings are lent, and `directory` dies with this call, so a callback that wants to
      // keep one must copy it.
      w.name = in.name.c_str();
      w.text = in.text.c_str();
      w.tag = in.tag.c_str();
      w.path = in.path.c_str();
      w.text_path = in.text_path.c_str();
      w.tag_path = in.tag_path.c_str();
      w.file_size = in.size;
      // When `listed` stays 0, dev and ino are just zeros and identify nothing. The options of
      // detag_convert_file_at() have the same three fields.
      if (in.listed) {
        w.listed = 1;
        w.dev = in.listed->dev;
        w.ino = in.listed->ino;
      }
      if (on.input(user, &w) != 0) throw Stopped{};
    };
    events.clash = [&](const std::string& path, const std::string& other) {
      // The path it clashes with travels as the message's name; no system error is behind a clash,
      // hence 0.
      if (call_back(on.message, user, path, Said{Message::kSameOutputs, other, 0}) != 0) throw Stopped{};
    };
    events.error = [&](const std::string& path, const Said& said) {
      if (call_back(on.message, user, path, said) != 0) throw Stopped{};
    };
    detag::TreeWalk(std::move(events)).run(named);
  } catch (const Stopped&) {
    return DETAG_ERROR_STOPPED;
  } catch (...) {
    return DETAG_ERROR_MEMORY;
  }
  return DETAG_OK;
}

int detag_convert_file_at(int dirfd, const char* input, const char* text, const char* tag,
                          const detag_file_options* options, detag_file_result* result) {
  // The outputs are named both or neither; with neither, the names are derived from the input's.
  if (input == nullptr || (text == nullptr) != (tag == nullptr)) return DETAG_ERROR_ARGUMENT;
  detag_file_options o{};
  o.size = sizeof o;
  // Set before take() so that it holds when `options` is null. A given struct overrides it, so a
  // zeroed one with only its size set does not wait.
  o.wait_for_reader = 1;
  if (options != nullptr && !take(options, kFirstOptions, o)) return DETAG_ERROR_ARGUMENT;
  // Checked before any file is touched: a bad result struct must not be found out after the
  // outputs have been truncated.
  if (result != nullptr && (result->size < kFirstResult || result->size > sizeof(detag_file_result)))
    return DETAG_ERROR_ARGUMENT;
  detag_file_result out{};
  out.size = sizeof out;
  try {
    std::string text_name, tag_name;
    if (text == nullptr) {
      std::string stem;
      // This return leaves the caller's result as it was; it is filled only once a conversion has
      // been tried.
      if (!detag::html_stem(input, stem)) return DETAG_ERROR_ARGUMENT;
      text_name = detag::text_name(stem);
      tag_name = detag::tag_name(stem);
    } else {
      text_name = text;
      tag_name = tag;
    }
    detag::ConvertFileOptions file_options;
    file_options.workers = o.workers;
    file_options.wait_for_reader = o.wait_for_reader != 0;
    if (o.listed != 0) file_options.listed = detag::FileId{o.dev, o.ino};
    // Must be alive before convert_file() starts any workers, since threads inherit the signal
    // mask of the one that starts them.
    detag::QuietSignals quiet;
    to_c(detag::convert_file(dirfd, input, text_name, tag_name, file_options), out);
  } catch (...) {
    // to_c() has not run in this case, so `failures` is still 0 and the status alone tells of the
    // failure.
    out.status = DETAG_ERROR_MEMORY;
  }
  if (result != nullptr) {
    // Only as many bytes as the caller has are written. The copy overwrites the size field too, so
    // the caller's own value is put back.
    const std::size_t given = result->size;
    std::memcpy(result, &out, given);
    result->size = given;
  }
  return out.status;
}

int detag_file_messages(const detag_file_result* result, const char* path, const char* text_path, const char* tag_path,
                        detag_message_fn fn, void* user) {
  if (result == nullptr || path == nullptr || text_path == nullptr || tag_path == nullptr || fn == nullptr)
    return DETAG_ERROR_ARGUMENT;
  detag_file_result r{};
  // take() copies the result first, so the bits tested are the ones from_c() will use.
  if (!take(result, kFirstResult, r) || (r.failures & ~kAllFailures) != 0) return DETAG_ERROR_ARGUMENT;
  try {
    const std::string shown_path = path;
    // One call for each message, in the order failures() gives them; a nonzero answer leaves the
    // rest unsaid.
    for (const Said& said : detag::failures(path, text_path, tag_path, from_c(r)))
      if (call_back(fn, user, shown_path, said) != 0) return DETAG_ERROR_STOPPED;
  } catch (...) {
    return DETAG_ERROR_MEMORY;
  }
  return DETAG_OK;
}

}  // extern "C"
