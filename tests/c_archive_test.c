/* The archives of the C interface as a C program sees them, built as C99
 * with every warning against libdetag_archive. The archives are packed by
 * tar and gzip, and the outputs read back by the small tar reader below,
 * each member against detag_convert of its page. Prints each failed check
 * and exits 1 if any failed. Run in a scratch directory given as its only
 * argument. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sys/stat.h>
#include <unistd.h>

#include "detag/detag.h"

static int failures = 0;

#define CHECK(cond)                                                             \
  do {                                                                          \
    if (!(cond)) {                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                               \
    }                                                                           \
  } while (0)

enum { PAGES = 40, PAGE_BYTES = 6000 };

/* Pages of words that gzip cannot shrink to nothing, so that a cut in the
 * compressed archive falls after some members and before others. */
static char pages[PAGES][PAGE_BYTES + 64];

static void make_pages(void) {
  unsigned long seed = 12345;
  int i;
  for (i = 0; i < PAGES; ++i) {
    char *p = pages[i];
    size_t n = (size_t)sprintf(p, "<HTML><H1>Page %d</H1><P>", i);
    while (n < PAGE_BYTES) {
      seed = seed * 6364136223846793005UL + 1442695040888963407UL;
      if ((seed >> 60) == 0) {
        memcpy(p + n, "<B>x</B> ", 9);
        n += 9;
      } else {
        p[n++] = (seed >> 59) < 4 ? ' ' : (char)('a' + (seed >> 33) % 26);
      }
    }
    p[n] = '\0';
  }
}

static int write_file(const char *name, const char *data, size_t size) {
  FILE *f = fopen(name, "wb");
  int ok;
  if (f == NULL) return 0;
  ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

static char *read_file(const char *name, size_t *size) {
  FILE *f = fopen(name, "rb");
  char *data = NULL;
  long n;
  if (f == NULL) return NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (n = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    data = malloc((size_t)n + 1);
    if (data != NULL && fread(data, 1, (size_t)n, f) != (size_t)n) {
      free(data);
      data = NULL;
    }
    *size = (size_t)n;
  }
  fclose(f);
  return data;
}

struct bytes {
  char *data;
  size_t size;
};

static int append(void *user, const char *data, size_t size) {
  struct bytes *b = user;
  char *more = realloc(b->data, b->size + size);
  if (more == NULL) return 1;
  memcpy(more + b->size, data, size);
  b->data = more;
  b->size += size;
  return 0;
}

/* detag's two outputs of page i. */
static void expected(int i, struct bytes *text, struct bytes *tag) {
  struct bytes both[2] = {{NULL, 0}, {NULL, 0}};
  int status;
  /* One user pointer for both sinks: convert each output on its own. */
  status = detag_convert(pages[i], strlen(pages[i]), append, NULL, &both[0]);
  CHECK(status == DETAG_OK);
  status = detag_convert(pages[i], strlen(pages[i]), NULL, append, &both[1]);
  CHECK(status == DETAG_OK);
  *text = both[0];
  *tag = both[1];
}

static unsigned long octal(const char *field, size_t n) {
  unsigned long v = 0;
  size_t i;
  for (i = 0; i < n && field[i] >= '0' && field[i] <= '7'; ++i) v = v * 8 + (unsigned long)(field[i] - '0');
  return v;
}

/* Checks the tar `name` holds the outputs of pages first..last-1 (all of
 * them if `exact`), in that order, each its text then its tags under
 * site/pageN.txt and site/pageN_tag.txt, with every byte detag gives.
 * Returns the members. */
static int check_tar(const char *name, int first, int last, int exact) {
  size_t size = 0, at = 0;
  char *tar = read_file(name, &size);
  int members = 0;
  if (tar == NULL) {
    fprintf(stderr, "%s cannot be read\n", name);
    ++failures;
    return 0;
  }
  while (at + 512 <= size && tar[at] != '\0') {
    const char *h = tar + at;
    const unsigned long n = octal(h + 124, 12);
    const size_t data = at + 512;
    at = data + (n + 511) / 512 * 512;
    if (h[156] == 'x' || h[156] == 'g') continue; /* a pax header: the names here are short */
    {
      const int page = first + members / 2;
      const int is_tag = members % 2;
      char want[64];
      struct bytes text, tag;
      const struct bytes *out;
      sprintf(want, is_tag ? "site/page%02d_tag.txt" : "site/page%02d.txt", page);
      CHECK(page < last && strncmp(h, want, 100) == 0);
      if (page >= last) break;
      expected(page, &text, &tag);
      out = is_tag ? &tag : &text;
      CHECK(n == out->size && data + n <= size && memcmp(tar + data, out->data, n) == 0);
      free(text.data);
      free(tag.data);
    }
    ++members;
  }
  CHECK(members % 2 == 0 && (!exact || members == 2 * (last - first)));
  free(tar);
  return members;
}

/* The messages a conversion says, formatted as detag-batch's lines. */
struct heard {
  int count;
  int ids[16];
  char lines[16][512];
  int stop_at; /* > 0: stop at that message */
};

static int hear(void *user, const detag_message *m) {
  struct heard *h = user;
  if (h->count < 16) {
    h->ids[h->count] = m->id;
    CHECK(detag_format_message(h->lines[h->count], sizeof h->lines[0], m, DETAG_FORMAT_LINE) > 0);
  }
  ++h->count;
  return h->stop_at > 0 && h->count >= h->stop_at;
}

static void pack(void) {
  char name[64];
  int i;
  CHECK(mkdir("site", 0777) == 0 || errno == EEXIST);
  for (i = 0; i < PAGES; ++i) {
    sprintf(name, "site/page%02d.html", i);
    CHECK(write_file(name, pages[i], strlen(pages[i])));
  }
  CHECK(write_file("site/notes.md", "not a page", 10));
  CHECK(symlink("page00.html", "site/link.html") == 0 || errno == EEXIST);
  /* tar lists a folder in its own order: name the members in ours. */
  CHECK(system("rm -f site.tar site.tar.gz && tar -cf site.tar site/notes.md site/link.html"
               " $(ls site/page*.html | sort) && gzip -9 -k site.tar") == 0);
}

static void test_arguments(void) {
  detag_archive_options options = {sizeof options, 1};
  detag_archive_result result = {sizeof result, 0, 0, 0, 0};
  struct heard heard = {0};
  char buf[64];
  CHECK(detag_convert_archive(NULL, "out.tar", NULL, NULL, NULL, NULL) == DETAG_ERROR_ARGUMENT);
  CHECK(detag_convert_archive("site.tar", NULL, NULL, NULL, NULL, NULL) == DETAG_ERROR_ARGUMENT);
  options.size = 1;
  CHECK(detag_convert_archive("site.tar", "out.tar", &options, NULL, NULL, NULL) == DETAG_ERROR_ARGUMENT);
  options.size = sizeof options + 1;
  CHECK(detag_convert_archive("site.tar", "out.tar", &options, NULL, NULL, NULL) == DETAG_ERROR_ARGUMENT);
  options.size = sizeof options;
  result.size = 0;
  CHECK(detag_convert_archive("site.tar", "out.tar", &options, NULL, NULL, &result) == DETAG_ERROR_ARGUMENT);
  result.size = sizeof result;
  /* No output kind, no archive: refused before anything is read or made. */
  CHECK(detag_convert_archive("site.tar", "out.txt", &options, hear, &heard, &result) == DETAG_ERROR_ARGUMENT);
  CHECK(detag_convert_archive("site", "out.tar", &options, hear, &heard, &result) == DETAG_ERROR_ARGUMENT);
  CHECK(detag_convert_archive("site/page00.html", "out.tar", &options, hear, &heard, &result) ==
        DETAG_ERROR_ARGUMENT);
  CHECK(detag_convert_archive("site/notes.md", "out/", &options, hear, &heard, &result) == DETAG_ERROR_ARGUMENT);
  CHECK(heard.count == 0 && access("out.tar", F_OK) != 0 && access("out", F_OK) != 0);
  /* An input that is not there is said, with the reason. */
  CHECK(detag_convert_archive("gone.tar", "out.tar", &options, hear, &heard, &result) == DETAG_ERROR_OPEN);
  CHECK(heard.count == 1 && heard.ids[0] == DETAG_MESSAGE_ARCHIVE_UNREAD);
  CHECK(strcmp(heard.lines[0], "gone.tar: cannot read this archive (No such file or directory)") == 0);
  CHECK(result.failures == 1 && result.documents == 0);
  /* An output that would overwrite the input. */
  heard.count = 0;
  CHECK(detag_convert_archive("site.tar", "./", &options, hear, &heard, &result) == DETAG_ERROR_CREATE);
  CHECK(heard.count == 1 && heard.ids[0] == DETAG_MESSAGE_CREATE);
  CHECK(detag_convert_archive("site.tar", "site.tar", &options, NULL, NULL, NULL) == DETAG_ERROR_CREATE);

  CHECK(detag_archive_output_name(buf, sizeof buf, "site.tar.gz") == 8 && strcmp(buf, "site.tar") == 0);
  CHECK(detag_archive_output_name(NULL, 0, "site.tar") == 8);
  CHECK(detag_archive_output_name(buf, 3, "site.tar") == 8 && strcmp(buf, "si") == 0);
  CHECK(detag_archive_output_name(buf, sizeof buf, "site") == -DETAG_ERROR_ARGUMENT);
  CHECK(detag_archive_output_name(buf, sizeof buf, "gone.tar") == -DETAG_ERROR_OPEN);
  CHECK(detag_archive_output_name(NULL, 1, "site.tar") == -DETAG_ERROR_ARGUMENT);
  CHECK(detag_archive_output_name(buf, sizeof buf, NULL) == -DETAG_ERROR_ARGUMENT);
}

static void test_into_tar_and_folder(void) {
  detag_archive_options options = {sizeof options, 3};
  detag_archive_result result = {sizeof result, 0, 0, 0, 0};
  struct heard heard = {0};
  struct stat st;
  CHECK(detag_convert_archive("site.tar.gz", "whole.tar", &options, hear, &heard, &result) == DETAG_OK);
  CHECK(heard.count == 0);
  CHECK(result.documents == PAGES && result.passed_over == 2 && result.failures == 0);
  CHECK(stat("site.tar.gz", &st) == 0 && result.bytes_read == (uint64_t)st.st_size);
  check_tar("whole.tar", 0, PAGES, 1);
  /* Into a folder, made for it: DIR/NAME.tar, the name the library gives;
   * null options and result are allowed. */
  CHECK(detag_convert_archive("site.tar", "folder/", NULL, hear, &heard, NULL) == DETAG_OK);
  CHECK(heard.count == 0);
  check_tar("folder/site.tar", 0, PAGES, 1);
  /* Converted again over the same output: replaced whole. */
  CHECK(detag_convert_archive("site.tar", "folder", &options, hear, &heard, &result) == DETAG_OK);
  check_tar("folder/site.tar", 0, PAGES, 1);
  CHECK(system("test \"$(ls -A folder)\" = site.tar") == 0); /* no temporary left */
}

static void test_damaged(void) {
  detag_archive_options options = {sizeof options, 2};
  detag_archive_result result = {sizeof result, 0, 0, 0, 0};
  struct heard heard = {0};
  size_t size = 0;
  char *whole = read_file("site.tar.gz", &size);
  int members;
  CHECK(whole != NULL && size > 4096);
  if (whole == NULL) return;
  CHECK(write_file("cut.tar.gz", whole, size / 2));
  free(whole);
  CHECK(detag_convert_archive("cut.tar.gz", "cut/", &options, hear, &heard, &result) == DETAG_ERROR_READ);
  CHECK(heard.count == 1 && heard.ids[0] == DETAG_MESSAGE_DAMAGED);
  CHECK(strncmp(heard.lines[0], "cut.tar.gz: damaged at ", 23) == 0);
  CHECK(result.failures == 1 && result.documents > 0 && result.documents < PAGES);
  /* What came before the damage is kept, in an output closed valid; the
   * member the damage cut short is counted, not written. */
  members = check_tar("cut/cut.tar", 0, (int)result.documents, 0);
  CHECK(members > 0 && (members / 2 == (int)result.documents || members / 2 + 1 == (int)result.documents));
  /* A callback that asks to stop hears no more, and is told it stopped. */
  heard.count = 0;
  heard.stop_at = 1;
  CHECK(detag_convert_archive("cut.tar.gz", "cut/", &options, hear, &heard, &result) == DETAG_ERROR_STOPPED);
  CHECK(heard.count == 1);
}

#ifdef DETAG_TEST_WARC
/* Where `part` is in `whole`, from `from` on; -1 if nowhere. */
static long find(const struct bytes *whole, size_t from, const char *part, size_t n) {
  size_t at;
  for (at = from; n <= whole->size && at <= whole->size - n; ++at)
    if (memcmp(whole->data + at, part, n) == 0) return (long)at;
  return -1;
}

/* A crawl of one resource record a page, each its own gzip member, written
 * here by printf and gzip; converted into a folder, it gives
 * DIR/crawl.warc.gz of conversion records, each page's text then its tags
 * in the page's order. */
static void test_warc(void) {
  detag_archive_options options = {sizeof options, 3};
  detag_archive_result result = {sizeof result, 0, 0, 0, 0};
  struct heard heard = {0};
  struct bytes out = {NULL, 0};
  char record[PAGE_BYTES + 512];
  char buf[64];
  size_t from = 0;
  int i;
  CHECK(system("rm -rf crawl.warc.gz warcs") == 0);
  for (i = 0; i < PAGES; ++i) {
    const size_t length = strlen(pages[i]);
    int n = sprintf(record,
                    "WARC/1.1\r\nWARC-Type: resource\r\nWARC-Target-URI: http://example.com/page%02d.html\r\n"
                    "WARC-Record-ID: <urn:uuid:00000000-0000-4000-8000-0000000000%02d>\r\n"
                    "Content-Type: text/html\r\nContent-Length: %lu\r\n\r\n%s\r\n\r\n",
                    i, i, (unsigned long)length, pages[i]);
    CHECK(write_file("record.warc", record, (size_t)n));
    CHECK(system("gzip -c record.warc >>crawl.warc.gz") == 0);
  }
  CHECK(detag_archive_output_name(buf, sizeof buf, "crawl.warc.gz") == 13 && strcmp(buf, "crawl.warc.gz") == 0);
  CHECK(detag_convert_archive("crawl.warc.gz", "warcs/", &options, hear, &heard, &result) == DETAG_OK);
  CHECK(heard.count == 0 && result.documents == PAGES && result.failures == 0);
  CHECK(system("gzip -dc warcs/crawl.warc.gz >warcs.warc") == 0);
  out.data = read_file("warcs.warc", &out.size);
  CHECK(out.data != NULL);
  if (out.data == NULL) return;
  for (i = 0; i < PAGES; ++i) {
    struct bytes text, tag;
    char refers[96];
    long at;
    expected(i, &text, &tag);
    sprintf(refers, "WARC-Refers-To: <urn:uuid:00000000-0000-4000-8000-0000000000%02d>\r\n", i);
    at = find(&out, from, refers, strlen(refers));
    CHECK(at >= 0);
    if (at >= 0) at = find(&out, (size_t)at, text.data, text.size);
    CHECK(at >= 0);
    if (at >= 0) at = find(&out, (size_t)at + text.size, tag.data, tag.size);
    CHECK(at >= 0);
    if (at >= 0) from = (size_t)at + tag.size;
    free(text.data);
    free(tag.data);
  }
  free(out.data);
}
#endif

int main(int argc, char **argv) {
  if (argc != 2 || (mkdir(argv[1], 0777) != 0 && errno != EEXIST) || chdir(argv[1]) != 0) {
    fprintf(stderr, "usage: c_archive_test SCRATCH_DIR\n");
    return 2;
  }
  make_pages();
  pack();
  test_arguments();
  test_into_tar_and_folder();
  test_damaged();
#ifdef DETAG_TEST_WARC
  test_warc();
#endif
  if (failures > 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures > 0 ? 1 : 0;
}
