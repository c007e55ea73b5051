#include "archive_batch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "document_writer.h"
#include "entry_reader.h"
#include "fd_io.h"
#include "folder_writer.h"
#include "held_bytes.h"
#include "html_name.h"
#include "pump.h"
#include "tunings.h"
#include "work_queue.h"
#ifdef DETAG_HAVE_LIBARCHIVE
#include "libarchive_reader.h"
#include "tar_writer.h"
#endif
#ifdef DETAG_HAVE_WARC
#include "warc_entry_reader.h"
#include "warc_output.h"
#include "warc_writer.h"
#endif

namespace detag {

namespace {

// A member as messages show it: "site.tar/docs/index.html".
std::string member_path(const std::string& archive, const std::string& member) { return archive + "/" + member; }

class Stream;

// One document in flight, from its reader through a worker to the writer.
struct Doc {
  Stream* stream = nullptr;
  std::string shown;  // the input as messages show it
  bool from_tree = false;
  TreeInput tree;   // a tree's file: opened by the worker
  HeldBytes input;  // an archive member's bytes
  // Or a member read in place by the worker: its bytes in the archive's
  // file.
  std::shared_ptr<ArchiveFile> file;
  std::uint64_t at = 0;
  std::uint64_t size = 0;
  std::string text_name;  // in the output
  std::string tag_name;
  std::string uri;
  std::string refers_to;
  HeldBytes text;
  HeldBytes tag;
  HeldBytes prepared;        // what the writer had the worker make of text and tag
  std::size_t reserved = 0;  // of the budget, until written
  std::vector<Said> failures;
  bool out_of_memory = false;  // in its conversion: failures could not be kept
  bool ready = false;          // converted, under the stream's lock
};

using DocPtr = std::shared_ptr<Doc>;
// Documents go to the workers a few at a time (kBatchDocs).
using DocBatch = std::vector<DocPtr>;

// What one thread feeding an output has found and not yet handed to the
// workers.
struct Pending {
  DocBatch docs;
  std::uint64_t bytes = 0;
};

// The WARC-Target-URI of a file or member, should it go into a WARC.
std::string source_uri(const std::string& path) {
#ifdef DETAG_HAVE_WARC
  return file_uri(path);
#else
  (void)path;
  return "";
#endif
}

OutputDocument output_of(const Doc& doc) {
  OutputDocument out;
  out.text_name = doc.text_name;
  out.tag_name = doc.tag_name;
  out.uri = doc.uri;
  out.refers_to = doc.refers_to;
  out.text = &doc.text;
  out.tag = &doc.tag;
  return out;
}

// An output with the ring of documents on their way into it, in the order
// they were found, and the thread that writes them.
class Stream {
 public:
  Stream(std::string shown, std::unique_ptr<DocumentWriter> writer, std::size_t ring, MemoryBudget& budget,
         BatchConsole& console)
      : shown_(std::move(shown)),
        writer_(std::move(writer)),
        ring_size_(ring),
        refill_(std::max<std::size_t>(ring / 4, 1)),
        budget_(budget),
        console_(console) {}

  // Whether a document may write `text` and `tag` into this output: the
  // first that names an output keeps it. False with the one that has it.
  bool claim(const std::string& text, const std::string& tag, const std::string& shown, std::string& other) {
    for (const std::string* name : {&text, &tag}) {
      const auto found = taken_.find(*name);
      if (found != taken_.end()) {
        other = found->second;
        return false;
      }
    }
    taken_.emplace(text, shown);
    taken_.emplace(tag, shown);
    return true;
  }

  // Takes its place in the ring if there is room; else false, and
  // push() waits for room.
  bool try_push(const DocPtr& doc) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ring_.size() >= ring_size_) return false;
    ring_.push_back(doc);
    return true;
  }
  // A full ring is waited on until a good part of it is free: a reader
  // woken for each document written hands the workers one at a time.
  void push(const DocPtr& doc) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return ring_.size() + refill_ <= ring_size_; });
    ring_.push_back(doc);
  }
  // A worker's batch (all of this stream's), once all of it is converted:
  // the writer is woken once a batch, and only for the document at the
  // front.
  void converted(const DocBatch& batch) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const DocPtr& doc : batch) doc->ready = true;
    if (ring_.front()->ready) ready_.notify_one();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }
  bool dead() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dead_;
  }

  // On the worker that converted it: the writer's own work on the
  // document, where it has some. Its outputs then give way to what was
  // made of them.
  void prepare(Doc& doc) {
    if (!doc.failures.empty() || doc.out_of_memory || !writer_->prepares()) return;
    doc.prepared.limit(std::max(doc.text.memory() + doc.tag.memory(), HeldBytes::memory_for(1)));
    try {
      if (!writer_->prepare(output_of(doc), doc.prepared) || doc.prepared.failed()) {
        doc.failures.push_back({Message::kUnableToConvert, doc.shown, 0});
        doc.prepared.clear();
      }
    } catch (const std::bad_alloc&) {
      // As a conversion that ran out of memory: this document fails, not
      // the process.
      doc.out_of_memory = true;
      doc.prepared.clear();
    }
    doc.text.clear();
    doc.tag.clear();
  }

  // The writer thread's work: each document once it is converted, in
  // order, until the ring is closed and empty.
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return (!ring_.empty() && ring_.front()->ready) || (closed_ && ring_.empty()); });
      if (ring_.empty()) break;
      DocPtr doc = std::move(ring_.front());
      ring_.pop_front();
      if (ring_.size() + refill_ <= ring_size_) room_.notify_one();
      const bool dead = dead_;
      lock.unlock();
      try {
        write(*doc, dead);
      } catch (const std::bad_alloc&) {
        out_of_memory(*doc);
      }
      lock.lock();
    }
  }

  // No writer could be started: the output is removed, and said to have
  // failed with `error`.
  void give_up(int error) {
    writer_->abandon();
    console_.failed();
    console_.error(shown_, {Message::kUnableToWrite, shown_, error});
  }

  // Puts the output in place, or removes it when it failed.
  void finish() {
    if (dead()) {
      writer_->abandon();
      return;
    }
    if (!writer_->commit()) output_failed();
  }

 private:
  void write(Doc& doc, bool dead) {
    if (doc.out_of_memory) {
      console_.failed();
      console_.error(doc.shown, {Message::kUnableToConvert, doc.shown, 0});
    } else if (!doc.failures.empty()) {
      console_.failed();
      for (const Said& said : doc.failures) console_.error(doc.shown, said);
    } else if (!dead) {
      OutputDocument out = output_of(doc);
      if (writer_->prepares()) out.prepared = &doc.prepared;
      if (!writer_->write(out)) {
        if (writer_->failed()) {
          std::lock_guard<std::mutex> lock(mutex_);
          dead_ = true;
        }
        if (writer_->failed()) {
          output_failed();
        } else {
          const WriteFailure& f = writer_->failure();
          console_.failed();
          console_.error(doc.shown, {f.create ? Message::kUnableToCreate : Message::kUnableToWrite, f.name, f.error});
        }
      }
    }
    console_.done(1, doc.from_tree ? doc.tree.size : 0);
    doc.text.clear();
    doc.tag.clear();
    doc.prepared.clear();
    budget_.give_back(doc.reserved);
  }
  // No memory left to write a document or say why: the output is given up
  // as if its write had failed, rather than the writer thread ending the
  // process with the output's temporary file left behind.
  void out_of_memory(Doc& doc) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dead_ = true;
    }
    console_.failed();
    try {
      console_.error(shown_, {Message::kUnableToWrite, shown_, ENOMEM});
    } catch (const std::bad_alloc&) {
    }
    console_.done(1, doc.from_tree ? doc.tree.size : 0);
    doc.text.clear();
    doc.tag.clear();
    budget_.give_back(doc.reserved);
  }
  void output_failed() {
    const WriteFailure& f = writer_->failure();
    console_.failed();
    console_.error(shown_, {Message::kUnableToWrite, f.name, f.error});
  }

  const std::string shown_;
  std::unique_ptr<DocumentWriter> writer_;
  const std::size_t ring_size_;
  const std::size_t refill_;  // room in the ring that wakes its reader
  MemoryBudget& budget_;
  BatchConsole& console_;
  // Only the thread feeding the stream claims names.
  std::unordered_map<std::string, std::string> taken_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable ready_;
  std::deque<DocPtr> ring_;
  bool closed_ = false;
  bool dead_ = false;
};

// Opens a tree's file as convert_file does: a listed file must still be the
// regular file listed; a directory is no file to read.
int open_tree_input(const TreeInput& in, int& error, bool& changed) {
  const int flags = O_RDONLY | O_CLOEXEC | (in.listed ? O_NONBLOCK | O_NOCTTY : 0);
  const int fd = openat(in.dir ? in.dir->fd() : AT_FDCWD, in.name.c_str(), flags);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    error = errno;
    if (fd >= 0) close(fd);
    return -1;
  }
  if (in.listed && (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != in.listed->dev ||
                    static_cast<std::uint64_t>(st.st_ino) != in.listed->ino)) {
    changed = true;
    close(fd);
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
    close(fd);
    return -1;
  }
  if (in.listed && fcntl(fd, F_SETFL, 0) != 0) {
    error = errno;
    close(fd);
    return -1;
  }
  return fd;
}

// A source that remembers the system's reason for a failed read.
class WatchedSource : public ByteSource {
 public:
  explicit WatchedSource(ByteSource& source) : source_(source) {}
  long read(char* buf, std::size_t n) override { return watched(source_.read(buf, n)); }
  long lend(const char*& p, std::size_t n) override { return watched(source_.lend(p, n)); }
  int error = 0;

 private:
  long watched(long got) {
    if (got == -1 && error == 0) error = errno != 0 ? errno : EIO;
    return got;
  }

  ByteSource& source_;
};

// A member's bytes read where they lie in the archive's file. The file
// ending before them is a read error: it was cut short since its reader
// looked.
class InPlaceSource : public ByteSource {
 public:
  InPlaceSource(int fd, std::uint64_t at, std::uint64_t size) : file_(fd, at + size), at_(at), left_(size) {}
  long read(char* buf, std::size_t n) override {
    if (left_ == 0) return 0;
    const long got = file_.read_at(buf, static_cast<std::size_t>(std::min<std::uint64_t>(n, left_)), at_);
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return -1;
    }
    at_ += static_cast<std::uint64_t>(got);
    left_ -= static_cast<std::uint64_t>(got);
    return got;
  }

 private:
  FdRandomSource file_;
  std::uint64_t at_;
  std::uint64_t left_;
};

// A worker's conversion of one document into its held outputs.
void convert_doc_or_throw(Doc& doc) {
  ConvertOptions options;
  ConvertStatus status;
  int read_error = 0;
  if (doc.from_tree) {
    int error = 0;
    bool changed = false;
    const int fd = open_tree_input(doc.tree, error, changed);
    if (fd < 0) {
      doc.failures.push_back(changed ? Said{Message::kChanged, "", 0} : Said{Message::kCantOpen, "", error});
    } else {
      FdSource file(fd);
      WatchedSource source(file);
      try {
        status = convert(source, &doc.text, &doc.tag, options);
      } catch (const std::bad_alloc&) {
        close(fd);
        throw;
      }
      read_error = source.error;
      if (close(fd) != 0 && status.ok()) doc.failures.push_back({Message::kUnableToClose, doc.shown, errno});
    }
    doc.tree.dir.reset();  // its directory is not held until it is written
  } else if (doc.file) {
    InPlaceSource in_place(doc.file->fd(), doc.at, doc.size);
    WatchedSource source(in_place);
    status = convert(source, &doc.text, &doc.tag, options);
    read_error = source.error;
  } else {
    const std::unique_ptr<ByteSource> held = doc.input.source();
    WatchedSource source(*held);
    status = convert(source, &doc.text, &doc.tag, options);
    read_error = source.error;
  }
  if (status.read_failed) doc.failures.insert(doc.failures.begin(), {Message::kUnableToRead, doc.shown, read_error});
  if (status.hold_failed) doc.failures.push_back({Message::kUnableToConvert, doc.shown, 0});
  // An output that could not be kept: its temporary file could not be made
  // or written.
  for (const HeldBytes* out : {&doc.text, &doc.tag}) {
    if (out->failed()) {
      doc.failures.push_back({Message::kUnableToConvert, doc.shown, 0});
      break;
    }
  }
}

void convert_doc(Doc& doc) {
  try {
    convert_doc_or_throw(doc);
  } catch (const std::bad_alloc&) {
    // The document is as unconverted as when a tag cannot be held. A
    // worker that threw would end the whole process, with the output's
    // temporary file left behind.
    doc.tree.dir.reset();
    doc.out_of_memory = true;
    doc.text.clear();
    doc.tag.clear();
  }
  doc.input.clear();
  doc.file.reset();
}

// What the document's outputs did not take of its share is free once it is
// converted and prepared.
void keep_only_held(Doc& doc, MemoryBudget& budget) {
  const std::size_t kept = doc.text.memory() + doc.tag.memory() + doc.prepared.memory();
  const std::size_t free = doc.reserved > kept ? doc.reserved - kept : 0;
  budget.give_back(free);
  doc.reserved -= free;
}

// The reader of an input archive of `kind`, over `fd` (which it closes):
// each kind of archive in is one case here. Null with errno when it cannot
// be read at all.
std::unique_ptr<EntryReader> open_entries(InputKind kind, int fd) {
#ifdef DETAG_HAVE_LIBARCHIVE
  if (kind == InputKind::kTarOrZip) return open_tar_or_zip(fd);
#endif
#ifdef DETAG_HAVE_WARC
  if (kind == InputKind::kWarc) return open_warc(fd);
#endif
  (void)kind;
  close(fd);
  errno = ENOTSUP;
  return nullptr;
}

// The writer of an output archive: each kind of archive out is one case
// here. Null with `failure` when it cannot be made.
std::unique_ptr<DocumentWriter> open_archive_output(const OutputTarget& target, WriteFailure& failure) {
#ifdef DETAG_HAVE_LIBARCHIVE
  if (target.kind == OutputKind::kTar) return open_tar_writer(target.path, target.compression, failure);
#endif
#ifdef DETAG_HAVE_WARC
  if (target.kind == OutputKind::kWarc)
    return open_warc_writer(target.path, target.compression == TarCompression::kGzip, failure);
#endif
  failure = {target.path, ENOTSUP, true};
  return nullptr;
}

class Batch {
 public:
  Batch(const BatchPlan& plan, const ArchiveBatchOptions& options, BatchConsole& console)
      : plan_(plan),
        options_(options),
        workers_(std::max(1u, options.workers)),
        console_(console),
        budget_(options.memory),
        queue_(batch_queue_size(workers_)),
        directories_(std::make_shared<DirectoryBudget>(options.directories)) {}

  void run() {
    start_workers();
    // However this ends, the workers are let go and joined: a thread left
    // joinable would end the whole process. What is thrown (memory running
    // out where no document can take the blame) goes on to the caller.
    try {
      if (plan_.output.kind != OutputKind::kFolder) {
        into_one_archive();
      } else {
        into_folder();
      }
    } catch (...) {
      stop_workers();
      throw;
    }
    stop_workers();
  }

 private:
  void start_workers() {
    try {
      for (unsigned i = 0; i < workers_; ++i) {
        pool_.emplace_back([this] {
          DocBatch batch;
          while (queue_.pop(batch)) {
            for (const DocPtr& doc : batch) {
              convert_doc(*doc);
              doc->stream->prepare(*doc);
              keep_only_held(*doc, budget_);
            }
            batch.front()->stream->converted(batch);
            batch.clear();
          }
        });
      }
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {  // the threads started so far do the work
    }
    if (pool_.empty()) throw std::system_error(EAGAIN, std::generic_category(), "no worker thread");
  }
  void stop_workers() {
    queue_.close();
    for (std::thread& t : pool_) t.join();
  }

  std::unique_ptr<Stream> open_stream(const std::string& shown, std::unique_ptr<DocumentWriter> writer) {
    return std::make_unique<Stream>(shown, std::move(writer), batch_queue_size(workers_), budget_, console_);
  }

  // Every PATH's outputs into the one output archive, PATH after PATH.
  void into_one_archive() {
    WriteFailure failure;
    std::unique_ptr<DocumentWriter> writer = open_archive_output(plan_.output, failure);
    if (!writer) {
      console_.failed();
      console_.error(plan_.output.path, {Message::kUnableToCreate, failure.name, failure.error});
      return;
    }
    const std::unique_ptr<Stream> stream = open_stream(plan_.output.path, std::move(writer));
    feed(*stream, [&] {
      for (const PlannedInput& in : plan_.inputs) {
        if (stream->dead()) break;
        if (in.kind == InputKind::kTree) {
          walk(in.path, *stream);
        } else {
          read_archive(in, *stream);
        }
      }
    });
  }

  // Runs the stream's writer on a thread of its own while this one feeds
  // it, then puts the output in place. With no thread to be had, nothing
  // is read and the output is removed.
  template <class Feeding>
  void feed(Stream& stream, Feeding feeding) {
    std::thread writing;
    try {
      writing = std::thread([&] { stream.run(); });
    } catch (const std::system_error& e) {
      stream.give_up(e.code().value());
      return;
    }
    try {
      feeding();
    } catch (...) {
      // The writer is let go and joined; the output, unfinished, is
      // removed with its writer.
      stream.close();
      writing.join();
      throw;
    }
    stream.close();
    writing.join();
    stream.finish();
  }

  // Trees into the folder, in order, on this thread; each archive into its
  // own tar there, read and written by threads of its own, side by side.
  void into_folder() {
    WriteFailure failure;
    std::unique_ptr<DocumentWriter> folder = open_folder_writer(plan_.output.path, failure);
    if (!folder) {
      console_.failed();
      console_.error(plan_.output.path, {Message::kUnableToCreate, failure.name, failure.error});
      return;
    }
    // As many archives at once as there are workers and the memory budget
    // has room for, each taken in turn by the next runner free: a thousand
    // archives never make a thousand threads or open a thousand outputs at
    // once.
    std::vector<const PlannedInput*> todo;
    for (const PlannedInput& in : plan_.inputs)
      if (in.kind != InputKind::kTree) todo.push_back(&in);
    std::atomic<std::size_t> next{0};
    // An archive that runs out of memory fails alone: thrown out of its
    // thread, it would end the process.
    const auto runner = [this, &todo, &next] {
      for (std::size_t i = next++; i < todo.size(); i = next++) {
        try {
          one_archive_into_folder(*todo[i]);
        } catch (const std::bad_alloc&) {
          console_.failed();
          try {
            console_.error(todo[i]->path, {Message::kUnableToWrite, todo[i]->output, ENOMEM});
          } catch (const std::bad_alloc&) {
          }
        }
      }
    };
    std::vector<std::thread> archives;
    try {
      const std::size_t at_once =
          std::min<std::size_t>({todo.size(), workers_, std::max<std::size_t>(budget_.most() / kArchiveMemoryEach, 1)});
      for (std::size_t i = 0; i < at_once; ++i) archives.emplace_back(runner);
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    if (archives.empty()) runner();  // this thread reads them, one after another, before the trees
    const auto join_archives = [&archives] {
      for (std::thread& t : archives) t.join();
    };
    try {
      const std::unique_ptr<Stream> trees = open_stream(plan_.output.path, std::move(folder));
      feed(*trees, [&] {
        for (const PlannedInput& in : plan_.inputs)
          if (in.kind == InputKind::kTree) walk(in.path, *trees);
      });
    } catch (...) {
      join_archives();
      throw;
    }
    join_archives();
  }

  void one_archive_into_folder(const PlannedInput& in) {
    // A WARC's records have no names: into a WARC of their own.
    OutputTarget target;
    target.kind = in.kind == InputKind::kWarc ? OutputKind::kWarc : OutputKind::kTar;
    if (in.kind == InputKind::kWarc) target.compression = TarCompression::kGzip;
    target.path = in.output;
    WriteFailure failure;
    std::unique_ptr<DocumentWriter> writer = open_archive_output(target, failure);
    if (!writer) {
      console_.failed();
      console_.error(in.path, {Message::kUnableToCreate, failure.name, failure.error});
      return;
    }
    const std::unique_ptr<Stream> stream = open_stream(in.output, std::move(writer));
    feed(*stream, [&] { read_archive(in, *stream); });
  }

  // The document into its place in the output's ring, and to the workers
  // with the others pending. Nothing pending is left behind a wait: the
  // writer may be waiting for it.
  // `unqueued` is the document's share of the budget until then: from there
  // its writer gives it back.
  void enqueue(Stream& stream, const DocPtr& doc, Pending& pending, std::uint64_t bytes, std::size_t& unqueued) {
    // Room for the whole batch first: once the document is in the ring,
    // nothing may fail before it is pending too.
    pending.docs.reserve(kBatchDocs);
    doc->stream = &stream;
    if (!stream.try_push(doc)) {
      flush(pending);
      stream.push(doc);
    }
    pending.docs.push_back(doc);
    unqueued = 0;
    pending.bytes += bytes;
    if (pending.docs.size() >= kBatchDocs || pending.bytes >= kBatchBytes) flush(pending);
  }
  void flush(Pending& pending) {
    if (pending.docs.empty()) return;
    queue_.push(std::move(pending.docs));
    pending.docs = DocBatch();
    pending.bytes = 0;
  }
  // No memory left to read an input on: what is pending never reaches a
  // worker, so each of its documents is failed here, for the writer
  // waiting on it; the input's reading ends, what was written kept.
  void out_of_memory(const std::string& shown, Stream& stream, Pending& pending, std::size_t& reserved) {
    for (DocPtr& doc : pending.docs) {
      doc->out_of_memory = true;
      doc->input.clear();
    }
    if (!pending.docs.empty()) stream.converted(pending.docs);
    pending.docs.clear();
    pending.bytes = 0;
    budget_.give_back(reserved);
    reserved = 0;
    console_.failed();
    try {
      console_.error(shown, {Message::kUnableToConvert, shown, 0});
    } catch (const std::bad_alloc&) {
    }
  }
  // The budget, once what is pending is on its way if it must be waited
  // for.
  std::size_t take(std::size_t n, Pending& pending) {
    std::size_t got = 0;
    if (budget_.try_take(n, got)) return got;
    flush(pending);
    return budget_.take(n);
  }

  // What a document may hold in memory: its input whole when it is held,
  // and each output as much again and a little.
  std::size_t output_share(std::uint64_t input) const {
    return HeldBytes::memory_for(std::min<std::uint64_t>(input + kOutputSlack, kMostOutputHeld));
  }

  void walk(const std::string& root, Stream& stream) {
    Pending pending;
    std::size_t unqueued = 0;  // of the budget, taken for a document not yet in the ring
    struct stat st {};
    const bool root_is_file = stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    TreeWalkEvents events;
    events.input = [&](TreeInput&& input) {
      if (stream.dead()) return;  // its output failed and is gone: nothing more to convert for it
      console_.found(1, input.size);
      auto doc = std::make_shared<Doc>();
      doc->from_tree = true;
      doc->shown = input.path;
      doc->text_name = tree_output_path(root, root_is_file, input.text_path);
      doc->tag_name = tree_output_path(root, root_is_file, input.tag_path);
      if (plan_.output.kind == OutputKind::kWarc) doc->uri = source_uri(input.path);
      std::string other;
      if (!stream.claim(doc->text_name, doc->tag_name, doc->shown, other)) {
        console_.failed();
        console_.error(doc->shown, {Message::kSameOutputs, other, 0});
        console_.done(1, input.size);
        return;
      }
      const std::size_t share = output_share(input.size);
      doc->text.limit(share);
      doc->tag.limit(share);
      doc->reserved = take(2 * share, pending);
      unqueued = doc->reserved;
      const std::uint64_t size = input.size;
      doc->tree = std::move(input);
      enqueue(stream, doc, pending, size, unqueued);
      // The walk waits for directories that inputs hold: none is left
      // pending behind it.
      flush(pending);
    };
    events.clash = [&](const std::string& path, const std::string& other) {
      console_.failed();
      console_.error(path, {Message::kSameOutputs, other, 0});
    };
    events.error = [&](const std::string& path, const Said& said) {
      console_.failed();
      console_.error(path, said);
    };
    // Archives inside a tree are left alone, and counted.
    events.passed_over = [&](const std::string& name) {
      if (archive_name(name)) console_.passed_over();
    };
    try {
      TreeWalk walk(std::move(events), directories_);
      walk.run({root});
      flush(pending);
    } catch (const std::bad_alloc&) {
      out_of_memory(root, stream, pending, unqueued);
    }
  }

  void read_archive(const PlannedInput& in, Stream& stream) {
    const std::string& path = in.path;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
      const int e = errno;
      if (fd >= 0) close(fd);
      console_.failed();
      console_.error(path, {Message::kCannotReadArchive, "", e});
      return;
    }
    const std::unique_ptr<EntryReader> reader = open_entries(in.kind, fd);
    if (!reader) {
      console_.failed();
      console_.error(path, {Message::kCannotReadArchive, "", errno});
      return;
    }
    console_.found(0, static_cast<std::uint64_t>(st.st_size));
    std::uint64_t counted = 0;
    const auto progress = [&] {
      const std::uint64_t now = reader->bytes_read();
      if (now > counted) console_.done(0, now - counted);
      counted = std::max(counted, now);
    };
    std::unique_ptr<char[]> copy;
    Pending pending;
    std::size_t unqueued = 0;  // of the budget, taken for a member not yet in the ring
    try {
      read_entries(path, in.kind == InputKind::kWarc, *reader, stream, pending, unqueued, copy, progress);
      flush(pending);
    } catch (const std::bad_alloc&) {
      out_of_memory(path, stream, pending, unqueued);
    }
    progress();
  }

  template <class Progress>
  // records: a WARC's, which never clash.
  void read_entries(const std::string& path, bool records, EntryReader& reader_ref, Stream& stream, Pending& pending,
                    std::size_t& unqueued, std::unique_ptr<char[]>& copy, Progress& progress) {
    EntryReader* const reader = &reader_ref;
    Entry entry;
    while (!stream.dead()) {
      const EntryReader::Next next = reader->next(entry);
      progress();
      if (next == EntryReader::Next::kEnd) break;
      if (next == EntryReader::Next::kDamaged) {
        damaged(path, damage_place(*reader, "offset " + std::to_string(reader->bytes_read())), reader->damage());
        break;
      }
      if (!entry.passed_over.empty()) {
        console_.passed_over();
        continue;
      }
      const std::string shown = member_path(path, entry.name);
      std::string stem;
      html_stem(entry.name, stem);
      auto doc = std::make_shared<Doc>();
      doc->shown = shown;
      // A record's own URI; a member's, made from the working folder, only
      // for a WARC out, the one output that names sources.
      if (records) {
        doc->uri = entry.name;
      } else if (plan_.output.kind == OutputKind::kWarc) {
        doc->uri = source_uri(shown);
      }
      doc->refers_to = entry.record_id;
      // A document however it ends: counted as one in the summary, as a
      // page of a tree that clashes is.
      console_.found(1, 0);
      // Records go only into WARCs, whose outputs have no names to clash
      // or to lead outside.
      if (!records && (!member_output_path(text_name(stem), doc->text_name) ||
                       !member_output_path(tag_name(stem), doc->tag_name))) {
        console_.failed();
        console_.error(shown, {Message::kOutsideOutput, "", 0});
        console_.done(1, 0);
        continue;
      }
      std::string other;
      if (!records && !stream.claim(doc->text_name, doc->tag_name, shown, other)) {
        console_.failed();
        console_.error(shown, {Message::kSameOutputs, other, 0});
        console_.done(1, 0);
        continue;
      }
      const bool in_place = entry.in_place.has_value();
      const bool held = !in_place && entry.size && *entry.size < kHeldMemberBelow;
      const std::uint64_t size = entry.size ? *entry.size : 0;
      const std::size_t share = output_share(held || in_place ? size : kMostOutputHeld);
      const std::size_t in_memory = held ? HeldBytes::memory_for(size) : 0;
      doc->input.limit(in_memory);
      doc->text.limit(share);
      doc->tag.limit(share);
      doc->reserved = take(in_memory + 2 * share, pending);
      unqueued = doc->reserved;
      if (in_place) {
        doc->file = reader->in_place_file();
        doc->at = *entry.in_place;
        doc->size = size;
      } else if (!read_member(*reader, *doc, copy)) {
        unqueued = 0;
        budget_.give_back(doc->reserved);
        console_.done(1, 0);
        if (doc->input.failed()) {
          // No temporary file for a large member: it alone is left out.
          console_.failed();
          console_.error(shown, {Message::kUnableToConvert, shown, 0});
          continue;
        }
        progress();
        if (reader->entry_damaged()) {
          // Its document alone: the archive reads on.
          console_.failed();
          console_.error(shown, {Message::kUnableToConvert,
                                 "the record at " + damage_place(*reader, "") + " (" + reader->damage() + ")", 0});
          continue;
        }
        damaged(path, damage_place(*reader, entry.name), reader->damage());
        break;
      }
      enqueue(stream, doc, pending, size, unqueued);
    }
  }

  // The member's bytes into doc.input, read to their end; false when the
  // archive is damaged there (or a large member could not be kept).
  static bool read_member(EntryReader& reader, Doc& doc, std::unique_ptr<char[]>& copy) {
    // Straight into the held blocks while they take it.
    for (;;) {
      std::size_t n = 0;
      char* room = doc.input.room(n);
      if (room == nullptr) break;
      const long got = reader.read(room, n);
      if (got < 0) return false;
      if (got == 0) return true;
      doc.input.filled(static_cast<std::size_t>(got));
    }
    if (!copy) copy.reset(new char[kArchiveCopyBlock]);
    for (;;) {
      const long n = reader.read(copy.get(), kArchiveCopyBlock);
      if (n < 0) return false;
      if (n == 0) return true;
      if (!doc.input.write(copy.get(), static_cast<std::size_t>(n))) return false;
    }
  }

  static std::string damage_place(const EntryReader& reader, const std::string& otherwise) {
    std::string place = reader.damage_place();
    return place.empty() ? otherwise : place;
  }

  void damaged(const std::string& path, const std::string& where, const std::string& words) {
    console_.failed();
    console_.error(path, {Message::kArchiveDamaged, where + " (" + words + ")", 0});
  }

  const BatchPlan& plan_;
  const ArchiveBatchOptions options_;
  const unsigned workers_;
  BatchConsole& console_;
  MemoryBudget budget_;
  WorkQueue<DocBatch> queue_;
  std::shared_ptr<DirectoryBudget> directories_;
  std::vector<std::thread> pool_;
};

}  // namespace

void run_archive_batch(const BatchPlan& plan, const ArchiveBatchOptions& options, BatchConsole& console) {
  Batch batch(plan, options, console);
  batch.run();
}

}  // namespace detag
