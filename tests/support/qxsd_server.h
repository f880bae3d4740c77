// A qxsd server for tests, on 127.0.0.1: serves the files of one directory
// (paths may not leave it), with the login, compressor agreement, file and
// control requests the client sends. Settings tell it which version,
// platform and protocol level to claim and which credentials to ask for.
#pragma once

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
  // The last user-control text received, credentials unwrapped.
  std::string last_user_ctl() const;
  std::string last_user_ctl_raw() const;  // as it arrived
  void Stop();

private:
  void Serve(int fd, LoopServer &srv);
  QxsdServerConf conf_;
  mutable std::mutex mu_;
  std::vector<int> cmds_;
  std::string user_ctl_, user_ctl_raw_;
  std::map<uint64_t, std::shared_ptr<QxsdCtx>> ctxs_;  // command contexts by address
  uint64_t next_addr_ = 1000;
  std::unique_ptr<LoopServer> srv_;
};

}  // namespace qxtest
