// A qxsd server for tests, on 127.0.0.1: serves the files of one directory
// (paths may not leave it), with the login, compressor agreement, file and
// control requests the client sends. Settings tell it which version,
// platform and protocol level to claim and which credentials to ask for.
// Every request is checked byte by byte against its command's form (version
// byte, field names, types and order); one of another form is answered with
// errno 22 and noted in refusals(). Fault rules drop a connection, answer
// with a chosen status or trickle replies.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loop_server.h"

namespace qxtest {

struct QxsdCtx;

struct QxsdServerConf {
  std::string root;            // served directory
  std::string version = "1.8.5";
  std::string plat = "linux";
  int level = 2;               // version byte of replies: 1 plain login, else challenge
  std::string user, password;  // empty user: no login needed
  bool ping_unsupported = false;
  std::string hash_algo = "fff";
  std::string fs_name = "testfs";  // file-system name of statfs replies
  std::string info_prefix;         // text put before the lines of the information reply
  // Fault rules, each counted over all connections and fired once. A rule's
  // command of -1 counts every request.
  int drop_at = 0, drop_cmd = -1;  // close the connection when the Nth request arrives
  int fail_at = 0, fail_cmd = -1;  // answer the Nth request with fail_errno
  int fail_errno = 5;
  std::string fail_text = "injected failure";
  int trickle_ms = 0;              // send replies one byte at a time, this far apart
  std::map<int, std::string> answers;  // connection-control answers that replace the real ones
  int write_len = INT32_MIN;       // the count written that write replies claim (INT32_MIN: the true one)
  std::string addr = "127.0.0.1";  // listening address ("::1" for IPv6)
};

class QxsdServer {
public:
  explicit QxsdServer(QxsdServerConf conf);
  ~QxsdServer();
  int port() const { return srv_ ? srv_->port() : 0; }
  bool ok() const { return srv_ && srv_->ok(); }
  // Requests seen, by command code (all connections).
  int count(int cmd) const;
  std::vector<int> commands() const;
  void clear_counts();
  // Connections closed by the drop rule.
  int drops() const;
  // Requests refused because their frame or fields differ from the
  // protocol's form (version byte, field names, types and order).
  std::vector<std::string> refusals() const;
  // The last user-control text received, credentials unwrapped.
  std::string last_user_ctl() const;
  std::string last_user_ctl_raw() const;  // as it arrived
  // The fields of the last request of a command, as "name=value" lines in
  // the order sent ("name:bin=<length>" for binary fields).
  std::string last_request(int cmd) const;
  // The text of the last control request with this code (commands 8 and 20).
  std::string last_ctl_text(int code) const;
  void Stop();

private:
  void Serve(int fd, LoopServer &srv);
  QxsdServerConf conf_;
  mutable std::mutex mu_;
  std::vector<int> cmds_;
  std::string user_ctl_, user_ctl_raw_;
  std::map<int, std::string> requests_, ctl_texts_;
  std::map<uint64_t, std::shared_ptr<QxsdCtx>> ctxs_;  // command contexts by address
  int drop_seen_ = 0, fail_seen_ = 0, drops_ = 0;
  std::vector<std::string> refusals_;
  uint64_t next_addr_ = 1000;
  std::unique_ptr<LoopServer> srv_;
};

}  // namespace qxtest
