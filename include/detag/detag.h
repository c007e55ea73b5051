/* libdetag: the text and the tags of an HTML document, as detag writes them.
 *
 * The text output is the document with every tag removed, whitespace runs
 * collapsed to one blank and a fixed layout for common tags; the tag output
 * lists the document's tags one entry per line, an opening tag and its
 * closing tag paired on one line. Both use DOS line ends (CR LF), and the
 * input is read as DOS text: every CR is dropped and a 1Ah byte ends it.
 * The bytes are exactly those of the files detag writes.
 *
 * Every function returns a status (DETAG_OK or one of the errors below) or
 * a value; none throws, aborts or lets a signal end the process. The
 * library keeps no global state: any number of conversions may run at once
 * in different threads, each with its own converter.
 *
 * This header is C99 and C++. */
#ifndef DETAG_DETAG_H
#define DETAG_DETAG_H

#include <stddef.h>
#include <stdint.h>

/* DETAG_VERSION_MAJOR, _MINOR, _PATCH and DETAG_VERSION_STRING. */
#include "detag/version.h"

#if defined(__GNUC__)
#define DETAG_API __attribute__((visibility("default")))
#else
#define DETAG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, "MAJOR.MINOR.PATCH": that of the library loaded,
 * which may be newer than the header a program was built with. */
DETAG_API const char *detag_version(void);

enum {
  DETAG_OK = 0,
  DETAG_ERROR_READ = 1,     /* reading the input failed */
  DETAG_ERROR_WRITE = 2,    /* a sink refused bytes, or writing or closing an output file failed */
  DETAG_ERROR_MEMORY = 3,   /* memory ran out */
  DETAG_ERROR_OPEN = 4,     /* the input file could not be opened, or is a directory */
  DETAG_ERROR_CREATE = 5,   /* an output file could not be created, or its name leads to the input
                               (or, for the tag output, to the text output) */
  DETAG_ERROR_CLOSE = 6,    /* closing the input file failed */
  DETAG_ERROR_ARGUMENT = 7, /* a null pointer where one is not allowed, an input name without an
                               HTML extension, or a converter that has finished, is called from
                               its own sink, or is used in a child after fork() */
  DETAG_ERROR_HOLD = 8,     /* a tag too long for memory could not be kept in a temporary file,
                               or memory ran out in the middle of the conversion */
  DETAG_ERROR_STOPPED = 9   /* a callback of detag_walk or detag_file_messages asked to stop */
};

/* A sentence saying what `status` means; never null. */
DETAG_API const char *detag_strerror(int status);

/* Receives output bytes in order, `size` of them at `data` (size > 0).
 * Returns 0 to go on, non-zero to stop: the conversion then returns
 * DETAG_ERROR_WRITE, after giving the other output what it can. */
typedef int (*detag_write_fn)(void *user, const char *data, size_t size);

/* Converts the whole document at once: `data` holds the raw bytes of an
 * HTML file as detag reads it (CRs are dropped here, and the input ends at
 * the first 1Ah). `text` receives the text output, `tag` the tag output;
 * either may be null, and its bytes are then dropped. Both sinks are
 * called on the calling thread and have had all their bytes when this
 * returns. A tag longer than 64 KiB keeps its rest in an unnamed temporary
 * file in $TMPDIR or /tmp. */
DETAG_API int detag_convert(const char *data, size_t size, detag_write_fn text, detag_write_fn tag, void *user);

/* The same, fed in pieces of any size (zero included): the outputs are the
 * same bytes whatever the pieces, a tag or a whitespace run cut by the end
 * of one piece going on in the next. The conversion runs on a thread of the
 * converter's own, which blocks every signal, but the sinks are called on the caller's thread, in
 * order, only while feed or finish runs, so a sink may use thread-local
 * state, a deep stack or an interpreter's lock. Output may lag behind the
 * input by up to one buffer (128 KiB) per output; finish delivers the rest.
 * A feed returns once its whole piece is converted and its output handed
 * on; a piece that makes much more text than itself holds the conversion
 * until the sinks have taken each part, so a converter holds little
 * memory whatever it is fed. A converter is used by one thread at a time.
 * A sink that calls its own converter's feed or finish gets
 * DETAG_ERROR_ARGUMENT and the call in progress goes on; one that frees it
 * ends the call in progress, which returns DETAG_ERROR_ARGUMENT and frees
 * the converter as it returns, calling no sink again. */
typedef struct detag_converter detag_converter;

/* A new converter; null when out of memory or threads. */
DETAG_API detag_converter *detag_converter_new(detag_write_fn text, detag_write_fn tag, void *user);
/* Hands the converter `size` bytes at `data`, which the caller may reuse as
 * soon as this returns. A sink's refusal, or any other failure, is
 * returned by the feed that met it. After finish or after an error it does
 * nothing and returns DETAG_ERROR_ARGUMENT, or the error, again. In a child
 * process made by fork() after the converter was, it does nothing and
 * returns DETAG_ERROR_ARGUMENT at once (the converter's thread stayed in
 * the parent), as does a feed or finish in progress in a child that a sink
 * made, once the sink returns; a converter made in the child works. */
DETAG_API int detag_converter_feed(detag_converter *c, const char *data, size_t size);
/* Ends the input and delivers what is left of both outputs. After an
 * earlier error it returns that error; called twice, or in a child after
 * fork(), DETAG_ERROR_ARGUMENT. */
DETAG_API int detag_converter_finish(detag_converter *c);
/* Frees the converter, finished or not (null is allowed). A converter not
 * finished calls no sink again. In a child after fork() it returns at once
 * and leaves the converter's memory (a few hundred KiB) to the child: what
 * the parent's thread held cannot be taken apart safely there. */
DETAG_API void detag_converter_free(detag_converter *c);

/* Converts one HTML file into two named files, exactly as detag converts it:
 * a large regular file in chunks by `workers` threads (0: every usable
 * processor; 1: the one pass; never more than 16, nor than the file has
 * chunks of 512 KiB, whatever is asked), an existing output overwritten
 * from its start, and an output refused whose name leads to the input or
 * (for `tag`) to `text`. `text` and `tag` both null: detag's names next to
 * the input (STEM.txt and STEM_tag.txt for STEM.htm, .HTM, .html or
 * .HTML), and an input name without one of those extensions is
 * DETAG_ERROR_ARGUMENT. Where several things fail, the status is the first
 * of: open, create, read, hold, write, close. */
DETAG_API int detag_convert_file(const char *input, const char *text, const char *tag, unsigned workers);

/* Trees of files, as detag-batch converts them.
 *
 * The structs a caller hands in begin with their size: set it to
 * sizeof(the struct). A struct from an older, shorter header is taken as
 * it is, the fields it lacks at their defaults; a size smaller than the
 * first version's, or larger than the library knows, is
 * DETAG_ERROR_ARGUMENT (a field the library does not know could not be
 * honoured). The structs the library hands to a callback begin with their
 * size too, that of the library's own, never less than the header's. */

/* A file converted in chunks when it has at least this many bytes (and
 * more than one worker may take it). */
DETAG_API uint64_t detag_chunk_threshold(void);

/* The messages of a batch, by number: detag-batch shows each as "PATH: "
 * then the words below, NAME being the name the message quotes and REASON
 * the system's reason where it gave one. */
enum {
  DETAG_MESSAGE_CANT_OPEN = 1,      /* "Can't open this HTML file.[: REASON]" */
  DETAG_MESSAGE_CHANGED = 2,        /* "changed since it was listed; not converted" */
  DETAG_MESSAGE_CREATE = 3,         /* "Unable to create NAME[: REASON]" */
  DETAG_MESSAGE_READ = 4,           /* "Unable to read NAME[: REASON]" */
  DETAG_MESSAGE_CONVERT = 5,        /* "Unable to convert NAME" (a tag not held) */
  DETAG_MESSAGE_WRITE = 6,          /* "Unable to write NAME[: REASON]" */
  DETAG_MESSAGE_CLOSE = 7,          /* "Unable to close NAME[: REASON]" */
  DETAG_MESSAGE_CLASH = 8,          /* "same output files as NAME; not converted" */
  DETAG_MESSAGE_NOT_HTML = 9,       /* "Not a valid HTML file.[: REASON]" */
  DETAG_MESSAGE_MOVED = 10,         /* "moved while it was walked; the rest of it is left out" */
  DETAG_MESSAGE_UNREADABLE = 11,    /* "cannot read this directory (REASON)" */
  DETAG_MESSAGE_REST_UNREAD = 12,   /* "cannot read this directory (REASON); the rest of it is left out" */
  DETAG_MESSAGE_UNENTERABLE = 13,   /* "cannot enter this directory (REASON)" */
  DETAG_MESSAGE_ENTRY_UNSEEN = 14,  /* "cannot look at this entry (REASON)" */
  DETAG_MESSAGE_DAMAGED = 15,       /* "damaged at NAME; the rest of it is left out" (NAME: a member or an offset) */
  DETAG_MESSAGE_OUTSIDE = 16,       /* "names a place outside the output; not converted" */
  DETAG_MESSAGE_ARCHIVE_UNREAD = 17 /* "cannot read this archive (REASON)" */
};

/* One message said of one path. */
typedef struct detag_message {
  size_t size;      /* sizeof(detag_message) */
  int id;           /* DETAG_MESSAGE_... */
  int error;        /* the system's reason, an errno value; 0 for none */
  const char *path; /* what it is said of */
  const char *name; /* the name it quotes, for those that quote one (else ignored) */
} detag_message;

/* Formats the message into `buf`, snprintf's way: at most size - 1 bytes
 * and a NUL (nothing at all for size 0, when buf may be null). Returns
 * the length of the whole text, NUL not counted, or -DETAG_ERROR_ARGUMENT
 * (an unknown id or flag, a bad size, a null pointer where a text is
 * needed) or -DETAG_ERROR_MEMORY. flags 0: the message's words alone, as
 * they are ("Unable to create ro/page.txt: Permission denied"); the path
 * is not needed. DETAG_FORMAT_LINE: the line detag-batch prints after
 * "detag-batch: ", the path, ": " and the words, each with its control
 * bytes escaped as detag_shown_name escapes them. */
#define DETAG_FORMAT_LINE 1u
DETAG_API long detag_format_message(char *buf, size_t size, const detag_message *message, unsigned flags);

/* `length` bytes at `name` (NULs included) as detag-batch shows a name in
 * a message: every byte below 20h and 7Fh escaped (\a \b \t \n \v \f \r,
 * else a backslash and three octal digits, \033), the others as they are.
 * Into `buf` as detag_format_message does; returns the length, or
 * -DETAG_ERROR_ARGUMENT. */
DETAG_API long detag_shown_name(char *buf, size_t size, const char *name, size_t length);

/* detag's name for an output of the HTML file `input`: STEM.txt
 * (DETAG_OUTPUT_TEXT) or STEM_tag.txt (DETAG_OUTPUT_TAG) for STEM.htm,
 * .HTM, .html or .HTML. Into `buf` as detag_format_message does; returns
 * the length, or -DETAG_ERROR_ARGUMENT for any other name. */
enum { DETAG_OUTPUT_TEXT = 0, DETAG_OUTPUT_TAG = 1 };
DETAG_API long detag_output_name(char *buf, size_t size, const char *input, int which);

/* An input the walk found. Every pointer, and dirfd, is good only while
 * the callback runs: dup() the descriptor (or open `directory` again) to
 * convert the file later. The descriptor is the walk's own: a callback
 * that closed it would have the walk read whatever took its number. */
typedef struct detag_walk_input {
  size_t size;           /* the library's sizeof(detag_walk_input) */
  int dirfd;             /* what name, text and tag are relative to: the directory the walk found
                            the file in, or AT_FDCWD for a file named as a path */
  const char *directory; /* that directory's path as the walk reached it, ending in '/'; null for a
                            file named as a path */
  const char *name;      /* the input, and its outputs' names */
  const char *text;
  const char *tag;
  /* The three as messages show them (not escaped). */
  const char *path;
  const char *text_path;
  const char *tag_path;
  /* Bytes, when the walk saw it. */
  uint64_t file_size;
  /* Non-zero for a file found in a directory: dev and ino are what the
   * walk saw under the name (see detag_file_options). */
  int listed;
  uint64_t dev;
  uint64_t ino;
} detag_walk_input;

/* Return 0 to go on, non-zero to stop: the call then returns
 * DETAG_ERROR_STOPPED, calling no callback again. */
typedef int (*detag_input_fn)(void *user, const detag_walk_input *input);
typedef int (*detag_message_fn)(void *user, const detag_message *message);

typedef struct detag_walk_callbacks {
  size_t size;              /* sizeof(detag_walk_callbacks) */
  detag_input_fn input;     /* each input, once; may be null */
  detag_message_fn message; /* each path not converted or not walked in full, a clash included;
                               may be null */
} detag_walk_callbacks;

/* Walks the `count` paths as detag-batch does, calling back on the calling
 * thread for each input to convert and each message, in detag-batch's
 * order: a directory walked to any depth, its HTML files (hidden ones too,
 * links to files followed, links to directories not) taken once each,
 * whatever reaches them; of two that would write the same output, the
 * first in byte order of the names converted and the other a
 * DETAG_MESSAGE_CLASH quoting it; a named path that is not an HTML name
 * nor a directory a DETAG_MESSAGE_NOT_HTML. Holds at most a few
 * directories open. DETAG_OK once every path is walked (the messages say
 * what was not), DETAG_ERROR_STOPPED, DETAG_ERROR_MEMORY or
 * DETAG_ERROR_ARGUMENT. */
DETAG_API int detag_walk(const char *const *paths, size_t count, const detag_walk_callbacks *callbacks, void *user);

/* How detag_convert_file_at converts. Null options are detag's own, those
 * of detag_convert_file: every processor, a FIFO output waited on, the
 * input whatever its name leads to. */
typedef struct detag_file_options {
  size_t size;         /* sizeof(detag_file_options) */
  unsigned workers;    /* as detag_convert_file's (default 0); detag-batch gives 1 */
  int wait_for_reader; /* non-zero (as with null options): an output that is a FIFO waits for a
                          reader, as detag waits; 0 (detag-batch): one nobody reads is refused */
  int listed;          /* non-zero: the input must still be the regular file dev, ino (as the walk
                          saw it), and is opened without waiting, a FIFO never waited on;
                          else DETAG_FAILED_CHANGED. 0: whatever the name leads to */
  uint64_t dev;
  uint64_t ino;
} detag_file_options;

/* What failed, each bit of detag_file_result's failures. */
enum {
  DETAG_FAILED_OPEN = 1 << 0,        /* the input could not be opened, or is a directory */
  DETAG_FAILED_CHANGED = 1 << 1,     /* the input is no longer the file listed */
  DETAG_FAILED_TEXT_CREATE = 1 << 2, /* the text output could not be created, or leads to the input */
  DETAG_FAILED_TAG_CREATE = 1 << 3,  /* the same for the tag output (or it leads to the text output) */
  DETAG_FAILED_READ = 1 << 4,
  DETAG_FAILED_TEXT_WRITE = 1 << 5, /* a write or the close of the text output failed */
  DETAG_FAILED_TAG_WRITE = 1 << 6,
  DETAG_FAILED_HOLD = 1 << 7, /* a tag could not be held, or memory ran out converting */
  DETAG_FAILED_CLOSE = 1 << 8 /* closing the input failed */
};

/* What became of one file: every failure, not just the first, and the
 * system's reasons (errno values, 0 where it gave none): input_error for
 * opening or reading the input, text_error and tag_error for either
 * failure of each output, close_error for closing the input. */
typedef struct detag_file_result {
  size_t size;       /* sizeof(detag_file_result), set by the caller */
  int status;        /* what detag_convert_file_at returned */
  unsigned failures; /* DETAG_FAILED_ bits */
  int input_error;
  int text_error;
  int tag_error;
  int close_error;
} detag_file_result;

/* Converts `input` into `text` and `tag`, all three relative to the
 * directory `dirfd` (or AT_FDCWD; it stays open), as detag_convert_file
 * does, with no path longer than a name ever spelt out. `text` and `tag`
 * both null: detag's names next to the input. `result`, when not null,
 * receives every failure and its reason. The status is
 * detag_convert_file's (DETAG_ERROR_OPEN for a file changed since it was
 * listed). */
DETAG_API int detag_convert_file_at(int dirfd, const char *input, const char *text, const char *tag,
                                    const detag_file_options *options, detag_file_result *result);

/* Calls `fn` with each message detag-batch prints for `result` (none when
 * nothing failed), in its order; `path`, `text_path` and `tag_path` are
 * the input's and outputs' names as the messages show them. DETAG_OK,
 * DETAG_ERROR_STOPPED, DETAG_ERROR_MEMORY or DETAG_ERROR_ARGUMENT. */
DETAG_API int detag_file_messages(const detag_file_result *result, const char *path, const char *text_path,
                                  const char *tag_path, detag_message_fn fn, void *user);

/* Archives: provided by libdetag_archive, not by libdetag (link
 * -ldetag_archive, or pkg-config detag-archive or detag-archive-static, or
 * CMake's detag::detag_archive), built only where libarchive is; libdetag
 * itself reads no archive and depends on no archive library.
 *
 * An archive is converted as detag-batch -o converts one: each HTML member
 * (a name ending in .htm, .HTM, .html or .HTML) as detag converts it, links
 * and other members passed over and counted, the outputs written in the
 * archive's order. The output is written under a hidden temporary name in
 * its folder and renamed into place once it is closed whole, so a reader
 * never sees half of one; a conversion cut short (its process killed)
 * leaves the output as it was, beside it only a temporary named
 * ".NAME.XXXXXX", and an output that fails is removed. */

/* How detag_convert_archive converts. Null options: every processor. */
typedef struct detag_archive_options {
  size_t size;      /* sizeof(detag_archive_options) */
  unsigned workers; /* threads converting documents: 0 (default) one per usable processor; at most
                       4096, as detag-batch's -j */
} detag_archive_options;

/* What one conversion did: the counts of detag-batch's summary. */
typedef struct detag_archive_result {
  size_t size;          /* sizeof(detag_archive_result), set by the caller */
  uint64_t documents;   /* documents taken from the archive, converted or said not to be */
  uint64_t passed_over; /* members that are no document: links, folders, other names */
  uint64_t failures;    /* what was not converted in full, as detag-batch counts it: a document,
                           the archive past a damage, or the output */
  uint64_t bytes_read;  /* bytes of the archive read, as they are on disk */
} detag_archive_result;

/* Converts the archive `input` (a tar, plain or compressed as libarchive
 * reads it, a zip, or a WARC file where the library reads WARCs, told by
 * its content) into `output`, which is what detag-batch's -o takes: a
 * folder ("DIR/", or an existing folder), made if need be, the outputs
 * then going into DIR/ and the name detag_archive_output_name gives; or
 * FILE.tar, FILE.tar.gz or FILE.tar.zst, the outputs in that tar (a WARC's
 * records have no names: not into a tar); or FILE.warc or FILE.warc.gz,
 * one conversion record per output, as detag-batch(1) describes them. `message` (may be null) is
 * called on the calling thread with each message detag-batch would print,
 * in the order they are said; the conversion itself runs on threads of
 * its own. A non-zero return stops the messages, not the conversion, and
 * the call then returns DETAG_ERROR_STOPPED once it is over. `result`,
 * when not null, receives the counts.
 *
 * DETAG_OK when nothing failed. Otherwise the first of these that applies:
 * DETAG_ERROR_ARGUMENT (a null name, a bad struct, an output that is no
 * folder nor tar or WARC name, a WARC into a tar, an input that is no archive: a folder, an HTML
 * name, a file of no archive format; nothing is read or written),
 * DETAG_ERROR_OPEN (the input could not be opened or read at all),
 * DETAG_ERROR_CREATE (the output could not be made, or leads to the input,
 * or a member's outputs clash with an earlier member's or name a place
 * outside the output), DETAG_ERROR_READ (the archive is damaged: what came
 * before the damage is kept and the output closed valid),
 * DETAG_ERROR_HOLD, DETAG_ERROR_WRITE (the output could not be written:
 * nothing of it is left), DETAG_ERROR_MEMORY (out of memory or threads);
 * the messages say what and where. */
DETAG_API int detag_convert_archive(const char *input, const char *output, const detag_archive_options *options,
                                    detag_message_fn message, void *user, detag_archive_result *result);

/* The name, without a folder, of the archive detag_convert_archive writes
 * into a folder for the archive `input`: its last component without its
 * archive suffixes, then ".tar" ("site.tar.gz" and "site.zip" give
 * "site.tar"); for a WARC, NAME.warc.gz ("crawl.warc" and
 * "crawl.warc.gz" give "crawl.warc.gz"). Into `buf` as detag_format_message does; returns the
 * length, -DETAG_ERROR_OPEN for an input that cannot be looked at, or
 * -DETAG_ERROR_ARGUMENT for one that is no archive. */
DETAG_API long detag_archive_output_name(char *buf, size_t size, const char *input);

#ifdef __cplusplus
}
#endif

#endif
