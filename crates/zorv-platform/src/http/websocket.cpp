#include "websocket_internal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace zorv::platform {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace detail;
using namespace ws_detail;

namespace {

constexpr std::size_t kQueueCapacity = 256;

// Runs `f` with whichever stream the connection has.
template <class F>
auto on_ws(WebSocketConnection::Impl& impl, F&& f) {
    return impl.secure ? f(*impl.secure) : f(*impl.plain);
}

template <class Ws>
void apply_options(Ws& ws, const WebSocketOptions& options, beast::role_type role) {
    auto timeout = websocket::stream_base::timeout::suggested(role);
    timeout.handshake_timeout = options.close_timeout;
    if (options.idle_timeout.count() > 0) {
        timeout.idle_timeout = options.idle_timeout;
        timeout.keep_alive_pings = true;
    } else {
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
    }
    ws.set_option(timeout);
    ws.read_message_max(options.max_message_size);
}

}  // namespace

WebSocketConnection::Impl::Impl(Strand s, WebSocketOptions opts)
    : strand(std::move(s)), options(std::move(opts)), incoming(strand, kQueueCapacity), outgoing(strand, kQueueCapacity) {}

TcpStream& WebSocketConnection::Impl::lowest() {
    return secure ? beast::get_lowest_layer(*secure) : beast::get_lowest_layer(*plain);
}

void WebSocketConnection::Impl::start() {
    lowest().expires_never();  // the websocket stream keeps its own timers from here on
    net::co_spawn(strand, [self = shared_from_this()] { return self->reader(); }, net::detached);
    net::co_spawn(strand, [self = shared_from_this()] { return self->writer(); }, net::detached);
}

net::awaitable<void> WebSocketConnection::Impl::reader() {
    beast::error_code ec;
    for (;;) {
        beast::flat_buffer buffer;
        auto [read_ec, n] = co_await on_ws(*this, [&](auto& ws) { return ws.async_read(buffer, use_tuple); });
        if (read_ec) {
            ec = read_ec;
            break;
        }
        bool text = on_ws(*this, [](auto& ws) { return ws.got_text(); });
        // Named, not a braced temporary inside co_await: g++ 12 destroys such temporaries twice.
        WebSocketMessage message;
        message.data = beast::buffers_to_string(buffer.data());
        message.binary = !text;
        auto [send_ec] = co_await incoming.async_send({}, std::move(message), use_tuple);
        if (send_ec) co_return;  // the holder is gone
    }

    {
        std::lock_guard lock(mutex);
        open = false;
        // A read pending while our own close completes ends with operation_aborted.
        if (ec == websocket::error::closed || (close_sent && ec == net::error::operation_aborted)) {
            auto reason = on_ws(*this, [](auto& ws) { return ws.reason(); });
            if (ec == websocket::error::closed || reason.code != websocket::close_code::none)
                peer_close = WebSocketCloseInfo{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.c_str())};
            if (close_sent) {
                failure = Error{"websocket closed"};
            } else {
                std::string text = "websocket closed by peer (code " + std::to_string(peer_close->code);
                if (!peer_close->reason.empty()) text += ": " + peer_close->reason;
                failure = Error{text + ")"};
            }
        } else if (ec == beast::error::timeout) {
            failure = Error{"websocket connection timed out (no traffic for " + format_duration(options.idle_timeout) + ")"};
        } else {
            failure = Error{"websocket connection lost: " + ec.message()};
        }
    }
    beast::error_code ignored;
    lowest().socket().close(ignored);
    outgoing.close();
    WebSocketMessage end_marker;
    co_await incoming.async_send(net::error::eof, std::move(end_marker), use_tuple);
}

net::awaitable<void> WebSocketConnection::Impl::writer() {
    for (;;) {
        boost::system::error_code ec;
        Outgoing item = co_await outgoing.async_receive(net::redirect_error(net::use_awaitable, ec));
        if (ec) break;
        {
            std::lock_guard lock(mutex);
            pending.erase(item.done);
            if (item.kind == Outgoing::Close) close_sent = true;
        }
        beast::error_code write_ec;
        if (item.kind == Outgoing::Close) {
            auto [close_ec] = co_await on_ws(*this, [&](auto& ws) {
                return ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(item.code), item.data), use_tuple);
            });
            write_ec = close_ec;
        } else {
            on_ws(*this, [&](auto& ws) { ws.text(item.kind == Outgoing::Text); });
            auto [wec, n] = co_await on_ws(*this, [&](auto& ws) { return ws.async_write(net::buffer(item.data), use_tuple); });
            write_ec = wec;
        }
        item.done->try_send(write_ec);
        if (write_ec || item.kind == Outgoing::Close) break;
    }
    finish_writer();
}

void WebSocketConnection::Impl::finish_writer() {
    std::set<std::shared_ptr<Done>> left;
    {
        std::lock_guard lock(mutex);
        writer_done = true;
        left.swap(pending);
    }
    outgoing.close();
    for (const auto& done : left) done->close();
}

net::awaitable<Result<void>> WebSocketConnection::Impl::enqueue(Outgoing::Kind kind, std::string data,
                                                               std::uint16_t code) {
    auto done = std::make_shared<Done>(strand, 1);
    Outgoing item;
    item.kind = kind;
    item.data = std::move(data);
    item.code = code;
    item.done = done;
    auto ended = [this]() -> Error {
        std::lock_guard lock(mutex);
        return failure ? *failure : Error{"websocket is closed"};
    };
    {
        std::lock_guard lock(mutex);
        if (writer_done) co_return std::unexpected(failure ? *failure : Error{"websocket is closed"});
        pending.insert(done);
    }
    auto [send_ec] = co_await outgoing.async_send({}, std::move(item), use_tuple);
    if (send_ec) {
        std::lock_guard lock(mutex);
        pending.erase(done);
        co_return std::unexpected(failure ? *failure : Error{"websocket is closed"});
    }
    auto [ec] = co_await done->async_receive(use_tuple);
    if (ec == net::experimental::error::channel_closed) co_return std::unexpected(ended());
    if (ec) co_return fail("websocket write failed: " + ec.message());
    co_return Result<void>{};
}

// ---- the public handle ----

WebSocketConnection::WebSocketConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketConnection::WebSocketConnection(WebSocketConnection&&) noexcept = default;

WebSocketConnection& WebSocketConnection::operator=(WebSocketConnection&& other) noexcept {
    if (this != &other) {
        abort();
        if (impl_) impl_->incoming.close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

WebSocketConnection::~WebSocketConnection() {
    if (!impl_) return;
    abort();
    impl_->incoming.close();  // frees a reader blocked on a full queue
}

void WebSocketConnection::abort() {
    if (!impl_) return;
    net::post(impl_->strand, [impl = impl_] {
        beast::error_code ignored;
        impl->lowest().socket().close(ignored);
    });
}

net::awaitable<Result<WebSocketMessage>> WebSocketConnection::receive() {
    auto impl = impl_;
    if (!impl) co_return fail("websocket is closed");
    {
        std::lock_guard lock(impl->mutex);
        if (impl->end_taken) co_return std::unexpected(impl->failure ? *impl->failure : Error{"websocket is closed"});
    }
    boost::system::error_code ec;
    WebSocketMessage message = co_await impl->incoming.async_receive(net::redirect_error(net::use_awaitable, ec));
    if (!ec) co_return message;
    std::lock_guard lock(impl->mutex);
    if (ec == net::error::eof || ec == net::experimental::error::channel_closed) {
        impl->end_taken = true;
        co_return std::unexpected(impl->failure ? *impl->failure : Error{"websocket is closed"});
    }
    co_return fail("websocket receive cancelled");
}

std::optional<WebSocketMessage> WebSocketConnection::try_receive() {
    if (!impl_) return std::nullopt;
    std::optional<WebSocketMessage> out;
    impl_->incoming.try_receive([&](boost::system::error_code ec, WebSocketMessage message) {
        if (!ec) {
            out = std::move(message);
        } else {
            std::lock_guard lock(impl_->mutex);
            impl_->end_taken = true;
        }
    });
    return out;
}

net::awaitable<Result<void>> WebSocketConnection::send(std::string text) {
    auto impl = impl_;
    if (!impl) co_return fail("websocket is closed");
    co_return co_await impl->enqueue(Outgoing::Text, std::move(text), 0);
}

net::awaitable<Result<void>> WebSocketConnection::send_binary(std::string data) {
    auto impl = impl_;
    if (!impl) co_return fail("websocket is closed");
    co_return co_await impl->enqueue(Outgoing::Binary, std::move(data), 0);
}

net::awaitable<Result<void>> WebSocketConnection::close(std::uint16_t code, std::string reason) {
    auto impl = impl_;
    if (!impl) co_return fail("websocket is closed");
    co_return co_await impl->enqueue(Outgoing::Close, std::move(reason), code);
}

std::optional<WebSocketCloseInfo> WebSocketConnection::peer_close() const {
    if (!impl_) return std::nullopt;
    std::lock_guard lock(impl_->mutex);
    return impl_->peer_close;
}

bool WebSocketConnection::is_open() const { return impl_ && impl_->open; }

// ---- client connect ----

namespace {

net::awaitable<Result<std::shared_ptr<WebSocketConnection::Impl>>> connect_on_strand(std::string url, WebSocketOptions options, Strand strand) {
    using Impl = WebSocketConnection::Impl;
    auto parsed = parse_url(url, true);
    if (!parsed) co_return std::unexpected(parsed.error());
    std::optional<TlsContext> tls;
    if (parsed->tls) {
        auto ctx = client_context_for(options.tls);
        if (!ctx) co_return std::unexpected(ctx.error());
        tls = std::move(*ctx);
    }
    Deadline dl{Clock::now() + options.connect_timeout,
                "websocket connect to " + parsed->display + " timed out after " + format_duration(options.connect_timeout)};
    auto conn = co_await open_connection(strand, *parsed, tls, dl);
    if (!conn) co_return std::unexpected(conn.error().context("websocket connect to " + parsed->display));

    auto impl = std::make_shared<Impl>(strand, options);
    impl->tls_context = tls;
    if ((*conn)->tls) impl->secure = std::make_unique<SecureWs>(std::move(*(*conn)->tls));
    else impl->plain = std::make_unique<PlainWs>(std::move(*(*conn)->tcp));

    HttpHeaders extra = options.headers;
    auto result = co_await on_ws(*impl, [&](auto& ws) -> net::awaitable<Result<void>> {
        ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
            for (const auto& [name, value] : extra.fields()) req.set(name, value);
        }));
        beast::get_lowest_layer(ws).expires_at(dl.at);
        websocket::response_type response;
        auto [ec] = co_await ws.async_handshake(response, parsed->host_header, parsed->target, use_tuple);
        if (ec == beast::error::timeout) co_return fail(dl.text);
        if (ec == websocket::error::upgrade_declined)
            co_return fail("websocket upgrade to " + parsed->display + " refused with HTTP status " +
                           std::to_string(response.result_int()));
        if (ec) co_return fail("websocket handshake with " + parsed->display + " failed: " + ec.message());
        apply_options(ws, impl->options, beast::role_type::client);
        co_return Result<void>{};
    });
    if (!result) co_return std::unexpected(result.error());
    impl->start();
    co_return impl;
}

}  // namespace

// The handshake runs on the connection's strand (see HttpClient::send for why).
net::awaitable<Result<WebSocketConnection>> WebSocketConnection::connect(std::string url, WebSocketOptions options) {
    auto strand = net::make_strand(co_await net::this_coro::executor);
    auto impl = co_await net::co_spawn(strand, connect_on_strand(std::move(url), std::move(options), strand),
                                       net::use_awaitable);
    if (!impl) co_return std::unexpected(impl.error());
    co_return WebSocketConnection(std::move(*impl));
}

// Used by the server kit once the upgrade was accepted.
void start_server_websocket(const std::shared_ptr<WebSocketConnection::Impl>& impl) {
    on_ws(*impl, [&](auto& ws) { apply_options(ws, impl->options, beast::role_type::server); });
    impl->start();
}

}  // namespace zorv::platform
