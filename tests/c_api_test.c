/* The C interface as a C program sees it: every function, built as C99
 * with every warning. Prints each failed check and exits 1 if any failed.
 * Run in a scratch directory given as its only argument. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "detag/detag.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED 1
#endif
#endif

/* How a forked child ends: by exit(), so that a build that counts what ran
 * writes its counts (a child has nothing buffered); under a sanitizer by
 * _exit(), since the leak check at exit would count what a child leaves
 * of its parent's converters on purpose. */
#ifdef SANITIZED
#define END_CHILD(status) _exit(status)
#else
#define END_CHILD(status) exit(status)
#endif

static int failures = 0;

#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                      \
    }                                                                  \
  } while (0)

/* Output gathered in memory; `refuse_after` > 0 refuses the call that
 * would pass that many bytes. */
struct buffer {
  char data[65536];
  size_t size;
  size_t refuse_after;
  int calls;
};

struct outputs {
  struct buffer text;
  struct buffer tag;
};

static int append(struct buffer *b, const char *data, size_t size) {
  ++b->calls;
  if (b->refuse_after > 0 && b->size + size >= b->refuse_after) return 1;
  if (b->size + size > sizeof b->data) return 1;
  memcpy(b->data + b->size, data, size);
  b->size += size;
  return 0;
}
static int to_text(void *user, const char *data, size_t size) {
  return append(&((struct outputs *)user)->text, data, size);
}
static int to_tag(void *user, const char *data, size_t size) {
  return append(&((struct outputs *)user)->tag, data, size);
}

static int same(const struct buffer *b, const char *want) {
  return b->size == strlen(want) && memcmp(b->data, want, b->size) == 0;
}

static const char page[] = "<P>Hello <B>world</B>";
static const char page_text[] = "\r\n\r\nHello world";
static const char page_tags[] = "<P>\r\n<B></B>\r\n";

static int write_file(const char *name, const char *data) {
  FILE *f = fopen(name, "wb");
  if (f == NULL) return 0;
  fputs(data, f);
  return fclose(f) == 0;
}

static int file_is(const char *name, const char *want) {
  static char got[65536];
  size_t n;
  FILE *f = fopen(name, "rb");
  if (f == NULL) return 0;
  n = fread(got, 1, sizeof got, f);
  fclose(f);
  return n == strlen(want) && memcmp(got, want, n) == 0;
}

static void test_version_and_errors(void) {
  int s;
  char parts[64];
  CHECK(strcmp(detag_version(), DETAG_VERSION_STRING) == 0);
  CHECK(DETAG_VERSION_MAJOR == 1);
  /* The build writes all four macros from the one version. */
  snprintf(parts, sizeof parts, "%d.%d.%d", DETAG_VERSION_MAJOR, DETAG_VERSION_MINOR, DETAG_VERSION_PATCH);
  CHECK(strcmp(parts, DETAG_VERSION_STRING) == 0);
  for (s = DETAG_OK; s <= DETAG_ERROR_STOPPED; ++s) {
    CHECK(detag_strerror(s) != NULL && strcmp(detag_strerror(s), "unknown status") != 0);
    if (s > DETAG_OK) CHECK(strcmp(detag_strerror(s), detag_strerror(s - 1)) != 0);
  }
  CHECK(strcmp(detag_strerror(12345), "unknown status") == 0);
}

static void test_convert(void) {
  struct outputs o;
  memset(&o, 0, sizeof o);
  CHECK(detag_convert(page, strlen(page), to_text, to_tag, &o) == DETAG_OK);
  CHECK(same(&o.text, page_text));
  CHECK(same(&o.tag, page_tags));

  /* A missing sink drops its output only. */
  memset(&o, 0, sizeof o);
  CHECK(detag_convert(page, strlen(page), NULL, to_tag, &o) == DETAG_OK);
  CHECK(o.text.size == 0 && same(&o.tag, page_tags));
  CHECK(detag_convert(NULL, 0, NULL, NULL, NULL) == DETAG_OK);
  CHECK(detag_convert(NULL, 5, NULL, NULL, NULL) == DETAG_ERROR_ARGUMENT);

  /* A refusing sink is a write error; the other output is whole. */
  memset(&o, 0, sizeof o);
  o.text.refuse_after = 1;
  CHECK(detag_convert(page, strlen(page), to_text, to_tag, &o) == DETAG_ERROR_WRITE);
  CHECK(o.text.size == 0 && same(&o.tag, page_tags));
}

static void test_converter(void) {
  struct outputs o;
  detag_converter *c;
  size_t i;
  memset(&o, 0, sizeof o);
  c = detag_converter_new(to_text, to_tag, &o);
  CHECK(c != NULL);
  if (c == NULL) return;
  /* One byte at a time, with empty pieces between: every tag is cut. */
  for (i = 0; i < strlen(page); ++i) {
    CHECK(detag_converter_feed(c, page + i, 1) == DETAG_OK);
    CHECK(detag_converter_feed(c, page + i, 0) == DETAG_OK);
  }
  CHECK(detag_converter_finish(c) == DETAG_OK);
  CHECK(same(&o.text, page_text));
  CHECK(same(&o.tag, page_tags));
  /* Finished: no more input, no second finish. */
  CHECK(detag_converter_feed(c, page, 1) == DETAG_ERROR_ARGUMENT);
  CHECK(detag_converter_finish(c) == DETAG_ERROR_ARGUMENT);
  detag_converter_free(c);

  /* After a sink refused, every call says so. */
  memset(&o, 0, sizeof o);
  o.tag.refuse_after = 1;
  c = detag_converter_new(to_text, to_tag, &o);
  CHECK(c != NULL);
  if (c == NULL) return;
  CHECK(detag_converter_feed(c, page, strlen(page)) == DETAG_OK); /* nothing drained yet */
  CHECK(detag_converter_finish(c) == DETAG_ERROR_WRITE);
  CHECK(detag_converter_feed(c, page, 1) == DETAG_ERROR_WRITE);
  CHECK(detag_converter_finish(c) == DETAG_ERROR_WRITE);
  CHECK(same(&o.text, page_text));
  detag_converter_free(c);

  /* Freed unfinished: no sink is called again. */
  memset(&o, 0, sizeof o);
  c = detag_converter_new(to_text, to_tag, &o);
  CHECK(c != NULL);
  if (c == NULL) return;
  CHECK(detag_converter_feed(c, page, strlen(page)) == DETAG_OK);
  detag_converter_free(c);
  CHECK(o.text.calls == 0 && o.tag.calls == 0);
  detag_converter_free(NULL);
  CHECK(detag_converter_feed(NULL, page, 1) == DETAG_ERROR_ARGUMENT);
  CHECK(detag_converter_finish(NULL) == DETAG_ERROR_ARGUMENT);

  /* Null bytes are a piece only when empty; a missing sink drops its
   * output only. */
  memset(&o, 0, sizeof o);
  c = detag_converter_new(NULL, to_tag, &o);
  CHECK(c != NULL);
  if (c == NULL) return;
  CHECK(detag_converter_feed(c, NULL, 1) == DETAG_ERROR_ARGUMENT);
  CHECK(detag_converter_feed(c, NULL, 0) == DETAG_OK);
  CHECK(detag_converter_feed(c, page, strlen(page)) == DETAG_OK);
  CHECK(detag_converter_finish(c) == DETAG_OK);
  CHECK(o.text.calls == 0 && same(&o.tag, page_tags));
  detag_converter_free(c);
}

static void test_convert_file(void) {
  CHECK(write_file("page.htm", page));
  CHECK(detag_convert_file("page.htm", NULL, NULL, 0) == DETAG_OK);
  CHECK(file_is("page.txt", page_text));
  CHECK(file_is("page_tag.txt", page_tags));
  CHECK(detag_convert_file("page.htm", "out.txt", "out_tag.txt", 1) == DETAG_OK);
  CHECK(file_is("out.txt", page_text));
  CHECK(file_is("out_tag.txt", page_tags));

  CHECK(write_file("notes.txt", page));
  CHECK(detag_convert_file("notes.txt", NULL, NULL, 0) == DETAG_ERROR_ARGUMENT);
  CHECK(detag_convert_file("notes.txt", "a.txt", "a_tag.txt", 0) == DETAG_OK); /* names given: any input */
  CHECK(detag_convert_file("page.htm", "a.txt", NULL, 0) == DETAG_ERROR_ARGUMENT);
  CHECK(detag_convert_file(NULL, NULL, NULL, 0) == DETAG_ERROR_ARGUMENT);
  CHECK(detag_convert_file("missing.htm", NULL, NULL, 0) == DETAG_ERROR_OPEN);
  CHECK(detag_convert_file("page.htm", "no/such/dir.txt", "b_tag.txt", 0) == DETAG_ERROR_CREATE);
  CHECK(detag_convert_file("page.htm", "b.txt", "no/such/dir_tag.txt", 0) == DETAG_ERROR_CREATE);
  /* An output that is the input is refused, and the input is unharmed. */
  CHECK(detag_convert_file("page.htm", "page.htm", "c_tag.txt", 0) == DETAG_ERROR_CREATE);
  CHECK(file_is("page.htm", page));
  /* Either output on a full device; a read that fails (this process's own
   * memory at address 0, which is not mapped). */
  CHECK(detag_convert_file("page.htm", "/dev/full", "d_tag.txt", 0) == DETAG_ERROR_WRITE);
  CHECK(detag_convert_file("page.htm", "e.txt", "/dev/full", 0) == DETAG_ERROR_WRITE);
  CHECK(file_is("e.txt", page_text));
  CHECK(detag_convert_file("/proc/self/mem", "f.txt", "f_tag.txt", 0) == DETAG_ERROR_READ);
}

/* A text the library formats, as a string; "" (and *got < 0) when it
 * failed. */
static long formatted;
static const char *message_of(int id, const char *path, const char *name, int error, unsigned flags) {
  static char buf[1024];
  detag_message m;
  memset(&m, 0, sizeof m);
  m.size = sizeof m;
  m.id = id;
  m.error = error;
  m.path = path;
  m.name = name;
  formatted = detag_format_message(buf, sizeof buf, &m, flags);
  return formatted >= 0 ? buf : "";
}

static void test_messages(void) {
  /* Every message, with and without a reason, as detag-batch says it. */
  static const struct {
    int id;
    int error;
    const char *want;
  } cases[] = {
      {DETAG_MESSAGE_CANT_OPEN, 0, "Can't open this HTML file."},
      {DETAG_MESSAGE_CANT_OPEN, ENOENT, "Can't open this HTML file.: No such file or directory"},
      {DETAG_MESSAGE_CHANGED, 0, "changed since it was listed; not converted"},
      {DETAG_MESSAGE_CREATE, EACCES, "Unable to create N: Permission denied"},
      {DETAG_MESSAGE_READ, EIO, "Unable to read N: Input/output error"},
      {DETAG_MESSAGE_CONVERT, 0, "Unable to convert N"},
      {DETAG_MESSAGE_CONVERT, ENOSPC, "Unable to convert N"},
      {DETAG_MESSAGE_WRITE, EFBIG, "Unable to write N: File too large"},
      {DETAG_MESSAGE_WRITE, 0, "Unable to write N"},
      {DETAG_MESSAGE_CLOSE, EIO, "Unable to close N: Input/output error"},
      {DETAG_MESSAGE_CLASH, 0, "same output files as N; not converted"},
      {DETAG_MESSAGE_NOT_HTML, 0, "Not a valid HTML file."},
      {DETAG_MESSAGE_NOT_HTML, ENOENT, "Not a valid HTML file.: No such file or directory"},
      {DETAG_MESSAGE_MOVED, 0, "moved while it was walked; the rest of it is left out"},
      {DETAG_MESSAGE_UNREADABLE, EMFILE, "cannot read this directory (Too many open files)"},
      {DETAG_MESSAGE_REST_UNREAD, EACCES, "cannot read this directory (Permission denied); the rest of it is left out"},
      {DETAG_MESSAGE_UNENTERABLE, EACCES, "cannot enter this directory (Permission denied)"},
      {DETAG_MESSAGE_ENTRY_UNSEEN, ELOOP, "cannot look at this entry (Too many levels of symbolic links)"},
      {DETAG_MESSAGE_DAMAGED, 0, "damaged at N; the rest of it is left out"},
      {DETAG_MESSAGE_OUTSIDE, 0, "names a place outside the output; not converted"},
      {DETAG_MESSAGE_ARCHIVE_UNREAD, EACCES, "cannot read this archive (Permission denied)"},
  };
  char small[8];
  detag_message m;
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const char *got = message_of(cases[i].id, "p", "N", cases[i].error, 0);
    if (strcmp(got, cases[i].want) != 0) fprintf(stderr, "message %d: got '%s'\n", cases[i].id, got);
    CHECK(strcmp(got, cases[i].want) == 0);
    CHECK(formatted == (long)strlen(cases[i].want));
  }
  /* The line escapes the path and the words, quoted names included; the
   * words alone are as they are. */
  CHECK(strcmp(message_of(DETAG_MESSAGE_CLASH, "a\nb.htm", "c\033.htm", 0, DETAG_FORMAT_LINE),
               "a\\nb.htm: same output files as c\\033.htm; not converted") == 0);
  CHECK(strcmp(message_of(DETAG_MESSAGE_CLASH, NULL, "c\033.htm", 0, 0), "same output files as c\033.htm; not converted") == 0);
  /* snprintf's way: the whole length, whatever fits. */
  memset(&m, 0, sizeof m);
  m.size = sizeof m;
  m.id = DETAG_MESSAGE_READ;
  m.name = "page.htm";
  CHECK(detag_format_message(NULL, 0, &m, 0) == (long)strlen("Unable to read page.htm"));
  CHECK(detag_format_message(small, sizeof small, &m, 0) == (long)strlen("Unable to read page.htm"));
  CHECK(strcmp(small, "Unable ") == 0);
  /* What is refused. */
  CHECK(detag_format_message(NULL, 5, &m, 0) == -DETAG_ERROR_ARGUMENT);
  CHECK(detag_format_message(small, sizeof small, NULL, 0) == -DETAG_ERROR_ARGUMENT);
  CHECK(detag_format_message(small, sizeof small, &m, 2) == -DETAG_ERROR_ARGUMENT);
  CHECK(detag_format_message(small, sizeof small, &m, DETAG_FORMAT_LINE) == -DETAG_ERROR_ARGUMENT); /* no path */
  m.size = sizeof m - 1;
  CHECK(detag_format_message(small, sizeof small, &m, 0) == -DETAG_ERROR_ARGUMENT);
  m.size = sizeof m + 8;
  CHECK(detag_format_message(small, sizeof small, &m, 0) == -DETAG_ERROR_ARGUMENT);
  m.size = sizeof m;
  m.name = NULL;
  CHECK(detag_format_message(small, sizeof small, &m, 0) == -DETAG_ERROR_ARGUMENT); /* it quotes a name */
  message_of(0, "p", "N", 0, 0);
  CHECK(formatted == -DETAG_ERROR_ARGUMENT);
  message_of(DETAG_MESSAGE_ARCHIVE_UNREAD + 1, "p", "N", 0, 0);
  CHECK(formatted == -DETAG_ERROR_ARGUMENT);
  /* A message that quotes no name takes none. */
  CHECK(strcmp(message_of(DETAG_MESSAGE_CHANGED, "p", NULL, 0, 0), "changed since it was listed; not converted") == 0);
}

static void test_names(void) {
  static const char raw[] = "a\tb\0c\033\177\\\xe9.htm";
  char buf[64];
  CHECK(detag_shown_name(buf, sizeof buf, raw, sizeof raw - 1) == (long)strlen("a\\tb\\000c\\033\\177\\\xe9.htm"));
  CHECK(strcmp(buf, "a\\tb\\000c\\033\\177\\\xe9.htm") == 0);
  CHECK(detag_shown_name(buf, 3, "plain", 5) == 5 && strcmp(buf, "pl") == 0);
  CHECK(detag_shown_name(buf, sizeof buf, NULL, 0) == 0 && buf[0] == '\0');
  CHECK(detag_shown_name(buf, sizeof buf, NULL, 1) == -DETAG_ERROR_ARGUMENT);
  CHECK(detag_shown_name(NULL, 1, "a", 1) == -DETAG_ERROR_ARGUMENT);

  CHECK(detag_output_name(buf, sizeof buf, "old.site/Page.HTML", DETAG_OUTPUT_TEXT) == 17);
  CHECK(strcmp(buf, "old.site/Page.txt") == 0);
  CHECK(detag_output_name(buf, sizeof buf, "old.site/Page.HTML", DETAG_OUTPUT_TAG) == 21);
  CHECK(strcmp(buf, "old.site/Page_tag.txt") == 0);
  CHECK(detag_output_name(NULL, 0, "a.htm", DETAG_OUTPUT_TAG) == 9);
  CHECK(detag_output_name(buf, sizeof buf, "a.Htm", DETAG_OUTPUT_TEXT) == -DETAG_ERROR_ARGUMENT);
  CHECK(detag_output_name(buf, sizeof buf, "a", DETAG_OUTPUT_TEXT) == -DETAG_ERROR_ARGUMENT);
  CHECK(detag_output_name(buf, sizeof buf, "a.htm", 2) == -DETAG_ERROR_ARGUMENT);
  CHECK(detag_output_name(buf, sizeof buf, NULL, DETAG_OUTPUT_TEXT) == -DETAG_ERROR_ARGUMENT);
  CHECK(detag_output_name(NULL, 4, "a.htm", DETAG_OUTPUT_TEXT) == -DETAG_ERROR_ARGUMENT);

  CHECK(detag_chunk_threshold() == 4u * 1024 * 1024);
}

/* What a walk called back with, one line each. */
struct walked {
  char lines[16][256];
  int count;
  int stop_at; /* > 0: the callback of that number asks to stop */
};

static int walked_line(struct walked *w, const char *line) {
  if (w->count < 16) snprintf(w->lines[w->count], sizeof w->lines[0], "%s", line);
  ++w->count;
  return w->stop_at > 0 && w->count >= w->stop_at;
}

static int on_input(void *user, const detag_walk_input *in) {
  char line[256];
  struct stat st;
  /* The descriptor leads to the directory the names are in. */
  const int here = fstatat(in->dirfd, in->name, &st, 0) == 0;
  snprintf(line, sizeof line, "input %s|%s|%s|%s|%s|%s|%s|%llu|%d|%d", in->directory ? in->directory : "-", in->name,
           in->text, in->tag, in->path, in->text_path, in->tag_path, (unsigned long long)in->file_size,
           in->listed && here && in->dev == (uint64_t)st.st_dev && in->ino == (uint64_t)st.st_ino, here);
  CHECK(in->size >= sizeof *in);
  return walked_line((struct walked *)user, line);
}

static int on_message(void *user, const detag_message *m) {
  char line[256];
  char text[200];
  CHECK(m->size >= sizeof *m);
  CHECK(detag_format_message(text, sizeof text, m, DETAG_FORMAT_LINE) > 0);
  snprintf(line, sizeof line, "message %d %s", m->id, text);
  return walked_line((struct walked *)user, line);
}

static void test_walk(void) {
  static const char *const paths[] = {"tree", "missing", "tree/top.htm", "nowhere/gone.htm"};
  static const char *const want[] = {
      ("input -|nowhere/gone.htm|nowhere/gone.txt|nowhere/gone_tag.txt|nowhere/gone.htm|nowhere/gone.txt|"
       "nowhere/gone_tag.txt|0|0|0"),
      "input tree/|a.htm|a.txt|a_tag.txt|tree/a.htm|tree/a.txt|tree/a_tag.txt|21|1|1",
      "message 8 tree/a.html: same output files as tree/a.htm; not converted",
      "input tree/|top.htm|top.txt|top_tag.txt|tree/top.htm|tree/top.txt|tree/top_tag.txt|21|1|1",
      "input tree/sub/|b\nc.HTM|b\nc.txt|b\nc_tag.txt|tree/sub/b\nc.HTM|tree/sub/b\nc.txt|tree/sub/b\nc_tag.txt|21|1|1",
  };
  detag_walk_callbacks on;
  struct walked w;
  int i;
  CHECK(mkdir("tree", 0777) == 0 || errno == EEXIST);
  CHECK(mkdir("tree/sub", 0777) == 0 || errno == EEXIST);
  CHECK(write_file("tree/a.htm", page) && write_file("tree/a.html", page) && write_file("tree/sub/b\nc.HTM", page));
  CHECK(write_file("tree/notes.txt", page) && write_file("tree/top.htm", page));
  memset(&on, 0, sizeof on);
  on.size = sizeof on;
  on.input = on_input;
  on.message = on_message;
  memset(&w, 0, sizeof w);
  CHECK(detag_walk(paths, 4, &on, &w) == DETAG_OK);
  /* The named paths are looked at before any walk: "missing", then the
   * file in no directory, offered as named (relative to the working
   * directory). The file named in "tree" is the one the walk finds, taken
   * once, in its place. */
  CHECK(w.count == 6);
  CHECK(strcmp(w.lines[0], "message 9 missing: Not a valid HTML file.: No such file or directory") == 0);
  for (i = 1; i < w.count && i < 6; ++i) {
    if (strcmp(w.lines[i], want[i - 1]) != 0) fprintf(stderr, "walk line %d: '%s'\n", i, w.lines[i]);
    CHECK(strcmp(w.lines[i], want[i - 1]) == 0);
  }

  /* A callback that asks to stop is called no more: the input's, the
   * message's for a path, the message's for a clash. */
  for (i = 2; i <= 4; ++i) {
    memset(&w, 0, sizeof w);
    w.stop_at = i == 2 ? 2 : i == 3 ? 1 : 4;
    CHECK(detag_walk(paths, 4, &on, &w) == DETAG_ERROR_STOPPED);
    CHECK(w.count == w.stop_at);
  }
  /* No callbacks at all: the walk still runs. */
  on.input = NULL;
  on.message = NULL;
  CHECK(detag_walk(paths, 4, &on, NULL) == DETAG_OK);
  CHECK(detag_walk(NULL, 0, &on, NULL) == DETAG_OK);

  CHECK(detag_walk(NULL, 1, &on, NULL) == DETAG_ERROR_ARGUMENT);
  CHECK(detag_walk(paths, 4, NULL, NULL) == DETAG_ERROR_ARGUMENT);
  on.size = sizeof on - 1;
  CHECK(detag_walk(paths, 4, &on, NULL) == DETAG_ERROR_ARGUMENT);
  on.size = sizeof on + 1;
  CHECK(detag_walk(paths, 4, &on, NULL) == DETAG_ERROR_ARGUMENT);
  {
    const char *const holes[] = {"tree", NULL};
    on.size = sizeof on;
    CHECK(detag_walk(holes, 2, &on, NULL) == DETAG_ERROR_ARGUMENT);
  }
}

static int on_file_message(void *user, const detag_message *m) { return on_message(user, m); }

static void test_convert_file_at(void) {
  detag_file_options o;
  detag_file_result r;
  struct walked w;
  struct stat st;
  int dir;
  CHECK(mkdir("at", 0777) == 0 || errno == EEXIST);
  CHECK(write_file("at/page.htm", page));
  unlink("at/fifo.htm");
  CHECK(mkfifo("at/fifo.htm", 0666) == 0);
  dir = open("at", O_RDONLY | O_DIRECTORY);
  CHECK(dir >= 0);

  /* detag's names, relative to the directory; null options and result. */
  CHECK(detag_convert_file_at(dir, "page.htm", NULL, NULL, NULL, NULL) == DETAG_OK);
  CHECK(file_is("at/page.txt", page_text) && file_is("at/page_tag.txt", page_tags));

  /* The file listed, as detag-batch converts it. */
  CHECK(stat("at/page.htm", &st) == 0);
  memset(&o, 0, sizeof o);
  o.size = sizeof o;
  o.workers = 1;
  o.listed = 1;
  o.dev = (uint64_t)st.st_dev;
  o.ino = (uint64_t)st.st_ino;
  memset(&r, 0xff, sizeof r);
  r.size = sizeof r;
  CHECK(detag_convert_file_at(dir, "page.htm", "o.txt", "o_tag.txt", &o, &r) == DETAG_OK);
  CHECK(r.status == DETAG_OK && r.failures == 0 && r.input_error == 0 && r.size == sizeof r);
  CHECK(file_is("at/o.txt", page_text));
  /* Another file under the name, or a FIFO, is refused at once. */
  o.ino += 1;
  CHECK(detag_convert_file_at(dir, "page.htm", "o.txt", "o_tag.txt", &o, &r) == DETAG_ERROR_OPEN);
  CHECK(r.failures == DETAG_FAILED_CHANGED);
  CHECK(stat("at/fifo.htm", &st) == 0);
  o.dev = (uint64_t)st.st_dev;
  o.ino = (uint64_t)st.st_ino;
  CHECK(detag_convert_file_at(dir, "fifo.htm", NULL, NULL, &o, &r) == DETAG_ERROR_OPEN);
  CHECK(r.failures == DETAG_FAILED_CHANGED);
  memset(&w, 0, sizeof w);
  CHECK(detag_file_messages(&r, "at/fifo.htm", "at/fifo.txt", "at/fifo_tag.txt", on_file_message, &w) == DETAG_OK);
  CHECK(w.count == 1 && strcmp(w.lines[0], "message 2 at/fifo.htm: changed since it was listed; not converted") == 0);

  /* Every failure with its reason, in detag-batch's order. */
  o.listed = 0;
  CHECK(detag_convert_file_at(dir, "page.htm", "no/t.txt", "no/t_tag.txt", &o, &r) == DETAG_ERROR_CREATE);
  CHECK(r.failures == (DETAG_FAILED_TEXT_CREATE | DETAG_FAILED_TAG_CREATE));
  CHECK(r.text_error == ENOENT && r.tag_error == ENOENT);
  memset(&w, 0, sizeof w);
  CHECK(detag_file_messages(&r, "at/page.htm", "at/no/t.txt", "at/no/t_tag.txt", on_file_message, &w) == DETAG_OK);
  CHECK(w.count == 2);
  CHECK(strcmp(w.lines[0], "message 3 at/page.htm: Unable to create at/no/t.txt: No such file or directory") == 0);
  CHECK(strcmp(w.lines[1], "message 3 at/page.htm: Unable to create at/no/t_tag.txt: No such file or directory") == 0);
  w.count = 0;
  w.stop_at = 1;
  CHECK(detag_file_messages(&r, "p", "t", "g", on_file_message, &w) == DETAG_ERROR_STOPPED && w.count == 1);
  CHECK(detag_convert_file_at(dir, "page.htm", "/dev/full", "w_tag.txt", &o, &r) == DETAG_ERROR_WRITE);
  CHECK(r.failures == DETAG_FAILED_TEXT_WRITE && r.text_error == ENOSPC);
  CHECK(detag_convert_file_at(dir, "gone.htm", NULL, NULL, &o, &r) == DETAG_ERROR_OPEN);
  CHECK(r.failures == DETAG_FAILED_OPEN && r.input_error == ENOENT);
  /* A result from nothing converted: the messages of what it says. */
  memset(&r, 0, sizeof r);
  r.size = sizeof r;
  r.failures = DETAG_FAILED_OPEN;
  r.input_error = EACCES;
  memset(&w, 0, sizeof w);
  CHECK(detag_file_messages(&r, "d/x.htm", "d/x.txt", "d/x_tag.txt", on_file_message, &w) == DETAG_OK);
  CHECK(w.count == 1 && strcmp(w.lines[0], "message 1 d/x.htm: Can't open this HTML file.: Permission denied") == 0);
  r.failures = 0;
  memset(&w, 0, sizeof w);
  CHECK(detag_file_messages(&r, "p", "t", "g", on_file_message, &w) == DETAG_OK && w.count == 0);

  /* What is refused, before anything is touched. */
  CHECK(detag_convert_file_at(dir, "notes", NULL, NULL, NULL, NULL) == DETAG_ERROR_ARGUMENT);
  CHECK(detag_convert_file_at(dir, NULL, NULL, NULL, NULL, NULL) == DETAG_ERROR_ARGUMENT);
  CHECK(detag_convert_file_at(dir, "page.htm", "x.txt", NULL, NULL, NULL) == DETAG_ERROR_ARGUMENT);
  o.size = sizeof o - 1;
  CHECK(detag_convert_file_at(dir, "page.htm", "x.txt", "x_tag.txt", &o, NULL) == DETAG_ERROR_ARGUMENT);
  o.size = sizeof o + 1;
  CHECK(detag_convert_file_at(dir, "page.htm", "x.txt", "x_tag.txt", &o, NULL) == DETAG_ERROR_ARGUMENT);
  o.size = sizeof o;
  r.size = 0;
  CHECK(detag_convert_file_at(dir, "page.htm", "x.txt", "x_tag.txt", &o, &r) == DETAG_ERROR_ARGUMENT);
  r.size = sizeof r + 8;
  CHECK(detag_convert_file_at(dir, "page.htm", "x.txt", "x_tag.txt", &o, &r) == DETAG_ERROR_ARGUMENT);
  CHECK(access("at/x.txt", F_OK) != 0);
  r.size = sizeof r;
  r.failures = 1u << 20;
  CHECK(detag_file_messages(&r, "p", "t", "g", on_file_message, &w) == DETAG_ERROR_ARGUMENT);
  r.failures = 0;
  CHECK(detag_file_messages(NULL, "p", "t", "g", on_file_message, &w) == DETAG_ERROR_ARGUMENT);
  CHECK(detag_file_messages(&r, NULL, "t", "g", on_file_message, &w) == DETAG_ERROR_ARGUMENT);
  CHECK(detag_file_messages(&r, "p", NULL, "g", on_file_message, &w) == DETAG_ERROR_ARGUMENT);
  CHECK(detag_file_messages(&r, "p", "t", NULL, on_file_message, &w) == DETAG_ERROR_ARGUMENT);
  CHECK(detag_file_messages(&r, "p", "t", "g", NULL, &w) == DETAG_ERROR_ARGUMENT);
  r.size = sizeof r + 4;
  CHECK(detag_file_messages(&r, "p", "t", "g", on_file_message, &w) == DETAG_ERROR_ARGUMENT);
  r.size = sizeof r - 4;
  CHECK(detag_file_messages(&r, "p", "t", "g", on_file_message, &w) == DETAG_ERROR_ARGUMENT);
  /* A descriptor that is none: the input cannot be opened. */
  r.size = sizeof r;
  CHECK(detag_convert_file_at(-5, "page.htm", "x.txt", "x_tag.txt", NULL, &r) == DETAG_ERROR_OPEN);
  CHECK(r.input_error == EBADF);
  close(dir);
}

/* Runs body() in a child whose file-size limit is 100,000 bytes, its own;
 * returns the child's exit status, or -1 when it did not exit by itself (a
 * signal ended it). The child ends under the limits it started with, so
 * that a build that counts what ran can write its counts. */
static int status_under_size_limit(int (*body)(void)) {
  int status = 0;
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit limit, old;
    int result;
    if (getrlimit(RLIMIT_FSIZE, &old) != 0) END_CHILD(100);
    limit = old;
    limit.rlim_cur = 100000;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) END_CHILD(100);
    result = body();
    setrlimit(RLIMIT_FSIZE, &old); /* for the counts written at exit */
    END_CHILD(result);
  }
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

static int convert_big_file(void) { return detag_convert_file("big.htm", NULL, NULL, 1) == DETAG_ERROR_WRITE ? 0 : 1; }

/* A write past the file-size limit is a write error, not the end of the
 * process by SIGXFSZ. */
static void test_file_size_limit(void) {
  static char big[300000];
  FILE *f = fopen("big.htm", "wb");
  memset(big, 'x', sizeof big);
  CHECK(f != NULL);
  if (f == NULL) return;
  fwrite(big, 1, sizeof big, f);
  fclose(f);
  CHECK(status_under_size_limit(convert_big_file) == 0);
}

/* A converter made before fork() answers at once in the child, where its
 * thread is not there, and freeing it there returns; a new one works. The
 * parent's converter goes on as if nothing happened. alarm() turns a hang
 * in the child into its death by SIGALRM. */
static void test_converter_after_fork(void) {
  struct outputs o;
  int status = 0;
  pid_t pid;
  detag_converter *c;
  memset(&o, 0, sizeof o);
  c = detag_converter_new(to_text, to_tag, &o);
  CHECK(c != NULL);
  if (c == NULL) return;
  CHECK(detag_converter_feed(c, page, 5) == DETAG_OK);
  pid = fork();
  if (pid == 0) {
    struct outputs mine;
    detag_converter *fresh;
    int ok;
    alarm(10);
    ok = detag_converter_feed(c, page + 5, strlen(page) - 5) == DETAG_ERROR_ARGUMENT;
    ok = ok && detag_converter_finish(c) == DETAG_ERROR_ARGUMENT;
    detag_converter_free(c);
    memset(&mine, 0, sizeof mine);
    fresh = detag_converter_new(to_text, to_tag, &mine);
    ok = ok && fresh != NULL && detag_converter_feed(fresh, page, strlen(page)) == DETAG_OK &&
         detag_converter_finish(fresh) == DETAG_OK && same(&mine.text, page_text) && same(&mine.tag, page_tags);
    detag_converter_free(fresh);
    END_CHILD(ok ? 0 : 1);
  }
  CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CHECK(detag_converter_feed(c, page + 5, strlen(page) - 5) == DETAG_OK);
  CHECK(detag_converter_finish(c) == DETAG_OK);
  CHECK(same(&o.text, page_text));
  CHECK(same(&o.tag, page_tags));
  detag_converter_free(c);
}

/* A sink that forks: the child returns from the sink into a feed or
 * finish whose converter's thread stayed in the parent. There the call in
 * progress returns DETAG_ERROR_ARGUMENT as the sink returns, calling no
 * sink again (the other output's bytes in hand are the parent's to hand
 * on), and so does everything after it; the parent's calls go on as if
 * nothing happened. */
struct forking {
  pid_t child;
  int fork_at; /* the text call that forks */
  int text_calls;
  int calls_in_child;
  size_t bytes;
};

static int count_in_parent(struct forking *f, size_t size) {
  if (f->child == 0) {
    ++f->calls_in_child;
  } else {
    f->bytes += size;
  }
  return 0;
}

/* Forks in the call fork_at. */
static int text_forking(void *user, const char *data, size_t size) {
  struct forking *f = user;
  (void)data;
  count_in_parent(f, size);
  if (f->child != 0 && ++f->text_calls == f->fork_at) {
    f->child = fork();
    if (f->child == 0) alarm(10);
  }
  return 0;
}

static int tag_counting(void *user, const char *data, size_t size) {
  (void)data;
  return count_in_parent(user, size);
}

static int count_bytes(void *user, const char *data, size_t size) {
  (void)data;
  *(size_t *)user += size;
  return 0;
}

static char bold[2000000];

/* The child ends in whichever call it returned from the sink into. */
static void end_forked_child(struct forking *f, detag_converter *c, int ok) {
  ok = ok && f->calls_in_child == 0;
  detag_converter_free(c);
  END_CHILD(ok ? 0 : 1);
}

static void test_fork_inside_a_sink(void) {
  /* In the feed, at the third text call, when both outputs have bytes
   * waiting (the text and the tags are about as long); in the finish, at
   * the first, for a document too small to fill a box. */
  static const struct {
    size_t size;
    int fork_at;
  } cases[] = {{sizeof bold, 3}, {64, 1}};
  size_t k, i;
  for (i = 0; i + 16 <= sizeof bold; i += 16) memcpy(bold + i, "<B>abcdefgh</B> ", 16);
  for (k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
    struct forking f;
    size_t whole = 0, size = cases[k].size - cases[k].size % 16;
    int fed, finished, status = 0;
    detag_converter *c;
    CHECK(detag_convert(bold, size, count_bytes, count_bytes, &whole) == DETAG_OK);
    memset(&f, 0, sizeof f);
    f.child = -1;
    f.fork_at = cases[k].fork_at;
    c = detag_converter_new(text_forking, tag_counting, &f);
    CHECK(c != NULL);
    if (c == NULL) return;
    fed = detag_converter_feed(c, bold, size);
    if (f.child == 0) end_forked_child(&f, c, fed == DETAG_ERROR_ARGUMENT && detag_converter_finish(c) == DETAG_ERROR_ARGUMENT);
    finished = detag_converter_finish(c);
    if (f.child == 0) end_forked_child(&f, c, fed == DETAG_OK && finished == DETAG_ERROR_ARGUMENT);
    CHECK(f.child > 0 && waitpid(f.child, &status, 0) == f.child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK(fed == DETAG_OK);
    CHECK(finished == DETAG_OK);
    CHECK(f.bytes == whole);
    detag_converter_free(c);
  }
}

static char long_tag[300000];

/* 0, or which ways in did not give DETAG_ERROR_HOLD (1: at once, 2: in
 * pieces, 4: from a file). */
static int convert_long_tag(void) {
  int failed = 0, s;
  detag_converter *c;
  if (detag_convert(long_tag, sizeof long_tag, NULL, NULL, NULL) != DETAG_ERROR_HOLD) failed |= 1;
  c = detag_converter_new(NULL, NULL, NULL);
  s = c != NULL ? detag_converter_feed(c, long_tag, sizeof long_tag) : DETAG_ERROR_MEMORY;
  if (s == DETAG_OK) s = detag_converter_finish(c);
  if (s != DETAG_ERROR_HOLD) failed |= 2;
  detag_converter_free(c);
  if (detag_convert_file("long_tag.htm", NULL, NULL, 1) != DETAG_ERROR_HOLD) failed |= 4;
  return failed;
}

/* A tag whose rest cannot be kept in its temporary file is DETAG_ERROR_HOLD,
 * whichever way in: here the file-size limit stops the temporary file. */
static void test_tag_not_held(void) {
  int status;
  FILE *f;
  memset(long_tag, 'i', sizeof long_tag);
  memcpy(long_tag, "a<IMG SRC=", 10);
  long_tag[sizeof long_tag - 1] = '>';
  f = fopen("long_tag.htm", "wb");
  CHECK(f != NULL);
  if (f == NULL) return;
  fwrite(long_tag, 1, sizeof long_tag, f);
  fclose(f);
  status = status_under_size_limit(convert_long_tag);
  CHECK(status == 0);
  if (status != 0) fprintf(stderr, "not DETAG_ERROR_HOLD (1: convert, 2: converter, 4: file): %d\n", status);
}

#ifndef SANITIZED
/* The address space this process has mapped, in bytes; 0 if unknown. */
static unsigned long long mapped_now(void) {
  char line[256];
  unsigned long long kib = 0;
  FILE *f = fopen("/proc/self/status", "r");
  if (f == NULL) return 0;
  while (fgets(line, sizeof line, f) != NULL) {
    if (sscanf(line, "VmSize: %llu kB", &kib) == 1) break;
  }
  fclose(f);
  return kib * 1024;
}

/* 0 when detag_converter_new gave null under an address-space limit of
 * `room` bytes beyond what is mapped now. */
static int new_under_limit(unsigned long long room) {
  struct rlimit limit, old;
  int result;
  unsigned long long now = mapped_now();
  if (now == 0 || getrlimit(RLIMIT_AS, &old) != 0) return 100;
  limit = old;
  limit.rlim_cur = (rlim_t)(now + room);
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 100;
  result = detag_converter_new(to_text, to_tag, NULL) == NULL ? 0 : 1;
  setrlimit(RLIMIT_AS, &old);
  return result;
}
#endif

/* No memory for a converter (64 KiB left, so that this thread's own stack
 * can still grow: an instrumented build's calls go deeper), or room for its
 * buffers but not for its thread's stack: null, not a crash or a converter
 * without a thread. Run
 * before any thread was made: the threads library keeps the stacks of
 * threads that ended, which would need no new memory. Not under a
 * sanitizer, whose allocator ends the process where memory runs out. */
static void test_converter_without_memory(void) {
#ifndef SANITIZED
  static const unsigned long long rooms[] = {64 * 1024, 512 * 1024};
  size_t i;
  for (i = 0; i < sizeof rooms / sizeof rooms[0]; ++i) {
    int status = 0;
    pid_t pid = fork();
    if (pid == 0) END_CHILD(new_under_limit(rooms[i]));
    CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
    CHECK(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 100));
  }
#endif
}

int main(int argc, char **argv) {
  if (argc != 2 || (mkdir(argv[1], 0777) != 0 && errno != EEXIST) || chdir(argv[1]) != 0) {
    fprintf(stderr, "usage: c_api_test SCRATCH_DIR\n");
    return 2;
  }
  test_converter_without_memory();
  test_version_and_errors();
  test_convert();
  test_converter();
  test_convert_file();
  test_messages();
  test_names();
  test_walk();
  test_convert_file_at();
  test_file_size_limit();
  test_converter_after_fork();
  test_fork_inside_a_sink();
  test_tag_not_held();
  if (failures > 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures > 0 ? 1 : 0;
}
