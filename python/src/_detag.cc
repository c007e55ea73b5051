// The Python module's native part: libdetag's C interface, the interpreter
// lock released for every conversion so threads convert in parallel.
// Errors come back as libdetag's status codes; detag/__init__.py turns them
// into exceptions with detag's own messages.
#include <pybind11/pybind11.h>

#include <mutex>
#include <new>
#include <string>

#include <pybind11/stl.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include "batch_report.h"
#include "convert_file.h"
#include "detag/detag.h"
#include "html_name.h"
#include "shown_name.h"
#include "tree_walk.h"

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

py::object output_names(const py::bytes& input) {
  std::string stem;
  if (!detag::html_stem(std::string(input), stem)) return py::none();
  return py::make_tuple(py::bytes(detag::text_name(stem)), py::bytes(detag::tag_name(stem)));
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
  struct Event {
    std::optional<detag::TreeInput> input;
    std::string line;
    bool in_directory = false;
  };
  std::vector<Event> events;
  {
    py::gil_scoped_release unlocked;
    detag::TreeWalkEvents on;
    on.input = [&](detag::TreeInput&& in) {
      const bool in_directory = in.dir != nullptr;
      in.dir.reset();  // the walk lets go of the directory; the item names it
      events.push_back(Event{std::move(in), "", in_directory});
    };
    on.clash = [&](const std::string& path, const std::string& other) {
      events.push_back(Event{std::nullopt, detag::shown_name(path) + ": " +
                                               detag::shown_name("same output files as " + other + "; not converted")});
    };
    on.error = [&](const std::string& path, const std::string& message) {
      events.push_back(Event{std::nullopt, detag::shown_name(path) + ": " + detag::shown_name(message), false});
    };
    detag::TreeWalk(std::move(on)).run(paths);
  }
  py::list out;
  for (const Event& e : events) {
    if (!e.input) {
      out.append(py::make_tuple("error", py::bytes(e.line)));
      continue;
    }
    const detag::TreeInput& in = *e.input;
    // Found in a directory: its path is the text output's shown path but
    // for the output's own name, which lies in it.
    py::object dir = py::none();
    py::object listed = py::none();
    if (e.in_directory) {
      const std::string& shown = in.text_path;
      dir = py::bytes(shown.substr(0, shown.size() - in.text.size()));
    }
    if (in.listed) listed = py::make_tuple(in.listed->dev, in.listed->ino);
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
  std::vector<std::string> lines;
  std::size_t failed = 0;
  {
    py::gil_scoped_release unlocked;
    const auto say = [&](const std::string& path, const std::string& message) {
      lines.push_back(detag::shown_name(path) + ": " + detag::shown_name(message));
    };
    Fd base_fd;
    const int base_error = base ? open_directory(AT_FDCWD, *base, base_fd) : 0;
    const int from = base ? base_fd.get() : AT_FDCWD;
    // The items of a batch come a directory at a time: each is opened once.
    Fd dir_fd;
    std::optional<std::string> dir_open;
    int dir_error = 0;
    detag::ConvertFileOptions options;
    options.workers = 1;
    options.wait_for_reader = false;
    for (const auto& [dir, name, text, tag, path, text_path, tag_path, listed, size] : items) {
      (void)size;
      int error = base_error;
      if (error == 0 && dir && dir != dir_open) {
        dir_error = open_directory(from, *dir, dir_fd);
        dir_open = dir;
      }
      if (error == 0 && dir) error = dir_error;
      if (error != 0) {
        // As detag-batch says of an input it cannot open, with the reason.
        ++failed;
        detag::ConvertFileResult unopened;
        unopened.input_unopened = true;
        for (const std::string& m : detag::failure_messages(path, text_path, tag_path, unopened))
          say(path, m + ": " + std::strerror(error));
        continue;
      }
      options.listed.reset();
      if (listed) options.listed = detag::FileId{std::get<0>(*listed), std::get<1>(*listed)};
      const detag::ConvertFileResult r = detag::convert_file(dir ? dir_fd.get() : from, name, text, tag, options);
      if (!r.ok()) ++failed;
      for (const std::string& m : detag::failure_messages(path, text_path, tag_path, r)) say(path, m);
    }
  }
  return py::make_tuple(std::vector<py::bytes>(lines.begin(), lines.end()), failed);
}

py::bytes shown(const std::string& name) { return py::bytes(detag::shown_name(name)); }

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
  m.attr("OK") = int{DETAG_OK};
  m.attr("ERROR_READ") = int{DETAG_ERROR_READ};
  m.attr("ERROR_WRITE") = int{DETAG_ERROR_WRITE};
  m.attr("ERROR_MEMORY") = int{DETAG_ERROR_MEMORY};
  m.attr("ERROR_OPEN") = int{DETAG_ERROR_OPEN};
  m.attr("ERROR_CREATE") = int{DETAG_ERROR_CREATE};
  m.attr("ERROR_CLOSE") = int{DETAG_ERROR_CLOSE};
  m.attr("ERROR_ARGUMENT") = int{DETAG_ERROR_ARGUMENT};
  m.attr("ERROR_HOLD") = int{DETAG_ERROR_HOLD};
}
