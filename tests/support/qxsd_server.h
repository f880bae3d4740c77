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
  std::string fs_name = "testfs";  // file-system name of statfs replies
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
  uint64_t next_addr_ = 1000;
  std::unique_ptr<LoopServer> srv_;
};

}  // namespace qxtest
