// qx_qxsd_srv ROOT [key=value...]: the test qxsd server as a process for tool
// tests. Prints "port=N" on a line, then serves until its standard input ends.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "qxsd_server.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: qx_qxsd_srv ROOT [version=V] [plat=P] [level=N] [user=U] [password=P]\n");
    return 2;
  }
  qxtest::QxsdServerConf c;
  c.root = argv[1];
  for (int i = 2; i < argc; i++) {
    const char *eq = strchr(argv[i], '=');
    if (!eq) continue;
    std::string k(argv[i], (size_t)(eq - argv[i])), v(eq + 1);
    if (k == "version") c.version = v;
    else if (k == "plat") c.plat = v;
    else if (k == "level") c.level = atoi(v.c_str());
    else if (k == "user") c.user = v;
    else if (k == "password") c.password = v;
  }
  qxtest::QxsdServer s(c);
  if (!s.ok()) return 1;
  printf("port=%d\n", s.port());
  fflush(stdout);
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
