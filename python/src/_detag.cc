// The Python module's native part: libdetag's C interface, and nothing but
// it, the interpreter lock released for every conversion so threads convert
// in parallel. Errors come back as libdetag's status codes; detag/__init__.py
// turns them into exceptions with detag's own messages, which it takes from
// here.
#include <pybind11/pybind11.h>

#include <mutex>
#include <new>
#include <string>

#include <pybind11/stl.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "detag/detag.h"

namespace py = pybind11;

namespace {

struct Outputs {
  std::string text, tag;
};

int to_text(void* user, const char* data, size_t size) {
  static_cast<Outputs*>(user)->text.append(data, size);
  return 0;
}
int to_tag(void* user, const char* data, size_t size) {
  static_cast<Outputs*>(user)->tag.append(data, size);
  return 0;
}

// Any contiguous bytes-like object, held while it is read.
class Bytes {
 public:
  explicit Bytes(const py::object& data) {
    if (PyUnicode_Check(data.ptr())) throw py::type_error("expected a bytes-like object, not str");
    if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
  }
  ~Bytes() { PyBuffer_Release(&view_); }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  const char* data() const { return static_cast<const char*>(view_.buf); }
  size_t size() const { return static_cast<size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

py::tuple result(int status, Outputs& out) {
  py::tuple t = py::make_tuple(status, py::bytes(out.text), py::bytes(out.tag));
  out.text.clear();
  out.tag.clear();
  return t;
}

// A thread keeps no more room than this between calls.
void release_room(Outputs& out) {
  constexpr std::size_t kKept = 64 * 1024 * 1024;
  if (out.text.capacity() > kKept) std::string().swap(out.text);
  if (out.tag.capacity() > kKept) std::string().swap(out.tag);
}

py::tuple convert(const py::object& data) {
  Bytes in(data);
  // Each thread keeps its buffers from call to call: memory the system must
  // map and fault in afresh for every call is what keeps threads from
  // converting in parallel. Each output is about half the input on real
  // pages: room made at once spares the copies of growing.
  thread_local Outputs out;
  out.text.clear();
  out.tag.clear();
  out.text.reserve(in.size() / 2 + 4096);
  out.tag.reserve(in.size() / 2 + 4096);
  int status;
  {
    py::gil_scoped_release unlocked;
    status = detag_convert(in.data(), in.size(), to_text, to_tag, &out);
  }
  py::tuple r = result(status, out);
  release_room(out);
  return r;
}

// One streaming conversion. Its calls are taken one at a time, whatever
// threads make them, each whole: the sinks run only while feed or finish
// does, so what a call takes out of the outputs under the lock is exactly
// what its own input produced, however the calls of other threads
// interleave.
class Converter {
 public:
  Converter() : c_(detag_converter_new(to_text, to_tag, &out_)), pid_(getpid()) {
    if (c_ == nullptr) throw std::bad_alloc();  // MemoryError
  }
  ~Converter() { detag_converter_free(c_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  py::tuple feed(const py::object& data) {
    Bytes in(data);
    return call([&] { return detag_converter_feed(c_, in.data(), in.size()); });
  }
  py::tuple finish() {
    return call([&] { return detag_converter_finish(c_); });
  }

 private:
  template <typename Step>
  py::tuple call(const Step& step) {
    // In a child after fork() the lock may be held for good by a thread
    // that only the parent has: the converter is refused before it.
    if (getpid() != pid_) throw py::value_error("a converter cannot be used in a process forked from its own");
    int status;
    // The output is swapped for this thread's empty buffers, which keep
    // their room from call to call: a converter's buffers made afresh at
    // each call would be grown, copy by copy, every time.
    thread_local Outputs mine;
    {
      py::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> lock(mutex_);
      status = step();
      mine.text.swap(out_.text);
      mine.tag.swap(out_.tag);
    }
    py::tuple r = result(status, mine);
    release_room(mine);
    return r;
  }

  std::mutex mutex_;
  Outputs out_;
  detag_converter* c_;
  pid_t pid_;
};

int convert_file(const py::bytes& input, const py::object& text, const py::object& tag, unsigned workers) {
  const std::string in = input;
  const bool named = !text.is_none();
  const std::string text_name = named ? std::string(text.cast<py::bytes>()) : std::string();
  const std::string tag_name = named ? std::string(tag.cast<py::bytes>()) : std::string();
  py::gil_scoped_release unlocked;
  return detag_convert_file(in.c_str(), named ? text_name.c_str() : nullptr, named ? tag_name.c_str() : nullptr,
                            workers);
}

// A text the library writes into a caller's buffer: asked for its length,
// then written whole. A failure is a status; memory running out is
// MemoryError.
template <typename Write>
std::optional<std::string> written(const Write& write) {
  const long n = write(nullptr, 0);
  if (n == -DETAG_ERROR_MEMORY) throw std::bad_alloc();
  if (n < 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  if (write(&text[0], text.size()) != n) throw std::bad_alloc();
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// A name the system's calls would cut at its first NUL.
const char* whole_name(const std::string& name) {
  if (name.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  return name.c_str();
}

py::object output_names(const py::bytes& input) {
  const std::string in = input;
  const char* name = whole_name(in);
  const auto text =
      written([&](char* buf, size_t size) { return detag_output_name(buf, size, name, DETAG_OUTPUT_TEXT); });
  const auto tag =
      written([&](char* buf, size_t size) { return detag_output_name(buf, size, name, DETAG_OUTPUT_TAG); });
  if (!text || !tag) return py::none();
  return py::make_tuple(py::bytes(*text), py::bytes(*tag));
}

// A message as detag-batch prints it, "PATH: MESSAGE" with control bytes
// escaped (DETAG_FORMAT_LINE), or its words alone.
std::string formatted(const detag_message& m, unsigned flags) {
  const auto text = written([&](char* buf, size_t size) { return detag_format_message(buf, size, &m, flags); });
  if (!text) throw py::value_error("no such message");
  return *text;
}

// The words of message `id` quoting `name`, with the system's reason
// `error` (0: none): for exceptions that say what detag-batch says.
py::bytes message(int id, const py::bytes& name, int error) {
  const std::string quoted = name;
  detag_message m{};
  m.size = sizeof m;
  m.id = id;
  m.error = error;
  m.name = whole_name(quoted);
  return py::bytes(formatted(m, 0));
}

// The walk of detag-batch over `paths`, in its order: ("input", item) for
// each file to convert, item being what convert_listed takes; ("error",
// line) for each path that cannot be converted or walked, a clash
// included; each line as detag-batch shows it, "PATH: MESSAGE" with control
// bytes escaped.
//
// An item is (directory, name, text, tag, path, text_path, tag_path,
// listed, size): `name`, `text` and `tag` relative to `directory`, the
// path of the directory the walk found the file in, as the walk reached it
// (None: the file was named as a path, and the three are relative to the
// working directory); the three `_path`s as messages show them; `listed`
// the (device, inode) the walk saw, or None. All of it plain data, for a
// task in another process.
py::list find_inputs(const std::vector<std::string>& paths) {
  struct Input {
    std::optional<std::string> dir;
    std::string name, text, tag, path, text_path, tag_path;
    std::optional<std::tuple<std::uint64_t, std::uint64_t>> listed;
    std::uint64_t size;
  };
  struct Event {
    std::optional<Input> input;
    std::string line;
  };
  struct Found {
    std::vector<Event> events;
    bool failed = false;  // out of memory in a callback
  } found;
  std::vector<const char*> names;
  for (const std::string& path : paths) names.push_back(whole_name(path));
  int status;
  {
    py::gil_scoped_release unlocked;
    detag_walk_callbacks on{};
    on.size = sizeof on;
    on.input = [](void* user, const detag_walk_input* in) {
      auto& f = *static_cast<Found*>(user);
      try {
        Input item{std::nullopt,  in->name,     in->text,     in->tag,      in->path,
                   in->text_path, in->tag_path, std::nullopt, in->file_size};
        if (in->directory != nullptr) item.dir = in->directory;
        if (in->listed != 0) item.listed = std::make_tuple(in->dev, in->ino);
        f.events.push_back(Event{std::move(item), std::string()});
      } catch (...) {
        f.failed = true;
        return 1;
      }
      return 0;
    };
    on.message = [](void* user, const detag_message* m) {
      auto& f = *static_cast<Found*>(user);
      try {
        f.events.push_back(Event{std::nullopt, formatted(*m, DETAG_FORMAT_LINE)});
      } catch (...) {
        f.failed = true;
        return 1;
      }
      return 0;
    };
    status = detag_walk(names.data(), names.size(), &on, &found);
  }
  if (found.failed || status == DETAG_ERROR_MEMORY) throw std::bad_alloc();
  py::list out;
  for (const Event& e : found.events) {
    if (!e.input) {
      out.append(py::make_tuple("error", py::bytes(e.line)));
      continue;
    }
    const Input& in = *e.input;
    py::object dir = in.dir ? py::object(py::bytes(*in.dir)) : py::none();
    py::object listed =
        in.listed ? py::object(py::make_tuple(std::get<0>(*in.listed), std::get<1>(*in.listed))) : py::none();
    out.append(py::make_tuple(
        "input", py::make_tuple(dir, py::bytes(in.name), py::bytes(in.text), py::bytes(in.tag), py::bytes(in.path),
                                py::bytes(in.text_path), py::bytes(in.tag_path), listed, in.size)));
  }
  return out;
}

// A directory descriptor, closed with it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

#ifdef O_PATH
// Only passed through: a directory the user may search but not list is
// still a way to the files below it.
constexpr int kWayFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kWayFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Opens the directory `path` (relative to `from`, or absolute) one name at
// a time, so no limit on a path's length applies: the descriptor into
// `dir`, else the errno.
int open_directory(int from, const std::string& path, Fd& dir) {
  std::size_t at = 0;
  int fd = from;
  if (!path.empty() && path[0] == '/') {
    dir.reset(open("/", kWayFlags));
    if (dir.get() < 0) return errno;
    fd = dir.get();
  }
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    const int next = openat(fd, name.c_str(), kWayFlags);
    if (next < 0) return errno;
    dir.reset(next);
    fd = next;
  }
  if (fd == from) dir.reset(openat(from, ".", kWayFlags));
  return dir.get() < 0 ? errno : 0;
}

// The lines detag-batch prints for the messages of a call, gathered by
// add(), a detag_message_fn.
struct Said {
  std::vector<std::string> lines;
  bool failed = false;  // out of memory in the callback

  static int add(void* user, const detag_message* m) {
    auto& s = *static_cast<Said*>(user);
    try {
      s.lines.push_back(formatted(*m, DETAG_FORMAT_LINE));
    } catch (...) {
      s.failed = true;
      return 1;
    }
    return 0;
  }
};

using Listed = std::optional<std::tuple<std::uint64_t, std::uint64_t>>;
using Item = std::tuple<std::optional<std::string>, std::string, std::string, std::string, std::string, std::string,
                        std::string, Listed, std::uint64_t>;

// Converts each item of find_inputs as detag-batch converts it: the one
// pass, opened relative to its directory, never waiting on a FIFO, and
// refused when it is no longer the file the walk saw. `base` is what
// relative directories are taken from: None for the working directory.
// The interpreter lock is released once for all of them; returns the lines
// detag-batch would print, and how many inputs failed.
py::tuple convert_listed(const std::optional<std::string>& base, const std::vector<Item>& items) {
  Said said;
  std::size_t failed = 0;
  {
    py::gil_scoped_release unlocked;
    Fd base_fd;
    const int base_error = base ? open_directory(AT_FDCWD, *base, base_fd) : 0;
    const int from = base ? base_fd.get() : AT_FDCWD;
    // The items of a batch come a directory at a time: each is opened once.
    Fd dir_fd;
    std::optional<std::string> dir_open;
    int dir_error = 0;
    detag_file_options options{};
    options.size = sizeof options;
    options.workers = 1;
    options.wait_for_reader = 0;
    for (const auto& [dir, name, text, tag, path, text_path, tag_path, listed, size] : items) {
      (void)size;
      int error = base_error;
      if (error == 0 && dir && dir != dir_open) {
        dir_error = open_directory(from, *dir, dir_fd);
        dir_open = dir;
      }
      if (error == 0 && dir) error = dir_error;
      detag_file_result r{};
      r.size = sizeof r;
      if (error != 0) {
        // As detag-batch says of an input it cannot open, with the reason.
        r.status = DETAG_ERROR_OPEN;
        r.failures = DETAG_FAILED_OPEN;
        r.input_error = error;
      } else {
        options.listed = listed ? 1 : 0;
        options.dev = listed ? std::get<0>(*listed) : 0;
        options.ino = listed ? std::get<1>(*listed) : 0;
        detag_convert_file_at(dir ? dir_fd.get() : from, name.c_str(), text.c_str(), tag.c_str(), &options, &r);
      }
      if (r.failures != 0) ++failed;
      if (detag_file_messages(&r, path.c_str(), text_path.c_str(), tag_path.c_str(), Said::add, &said) != DETAG_OK ||
          said.failed)
        break;
    }
  }
  if (said.failed) throw std::bad_alloc();
  return py::make_tuple(std::vector<py::bytes>(said.lines.begin(), said.lines.end()), failed);
}

py::bytes shown(const std::string& name) {
  return py::bytes(
      *written([&](char* buf, size_t size) { return detag_shown_name(buf, size, name.data(), name.size()); }));
}

#ifdef DETAG_MODULE_ARCHIVES
// Converts one archive as detag-batch -o does, the interpreter lock
// released throughout; returns (status, lines, documents, passed over,
// failures, archive bytes read), the lines those detag-batch prints.
py::tuple convert_archive(const std::string& input, const std::string& output, unsigned workers) {
  Said said;
  detag_archive_options options{};
  options.size = sizeof options;
  options.workers = workers;
  detag_archive_result r{};
  r.size = sizeof r;
  int status;
  {
    py::gil_scoped_release unlocked;
    status = detag_convert_archive(input.c_str(), output.c_str(), &options, Said::add, &said, &r);
  }
  if (said.failed) throw std::bad_alloc();
  return py::make_tuple(status, std::vector<py::bytes>(said.lines.begin(), said.lines.end()), r.documents,
                        r.passed_over, r.failures, r.bytes_read);
}

// The name of the tar convert_archive writes into a folder for `input`,
// or the negated status.
py::object archive_output_name(const std::string& input) {
  const long n = detag_archive_output_name(nullptr, 0, input.c_str());
  if (n < 0) return py::int_(-n);
  std::string name(static_cast<std::size_t>(n) + 1, '\0');
  if (detag_archive_output_name(name.data(), name.size(), input.c_str()) != n) throw std::bad_alloc();
  name.resize(static_cast<std::size_t>(n));
  return py::bytes(name);
}
#endif

}  // namespace

PYBIND11_MODULE(_detag, m) {
  m.doc() = "libdetag's C interface; use the detag package, which wraps it.";
  m.def("version", &detag_version);
  m.def("strerror", &detag_strerror);
  m.def("convert", &convert, py::arg("data"));
  py::class_<Converter>(m, "Converter")
      .def(py::init<>())
      .def("feed", &Converter::feed, py::arg("data"))
      .def("finish", &Converter::finish);
  m.def("convert_file", &convert_file, py::arg("input"), py::arg("text"), py::arg("tag"), py::arg("workers"));
  m.def("output_names", &output_names, py::arg("input"));
  m.def("find_inputs", &find_inputs, py::arg("paths"));
  m.def("convert_listed", &convert_listed, py::arg("base"), py::arg("items"));
  m.def("shown_name", &shown, py::arg("name"));
  m.def("message", &message, py::arg("id"), py::arg("name") = py::bytes(), py::arg("error") = 0);
  m.def("chunk_threshold", &detag_chunk_threshold);
  // Archives need libdetag_archive, linked only where the library was
  // built with libarchive.
#ifdef DETAG_MODULE_ARCHIVES
  m.attr("ARCHIVES") = true;
  m.def("convert_archive", &convert_archive, py::arg("input"), py::arg("output"), py::arg("workers"));
  m.def("archive_output_name", &archive_output_name, py::arg("input"));
#else
  m.attr("ARCHIVES") = false;
#endif
  m.attr("OK") = int{DETAG_OK};
  m.attr("ERROR_READ") = int{DETAG_ERROR_READ};
  m.attr("ERROR_WRITE") = int{DETAG_ERROR_WRITE};
  m.attr("ERROR_MEMORY") = int{DETAG_ERROR_MEMORY};
  m.attr("ERROR_OPEN") = int{DETAG_ERROR_OPEN};
  m.attr("ERROR_CREATE") = int{DETAG_ERROR_CREATE};
  m.attr("ERROR_CLOSE") = int{DETAG_ERROR_CLOSE};
  m.attr("ERROR_ARGUMENT") = int{DETAG_ERROR_ARGUMENT};
  m.attr("ERROR_HOLD") = int{DETAG_ERROR_HOLD};
  m.attr("ERROR_STOPPED") = int{DETAG_ERROR_STOPPED};
  m.attr("MESSAGE_CANT_OPEN") = int{DETAG_MESSAGE_CANT_OPEN};
  m.attr("MESSAGE_CREATE") = int{DETAG_MESSAGE_CREATE};
  m.attr("MESSAGE_READ") = int{DETAG_MESSAGE_READ};
  m.attr("MESSAGE_CONVERT") = int{DETAG_MESSAGE_CONVERT};
  m.attr("MESSAGE_WRITE") = int{DETAG_MESSAGE_WRITE};
  m.attr("MESSAGE_CLOSE") = int{DETAG_MESSAGE_CLOSE};
}
