// Socket-event poller. Nothing in the tool starts it, so only its teardown is
// reached at program end.
#include "libnet/sock_event.h"

#include "liblog/log2.h"

#define NET_LOG(level, ...) LOG2_PRINTF((level), "net", __VA_ARGS__)

int sock_env_init(void) {
  NET_LOG(LOG2_ERR, "the socket-event poller is not available in this build\n");
  return -1;
}

void sock_env_exit(void) {
  NET_LOG(LOG2_VERB, "==>\n");
  NET_LOG(LOG2_VERB, "<==\n");
}
