/*
 * Opens client connections in stages. First it resolves the host: an address literal is used
 * directly; otherwise a detached lookup task is raced against the deadline. Then it connects over
 * TCP under the same deadline and, for TLS URLs, loads trust anchors, wraps the stream and
 * performs the handshake. Each failure records its step and system code in the optional
 * OpenFailure and maps to a FailureKind through failed. looks_alive lets a caller check whether an
 * idle connection can be reused, and base_executor unwraps strands to reach the underlying
 * executor.
 */
#include "connection.hpp"

#include <zorv/platform/async.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace zorv::platform::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// Only an open socket with nothing buffered, where a non-blocking peek would block, counts as
// alive. Pending data (n > 0), end of stream (n == 0) and any other error all return false.
bool Connection::looks_alive() {
    if (buffer.size() != 0) return false;
    auto& socket = lowest().socket();
    if (!socket.is_open()) return false;
    char c;
    ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

net::any_io_executor base_executor(const net::any_io_executor& ex) {
    // Unwraps nested strands recursively until it reaches an executor that is not a strand.
    if (auto* s = ex.target<net::strand<net::any_io_executor>>()) return base_executor(s->get_inner_executor());
    if (auto* s = ex.target<net::strand<net::io_context::executor_type>>()) return s->get_inner_executor();
    return ex;
}

namespace {

using Addresses = Result<std::vector<std::string>>;
// The addresses found, and the system's code when its lookup failed.
struct Lookup {
    Addresses addresses;
    boost::system::error_code code;
};

net::awaitable<Lookup> system_lookup(std::string host) {
    tcp::resolver resolver(co_await net::this_coro::executor);
    // The service is empty, so only the addresses are kept; the caller adds the port.
    auto [ec, results] = co_await resolver.async_resolve(host, "", use_tuple);
    if (ec) co_return Lookup{fail(ec.message()), ec};
    std::vector<std::string> out;
    for (const auto& entry : results) out.push_back(entry.endpoint().address().to_string());
    co_return Lookup{std::move(out), {}};
}

// Records which step failed (for callers that classify by it) and gives the error the kind that
// HTTP callers branch on: a passed deadline has the deadline's kind, a failed lookup, connect or
// handshake is Connect, our own TLS setup failing is Other.
std::unexpected<Error> failed(OpenFailure* failure, OpenFailure::Step step, const Deadline& deadline, std::string text,
                              boost::system::error_code code = {}) {
    if (failure) {
        failure->step = step;
        failure->code = code;
    }
    using Step = OpenFailure::Step;
    const FailureKind kind = step == Step::Timeout    ? deadline.kind
                             : step == Step::TlsSetup ? FailureKind::Other
                                                      : FailureKind::Connect;
    return fail(kind, std::move(text));
}

// Runs the lookup as a task of its own, so that neither the deadline nor a cancel waits for it:
// the system's lookup cannot be interrupted.
net::awaitable<Result<std::vector<tcp::endpoint>>> resolve(net::any_io_executor executor, const ParsedUrl& url,
                                                          const Deadline& deadline, const NameResolver& resolver,
                                                          OpenFailure* failure) {
    // An address literal skips the lookup entirely, so this path never waits on the deadline.
    boost::system::error_code literal_ec;
    auto literal = net::ip::make_address(url.host, literal_ec);
    if (!literal_ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, url.port)};

    auto [tx, rx] = OneShot<Lookup>::make();
    // The lambda captures nothing and takes resolver and host by value, so the detached task owns
    // its own copies and can outlive this frame after a timeout.
    net::co_spawn(
        executor,
        [](NameResolver resolver, std::string host, OneShot<Lookup>::Sender answer) -> net::awaitable<void> {
            // Starts as a failure, so any path that does not assign an answer still sends an
            // error. Exceptions from a custom resolver become error results.
            Lookup found{fail("lookup failed"), {}};
            try {
                if (resolver) found.addresses = co_await resolver(host);
                else found = co_await system_lookup(host);
            } catch (const std::exception& e) {
                found.addresses = fail(e.what());
            }
            answer.send(std::move(found));
        }(resolver, url.host, std::move(tx)),
        net::detached);

    // If the deadline wins (index 1), the lookup keeps running and its later answer is dropped.
    auto raced = co_await select(rx.recv_branch(), deadline_at(platform::system_clock(), deadline.at));
    if (raced.index() == 1) co_return failed(failure, OpenFailure::Step::Timeout, deadline, deadline.text);
    auto& found = std::get<0>(raced);
    auto lookup_failed = [&](std::string why, boost::system::error_code code = {}) {
        return failed(failure, OpenFailure::Step::Lookup, deadline, "cannot resolve " + url.host + ": " + why, code);
    };
    // found is empty when the channel ends without a value.
    if (!found) co_return lookup_failed("the lookup ended without an answer");
    if (!found->addresses) co_return lookup_failed(found->addresses.error().message, found->code);
    std::vector<tcp::endpoint> endpoints;
    // One unparsable address fails the whole lookup rather than being skipped.
    for (const auto& text : *found->addresses) {
        boost::system::error_code ec;
        auto address = net::ip::make_address(text, ec);
        if (ec) co_return lookup_failed("invalid address '" + text + "'");
        endpoints.emplace_back(address, url.port);
    }
    if (endpoints.empty()) co_return lookup_failed("no address");
    co_return endpoints;
}

}  // namespace

net::awaitable<Result<std::unique_ptr<Connection>>> open_connection(net::any_io_executor executor, const ParsedUrl& url,
                                                                   const std::optional<TlsContext>& tls,
                                                                   Deadline deadline, const NameResolver& resolver,
                                                                   OpenFailure* failure) {
    const std::string where = url.host_header;
    auto endpoints = co_await resolve(executor, url, deadline, resolver, failure);
    if (!endpoints) co_return std::unexpected(endpoints.error());

    auto conn = std::make_unique<Connection>();
    conn->origin = url.origin;
    // Beast reads what the buffer has room for: left to grow on its own it stays at 512 bytes, and a
    // long body then arrives in thousands of tiny reads.
    conn->buffer.reserve(kReadBufferBytes);
    conn->tcp = std::make_unique<TcpStream>(executor);
    // The deadline covers the connect. If it expires, the connect fails with beast's timeout
    // error, which is mapped to Step::Timeout below.
    conn->tcp->expires_at(deadline.at);
    auto [connect_ec, endpoint] = co_await conn->tcp->async_connect(*endpoints, use_tuple);
    rethrow_cancel(connect_ec);
    if (connect_ec == beast::error::timeout)
        co_return failed(failure, OpenFailure::Step::Timeout, deadline, deadline.text, connect_ec);
    if (connect_ec)
        co_return failed(failure, OpenFailure::Step::Connect, deadline,
                         "connect to " + where + " failed: " + connect_ec.message(), connect_ec);
    // Disables Nagle's algorithm so small request writes are sent at once.
    conn->tcp->socket().set_option(tcp::no_delay(true));

    if (url.tls) {
        auto setup_failed = [&](std::string text) {
            return failed(failure, OpenFailure::Step::TlsSetup, deadline, std::move(text));
        };
        if (!tls) co_return setup_failed("no TLS context for " + where);
        // The first load runs on a blocking thread. The second call, on this executor, returns its
        // result or the error to report.
        if (!trust_anchors_settled(*tls)) {
            // The first connection reads and parses the system's certificate store: not on a worker.
            auto load = [context = *tls] { (void)load_trust_anchors(context); };
            co_await spawn_blocking(std::move(load));
        }
        if (auto loaded = load_trust_anchors(*tls); !loaded) co_return setup_failed(std::move(loaded.error().message));
        conn->tls_context = tls;
        // The TCP stream is moved into the TLS stream and the emptied pointer is reset, so
        // lowest() then reaches the socket through the TLS stream.
        conn->tls = std::make_unique<TlsStream>(std::move(*conn->tcp), tls->impl()->ctx);
        conn->tcp.reset();
        if (auto ok = prepare_client_ssl(conn->tls->native_handle(), url.host); !ok)
            co_return setup_failed(std::move(ok.error().message));
        // The deadline is set again on the layer now in use, so the handshake is bounded as well.
        conn->lowest().expires_at(deadline.at);
        auto [hs_ec] = co_await conn->tls->async_handshake(net::ssl::stream_base::client, use_tuple);
        rethrow_cancel(hs_ec);
        if (hs_ec == beast::error::timeout)
            co_return failed(failure, OpenFailure::Step::Timeout, deadline, deadline.text, hs_ec);
        if (hs_ec) {
            // The handshake failure is classified while the SSL handle still holds the failure
            // state, before failed fills in the rest.
            if (failure) failure->tls = classify_handshake_failure(conn->tls->native_handle(), hs_ec);
            co_return failed(failure, OpenFailure::Step::TlsHandshake, deadline,
                             "TLS handshake with " + where + " failed: " +
                                 handshake_failure_text(conn->tls->native_handle(), hs_ec.message()),
                             hs_ec);
        }
    }
    // Clears the opening deadline so that later reads and writes on the returned connection are
    // not cut off by it.
    conn->lowest().expires_never();
    co_return conn;
}

}  // namespace zorv::platform::detail
