/* The C interface as a C program sees it: every function, built as C99
 * with every warning. Prints each failed check and exits 1 if any failed.
 * Run in a scratch directory given as its only argument. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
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
  for (s = DETAG_OK; s <= DETAG_ERROR_HOLD; ++s) {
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
  test_file_size_limit();
  test_converter_after_fork();
  test_fork_inside_a_sink();
  test_tag_not_held();
  if (failures > 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures > 0 ? 1 : 0;
}
