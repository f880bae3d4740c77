// Colour printer and console input.
#include "libpal/os/os_console.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "libpal/env/malloc.h"

// Prints coloured text and reads from the console. The formatting functions build the complete
// text first and pass it to os_color_fputs, which decides whether escapes are added. The key wait
// changes the terminal mode for its own duration and puts it back.
const char *os_color_code(int code) {
  switch (code) {
    case 0: return "";
    case 2: return "\033[07;37m";
    case 3: return "\033[32m";
    case 5: return "\033[36m";
    case 7: return "\033[01;33m";
    case 8: return "\033[01;31m";
    case 9: return "\033[01;07;31m";
    default: return "\033[37m";
  }
}

int os_isatty(FILE *stream) {
  int fd = stream ? fileno(stream) : -1;
  return fd >= 0 && isatty(fd) ? 1 : 0;
}

int os_color_on(FILE *stream) { return os_isatty(stream) && !getenv("NO_COLOR") ? 1 : 0; }

int os_color_fputs(FILE *stream, int code, const char *text) {
  if (!stream) return 0;
  if (!text) text = "";
  if (code == 0 || !os_color_on(stream))
    fputs(text, stream);
  else
    fprintf(stream, "%s%s%s", os_color_code(code), text, OS_COLOR_END);
  return 0;
}

int os_color_vfprintf(FILE *stream, int code, const char *fmt, va_list ap) {
  char buf[OS_COLOR_BUF_SIZE];
  va_list aq;
  // Formatting uses up an argument list, and a long text needs a second pass, so each pass works
  // on its own copy of ap.
  va_copy(aq, ap);
  int n = vsnprintf(buf, sizeof buf, fmt ? fmt : "", aq);
  va_end(aq);
  if (n < 0) return 0;
  // n excludes the terminator: 8191 characters still fit, 8192 do not.
  if (static_cast<size_t>(n) < sizeof buf) return os_color_fputs(stream, code, buf);
  // Longer than the buffer: a summary or report line must not lose its end.
  char *big = nullptr;
  va_copy(aq, ap);
  int m = os_vasprintf(&big, fmt, aq);
  va_end(aq);
  if (m >= 0 && big) {
    os_color_fputs(stream, code, big);
    os_free(big);
    return 0;
  }
  static const char kMark[] = "...[cut]\n";
  // The mark with its terminator takes the last 10 bytes, so 8182 characters of the text remain
  // before it.
  memcpy(buf + sizeof buf - sizeof kMark, kMark, sizeof kMark);
  return os_color_fputs(stream, code, buf);
}

int os_color_fprintf(FILE *stream, int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = os_color_vfprintf(stream, code, fmt, ap);
  va_end(ap);
  return r;
}

char *os_stdin_gets(char *buf, int size) { return fgets(buf, size, stdin); }

void os_wait_key(void) {
  struct termios saved, raw;
  bool tty = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    raw = saved;
    // Without ICANON a key is readable before Enter is pressed; without ECHO it does not appear on
    // the screen.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  for (;;) {
    fd_set rd;
    // select overwrites the set with its result, so it is rebuilt in each round.
    FD_ZERO(&rd);
    FD_SET(STDIN_FILENO, &rd);
    struct timeval tv = {0, 0};
    int r = select(STDIN_FILENO + 1, &rd, nullptr, nullptr, &tv);
    if (r > 0 || (r < 0 && errno != EINTR)) break;
    usleep(10000);
  }
  if (tty) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}
