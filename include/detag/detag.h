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
  DETAG_ERROR_HOLD = 8      /* a tag too long for memory could not be kept in a temporary file,
                               or memory ran out in the middle of the conversion */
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

#ifdef __cplusplus
}
#endif

#endif
