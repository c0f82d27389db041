/*
 * Carries one request and its whole reply over a fresh socket to a broker address. connect_within
 * connects without blocking past a deadline, then makes the socket blocking with send and receive
 * time limits; write_all sends the request, and exchange reads until the peer closes. The request
 * is wiped once it is sent, and by a guard on every return. A failed read or an oversized reply
 * wipes the partial reply and the read buffer. The reply is capped at kMaxBrokerReply, and when it
 * must grow it moves once into storage reserved to that cap, so growth never leaves an unwiped
 * copy.
 */
#include "broker_socket.hpp"

#include <zorv/platform/secret.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorv::token_broker::detail {

namespace {

// A blocking send or recv whose SO_SNDTIMEO or SO_RCVTIMEO expires reports EAGAIN or EWOULDBLOCK,
// so those are shown as timeouts, as is ETIMEDOUT.
std::string system_text(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) return "timed out";
    return std::strerror(err);
}

// Owns the descriptor and closes it on scope exit, so every early error return in exchange
// releases the connection; -1 means nothing is open.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// Milliseconds left until the deadline, as a poll timeout. The value is clamped to 0 once the
// deadline has passed, so poll returns at once, and capped at 2^30 so it fits an int; for example,
// 300 ms left gives 300.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Connects without blocking past `limit`, then leaves the socket blocking with both time limits set.
BrokerResult<void> connect_within(Socket& s, const BrokerAddress& address, std::chrono::milliseconds limit) {
    // Nonblocking from the start, so connect returns EINPROGRESS instead of waiting for the
    // kernel's own connect timeout; CLOEXEC keeps the descriptor out of child processes.
    s.fd = ::socket(address.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.fd < 0) return std::unexpected(TokenBrokerError::unreachable(system_text(errno)));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(TokenBrokerError::unreachable(system_text(errno)));
        for (;;) {
            pollfd p{s.fd, POLLOUT, 0};
            // The time left is recomputed on each pass, so a retry after EINTR waits only for what
            // remains of the limit, not for a fresh limit.
            const int ready = ::poll(&p, 1, remaining_ms(deadline));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return std::unexpected(TokenBrokerError::unreachable(system_text(errno)));
            if (ready == 0) return std::unexpected(TokenBrokerError::unreachable("connect timed out"));
            break;
        }
        // Writable only means the attempt ended; SO_ERROR tells whether it succeeded, for example
        // ECONNREFUSED when no broker listens.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) return std::unexpected(TokenBrokerError::unreachable(system_text(err)));
    }
    // Back to blocking, so send and recv wait, bounded by the time limits set next.
    const int flags = ::fcntl(s.fd, F_GETFL);
    if (flags < 0 || ::fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(TokenBrokerError::unreachable(system_text(errno)));
    timeval tv{};
    // Splits the limit into seconds and microseconds: 5000 ms gives 5 s and 0 µs, and 300 ms gives
    // 0 s and 300000 µs.
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean no limit at all
    if (::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return std::unexpected(TokenBrokerError::unreachable(system_text(errno)));
    return {};
}

// Loops because send may write only part of the buffer; MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE.
BrokerResult<void> write_all(const Socket& s, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(s.fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(TokenBrokerError::unreachable(system_text(errno)));
        if (n == 0) return std::unexpected(TokenBrokerError::unreachable("failed to write whole buffer"));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

BrokerResult<std::string> exchange(const BrokerAddress& address, std::string& request, std::chrono::milliseconds limit,
                                   std::size_t initial_capacity) {
    // Wipes the caller's request on every return, including the connect and write failures that
    // return before the explicit wipe below.
    struct WipeRequest {
        std::string& r;
        ~WipeRequest() { platform::wipe(r); }
    } wipe_request{request};
    Socket s;
    if (auto r = connect_within(s, address, limit); !r) return std::unexpected(r.error());
    if (auto r = write_all(s, request); !r) return std::unexpected(r.error());
    // Wiped right after sending, so the secret it carries is not held while the reply is awaited.
    platform::wipe(request);

    std::string reply;
    // The caller's guess at the reply size; a larger reply triggers the one-time move to a
    // cap-sized buffer below.
    reply.reserve(initial_capacity);
    char piece[1024];
    for (;;) {
        const ssize_t n = ::recv(s.fd, piece, sizeof piece, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            platform::secure_zero(piece, sizeof piece);
            platform::wipe(reply);
            return std::unexpected(TokenBrokerError::unreachable(system_text(err)));
        }
        // Zero bytes means the peer closed the connection, which ends the reply.
        if (n == 0) break;
        // Checked before appending: a reply of exactly kMaxBrokerReply bytes passes and one more
        // byte fails, so 4096 body bytes plus any status line fail.
        if (reply.size() + static_cast<std::size_t>(n) > kMaxBrokerReply) {
            platform::secure_zero(piece, sizeof piece);
            platform::wipe(reply);
            return std::unexpected(TokenBrokerError::invalid_response("response too large"));
        }
        // The capacity stays within the cap, so no growth leaves an unwiped copy behind.
        if (reply.capacity() < reply.size() + static_cast<std::size_t>(n)) {
            std::string bigger;
            bigger.reserve(kMaxBrokerReply);
            bigger.append(reply);
            platform::wipe(reply);
            reply = std::move(bigger);
        }
        reply.append(piece, static_cast<std::size_t>(n));
    }
    // The read buffer also held reply bytes, so it is cleared before the reply is returned.
    platform::secure_zero(piece, sizeof piece);
    return reply;
}

}  // namespace zorv::token_broker::detail
