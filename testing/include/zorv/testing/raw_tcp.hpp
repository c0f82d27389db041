// A raw TCP client for loopback servers that speak a hand-made HTTP (the harness's token and device
// brokers): byte strings sent in segments with pauses between them, connections held idle, many at
// once, and whatever the server sends captured byte for byte until it closes.
//
//   RawTcpConnection c(port);
//   c.send("GET /token HTTP/1.1\r\n");
//   c.send("Authorization: Bearer ...\r\n\r\n");
//   auto reply = c.read_to_close();             // every byte until the server closes
//   EXPECT_EQ(raw_exchange(port, {{"GET /to", 20ms}, {"ken HTTP/1.1\r\n\r\n"}}), expected);
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zorv::testing {

// One connection to 127.0.0.1:<port>, closed when dropped.
class RawTcpConnection {
public:
    explicit RawTcpConnection(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed");
        }
    }
    RawTcpConnection(RawTcpConnection&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    RawTcpConnection& operator=(RawTcpConnection&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~RawTcpConnection() { close(); }

    // False when the peer no longer takes bytes.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Ends the sending side (the server reads an end of stream).
    void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

    // Every byte until the server closes, or none when `limit` passes first.
    std::optional<std::string> read_to_close(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::string out;
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return out;  // closed (a reset counts as closed)
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Whether the server has sent something or closed within `limit`, without consuming it.
    bool readable_within(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    }

    void close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A piece of a request and the pause after it.
struct RawSegment {
    std::string bytes;
    std::chrono::milliseconds pause{0};
};

// Connects, sends the segments in order with their pauses, and returns every byte the server sent
// until it closed (none when it does not close within `limit`).
inline std::optional<std::string> raw_exchange(std::uint16_t port, const std::vector<RawSegment>& segments,
                                               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    RawTcpConnection c(port);
    for (const auto& s : segments) {
        c.send(s.bytes);
        if (s.pause.count() > 0) std::this_thread::sleep_for(s.pause);
    }
    return c.read_to_close(limit);
}
inline std::optional<std::string> raw_exchange(std::uint16_t port, std::string_view request,
                                               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return raw_exchange(port, {RawSegment{std::string(request), {}}}, limit);
}

}  // namespace zorv::testing
