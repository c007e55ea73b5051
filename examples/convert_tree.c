/* Converts every HTML file under the paths named as detag-batch does, one
 * file at a time, and prints detag-batch's messages. */
#include <stdio.h>

#include <detag/detag.h>

/* `failed` points to main's int, whether the walk calls this directly or convert hands it on
   through detag_file_messages. */
static int print(void *failed, const detag_message *m) {
  char line[4096];
  if (detag_format_message(line, sizeof line, m, DETAG_FORMAT_LINE) < 0) return 1;
  fprintf(stderr, "convert_tree: %s\n", line);
  *(int *)failed = 1;
  return 0;
}

static int convert(void *failed, const detag_walk_input *in) {
  detag_file_options options = {
      .size = sizeof options, .workers = 1, .listed = in->listed, .dev = in->dev, .ino = in->ino};
  detag_file_result result = {.size = sizeof result};
  /* The return value is dropped because the outcome is also left in `result`, which the next call
     turns into messages for print. */
  detag_convert_file_at(in->dirfd, in->name, in->text, in->tag, &options, &result);
  return detag_file_messages(&result, in->path, in->text_path, in->tag_path, print, failed);
}

int main(int argc, char **argv) {
  int failed = 0;
  detag_walk_callbacks on = {.size = sizeof on, .input = convert, .message = print};
  int status = detag_walk((const char *const *)argv + 1, (size_t)(argc - 1), &on, &failed);
  if (status != DETAG_OK) fprintf(stderr, "convert_tree: %s\n", detag_strerror(status));
  /* Two separate signs of trouble: `status` is the walk's own result, while `failed` is set once
     print has written any message, so one reported file gives exit status 1 even when the walk
     returns DETAG_OK. */
  return status == DETAG_OK && !failed ? 0 : 1;
}
