/* Prints the text of the HTML file named by its argument, as detag would
 * write it to STEM.txt, in pieces of any size. */
#include <detag/detag.h>
#include <stdio.h>

static int print(void *out, const char *data, size_t size) {
  return fwrite(data, 1, size, (FILE *)out) == size ? 0 : 1;
}

int main(int argc, char **argv) {
  char buf[65536];
  size_t n;
  FILE *in = argc == 2 ? fopen(argv[1], "rb") : NULL;
  detag_converter *c = detag_converter_new(print, NULL, stdout);
  int status = in != NULL && c != NULL ? DETAG_OK : DETAG_ERROR_OPEN;
  while (status == DETAG_OK && (n = fread(buf, 1, sizeof buf, in)) > 0) status = detag_converter_feed(c, buf, n);
  if (status == DETAG_OK) status = ferror(in) ? DETAG_ERROR_READ : detag_converter_finish(c);
  detag_converter_free(c);
  if (status != DETAG_OK) fprintf(stderr, "print_text: %s\n", detag_strerror(status));
  return status == DETAG_OK ? 0 : 1;
}
