// qx_qxsd_srv ROOT [key=value...]: the test qxsd server as a process for tool
// tests. Prints "port=N" on a line, then serves until its standard input ends.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qxsd_server.h"

// Turns each key=value argument into a field of the server's settings, starts the server from
// them, then blocks on standard input, so a parent stops it by closing the pipe. It exits with 2
// when ROOT is missing and with 1 when the server could not start, both before a port line is
// printed.
int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: qx_qxsd_srv ROOT [version=V] [plat=P] [level=N] [user=U] [password=P]\n"
                    "  fault rules: drop_at=N drop_cmd=C fail_at=N fail_cmd=C fail_errno=E fail_text=T\n"
                    "  trickle_ms=MS write_len=N answer.CODE=TEXT\n");
    return 2;
  }
  qxtest::QxsdServerConf c;
  c.root = argv[1];
  for (int i = 2; i < argc; i++) {
    // The first '=' splits, so fail_text=a=b gives the value a=b. Arguments without '=' and
    // unknown keys are passed over.
    const char *eq = strchr(argv[i], '=');
    if (!eq) continue;
    std::string k(argv[i], (size_t)(eq - argv[i])), v(eq + 1);
    if (k == "version") c.version = v;
    else if (k == "plat") c.plat = v;
    else if (k == "level") c.level = atoi(v.c_str());
    else if (k == "user") c.user = v;
    else if (k == "password") c.password = v;
    else if (k == "drop_at") c.drop_at = atoi(v.c_str());
    else if (k == "drop_cmd") c.drop_cmd = atoi(v.c_str());
    else if (k == "fail_at") c.fail_at = atoi(v.c_str());
    else if (k == "fail_cmd") c.fail_cmd = atoi(v.c_str());
    else if (k == "fail_errno") c.fail_errno = atoi(v.c_str());
    else if (k == "fail_text") c.fail_text = v;
    else if (k == "trickle_ms") c.trickle_ms = atoi(v.c_str());
    else if (k == "write_len") c.write_len = atoi(v.c_str());
    else if (k.rfind("answer.", 0) == 0) c.answers[atoi(k.c_str() + 7)] = v;
  }
  qxtest::QxsdServer s(c);
  if (!s.ok()) return 1;
  printf("port=%d\n", s.port());
  // On a pipe the line would otherwise sit in the buffer while the loop below blocks.
  fflush(stdout);
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
