// A scripted stand-in for the harness's loopback brokers (token and device), for their clients:
// raw TCP on 127.0.0.1 with an ephemeral port, one request per connection, each request recorded
// byte for byte with its arrival time, each reply taken from a script of exact bytes. Knob `fail_at`:
// at the n-th step (counted over all connections: 1 the connection accepted, 2 its request read,
// 3 the reply's head, 4 its body) drop the connection, stall it until the fake goes, or send garbage.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorv::testing {

struct BrokerReply {
    enum class Action { Send, Close, Stall };
    Action action = Action::Send;
    std::string bytes;  // written as they are, then the connection is closed

    // "HTTP/1.1 <status> <reason>", Content-Length, Connection: close, then the body.
    static BrokerReply http(int status, std::string body = {});
    static BrokerReply raw(std::string bytes) { return {Action::Send, std::move(bytes)}; }
    static BrokerReply close() { return {Action::Close, {}}; }
    static BrokerReply stall() { return {Action::Stall, {}}; }
};

struct BrokerRequest {
    std::string bytes;
    std::chrono::steady_clock::time_point arrived;
};

class FakeBroker {
public:
    enum class Failure { Drop, Stall, Garbage };

    FakeBroker();
    ~FakeBroker();
    FakeBroker(const FakeBroker&) = delete;
    FakeBroker& operator=(const FakeBroker&) = delete;

    // "http://127.0.0.1:<port>"
    std::string url() const;
    std::uint16_t port() const { return port_; }

    // Replies in order, one per connection; once they are used up, the default reply.
    void script(BrokerReply reply);
    void set_default(BrokerReply reply);
    void fail_at(std::size_t step, Failure failure);

    std::vector<BrokerRequest> requests() const;
    // Waits (up to `limit`) until `n` requests have arrived.
    bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    std::size_t connections() const;

private:
    void accept_loop();
    void serve(int fd);
    // Counts one step; true when it is the failing one, whose failure is then done to `fd`.
    bool failing(int fd);
    void stall_until_stopped();

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<BrokerReply> script_;
    BrokerReply default_reply_ = BrokerReply::http(404);
    std::optional<std::pair<std::size_t, Failure>> fail_at_;
    std::size_t steps_ = 0;
    std::size_t connections_ = 0;
    std::vector<BrokerRequest> requests_;
    std::vector<std::thread> handlers_;
    std::thread acceptor_;
};

}  // namespace zorv::testing
