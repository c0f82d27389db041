// Opening a relay connection and proving the bot's identity on it (NIP-42 in key mode, the bot
// token in token mode), before anything else is sent; and the one operation that writes a frame.
#include "relay_internal.hpp"

#include <zorv/core/auth_tag.hpp>
#include <zorv/platform/select.hpp>
#include <zorv/platform/url.hpp>

namespace zorv::acp::relay_detail {

namespace nostr = platform::nostr;
using platform::WebSocketMessage;
using platform::WebSocketMessageKind;

namespace {

// Beast answers pings itself while it reads; the relay's own keep-alive runs on the task's timer.
platform::WebSocketOptions socket_options(const RelayEnvironment& env) {
    platform::WebSocketOptions o;
    // connect_typed's own timeout is set one second past kOpenLimit, so the with_timeout in
    // authenticate_connection is what ends a slow open.
    o.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kOpenLimit + 1s);  // ours fires first
    o.idle_timeout = std::chrono::milliseconds(0);
    // How long a closing socket waits for the relay's own close frame: nothing needs it.
    o.close_timeout = std::chrono::milliseconds(2000);
    o.control_frames = true;
    // One stored event past the frame limit must not cut the connection every channel shares.
    o.skip_oversized = true;
    // TLS and resolver come from the environment; connect_relay_initial gives its HTTP client the
    // same ones.
    o.tls = env.tls;
    o.resolver = env.resolver;
    return o;
}

// The next message, or nothing once the deadline has passed.
boost::asio::awaitable<std::optional<platform::Result<WebSocketMessage>>> next_message(platform::WebSocketConnection& socket,
                                                                                      platform::Clock& clock,
                                                                                      Instant deadline) {
    // The next socket message races the deadline. A socket error comes back as a value, distinct
    // from the nullopt for the deadline.
    auto branch = socket.message_branch();
    auto next = co_await platform::select(std::move(branch), platform::deadline_at(clock, deadline));
    if (next.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(next));
}

// The first message of kind `Wanted`: from the handshake buffer, else read before `deadline`;
// other messages are kept in the buffer in their order.
template <typename Wanted>
boost::asio::awaitable<RelayResult<Wanted>> await_handshake_message(RelayConnection& connection, platform::Clock& clock,
                                                                    platform::Clock::time_point deadline,
                                                                    RelayError on_timeout) {
    // The buffer is searched first, because an earlier wait may have read this message while
    // looking for another kind. Only the first match is removed.
    auto& buffer = connection.handshake_buffer;
    for (auto it = buffer.begin(); it != buffer.end(); ++it) {
        if (auto* wanted = std::get_if<Wanted>(&*it)) {
            Wanted found = std::move(*wanted);
            buffer.erase(it);
            co_return found;
        }
    }
    for (;;) {
        // One deadline bounds the whole loop, so unrelated messages do not extend the wait.
        auto next = co_await next_message(connection.socket, clock, deadline);
        if (!next) co_return std::unexpected(std::move(on_timeout));
        if (!*next) co_return std::unexpected(read_end_error((*next).error()));
        auto& message = **next;
        switch (message.kind) {
            case WebSocketMessageKind::Text: {
                auto parsed = parse_relay_message(message.data);
                // A text frame that fails to parse ends the handshake with the parse error.
                if (!parsed) co_return std::unexpected(std::move(parsed.error()));
                if (auto* wanted = std::get_if<Wanted>(&*parsed)) co_return std::move(*wanted);
                // Text messages of other kinds are kept in arrival order, and
                // relay_connection_task later replays them. For example, a message that arrives
                // before the awaited OK is kept, and the OK is returned.
                buffer.push_back(std::move(*parsed));
                break;
            }
            // A close frame during the handshake reads as connection_closed, which the connect
            // ladder retries.
            case WebSocketMessageKind::Close: co_return std::unexpected(RelayError::connection_closed());
            default: break;  // pings are answered by the socket itself; pongs and binary ignored
        }
    }
}

boost::asio::awaitable<RelayResult<std::string>> await_challenge(RelayConnection& connection, platform::Clock& clock) {
    // The challenge must arrive within kChallengeLimit. Missing it gives no_auth_challenge, which
    // is_terminal_connect_error treats as retryable.
    auto auth = co_await await_handshake_message<relay_msg::Auth>(connection, clock, clock.now() + kChallengeLimit,
                                                                  RelayError::no_auth_challenge());
    if (!auth) co_return std::unexpected(std::move(auth.error()));
    co_return std::move(auth->challenge);
}

}  // namespace

RelayError read_end_error(const platform::Error& end) {
    // The socket reports a lost transport as "connection lost: <cause>", a message over the limit
    // as "message exceeds"; its end of stream and every close as closed.
    const auto& text = end.message;
    // Worked cases: "message exceeds …" gives a SizeLimit WebSocket error, and "connection lost:
    // <cause>" gives an Io error. A cause containing "End of file" becomes connection_closed, as
    // every other text does.
    const bool too_big = text.find("message exceeds") != std::string::npos;
    if (too_big || (text.find("connection lost") != std::string::npos && text.find("End of file") == std::string::npos)) {
        platform::WebSocketError e;
        e.kind = too_big ? platform::WebSocketError::Kind::SizeLimit : platform::WebSocketError::Kind::Io;
        e.message = text;
        return RelayError::web_socket(std::move(e));
    }
    return RelayError::connection_closed();
}

namespace {

std::string describe_invalid_relay_url(std::string_view url) {
    if (url.find("://") != url.rfind("://")) return "'://' appears more than once in " + std::string(url);
    auto parsed = platform::Url::parse(url);
    if (!parsed) return parsed.error().message;
    // Only ws and wss pass, and an empty result means the URL is usable.
    if (parsed->scheme() != "ws" && parsed->scheme() != "wss")
        return "unsupported scheme '" + parsed->scheme() + "' (expected ws or wss)";
    return {};
}

}  // namespace

boost::asio::awaitable<RelayResult<void>> send_frame(platform::WebSocketConnection& socket, platform::Clock& clock,
                                                     OutgoingFrame frame, Duration limit) {
    // Dispatches on the frame kind; Text falls out of the switch to a plain send.
    auto write = [&socket](OutgoingFrame f) -> boost::asio::awaitable<platform::Result<void>> {
        switch (f.kind) {
            case OutgoingFrame::Kind::Ping: co_return co_await socket.ping(std::move(f.data));
            case OutgoingFrame::Kind::Close: co_return co_await socket.close(0);
            case OutgoingFrame::Kind::Text: break;
        }
        co_return co_await socket.send(std::move(f.data));
    };
    // The whole write, of any kind, is bounded by limit. Running out gives RelayError::timeout,
    // and a failed write becomes an Io WebSocket error that carries the socket's message.
    auto timed = co_await platform::with_timeout(clock, limit, write(std::move(frame)));
    if (!timed) co_return std::unexpected(RelayError::timeout());
    if (!*timed) {
        platform::WebSocketError e;
        e.kind = platform::WebSocketError::Kind::Io;
        e.message = timed->error().message;
        co_return std::unexpected(RelayError::web_socket(std::move(e)));
    }
    co_return RelayResult<void>{};
}

boost::asio::awaitable<RelayResult<relay_msg::Ok>> await_relay_ok(RelayConnection& connection, platform::Clock& clock,
                                                                  Duration limit) {
    // The deadline is now plus limit, and messages of other kinds read meanwhile stay in
    // handshake_buffer.
    co_return co_await await_handshake_message<relay_msg::Ok>(connection, clock, clock.now() + limit, RelayError::timeout());
}

boost::asio::awaitable<RelayResult<void>> send_nip42_auth(std::string_view challenge, platform::WebSocketConnection& socket,
                                                          const AuthContext& ctx) {
    // A stricter check than authenticate_connection's parse: a repeated "://" and non-ws schemes
    // are refused here.
    if (auto problem = describe_invalid_relay_url(ctx.relay_url); !problem.empty())
        co_return std::unexpected(RelayError::http("invalid relay URL: " + problem));
    const auto* key = ctx.credentials.identity.secret_key();
    // Without a secret key the challenge cannot be signed. The attempt fails as auth_failed, with
    // a message built from a KeyAuthRequired sign error.
    if (!key) {
        const core::SignError refused{core::SignError::Kind::KeyAuthRequired, "NIP-42 AUTH"};
        co_return std::unexpected(RelayError::auth_failed(core::format_sign_error(refused)));
    }
    auto& clock = *ctx.env.clock;
    nostr::Tags extra;
    auto order = nostr::AuthTagOrder::ChallengeFirst;
    // An owner attestation adds its tag and switches the tag order to RelayFirst; without one, the
    // challenge tag comes first.
    if (ctx.owner_attestation) {
        auto tag = core::make_tag(*ctx.owner_attestation);
        if (!tag) co_return std::unexpected(RelayError::http("tag parse error: " + core::to_string(tag.error())));
        extra.push_back(std::move(*tag));
        order = nostr::AuthTagOrder::RelayFirst;
    }
    // The event is dated with the clock's current Unix seconds.
    auto draft = nostr::nip42_auth_event(key->public_key(), ctx.relay_url, challenge, platform::unix_seconds(clock), order,
                                         std::move(extra));
    // Tagging uses the environment's device tagger when one is set, and tag_outgoing_event_task
    // otherwise. Either way it happens before signing, so the signature covers the added tags.
    if (ctx.env.device_tagger) draft = co_await tag_outgoing_event(std::move(draft), ctx.env.device_tagger, clock);
    else draft = co_await tag_outgoing_event_task(std::move(draft), clock);
    auto signed_event = nostr::sign_event(std::move(draft), *key);
    if (!signed_event) co_return std::unexpected(RelayError::auth_failed("AUTH sign error: " + signed_event.error().message));
    auto frame = text_frame(auth_event_frame(*signed_event));
    auto sent = co_await send_frame(socket, clock, std::move(frame));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    ZORV_DEBUG(kTarget, "sent AUTH response for challenge");
    co_return RelayResult<void>{};
}

boost::asio::awaitable<RelayResult<RelayConnection>> authenticate_connection(const AuthContext& ctx) {
    auto& clock = *ctx.env.clock;
    // Only a parse check here. The scheme check happens in send_nip42_auth, which token mode never
    // reaches.
    if (auto parsed = platform::Url::parse(ctx.relay_url); !parsed)
        co_return std::unexpected(RelayError::http("invalid relay URL: " + parsed.error().message));

    auto opened = co_await platform::with_timeout(clock, kOpenLimit,
                                                  platform::WebSocketConnection::connect_typed(ctx.relay_url, socket_options(ctx.env)));
    // A timeout, either here or inside the socket's own connect timeout, is reported as
    // connection_closed, which is retryable. Other open failures keep their WebSocket kind.
    if (!opened) co_return std::unexpected(RelayError::connection_closed());
    if (!*opened) {
        if (opened->error().kind == platform::WebSocketError::Kind::Timeout)
            co_return std::unexpected(RelayError::connection_closed());
        co_return std::unexpected(RelayError::web_socket(std::move(opened->error())));
    }
    // The handshake buffer starts empty and collects messages read before the awaited one.
    RelayConnection connection{std::move(**opened), {}};
    ZORV_DEBUG(kTarget, "connected to relay at " + ctx.relay_url);

    // Token mode sends the token message at once, awaits no challenge, and lets only the relay's
    // OK decide.
    if (ctx.credentials.token) {
        // Initialised to a timeout error only so it can be declared outside the block.
        // await_relay_ok overwrites it unless a failed send returns first.
        RelayResult<relay_msg::Ok> ok = std::unexpected(RelayError::timeout());
        {
            auto message = token_auth_message(*ctx.credentials.token);  // wiped when this block ends
            auto frame = text_frame(std::string(message.expose()));
            auto sent = co_await send_frame(connection.socket, clock, std::move(frame));
            if (!sent) co_return std::unexpected(std::move(sent.error()));
            ok = co_await await_relay_ok(connection, clock, kOkLimit);
        }
        if (!ok) co_return std::unexpected(std::move(ok.error()));
        if (!ok->accepted) {
            // A rejection carrying a token rejection code goes to exit_for_token_reissue. Other
            // rejections return auth_failed, which the ladder treats as terminal unless its text
            // starts with "error:".
            if (contains_token_rejection_code(ok->message)) exit_for_token_reissue("token AUTH rejected: " + ok->message);
            co_return std::unexpected(RelayError::auth_failed(ok->message));
        }
        ZORV_DEBUG(kTarget, "token authentication successful");
        co_return connection;
    }

    // Key mode waits for the challenge, answers it with a signed NIP-42 event, then waits for the
    // OK.
    auto challenge = co_await await_challenge(connection, clock);
    if (!challenge) co_return std::unexpected(std::move(challenge.error()));
    auto answered = co_await send_nip42_auth(*challenge, connection.socket, ctx);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    auto ok = co_await await_relay_ok(connection, clock, kOkLimit);
    if (!ok) co_return std::unexpected(std::move(ok.error()));
    if (!ok->accepted) co_return std::unexpected(RelayError::auth_failed(ok->message));
    ZORV_DEBUG(kTarget, "NIP-42 authentication successful (event " + ok->event_id + ")");
    co_return connection;
}

}  // namespace zorv::acp::relay_detail
