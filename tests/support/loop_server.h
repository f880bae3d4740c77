// A TCP server on a loopback address for network tests: it accepts on an
// ephemeral port and runs a handler per connection on its own thread. Stop()
// (or the destructor) closes everything and joins the threads.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qxtest {

class LoopServer {
public:
    // fd: the accepted connection (blocking); the handler owns nothing, the
    // server closes the descriptor after it returns.
    using Handler = std::function<void(int fd, LoopServer &srv)>;

    explicit LoopServer(Handler h, const char *addr = "127.0.0.1");
    ~LoopServer();
    LoopServer(const LoopServer &) = delete;
    LoopServer &operator=(const LoopServer &) = delete;

    int port() const { return port_; }
    bool ok() const { return listen_fd_ >= 0; }
    bool stopping() const { return stop_.load(); }
    int accepted() const { return accepted_.load(); }
    void Stop();

    // Common handlers.
    static void Echo(int fd, LoopServer &srv);
    static void Silent(int fd, LoopServer &srv);  // reads nothing, sends nothing
    static void CloseAtOnce(int fd, LoopServer &srv);
    static void ResetAtOnce(int fd, LoopServer &srv);  // the peer sees a reset, not a close
    // Reads exactly n bytes (false on end of stream or stop).
    static bool ReadN(int fd, void *buf, size_t n, LoopServer &srv);
    static bool WriteAll(int fd, const void *buf, size_t n);

private:
    void AcceptLoop();

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::vector<int> fds_;
};

}  // namespace qxtest
