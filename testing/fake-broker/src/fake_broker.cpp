/*
 * Serves scripted replies on a loopback socket. The constructor binds port 0 so the kernel picks a
 * free port, then starts an acceptor thread that gives each connection its own handler thread
 * running serve. serve reads one request, records it, takes the next scripted reply or else the
 * default, and writes the reply's head and then its body. The step counter, script, records and
 * stop flag share one mutex. The condition variable wakes both request waiters and stalled
 * handlers.
 */
#include <zorv/testing/fake_broker.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zorv::testing {

namespace {

constexpr std::size_t kMaxRequest = 1 << 16;

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a departed client into an error instead of a SIGPIPE that
        // would end the test process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // An error or a zero-byte send abandons the rest without telling the caller.
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The head up to its blank line and as many body bytes as its Content-Length names.
bool request_complete(const std::string& data) {
    const auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t length = 0;
    const std::string head = data.substr(0, end);
    for (std::size_t pos = 0; pos < head.size();) {
        auto eol = head.find("\r\n", pos);
        if (eol == std::string::npos) eol = head.size();
        const std::string line = head.substr(pos, eol - pos);
        // The line must be longer than the 15-byte name, so a bare header is skipped. strtoull
        // skips spaces after the colon, a later header overrides an earlier one, and unparseable
        // text yields 0.
        if (line.size() > 15 && ::strncasecmp(line.c_str(), "content-length:", 15) == 0)
            length = std::strtoull(line.c_str() + 15, nullptr, 10);
        pos = eol + 2;
    }
    // Example: a blank line at offset 40 with Content-Length 5 needs at least 49 bytes.
    return data.size() >= end + 4 + length;
}

}  // namespace

BrokerReply BrokerReply::http(int status, std::string body) {
    // Any status other than 200 gets the reason "Scripted".
    std::string bytes = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Scripted") +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return {Action::Send, std::move(bytes)};
}

FakeBroker::FakeBroker() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is zero from value-initialisation, so bind takes an ephemeral port, which
    // getsockname then reads back.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("fake broker: ") + std::strerror(errno));
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeBroker::~FakeBroker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // The pipe is never drained, so every later poll on its read end returns at once, ending the
    // accept loop and any handler still reading.
    [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
    acceptor_.join();
    // handlers_ is read without the lock because its only writer, the acceptor, has already been
    // joined.
    for (auto& t : handlers_) t.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string FakeBroker::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeBroker::script(BrokerReply reply) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(reply));
}

void FakeBroker::set_default(BrokerReply reply) {
    std::lock_guard lock(mutex_);
    default_reply_ = std::move(reply);
}

void FakeBroker::fail_at(std::size_t step, Failure failure) {
    std::lock_guard lock(mutex_);
    fail_at_ = {step, failure};
}

std::vector<BrokerRequest> FakeBroker::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool FakeBroker::wait_requests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Returns false when the limit passes with fewer than n requests recorded.
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

std::size_t FakeBroker::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void FakeBroker::accept_loop() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // Counted at accept, so a connection failed at step 1 still counts.
        ++connections_;
        handlers_.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

void FakeBroker::stall_until_stopped() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_; });
}

bool FakeBroker::failing(int fd) {
    Failure failure;
    {
        std::lock_guard lock(mutex_);
        ++steps_;
        // Steps are numbered from 1 across all connections and never reset, so at most one step
        // can match.
        if (!fail_at_ || fail_at_->first != steps_) return false;
        failure = fail_at_->second;
    }
    // Drop does nothing here: returning true makes serve return, and its handler then closes the
    // socket.
    if (failure == Failure::Stall) stall_until_stopped();
    if (failure == Failure::Garbage) write_all(fd, "\x01\xff garbage \x7f\r\n\r\n");
    return true;
}

void FakeBroker::serve(int fd) {
    if (failing(fd)) return;
    std::string data;
    char buf[4096];
    // Reads until the request is complete, 64 KiB have arrived or the client stops sending. A stop
    // or a poll error returns without recording anything.
    while (!request_complete(data) && data.size() < kMaxRequest) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents) return;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    BrokerReply reply;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back({data, std::chrono::steady_clock::now()});
        if (!script_.empty()) {
            reply = std::move(script_.front());
            script_.pop_front();
        } else {
            // The default is copied, so it answers every connection once the script runs out.
            reply = default_reply_;
        }
    }
    changed_.notify_all();
    // Step 2 for this connection. Close and Stall replies end after it, so such a connection uses
    // only two steps, which shifts the step numbers of later connections.
    if (failing(fd)) return;
    if (reply.action == BrokerReply::Action::Close) return;
    if (reply.action == BrokerReply::Action::Stall) return stall_until_stopped();
    const auto end = reply.bytes.find("\r\n\r\n");
    // Without a blank line the whole reply counts as head, and the body write sends nothing.
    const std::size_t head = end == std::string::npos ? reply.bytes.size() : end + 4;
    if (failing(fd)) return;
    write_all(fd, std::string_view(reply.bytes).substr(0, head));
    if (failing(fd)) return;
    write_all(fd, std::string_view(reply.bytes).substr(head));
}

}  // namespace zorv::testing
