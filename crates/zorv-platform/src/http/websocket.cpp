/*
 * Runs one WebSocket connection as two coroutines on one strand. The reader fills a bounded inbox
 * that the holder drains through take, receive or a select branch, and the writer drains a bounded
 * outgoing channel that enqueue feeds. After half the idle timeout of silence the connection sends
 * a ping, and after the full timeout it closes the socket. When the reader ends, finish records
 * why, marks the connection ended, wakes receivers and fires stop so the writer ends; dropping the
 * handle does the same through release. A client connects by parsing the URL, opening TCP or TLS
 * and running the upgrade before start; a server calls start_server_websocket.
 */
#include "websocket_internal.hpp"

#include <zorv/platform/select.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace zorv::platform {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace detail;
using namespace ws_detail;

namespace {

// Read-ahead bounds: the reader reads the next message only while fewer messages and bytes than
// these wait for the holder. One message may pass the byte bound, up to max_message_size.
constexpr std::size_t kInboxMessages = 256;
constexpr std::size_t kInboxBytes = 4 * 1024 * 1024;
// Control frames arrive while a message is read; past this many untaken, pings and pongs are not
// reported (they are still answered), so a peer cannot grow the inbox without bound.
constexpr std::size_t kInboxControl = 64;
// When this many items are queued, enqueue's send waits for room; the keep-alive ping uses
// try_send and is dropped instead.
constexpr std::size_t kOutgoingQueue = 256;
// A read buffer whose capacity grows past this is shrunk after each message. When oversized
// messages are skipped, this also caps each read.
constexpr std::size_t kKeepReadBuffer = 1024 * 1024;

// Counts Impl objects that are alive: the constructor adds one, the destructor removes one, and
// live_connections reads it.
std::atomic<std::size_t> g_live{0};

// Runs `f` with whichever stream the connection has.
template <class F>
auto on_ws(WebSocketConnection::Impl& impl, F&& f) {
    // One of `secure` or `plain` is set before any call. The conditional needs `f` to return the
    // same type for both stream types.
    return impl.secure ? f(*impl.secure) : f(*impl.plain);
}

}  // namespace

// The channel's capacity of kOutgoingQueue is what bounds how many sends wait for the writer.
WebSocketConnection::Impl::Impl(Strand s, WebSocketOptions opts)
    : strand(std::move(s)), options(std::move(opts)), idle_timer(strand) {
    auto [tx, rx] = Channel<Outgoing>::bounded(kOutgoingQueue);
    outgoing_tx = std::move(tx);
    outgoing_rx = std::move(rx);
    ++g_live;
}

WebSocketConnection::Impl::~Impl() { --g_live; }

TcpStream& WebSocketConnection::Impl::lowest() {
    // For the TLS stream this reaches past the SSL layer to the TCP stream, so both kinds close
    // and time out the same way.
    return secure ? beast::get_lowest_layer(*secure) : beast::get_lowest_layer(*plain);
}

void WebSocketConnection::Impl::close_socket() {
    beast::error_code ignored;
    // Errors are ignored. Closing makes a pending read or write fail, which is how a timeout,
    // abort and release end the coroutines.
    lowest().socket().close(ignored);
}

void WebSocketConnection::Impl::start(beast::role_type role) {
    lowest().expires_never();  // the websocket stream keeps its own timers from here on
    on_ws(*this, [&](auto& ws) {
        // Beast's own keep-alive would count time in which we do not read: ours does not.
        auto timeout = websocket::stream_base::timeout::suggested(role);
        // The upgrade is already done when start runs, so this bounds the closing handshake.
        timeout.handshake_timeout = options.close_timeout;
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        ws.set_option(timeout);
        // Beast's own limit ends the connection; a skipped message is bounded by the reader instead.
        ws.read_message_max(options.skip_oversized ? 0 : options.max_message_size);
        // Pings are answered by the stream itself while it reads.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            // Every control frame counts as traffic, so the pong to our keep-alive ping resets the
            // idle clock.
            on_traffic();
            if (!options.control_frames) return;
            // Any frame that is neither a ping nor a pong is the close.
            auto k = kind == websocket::frame_type::ping   ? WebSocketMessageKind::Ping
                     : kind == websocket::frame_type::pong ? WebSocketMessageKind::Pong
                                                           : WebSocketMessageKind::Close;
            push_control(k, std::string(payload));
        });
    });
    // The captured shared_ptr keeps the Impl alive while either coroutine runs, so `start` needs
    // an Impl owned by a shared_ptr. Both run on the strand, so they never touch the stream at
    // once.
    net::co_spawn(strand, [self = shared_from_this()] { return self->reader(); }, net::detached);
    net::co_spawn(strand, [self = shared_from_this()] { return self->writer(); }, net::detached);
}

// ---- the inbox ----

bool WebSocketConnection::Impl::has_room() const {
    // Control frames do not count against the message bound, but their bytes count against the
    // byte bound. For example, 256 queued entries of which 6 are pings leave 250 < 256, so there
    // is room.
    return inbox.size() - inbox_control < kInboxMessages && inbox_bytes < kInboxBytes;
}

void WebSocketConnection::Impl::push(WebSocketMessage message) {
    // Nothing here checks for room: the reader checks has_room before each read, so at most one
    // message passes the bounds.
    std::lock_guard lock(mutex);
    inbox_bytes += message.data.size();
    inbox.push_back(std::move(message));
    receivers.notify_all();
}

void WebSocketConnection::Impl::push_control(WebSocketMessageKind kind, std::string payload) {
    std::lock_guard lock(mutex);
    // A close frame is always queued, even past kInboxControl, so the holder always sees it.
    if (kind != WebSocketMessageKind::Close && inbox_control >= kInboxControl) return;
    ++inbox_control;
    inbox_bytes += payload.size();
    WebSocketMessage message;
    message.data = std::move(payload);
    message.kind = kind;
    inbox.push_back(std::move(message));
    receivers.notify_all();
}

// Returns a queued message first, even after the end. With the inbox empty it returns the end
// error once ended, and otherwise nullopt, which means the caller should wait.
std::optional<Result<WebSocketMessage>> WebSocketConnection::Impl::take() {
    std::lock_guard lock(mutex);
    if (!inbox.empty()) {
        WebSocketMessage message = std::move(inbox.front());
        inbox.pop_front();
        inbox_bytes -= message.data.size();
        // Pings, pongs and closes were counted in inbox_control by push_control, so taking one
        // uncounts it.
        if (message.kind != WebSocketMessageKind::Text && message.kind != WebSocketMessageKind::Binary) --inbox_control;
        // Wakes a reader that waits in its room loop.
        room->notify();
        return message;
    }
    if (ended) return std::unexpected(end_error());
    return std::nullopt;
}

// `failure` is set by finish; the generic text covers a handle that is asked before the reader has
// finished.
Error WebSocketConnection::Impl::end_error() const { return failure ? *failure : Error{"websocket is closed"}; }

// A branch of a handle without a connection reports the end at once.
std::optional<Result<WebSocketMessage>> WebSocketConnection::MessageBranch::try_take() {
    if (!impl_) return fail("websocket is closed");
    return impl_->take();
}
void WebSocketConnection::MessageBranch::arm(const std::shared_ptr<Waker>& w) {
    // push, push_control and finish notify `receivers`, and that wakes the select that armed this
    // waker.
    if (impl_) detail::add_waiter(impl_->mutex, impl_->receivers, w);
}
void WebSocketConnection::MessageBranch::disarm(const std::shared_ptr<Waker>& w) {
    if (impl_) detail::remove_waiter(impl_->mutex, impl_->receivers, w);
}

// ---- keep-alive ----

void WebSocketConnection::Impl::begin_reading() {
    reading = true;
    on_traffic();  // the silence counts from the moment we are ready to read
    // An idle_timeout of zero disables keep-alive. on_idle re-arms itself while reading, so a new
    // timer is started only when none is pending.
    if (options.idle_timeout.count() > 0 && !idle_armed) schedule_idle(last_traffic + options.idle_timeout / 2);
}

void WebSocketConnection::Impl::on_traffic() {
    last_traffic = detail::Clock::now();
    // Clearing this lets a fresh ping go out after the next half timeout of silence.
    ping_sent = false;
}

void WebSocketConnection::Impl::schedule_idle(detail::Clock::time_point at) {
    idle_armed = true;
    idle_timer.expires_at(at);
    // A weak handle: a pending timer must not keep a dropped connection alive.
    idle_timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        // on_idle only runs while the Impl still exists.
        if (auto self = weak.lock()) self->on_idle(ec);
    });
}

// Worked example with a 30 s timeout and last traffic at 0. At 15 the ping is sent and the timer
// is set for 30. If a pong came at 20, at 30 the half point is 35, so the timer moves to 35. If
// nothing came, at 30 the connection times out.
void WebSocketConnection::Impl::on_idle(const boost::system::error_code& ec) {
    idle_armed = false;
    // The timer returns an error when finish cancels it. While the reader waits for room, silence
    // does not count, and the timer stays unarmed until begin_reading arms it again.
    if (ec || !reading) return;
    const auto now = detail::Clock::now();
    const auto half = last_traffic + options.idle_timeout / 2;
    const auto full = last_traffic + options.idle_timeout;
    if (now < half) return schedule_idle(half);
    if (!ping_sent) {
        ping_sent = true;
        Outgoing ping;
        ping.kind = Outgoing::Ping;
        (void)outgoing_tx.try_send(std::move(ping));  // a full queue: traffic is on its way anyway
        return schedule_idle(full);
    }
    if (now < full) return schedule_idle(full);
    // The flag makes finish report a timeout rather than the read error that closing the socket
    // causes.
    timed_out = true;
    close_socket();
}

// ---- reader and writer ----

net::awaitable<void> WebSocketConnection::Impl::reader() {
    // Each pass of the outer loop waits for inbox room, reads one whole message and queues it. The
    // loop ends on the first error.
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    while (!ec) {
        for (;;) {
            {
                std::lock_guard lock(mutex);
                // A dropped handle ends the reader as an aborted read, so finish still runs.
                if (holder_gone) ec = net::error::operation_aborted;
                if (holder_gone || has_room()) break;
            }
            // Cleared before waiting, so on_idle does not count the time the holder takes to make
            // room.
            reading = false;
            co_await room->wait();
        }
        if (ec) break;
        begin_reading();
        std::uint64_t total = 0;
        std::string prefix;  // of a message past the limit, whose rest is read and dropped
        do {
            // This is how much of the current message remains to be read, as far as the buffer
            // allows.
            std::size_t hint = on_ws(*this, [&](auto& ws) { return ws.read_size_hint(buffer); });
            if (options.skip_oversized) hint = std::min(hint, kKeepReadBuffer);
            auto [read_ec, n] = co_await on_ws(*this, [&](auto& ws) { return ws.async_read_some(buffer, hint, use_tuple); });
            if (read_ec) {
                ec = read_ec;
                break;
            }
            on_traffic();
            total += n;
            // Past the limit, the first oversized_prefix bytes are kept once and the buffer is
            // emptied after every read. With a limit of 100 and reads of 80 and 50, the total is
            // 130 after the second read, so those 130 bytes are cut to the prefix and then
            // dropped.
            if (options.skip_oversized && total > options.max_message_size) {
                if (prefix.empty()) {
                    prefix = beast::buffers_to_string(buffer.data());
                    prefix.resize(std::min(prefix.size(), options.oversized_prefix));
                }
                buffer.clear();
            }
        } while (!on_ws(*this, [](auto& ws) { return ws.is_message_done(); }));
        reading = false;
        if (ec) break;
        WebSocketMessage message;
        // This is reached only with skip_oversized: otherwise read_message_max makes the read fail
        // with message_too_big. `oversized` holds the full size, while `data` holds only the
        // prefix.
        if (total > options.max_message_size) {
            message.data = std::move(prefix);
            message.oversized = total;
        } else {
            message.data = beast::buffers_to_string(buffer.data());
        }
        message.kind = on_ws(*this, [](auto& ws) { return ws.got_text(); }) ? WebSocketMessageKind::Text
                                                                            : WebSocketMessageKind::Binary;
        buffer.clear();
        if (buffer.capacity() > kKeepReadBuffer) buffer.shrink_to_fit();
        push(std::move(message));
    }
    // Every way out of the loop ends here, so the connection is always marked ended.
    finish(ec);
}

// Turns the reader's last error into the connection's end reason, then publishes it under the
// mutex.
void WebSocketConnection::Impl::finish(boost::system::error_code ec) {
    idle_timer.cancel();
    std::optional<Error> why;
    std::optional<WebSocketCloseInfo> close_info;
    bool we_closed;
    {
        std::lock_guard lock(mutex);
        // The writer sets close_sent, so it is read under the mutex.
        we_closed = close_sent;
    }
    // A read pending while our own close completes ends with operation_aborted.
    if (ec == websocket::error::closed || (we_closed && ec == net::error::operation_aborted)) {
        auto reason = on_ws(*this, [](auto& ws) { return ws.reason(); });
        // Close info is recorded when the peer's close frame arrived, or when our own close got an
        // answer carrying a code.
        if (ec == websocket::error::closed || reason.code != websocket::close_code::none)
            close_info = WebSocketCloseInfo{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.c_str())};
        if (we_closed) {
            why = Error{"websocket closed"};
        } else {
            // On this branch `ec` is error::closed, because the other alternative needs we_closed,
            // so close_info is set.
            std::string text = "websocket closed by peer (code " + std::to_string(close_info->code);
            if (!close_info->reason.empty()) text += ": " + close_info->reason;
            why = Error{text + ")"};
        }
    } else if (timed_out) {
        why = Error{"websocket connection timed out (no traffic for " + format_duration(options.idle_timeout) + ")"};
    } else if (ec == websocket::error::message_too_big) {
        why = Error{"websocket message exceeds " + std::to_string(options.max_message_size) + " bytes"};
    } else {
        why = Error{"websocket connection lost: " + ec.message()};
    }
    // Also makes a pending write fail, so the writer cannot hang on a dead stream.
    close_socket();
    {
        std::lock_guard lock(mutex);
        // `open` is atomic, so is_open reads it without the mutex.
        open = false;
        ended = true;
        failure = std::move(why);
        if (close_info) peer_close = std::move(close_info);
        receivers.notify_all();
    }
    // Ends the writer if it is waiting for the next item.
    stop.fire();
}

net::awaitable<void> WebSocketConnection::Impl::writer() {
    for (;;) {
        auto next = co_await select(stop.fired_branch(), outgoing_rx.recv_branch());
        // Index 0 is the stop signal; an empty result from branch 1 means the channel gave nothing
        // more.
        if (next.index() == 0 || !std::get<1>(next)) break;
        Outgoing item = std::move(*std::get<1>(next));
        // Set before the close is written, so finish can tell our close from the peer's.
        if (item.kind == Outgoing::Close) {
            std::lock_guard lock(mutex);
            close_sent = true;
        }
        boost::system::error_code ec;
        switch (item.kind) {
            case Outgoing::Close: {
                websocket::close_reason reason;
                // A code of 0 sends a close frame with no code and no reason.
                if (item.code != 0) reason = websocket::close_reason(static_cast<websocket::close_code>(item.code), item.data);
                std::tie(ec) = co_await on_ws(*this, [&](auto& ws) { return ws.async_close(reason, use_tuple); });
                break;
            }
            case Outgoing::Ping: {
                websocket::ping_data payload(item.data.data(), item.data.size());
                std::tie(ec) = co_await on_ws(*this, [&](auto& ws) { return ws.async_ping(payload, use_tuple); });
                break;
            }
            default: {
                on_ws(*this, [&](auto& ws) { ws.text(item.kind == Outgoing::Text); });
                auto [wec, n] = co_await on_ws(*this, [&](auto& ws) { return ws.async_write(net::buffer(item.data), use_tuple); });
                ec = wec;
            }
        }
        // Reports the write's outcome to the enqueue that waits on the paired receiver.
        item.done.send(ec);
        if (ec) {
            close_socket();  // a failed write leaves the stream unusable: end the reader too
            break;
        }
        // After our close the writer stops; the reader goes on until the peer's answer or an error
        // ends the close.
        if (item.kind == Outgoing::Close) break;
    }
    {
        std::lock_guard lock(mutex);
        // From here enqueue refuses at once instead of queueing something that would never be
        // written.
        writer_done = true;
    }
    outgoing_rx.close();
    // Dropping what is still queued answers its senders.
    while (outgoing_rx.try_recv()) {
    }
}

// Queues one frame for the writer and waits until it is written. The frame is refused when the
// writer is done, or when the item is dropped unwritten, in which case the connection's end error
// is returned.
net::awaitable<Result<void>> WebSocketConnection::Impl::enqueue(Outgoing::Kind kind, std::string data,
                                                               std::uint16_t code) {
    std::optional<Error> refused;
    {
        std::lock_guard lock(mutex);
        if (writer_done) refused = end_error();
    }
    if (refused) co_return std::unexpected(*refused);
    auto [tx, rx] = OneShot<boost::system::error_code>::make();
    Outgoing item;
    item.kind = kind;
    item.data = std::move(data);
    item.code = code;
    item.done = std::move(tx);
    const bool queued = co_await outgoing_tx.send(std::move(item));
    std::optional<boost::system::error_code> written;
    if (queued) written = co_await rx.recv();
    if (!written) {
        std::lock_guard lock(mutex);
        refused = end_error();
    }
    if (refused) co_return std::unexpected(*refused);
    // A failed write has already closed the socket, so the connection ends too.
    if (*written) co_return fail("websocket write failed: " + written->message());
    co_return Result<void>{};
}

void WebSocketConnection::Impl::release() {
    {
        std::lock_guard lock(mutex);
        // The reader sees this at its next room check and ends.
        holder_gone = true;
    }
    // Wakes a reader waiting for room so it sees holder_gone.
    room->notify();
    stop.fire();
    // The socket is touched only on the strand; closing it ends a pending read. The captured
    // pointer keeps the Impl alive until the post runs.
    net::post(strand, [self = shared_from_this()] { self->close_socket(); });
}

// ---- the public handle ----

WebSocketConnection::WebSocketConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moved-from handle is left with a null impl_, so its destructor releases nothing.
WebSocketConnection::WebSocketConnection(WebSocketConnection&&) noexcept = default;

WebSocketConnection& WebSocketConnection::operator=(WebSocketConnection&& other) noexcept {
    if (this != &other) {
        // Moving another handle in releases the connection this handle held.
        if (impl_) impl_->release();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

WebSocketConnection::~WebSocketConnection() {
    if (impl_) impl_->release();
}

void WebSocketConnection::abort() {
    if (!impl_) return;
    // The reader ends with an error and finish records it. The handle stays, so messages already
    // queued can still be taken.
    net::post(impl_->strand, [impl = impl_] { impl->close_socket(); });
}

WebSocketConnection::MessageBranch WebSocketConnection::message_branch() const { return MessageBranch(impl_); }

net::awaitable<Result<WebSocketMessage>> WebSocketConnection::receive() {
    auto branch = message_branch();
    // A select with this one branch waits until try_take returns a message or the end.
    auto next = co_await select(std::move(branch));
    co_return std::move(std::get<0>(next));
}

std::optional<WebSocketMessage> WebSocketConnection::try_receive() {
    if (!impl_) return std::nullopt;
    auto next = impl_->take();
    if (!next || !*next) return std::nullopt;  // nothing queued, or only the end
    return std::move(**next);
}

net::awaitable<Result<void>> WebSocketConnection::send(std::string text) {
    // The copy keeps the Impl alive across the await, even if the handle is moved or destroyed
    // meanwhile.
    auto impl = impl_;
    if (!impl) co_return fail("websocket is closed");
    co_return co_await impl->enqueue(Outgoing::Text, std::move(text), 0);
}

net::awaitable<Result<void>> WebSocketConnection::send_binary(std::string data) {
    auto impl = impl_;
    if (!impl) co_return fail("websocket is closed");
    co_return co_await impl->enqueue(Outgoing::Binary, std::move(data), 0);
}

net::awaitable<Result<void>> WebSocketConnection::ping(std::string payload) {
    auto impl = impl_;
    if (!impl) co_return fail("websocket is closed");
    // A ping frame's payload is limited to ping_data's fixed capacity of 125 bytes.
    if (payload.size() > websocket::ping_data::static_capacity)
        co_return fail("websocket ping payload exceeds 125 bytes");
    co_return co_await impl->enqueue(Outgoing::Ping, std::move(payload), 0);
}

net::awaitable<Result<void>> WebSocketConnection::close(std::uint16_t code, std::string reason) {
    auto impl = impl_;
    if (!impl) co_return fail("websocket is closed");
    // A close frame's reason is limited to reason_string's fixed capacity of 123 bytes.
    if (reason.size() > websocket::reason_string::static_capacity)
        co_return fail("websocket close reason exceeds 123 bytes");
    co_return co_await impl->enqueue(Outgoing::Close, std::move(reason), code);
}

std::optional<WebSocketCloseInfo> WebSocketConnection::peer_close() const {
    if (!impl_) return std::nullopt;
    std::lock_guard lock(impl_->mutex);
    return impl_->peer_close;
}

bool WebSocketConnection::is_open() const { return impl_ && impl_->open; }

std::size_t WebSocketConnection::live_connections() { return g_live.load(); }

// ---- client connect ----

namespace {

using Connected = std::expected<std::shared_ptr<WebSocketConnection::Impl>, WebSocketError>;

// Builds the failed result for connect_on_strand; `code` stays empty when no system error applies.
std::unexpected<WebSocketError> refused(WebSocketError::Kind kind, std::string message, boost::system::error_code code = {}) {
    WebSocketError e;
    e.kind = kind;
    e.code = code;
    e.message = std::move(message);
    return std::unexpected(std::move(e));
}

WebSocketError::Kind kind_of_open_failure(const OpenFailure& f) {
    switch (f.step) {
        case OpenFailure::Step::Lookup: return WebSocketError::Kind::Lookup;
        case OpenFailure::Step::Timeout: return WebSocketError::Kind::Timeout;
        case OpenFailure::Step::TlsSetup: return WebSocketError::Kind::TlsSetup;
        case OpenFailure::Step::TlsHandshake: return WebSocketError::Kind::TlsHandshake;
        // A connect failure has no kind of its own and maps to Io.
        case OpenFailure::Step::Connect: break;
    }
    return WebSocketError::Kind::Io;
}

// The kind of a failed upgrade exchange (the request written, the answer read).
WebSocketError::Kind kind_of_upgrade_failure(const boost::system::error_code& ec) {
    namespace http = beast::http;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == net::error::eof ||
        ec == net::ssl::error::stream_truncated)
        return WebSocketError::Kind::HandshakeIncomplete;
    // Comparing categories sends every Beast HTTP parser error to HttpFormat.
    if (ec.category() == http::make_error_code(http::error::bad_version).category())
        return WebSocketError::Kind::HttpFormat;
    if (ec == websocket::condition::handshake_failed) return WebSocketError::Kind::Protocol;
    return WebSocketError::Kind::Io;
}

// Runs on the connection's strand, creating the Impl only after the upgrade succeeds. Until then a
// failure leaves nothing to clean up beyond the streams.
net::awaitable<Connected> connect_on_strand(std::string url, WebSocketOptions options, Strand strand) {
    using Impl = WebSocketConnection::Impl;
    auto parsed = parse_url(url, true);
    if (!parsed) co_return refused(WebSocketError::Kind::InvalidUrl, parsed.error().message);
    std::optional<TlsContext> tls;
    if (parsed->tls) {
        auto ctx = client_context_for(options.tls);
        if (!ctx) co_return refused(WebSocketError::Kind::TlsSetup, ctx.error().message);
        tls = std::move(*ctx);
    }
    // One deadline bounds the lookup, the connect, the TLS handshake and the upgrade together.
    Deadline dl{detail::Clock::now() + options.connect_timeout,
                "websocket connect to " + parsed->display + " timed out after " + format_duration(options.connect_timeout),
                FailureKind::ConnectTimeout};
    OpenFailure failure;
    auto conn = co_await open_connection(strand, *parsed, tls, dl, options.resolver, &failure);
    if (!conn) {
        WebSocketError e;
        e.kind = kind_of_open_failure(failure);
        e.tls = failure.tls;
        e.code = failure.code;
        // A deadline failure keeps its own text, which already names the target; any other failure
        // gains the target as context.
        e.message = conn.error().message == dl.text ? conn.error().message
                                                    : conn.error().context("websocket connect to " + parsed->display).message;
        co_return std::unexpected(std::move(e));
    }

    auto impl = std::make_shared<Impl>(strand, options);
    // Kept on the Impl so the SSL context lives as long as the stream that uses it.
    impl->tls_context = tls;
    if ((*conn)->tls) impl->secure = std::make_unique<SecureWs>(std::move(*(*conn)->tls));
    else impl->plain = std::make_unique<PlainWs>(std::move(*(*conn)->tcp));

    HttpHeaders extra = options.headers;
    auto result = co_await on_ws(*impl, [&](auto& ws) -> net::awaitable<std::expected<void, WebSocketError>> {
        // The decorator holds its own copy of the headers, which it sets on the upgrade request.
        ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
            for (const auto& [name, value] : extra.fields()) req.set(name, value);
        }));
        // The upgrade is bounded by the same deadline through the TCP layer's expiry; start later
        // turns that expiry off.
        beast::get_lowest_layer(ws).expires_at(dl.at);
        websocket::response_type response;
        auto [ec] = co_await ws.async_handshake(response, parsed->host_header, parsed->target, use_tuple);
        rethrow_cancel(ec);
        if (ec == beast::error::timeout) co_return refused(WebSocketError::Kind::Timeout, dl.text, ec);
        if (ec == websocket::error::upgrade_declined) {
            auto e = refused(WebSocketError::Kind::UpgradeDeclined,
                             "websocket upgrade to " + parsed->display + " refused with HTTP status " +
                                 std::to_string(response.result_int()),
                             ec);
            // The status is also given as a number, so callers need not parse the message.
            e.error().http_status = response.result_int();
            co_return e;
        }
        if (ec)
            co_return refused(kind_of_upgrade_failure(ec),
                              "websocket handshake with " + parsed->display + " failed: " + ec.message(), ec);
        co_return std::expected<void, WebSocketError>{};
    });
    if (!result) co_return std::unexpected(result.error());
    // The reader and writer start only after a successful upgrade.
    impl->start(beast::role_type::client);
    co_return impl;
}

}  // namespace

// The handshake runs on the connection's strand (see HttpClient::send for why); a cancel of the
// caller reaches it through await_on_strand.
net::awaitable<std::expected<WebSocketConnection, WebSocketError>> WebSocketConnection::connect_typed(
    std::string url, WebSocketOptions options) {
    // A fresh strand per connection, so its reader and writer are serialized with each other and
    // with no other connection.
    auto strand = net::make_strand(base_executor(co_await net::this_coro::executor));
    auto impl = co_await await_on_strand(strand, connect_on_strand(std::move(url), std::move(options), strand));
    if (!impl) co_return std::unexpected(std::move(impl.error()));
    co_return WebSocketConnection(std::move(*impl));
}

net::awaitable<Result<WebSocketConnection>> WebSocketConnection::connect(std::string url, WebSocketOptions options) {
    auto connected = co_await connect_typed(std::move(url), std::move(options));
    // Only the message is kept; the error's kind, code and HTTP status are dropped.
    if (!connected) co_return fail(std::move(connected.error().message));
    co_return std::move(*connected);
}

// Used by the server kit once the upgrade was accepted.
void start_server_websocket(const std::shared_ptr<WebSocketConnection::Impl>& impl) {
    // Uses the server role, so Beast's suggested timeouts for a server are the ones start adjusts.
    impl->start(beast::role_type::server);
}

}  // namespace zorv::platform
