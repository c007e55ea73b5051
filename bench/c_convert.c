/* Times detag_convert called from C on one file held in memory: the
 * yardstick for the Python module's detag.convert.
 *   c_convert FILE [RUNS]   prints the best MB/s of RUNS (default 5) */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "detag/detag.h"

/* Each output gathered in memory, as a program that uses it would. */
struct buffer {
  char *p;
  size_t n, cap;
};
static int gather(void *user, const char *data, size_t size) {
  struct buffer *b = user;
  if (b->n + size > b->cap) {
    char *p = realloc(b->p, 2 * (b->n + size));
    if (p == NULL) return 1;
    b->p = p;
    b->cap = 2 * (b->n + size);
  }
  memcpy(b->p + b->n, data, size);
  b->n += size;
  return 0;
}
static int to_text(void *user, const char *data, size_t size) { return gather((struct buffer *)user, data, size); }
static int to_tag(void *user, const char *data, size_t size) { return gather((struct buffer *)user + 1, data, size); }

int main(int argc, char **argv) {
  FILE *f = argc >= 2 ? fopen(argv[1], "rb") : NULL;
  int runs = argc >= 3 ? atoi(argv[2]) : 5, i;
  double best = 0;
  char *data;
  long size;
  if (f == NULL) return 2;
  fseek(f, 0, SEEK_END);
  size = ftell(f);
  fseek(f, 0, SEEK_SET);
  data = malloc((size_t)size + 1);
  if (data == NULL || fread(data, 1, (size_t)size, f) != (size_t)size) return 2;
  fclose(f);
  for (i = 0; i < runs; ++i) {
    struct timespec a, b;
    /* Room for half the input each, as the Python module makes. */
    struct buffer out[2];
    double s;
    out[0].n = out[1].n = 0;
    out[0].cap = out[1].cap = (size_t)size / 2 + 4096;
    out[0].p = malloc(out[0].cap);
    out[1].p = malloc(out[1].cap);
    if (out[0].p == NULL || out[1].p == NULL) return 2;
    clock_gettime(CLOCK_MONOTONIC, &a);
    if (detag_convert(data, (size_t)size, to_text, to_tag, out) != DETAG_OK) return 1;
    clock_gettime(CLOCK_MONOTONIC, &b);
    s = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
    free(out[0].p);
    free(out[1].p);
    if (s > 0 && (double)size / 1e6 / s > best) best = (double)size / 1e6 / s;
  }
  printf("%.1f\n", best);
  free(data);
  return 0;
}
