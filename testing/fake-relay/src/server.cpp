// The fake relay's server: accept loop, the upgrade or HTTP exchange, and one session per
// WebSocket connection (a reader and a writer coroutine on the relay's single I/O thread).
#include <zorv/testing/fake_relay.hpp>

#include "device_tag.hpp"
#include "http_api.hpp"

#include <zorv/platform/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zorv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
namespace nostr = platform::nostr;
using tcp = asio::ip::tcp;
using nostr::Event;

namespace {

// Awaited operations hand back their error code in a tuple instead of throwing, so each coroutine
// checks `ec` itself and ends quietly when a socket closes or a timer is cancelled.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// One byte more than 16 MiB (16 * 1024 * 1024 + 1 = 16777217 bytes); used as the size of both the
// injected Oversize WebSocket frame and the Oversize HTTP body.
constexpr std::size_t kOversize = 16 * 1024 * 1024 + 1;

// ASCII case-insensitive equality: only 'A' to 'Z' are folded to lower case, every other byte must
// match exactly, and strings of different length never match.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Every frame the relay builds goes through this writer, so frames carry no whitespace; `texts`
// depends on that when it matches prefixes such as `["OK"`.
std::string compact(const json::value& v) { return platform::json::write_compact(v); }

// NIP-01's member order, or the one of clients that add `id` and `sig` once the rest is written.
std::string event_json(const Event& e, bool id_after_content) {
    // When `id_after_content` is false the library's own serialization is sent unchanged.
    if (!id_after_content) return nostr::to_json(e);
    // Serializes, then parses the result back so that its members can be moved into a new object
    // in another order.
    auto whole = platform::json::parse(nostr::to_json(e))->as_object();
    // A boost::json object keeps insertion order, so the order of the loop below is the order on
    // the wire.
    json::object reordered;
    // Exactly these seven members are copied; `at` throws if the serialized event lacks one of
    // them.
    for (const std::string_view name : {"pubkey", "created_at", "kind", "tags", "content", "id", "sig"})
        reordered[name] = std::move(whole.at(name));
    return compact(reordered);
}

// Builds `["OK", id, accepted, message]`; callers pass an empty id when the event could not be
// parsed, since there is then no id to report.
std::string ok_frame(std::string_view id, bool accepted, std::string_view message) {
    return compact(json::array{"OK", json::string(id), accepted, json::string(message)});
}

// Kinds 20000 to 29999 are ephemeral: they are broadcast to live subscriptions but never added to
// the store. For example kind 20001 is ephemeral, 30000 is not.
bool is_ephemeral(const Event& e) { return e.kind >= 20000 && e.kind < 30000; }

template <class T>
std::optional<T> pop(std::deque<T>& q) {
    // Returns the front element and removes it, or nothing when the queue is empty; shared queues
    // are popped only while the relay's mutex is held.
    if (q.empty()) return std::nullopt;
    T v = std::move(q.front());
    q.pop_front();
    return v;
}

}  // namespace

// Returns the first header whose name matches case-insensitively, so "host" finds "Host"; later
// headers with the same name are not reached.
std::optional<std::string_view> RelayHttpRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

// Declared ahead because Impl holds shared pointers to sessions before Session is defined.
struct Session;

struct FakeRelay::Impl {
    // Plain connections, closed on stop so that a client's idle kept-alive one does not hold the loop.
    // Before the loop: a connection the stop abandoned forgets itself here as the loop destroys it.
    std::set<tcp::socket*> open_sockets;
    asio::io_context io;  // destroyed after every other member, with every session it still holds
    // Keeps `io.run()` from returning while no handler is pending; `stop` resets it so the loop
    // can end once the last coroutine finishes.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // Copied in `start`; `send_challenge` and `nip11_self` are changed later under `mutex`.
    FakeRelayOptions options;
    // Set only when the options carry a certificate; it decides whether connections are wrapped in
    // TLS and whether the URLs say https/wss.
    std::optional<asio::ssl::context> tls;
    tcp::acceptor acceptor{io};
    // Chosen by the operating system, since the acceptor binds port 0.
    std::uint16_t port = 0;
    std::thread thread;
    // Touched from the caller's thread only and makes `stop` run once; `stopping` is the flag the
    // I/O thread sees.
    bool stopped = false;

    // Touched on the I/O thread only.
    std::vector<std::shared_ptr<Session>> sessions;
    // Set by the handler `stop` posts; hold loops, gate waits and delays check it so they end
    // without answering.
    bool stopping = false;

    // Guarded by `mutex`: scripts, records, the store, the failure knob.
    mutable std::mutex mutex;
    // One entry is popped per upgrade request; when the queue is empty a default-constructed
    // answer is used.
    std::deque<UpgradeAnswer> upgrades;
    // Each popped verdict overrides the relay's own decision for one AUTH, EVENT or REQ frame
    // respectively.
    std::deque<Verdict> auth_verdicts, publish_verdicts, req_verdicts;
    // A refusal with `remaining` at zero stays in the list but is skipped.
    struct KindRefusal {
        std::uint16_t kind;
        std::string message;
        std::size_t remaining;
    };
    std::vector<KindRefusal> kind_refusals;
    // Keyed by path without the query string; each matching request pops one script.
    std::map<std::string, std::deque<HttpScript>> http_scripts;
    // The transparent comparator allows lookups by other string types; nothing here removes a gate
    // once it is opened.
    std::set<std::string, std::less<>> open_gates;
    // Consulted only when no handler is set and no path script answered; `remaining` drops by one
    // per request it answers.
    struct PredicateScript {
        HttpMatch match;
        std::size_t remaining;
        HttpScript answer;
    };
    std::vector<PredicateScript> predicate_scripts;
    std::set<std::string> nip98_nonces;
    // Until `set_agent_status` is called, the authorized status endpoint answers 200 with an
    // active status.
    RelayHttpAnswer agent_status{200, {{"Content-Type", "application/json"}}, R"({"status":"active"})"};
    std::set<std::string> tokens;  // the accepted bot tokens, from the options on
    std::set<std::string> revoked;
    std::vector<std::string> minted;
    // Optional only so that `start` can fill it; after `start` it always holds a key.
    std::optional<nostr::SecretKey> relay_key;
    // `pre_auth_frames` go out before the challenge of each new connection, `before_ok_frames`
    // before every AUTH OK.
    std::vector<std::string> pre_auth_frames, before_ok_frames;
    // When set, it answers every plain HTTP request, ahead of path and predicate scripts.
    RelayHttpHandler http_handler;
    // Called before the store answers a request, with `mutex` not held.
    std::function<void(const RelayHttpRequest&)> before_store_answer;
    std::vector<Event> store;
    // Every received WebSocket message and control frame, in arrival order, with its connection
    // number.
    std::vector<RelayFrame> frames;
    // REQ and EVENT frames received before the connection authenticated; they are still served.
    std::vector<std::string> violations;
    std::vector<std::string> pongs;
    std::vector<RelayHttpRequest> http_requests;
    // One entry per signed AUTH event that passed verification, whatever its verdict.
    std::vector<std::optional<std::string>> auth_device_tags;
    // Counts accepted upgrades and gives each session its number; it is never decremented.
    std::size_t connections = 0;
    // Counts every failure point: each outgoing frame, each received message, each accepted
    // upgrade and each plain HTTP request.
    std::size_t steps = 0;
    // Fires at most once, then clears itself.
    std::optional<FailAt> failure;
    // Set by `stop_reading`; while true every session leaves incoming bytes unread.
    bool reading_stopped = false;

    // Counts one step; the failure to apply at it, if this is the one.
    std::optional<FailAt::Kind> step() {
        std::lock_guard lock(mutex);
        ++steps;
        // The check is for equality: with `failure->step` 3, the third step returns the kind and
        // clears it. A step number already passed never fires.
        if (failure && failure->step == steps) {
            auto kind = failure->kind;
            failure.reset();
            return kind;
        }
        return std::nullopt;
    }

    asio::awaitable<void> accept_loop();
    template <class Stream>
    asio::awaitable<void> serve(Stream stream);
    // A request that is no upgrade; false when the connection ends after it.
    template <class Stream>
    asio::awaitable<bool> answer_plain_http(Stream& stream, http::request<http::string_body>& req);
    // Touches `sessions`, so it runs only on the I/O thread.
    void broadcast(const Event& event);
    // Posts `fn` to the I/O thread and returns at once without waiting for it; it reaches the
    // sessions listed when the handler runs.
    void for_sessions(std::function<void(Session&)> fn);
};

// One WebSocket connection.
struct Session : std::enable_shared_from_this<Session> {
    // A queued outgoing item; Garbage and Oversize carry no data, the writer fills it when it
    // sends them.
    struct Out {
        enum class Kind { Text, Binary, Ping, Close, Garbage, Oversize } kind = Kind::Text;
        std::string data;
    };

    FakeRelay::Impl& relay;
    // The value of `connections` when the upgrade was accepted; it names the connection in frames,
    // violations and challenges.
    std::size_t number;
    // Once true it stays true: a later refused AUTH does not clear it.
    bool authenticated = false;
    // Empty until a challenge is sent; while empty, every signed AUTH event is refused.
    std::string challenge;
    // Subscription id to its filters; a REQ with an id already present replaces the filters.
    std::map<std::string, std::vector<json::object>> subscriptions;
    std::deque<Out> outbox;
    // The writer sleeps on this timer with an expiry that never comes; `cancel` is what wakes it.
    asio::steady_timer wake;
    // Set by a Stall failure; it then pauses both the writer and the reader until the connection
    // ends.
    bool stalled = false;
    // Once set, nothing more is queued and both the reader and the writer loops end.
    bool ended = false;
    std::function<void()> reset;  // drops the TCP connection with a reset

    Session(FakeRelay::Impl& r, std::size_t n) : relay(r), number(n), wake(r.io) {
        // So that a wait before anything is queued lasts until a `cancel`.
        wake.expires_at(asio::steady_timer::time_point::max());
    }
    virtual ~Session() = default;

    void push(Out out) {
        // Frames for an ended session are dropped; the `cancel` wakes the writer to send the new
        // one.
        if (ended) return;
        outbox.push_back(std::move(out));
        wake.cancel();
    }
    void push_text(std::string text) { push(Out{Out::Kind::Text, std::move(text)}); }

    void record(RelayFrame::Kind kind, std::string data) {
        std::lock_guard lock(relay.mutex);
        // The frame is stamped with the session's authentication state at the moment it arrives.
        relay.frames.push_back(RelayFrame{number, kind, std::move(data), std::chrono::steady_clock::now(), authenticated});
        // Pong payloads are also kept in their own list for `pongs`.
        if (kind == RelayFrame::Kind::Pong) relay.pongs.push_back(relay.frames.back().data);
    }

    void violation(const std::string& frame) {
        std::lock_guard lock(relay.mutex);
        relay.violations.push_back("connection " + std::to_string(number) + ": " + frame);
    }

    // Applies a failure; true when the step at hand goes on (Garbage and Oversize only add a frame).
    bool apply(FailAt::Kind kind) {
        switch (kind) {
            case FailAt::Kind::Close:
            // Close and ErrorStatus both put a close frame ahead of everything queued; the switch
            // then falls out to wake the writer and returns false.
            case FailAt::Kind::ErrorStatus: outbox.push_front(Out{Out::Kind::Close, {}}); break;
            case FailAt::Kind::Drop:
            // Drop and CutBody reset the TCP connection at once, so the step's frame never goes
            // out.
            case FailAt::Kind::CutBody: reset(); return false;
            // Returns without waking the writer, which then sleeps because `stalled` is set.
            case FailAt::Kind::Stall: stalled = true; return false;
            // The added frame goes to the front; returning true lets the step's own frame follow
            // it.
            case FailAt::Kind::Garbage: outbox.push_front(Out{Out::Kind::Garbage, {}}); wake.cancel(); return true;
            case FailAt::Kind::Oversize: outbox.push_front(Out{Out::Kind::Oversize, {}}); wake.cancel(); return true;
        }
        wake.cancel();
        return false;
    }

    void start_auth() {
        std::vector<std::string> pre;
        {
            std::lock_guard lock(relay.mutex);
            // Copied under the lock so that the frames are queued without holding it.
            pre = relay.pre_auth_frames;
        }
        for (auto& f : pre) push_text(std::move(f));
        // With no authentication configured, the session counts as authenticated before any frame
        // arrives.
        if (relay.options.auth == RelayAuth::None) authenticated = true;
        bool send_challenge;
        {
            std::lock_guard lock(relay.mutex);
            send_challenge = relay.options.send_challenge;
        }
        // The challenge is "challenge-" and the session number, so the third connection gets
        // "challenge-3". With `send_challenge` false nothing is sent and `challenge` stays empty,
        // so signed AUTH events are refused.
        if (relay.options.auth == RelayAuth::Nip42 && send_challenge) {
            challenge = "challenge-" + std::to_string(number);
            push_text(compact(json::array{"AUTH", json::string(challenge)}));
        }
    }

    // Queues the configured frames so that they reach the client just ahead of the AUTH OK.
    void send_before_ok() {
        std::vector<std::string> before;
        {
            std::lock_guard lock(relay.mutex);
            before = relay.before_ok_frames;
        }
        for (auto& f : before) push_text(std::move(f));
    }

    // Pops one scripted verdict under the relay's mutex, or returns nothing when none is left.
    std::optional<Verdict> scripted(std::deque<Verdict>& q) {
        std::lock_guard lock(relay.mutex);
        return pop(q);
    }

    void on_auth(const json::value& payload) {
        // An AUTH payload that is an object with a `token` member is the bot-token form; anything
        // else is taken as a signed event.
        if (payload.is_object() && payload.get_object().contains("token")) {
            const auto* token = payload.get_object().if_contains("token");
            bool ok = false;
            // A token that is not a string is refused without looking at the token sets.
            if (token->is_string()) {
                std::lock_guard lock(relay.mutex);
                ok = detail::token_accepted(relay.tokens, relay.revoked, std::string(token->get_string()));
            }
            Verdict v = ok ? Verdict::accept() : Verdict::refuse("auth-required: invalid_token");
            // A scripted verdict, when one is queued, replaces whatever the token check decided.
            if (auto s = scripted(relay.auth_verdicts)) v = *s;
            send_before_ok();
            authenticated = authenticated || v.accepted;
            // In the token form the OK's id is the literal "auth", since there is no event id.
            push_text(ok_frame("auth", v.accepted, v.message));
            return;
        }
        // The payload is serialized back and must both parse and verify; otherwise the OK carries
        // an empty id and the error message.
        auto event = nostr::parse_and_verify_event(compact(payload));
        if (!event) {
            push_text(ok_frame("", false, "invalid: " + event.error().message));
            return;
        }
        // Acceptance needs the client-auth kind, empty content, some `relay` tag, a `challenge`
        // tag equal to this session's challenge, and a nonempty challenge.
        bool ok = event->kind == nostr::kKindClientAuth && event->content.empty() && event->first_tag_value("relay") &&
                  event->first_tag_value("challenge") == std::optional<std::string_view>(challenge) && !challenge.empty();
        if (relay.options.expected_pubkey && event->pubkey != *relay.options.expected_pubkey) ok = false;
        // The device tag result is logged for every verified AUTH event, before the verdict is
        // known.
        const auto device_tag = detail::device_tag_problem(*event);
        {
            std::lock_guard lock(relay.mutex);
            relay.auth_device_tags.push_back(device_tag);
        }
        Verdict v = ok ? Verdict::accept() : Verdict::refuse("auth-required: AUTH event not accepted");
        // A nonempty problem turns an otherwise accepted event into a refusal carrying that text
        // after "auth-required: "; no problem or an empty one leaves the verdict as it is.
        if (ok && device_tag && !device_tag->empty()) v = Verdict::refuse("auth-required: " + *device_tag);
        if (auto s = scripted(relay.auth_verdicts)) v = *s;
        send_before_ok();
        authenticated = authenticated || v.accepted;
        // The OK names the AUTH event by its id in hex.
        push_text(ok_frame(event->id.to_hex(), v.accepted, v.message));
    }

    void on_req(const json::array& frame, const std::string& text) {
        // An unauthenticated REQ is logged as a violation but still served.
        if (!authenticated) violation(text);
        if (frame.size() < 2 || !frame[1].is_string()) {
            push_text(compact(json::array{"NOTICE", "invalid: REQ without a subscription id"}));
            return;
        }
        const std::string id(frame[1].get_string());
        // Every REQ with an id uses up one scripted verdict; an accepted one only lets the REQ go
        // on. A refused one drops any subscription with that id and answers CLOSED with its
        // message.
        if (auto v = scripted(relay.req_verdicts); v && !v->accepted) {
            subscriptions.erase(id);
            push_text(compact(json::array{"CLOSED", json::string(id), json::string(v->message)}));
            return;
        }
        std::vector<json::object> filters;
        // Filter entries that are not objects are skipped silently.
        for (std::size_t i = 2; i < frame.size(); ++i)
            if (frame[i].is_object()) filters.push_back(frame[i].get_object());
        if (auto refusal = refusal_for(filters)) {
            subscriptions.erase(id);
            push_text(compact(json::array{"CLOSED", json::string(id), json::string(*refusal)}));
            return;
        }
        std::vector<Event> matches;
        {
            std::lock_guard lock(relay.mutex);
            // The store is queried under the lock; the matching events are queued after it is
            // released.
            matches = query_events(relay.store, filters);
        }
        // Registered before the stored matches are queued, so later broadcasts reach it; a
        // previous subscription with this id is replaced.
        subscriptions[id] = std::move(filters);
        for (const auto& e : matches) push_text(event_frame(id, e));
        // EOSE follows the stored matches, even when there are none.
        push_text(compact(json::array{"EOSE", json::string(id)}));
    }

    // The message of the first kind refusal that one of the filters names, taking one of its uses.
    std::optional<std::string> refusal_for(const std::vector<json::object>& filters) {
        // Refusals are tried in the order they were added; the first with uses left whose kind
        // appears in any filter's `kinds` wins and loses one use. After `refuse_req_for_kind(4,
        // "m", 2)` the first two REQs naming kind 4 get CLOSED "m", the third is served. Only
        // int64 entries are compared.
        std::lock_guard lock(relay.mutex);
        for (auto& r : relay.kind_refusals) {
            if (r.remaining == 0) continue;
            for (const auto& f : filters) {
                const auto* kinds = f.if_contains("kinds");
                if (!kinds || !kinds->is_array()) continue;
                for (const auto& k : kinds->get_array()) {
                    if (!k.is_int64() || k.get_int64() != r.kind) continue;
                    --r.remaining;
                    return r.message;
                }
            }
        }
        return std::nullopt;
    }

    void on_event(const json::array& frame, const std::string& text) {
        // As with REQ, an unauthenticated EVENT is logged as a violation and still handled.
        if (!authenticated) violation(text);
        if (frame.size() < 2) {
            push_text(compact(json::array{"NOTICE", "invalid: EVENT without an event"}));
            return;
        }
        // Parsed without verification first, so that the zero-signature case below can be decided.
        auto event = nostr::parse_event(compact(frame[1]));
        if (!event) {
            push_text(ok_frame("", false, "invalid: " + event.error().message));
            return;
        }
        // With token authentication an event whose signature is all zero passes when its id
        // matches its content; every other event must verify.
        const bool zero_sig_allowed = relay.options.auth == RelayAuth::Token && event->sig.is_zero() && event->id_matches();
        if (!zero_sig_allowed) {
            if (auto verified = event->verify(); !verified) {
                push_text(ok_frame(event->id.to_hex(), false, "invalid: " + verified.error().message));
                return;
            }
        }
        Verdict v = Verdict::accept();
        if (auto s = scripted(relay.publish_verdicts)) v = *s;
        // The OK is queued before the store and broadcast, so a publisher subscribed to its own
        // event receives the OK first.
        push_text(ok_frame(event->id.to_hex(), v.accepted, v.message));
        if (v.accepted) {
            {
                std::lock_guard lock(relay.mutex);
                // Ephemeral events skip the store but are still broadcast to every session below.
                if (!is_ephemeral(*event)) relay.store.push_back(*event);
            }
            relay.broadcast(*event);
        }
    }

    void on_text(const std::string& text) {
        auto parsed = platform::json::parse(text);
        // A relay frame must be a JSON array whose first element is a string; anything else gets a
        // NOTICE.
        if (!parsed || !parsed->is_array() || parsed->get_array().empty() || !parsed->get_array()[0].is_string()) {
            push_text(compact(json::array{"NOTICE", "invalid: not a relay frame"}));
            return;
        }
        const auto& frame = parsed->get_array();
        const std::string_view word = frame[0].get_string();
        // An AUTH without a payload, like a CLOSE without a string id, falls through to the
        // unknown-frame NOTICE.
        if (word == "AUTH" && frame.size() >= 2) return on_auth(frame[1]);
        if (word == "REQ") return on_req(frame, text);
        if (word == "EVENT") return on_event(frame, text);
        if (word == "CLOSE" && frame.size() >= 2 && frame[1].is_string()) {
            // CLOSE removes the subscription and sends nothing back.
            subscriptions.erase(std::string(frame[1].get_string()));
            return;
        }
        push_text(compact(json::array{"NOTICE", "unknown frame: " + std::string(word)}));
    }

    std::string event_frame(const std::string& subscription, const Event& event) const {
        // Built by concatenation so that the event keeps the member order `event_json` chose.
        return "[\"EVENT\"," + compact(json::string(subscription)) + "," + event_json(event, relay.options.id_after_content) + "]";
    }

    // Sends at most one EVENT per subscription, even when several of its filters match, because of
    // the `break`.
    void deliver(const Event& event) {
        for (const auto& [id, filters] : subscriptions) {
            for (const auto& f : filters) {
                if (filter_matches(f, event)) {
                    push_text(event_frame(id, event));
                    break;
                }
            }
        }
    }

    // Reading pauses when the test stopped reading relay-wide or this session is stalled.
    bool reading_paused() {
        std::lock_guard lock(relay.mutex);
        return relay.reading_stopped || stalled;
    }
};

// One WebSocket session over either a plain or a TLS stream; the stream type is the template
// parameter.
template <class Ws>
struct WsSession : Session {
    Ws ws;
    WsSession(FakeRelay::Impl& r, std::size_t n, Ws stream) : Session(r, n), ws(std::move(stream)) {
        // A linger of zero makes the close send a reset instead of an orderly shutdown.
        reset = [this] {
            auto& socket = beast::get_lowest_layer(ws).socket();
            beast::error_code ignored;
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
        };
    }

    asio::awaitable<void> writer() {
        // Holds the session alive while the writer runs, even after `run` has removed it from
        // `sessions`.
        auto self = shared_from_this();
        while (!ended) {
            // Sleeps until a `cancel` from `push`, `apply`, the end of `run` or `stop`; the wait's
            // result is ignored and the loop checks again.
            if (outbox.empty() || stalled) {
                wake.expires_at(asio::steady_timer::time_point::max());
                co_await wake.async_wait(use_tuple);
                continue;
            }
            Out out = std::move(outbox.front());
            outbox.pop_front();
            // Injected Garbage and Oversize frames do not count as steps, so step numbers count
            // only real outgoing frames.
            if (out.kind != Out::Kind::Garbage && out.kind != Out::Kind::Oversize) {
                if (auto failure = relay.step()) {
                    const bool goes_on = apply(*failure);
                    // The socket is already reset, so the writer ends at once.
                    if (*failure == FailAt::Kind::Drop) break;
                    // The added frame goes first, the step's own frame after it.
                    if (goes_on) outbox.insert(outbox.begin() + 1, std::move(out));
                    // When the step does not go on, its own frame is discarded.
                    continue;
                }
            }
            beast::error_code ec;
            switch (out.kind) {
                case Out::Kind::Text:
                case Out::Kind::Binary:
                case Out::Kind::Garbage:
                case Out::Kind::Oversize: {
                    if (out.kind == Out::Kind::Garbage) out.data = "[\"EVENT\",garbage";
                    if (out.kind == Out::Kind::Oversize) out.data = std::string(kOversize, 'x');
                    // Garbage and Oversize go out as text frames; only Binary items are sent as
                    // binary.
                    ws.text(out.kind != Out::Kind::Binary);
                    std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(out.data), use_tuple);
                    break;
                }
                case Out::Kind::Ping: std::tie(ec) = co_await ws.async_ping(websocket::ping_data(out.data.c_str()), use_tuple); break;
                case Out::Kind::Close:
                    // After the close handshake is written, the writer ends.
                    std::tie(ec) = co_await ws.async_close(websocket::close_code::normal, use_tuple);
                    ended = true;
                    break;
            }
            // Any write error ends the writer.
            if (ec) break;
        }
        ended = true;
    }

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        // Handshake timeout of five seconds, no idle timeout, and no keep-alive pings from the
        // relay.
        ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(5), websocket::stream_base::none(), false});
        // Incoming messages up to 64 MiB are accepted.
        ws.read_message_max(64 * 1024 * 1024);
        // Records pings, pongs and close frames as they are seen during reads; Beast itself
        // answers the pings.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            auto k = kind == websocket::frame_type::ping   ? RelayFrame::Kind::Ping
                     : kind == websocket::frame_type::pong ? RelayFrame::Kind::Pong
                                                           : RelayFrame::Kind::Close;
            record(k, std::string(payload));
        });
        // The writer runs alongside this reader on the same single I/O thread, which is why the
        // outbox needs no lock.
        asio::co_spawn(relay.io, writer(), asio::detached);
        start_auth();
        beast::flat_buffer buffer;
        // While reading is paused the reader polls every 10 ms and leaves incoming bytes in the
        // socket.
        asio::steady_timer pause(relay.io);
        while (!ended) {
            if (reading_paused()) {
                pause.expires_after(std::chrono::milliseconds(10));
                co_await pause.async_wait(use_tuple);
                continue;
            }
            // Each read yields one whole WebSocket message.
            auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
            if (ec) break;
            std::string data = beast::buffers_to_string(buffer.data());
            // Emptied so that the next message starts from an empty buffer.
            buffer.consume(buffer.size());
            const bool text = ws.got_text();
            record(text ? RelayFrame::Kind::Text : RelayFrame::Kind::Binary, data);
            // Each received message is one step. Garbage and Oversize let it be handled, Drop ends
            // the reader, and the other kinds skip handling this message.
            if (auto failure = relay.step()) {
                const bool goes_on = apply(*failure);
                if (*failure == FailAt::Kind::Drop) break;
                if (!goes_on) continue;
            }
            if (text) on_text(data);
        }
        // Wakes the writer so that it sees `ended` and returns; `self` keeps the session alive
        // until both coroutines are done.
        ended = true;
        wake.cancel();
        std::erase_if(relay.sessions, [this](const auto& s) { return s.get() == this; });
    }
};

void FakeRelay::Impl::broadcast(const Event& event) {
    // Runs on the I/O thread; an ended session ignores the push.
    for (auto& s : sessions) s->deliver(event);
}

void FakeRelay::Impl::for_sessions(std::function<void(Session&)> fn) {
    // Posting keeps callers on the test thread from touching `sessions`, which only the I/O thread
    // uses.
    asio::post(io, [this, fn = std::move(fn)] {
        for (auto& s : sessions) fn(*s);
    });
}

template <class Stream>
asio::awaitable<void> FakeRelay::Impl::serve(Stream stream) {
    // Taken while `stream` still holds the socket, before the stream is moved into a WebSocket.
    tcp::socket* const own_socket = &beast::get_lowest_layer(stream).socket();
    // A connection accepted after stopping began is dropped without being served.
    if (stopping) co_return;
    open_sockets.insert(own_socket);
    // Removes the socket from `open_sockets` on every exit, including when the loop destroys the
    // suspended coroutine.
    struct Forget {
        std::set<tcp::socket*>& open;
        tcp::socket* socket;
        ~Forget() { open.erase(socket); }
    } forget{open_sockets, own_socket};
    beast::flat_buffer buffer;
    // Serves plain HTTP requests one after another on a kept-alive connection until an upgrade or
    // an answer that ends the connection.
    for (;;) {
        http::request<http::string_body> req;
        // The buffer lives across requests so that bytes read past one request are kept for the
        // next.
        auto [ec, n] = co_await http::async_read(stream, buffer, req, use_tuple);
        if (ec) co_return;
        if (websocket::is_upgrade(req)) {
            UpgradeAnswer answer;
            {
                std::lock_guard lock(mutex);
                // Pops one scripted answer per upgrade request, across all connections in arrival
                // order.
                if (auto next = pop(upgrades)) answer = *next;
            }
            auto& socket = beast::get_lowest_layer(stream).socket();
            switch (answer.kind) {
                case UpgradeAnswer::Kind::Silent: {
                    asio::steady_timer hold(io);
                    // Silent never answers; it polls every 20 ms until the relay stops or the
                    // socket closes.
                    while (!stopping && socket.is_open()) {
                        hold.expires_after(std::chrono::milliseconds(20));
                        co_await hold.async_wait(use_tuple);
                    }
                    co_return;
                }
                case UpgradeAnswer::Kind::Cut: {
                    beast::error_code ignored;
                    // Cut closes the connection without any response.
                    socket.close(ignored);
                    co_return;
                }
                case UpgradeAnswer::Kind::Status: {
                    // Status answers with the scripted status, a "refused" body and a close, then
                    // closes the socket itself.
                    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
                    res.set(http::field::connection, "close");
                    res.body() = "refused";
                    res.prepare_payload();
                    co_await http::async_write(stream, res, use_tuple);
                    beast::error_code ignored;
                    socket.close(ignored);
                    co_return;
                }
                case UpgradeAnswer::Kind::Accept: break;
            }
            using Ws = websocket::stream<Stream>;
            std::size_t number;
            {
                std::lock_guard lock(mutex);
                // Numbered only once the script lets the upgrade through, so refused upgrades do
                // not count as connections.
                number = ++connections;
            }
            auto session = std::make_shared<WsSession<Ws>>(*this, number, Ws(std::move(stream)));
            // If the handshake fails, no session is listed and the connection ends.
            auto [accept_ec] = co_await session->ws.async_accept(req, use_tuple);
            if (accept_ec) co_return;
            // The accepted upgrade is one step. A failure is applied to the new session before it
            // is listed: Drop resets and abandons it; Close queues a close frame that `run`'s
            // writer sends first; Stall sets `stalled`.
            if (auto failure = step()) {
                session->apply(*failure);
                if (*failure == FailAt::Kind::Drop) co_return;
            }
            // Listed before `run` so that broadcasts reach it from its first read on.
            sessions.push_back(session);
            co_await session->run();
            co_return;
        }
        // A plain request; when it ends the connection, the loop stops.
        if (!co_await answer_plain_http(stream, req)) co_return;
    }
}

template <class Stream>
asio::awaitable<bool> FakeRelay::Impl::answer_plain_http(Stream& stream, http::request<http::string_body>& req) {
    auto& socket = beast::get_lowest_layer(stream).socket();
    // The log entry copies the method, target and body and takes two timestamps; the refusal and
    // device tag are filled in only if the store answers.
    RelayHttpRequest record{std::string(req.method_string()), std::string(req.target()), {}, req.body(),
                            std::chrono::steady_clock::now(), {}, options.clock->now(), {}};
    for (const auto& field : req) record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // The query string is cut off for script lookup, so "/events?since=5" looks up "/events".
    const std::string path = record.target.substr(0, record.target.find('?'));
    RelayHttpHandler handler;
    std::optional<HttpScript> script;
    std::optional<std::size_t> index;  // the request's place in the log, once it is there
    // Each plain request is one step, taken before any script is consumed.
    const auto failure = step();
    {
        std::lock_guard lock(mutex);
        handler = http_handler;
        // A path script is popped only when no handler is set.
        if (auto it = http_scripts.find(path); !handler && it != http_scripts.end()) script = pop(it->second);
        if (!handler && !script) {
            // Predicate scripts are tried in the order they were added; the first one with uses
            // left that matches answers and loses one use.
            for (auto& p : predicate_scripts) {
                if (p.remaining == 0 || !detail::http_request_matches(p.match, record)) continue;
                --p.remaining;
                script = p.answer;
                break;
            }
        }
        // A request the store answers straight away enters the log with its answer, so that a reader
        // who finds a post there finds its event stored. One that waits or fails enters it now: tests
        // look for it while it waits and count it when it fails.
        const bool answered_at_once =
            !failure && !handler &&
            (!script || (!script->status && !script->body && !script->close && !script->hold && script->gate.empty() &&
                         script->delay.count() <= 0));
        if (!answered_at_once) {
            // The position is kept so that the store's refusal and device tag can be written into
            // this same entry later.
            index = http_requests.size();
            http_requests.push_back(record);
        }
    }
    // Drop resets the connection without any response.
    if (failure == FailAt::Kind::Drop) {
        beast::error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        co_return false;
    }
    // Stall and hold never answer; the request is held open, polling every 20 ms, until the relay
    // stops or the client closes.
    if (failure == FailAt::Kind::Stall || (script && script->hold)) {
        asio::steady_timer hold(io);
        while (!stopping && socket.is_open()) {
            hold.expires_after(std::chrono::milliseconds(20));
            co_await hold.async_wait(use_tuple);
        }
        co_return false;
    }
    if (failure == FailAt::Kind::Close || (script && script->close)) {
        beast::error_code ignored;
        // Close shuts down both directions before closing, so the client sees an orderly end
        // rather than a reset.
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return false;
    }
    // Waits in 5 ms rounds until `open_gate` names this gate; stopping ends the wait without an
    // answer. The gate is waited for before the delay, so the delay counts from its opening.
    if (script && !script->gate.empty()) {
        asio::steady_timer wait(io);
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (open_gates.contains(script->gate)) break;
            }
            if (stopping) co_return false;
            wait.expires_after(std::chrono::milliseconds(5));
            co_await wait.async_wait(use_tuple);
        }
    }
    if (script && script->delay.count() > 0) {
        // In slices, so that stopping the relay does not wait for the delay.
        const auto until = std::chrono::steady_clock::now() + script->delay;
        asio::steady_timer wait(io);
        while (!stopping && std::chrono::steady_clock::now() < until) {
            // Each slice is at most 20 ms, so a 50 ms delay sleeps 20, 20 and then 10 ms.
            wait.expires_after(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20),
                                                                             until - std::chrono::steady_clock::now()));
            co_await wait.async_wait(use_tuple);
        }
        if (stopping) co_return false;
    }
    if (failure == FailAt::Kind::CutBody) {
        // A head that promises more than the body that follows before the close.
        const std::string cut =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n\r\n[{\"id\":\"";
        co_await asio::async_write(stream, asio::buffer(cut), use_tuple);
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return false;
    }
    RelayHttpAnswer answer;
    // Precedence: an injected failure first, then the handler, then a script's status or body, and
    // only then the event store.
    if (failure == FailAt::Kind::ErrorStatus) {
        answer = RelayHttpAnswer{500, {{"Content-Type", "application/json"}}, R"({"error":"injected failure"})"};
    } else if (failure == FailAt::Kind::Garbage) {
        answer = RelayHttpAnswer{200, {}, "[not json"};
    } else if (failure == FailAt::Kind::Oversize) {
        answer = RelayHttpAnswer{200, {}, std::string(kOversize, 'x')};
    } else if (handler) {
        answer = handler(record);
    } else if (script && (script->status || script->body)) {
        // A script with only a body answers 200; one with only a status answers with an empty
        // body.
        answer = RelayHttpAnswer{script->status.value_or(200), {}, script->body.value_or("")};
    } else {
        const std::string full_url = std::string(tls ? "https" : "http") + "://" +
                                     std::string(record.header("Host").value_or("")) + record.target;
        std::optional<Event> published;
        std::function<void(const RelayHttpRequest&)> hook;
        {
            std::lock_guard lock(mutex);
            hook = before_store_answer;
        }
        // The hook runs without the lock held, since `std::mutex` is not recursive and a hook that
        // calls FakeRelay methods would lock it again.
        if (hook) hook(record);
        {
            std::lock_guard lock(mutex);
            // The store answers while the lock is held, with references into the relay's own
            // state.
            auto result = detail::answer_http(record, full_url, detail::HttpApiState{options, *relay_key, store, nip98_nonces, agent_status, tokens, revoked, minted});
            answer = std::move(result.answer);
            // A request answered at once enters the log here, under the same lock as its change to
            // the store.
            if (!index) {
                index = http_requests.size();
                http_requests.push_back(record);
            }
            http_requests[*index].refusal = std::move(result.refusal);
            http_requests[*index].device_tag = std::move(result.device_tag);
            published = std::move(result.published);
        }
        // The published event is broadcast after the lock is released; this runs on the I/O
        // thread, where `sessions` may be touched.
        if (published) broadcast(*published);
    }
    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    res.body() = std::move(answer.body);
    // Keep-alive follows the request, and `prepare_payload` sets Content-Length from the body.
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    // The connection stays open only when the write succeeded and the client asked for keep-alive.
    co_return !wec && req.keep_alive();
}

asio::awaitable<void> FakeRelay::Impl::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        // Ends when `stop` closes the acceptor.
        if (ec) co_return;
        {
            // Small frames go out at once: with Nagle's rule a second one waits for the bot's delayed ACK.
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
        }
        if (options.receive_buffer_bytes) {
            beast::error_code ignored;
            // The configured receive buffer size is also set on each accepted socket.
            socket.set_option(asio::socket_base::receive_buffer_size(*options.receive_buffer_bytes), ignored);
        }
        if (tls) {
            // The TLS handshake runs in its own coroutine so that a slow handshake does not hold
            // up accepting; a failed one drops the connection.
            asio::co_spawn(io, [this, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
                beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
                auto [hs] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
                if (hs) co_return;
                co_await serve(std::move(stream));
            }, asio::detached);
        } else {
            asio::co_spawn(io, serve(beast::tcp_stream(std::move(socket))), asio::detached);
        }
    }
}

FakeRelay::FakeRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Destroying the relay stops it, and `stop` does nothing if already called.
FakeRelay::~FakeRelay() { stop(); }

std::unique_ptr<FakeRelay> FakeRelay::start(FakeRelayOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    // Uses the key from the options, or a freshly generated one.
    impl->relay_key = impl->options.relay_key ? *impl->options.relay_key : *nostr::SecretKey::generate();
    // Copied so that `accept_token` and `revoke_token` change the relay's set, not the options.
    impl->tokens = impl->options.tokens;
    if (impl->options.tls) {
        impl->tls.emplace(asio::ssl::context::tls_server);
        impl->tls->use_certificate_chain(asio::buffer(impl->options.tls->server_cert_pem));
        impl->tls->use_private_key(asio::buffer(impl->options.tls->server_key_pem), asio::ssl::context::pem);
    }
    // Binds to loopback on port 0 so that the operating system picks a free port, read back after
    // `listen`.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    if (impl->options.receive_buffer_bytes)
        impl->acceptor.set_option(asio::socket_base::receive_buffer_size(*impl->options.receive_buffer_bytes));
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen();
    impl->port = impl->acceptor.local_endpoint().port();
    // The accept loop waits in the context until the thread below starts running it.
    asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
    // One thread runs every coroutine and posted handler, so sessions and outboxes are only ever
    // touched from it.
    impl->thread = std::thread([io = &impl->io] { io->run(); });
    return std::unique_ptr<FakeRelay>(new FakeRelay(std::move(impl)));
}

void FakeRelay::stop() {
    // Safe to call twice; the destructor calls it again.
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    // The closing work is posted so that it runs on the I/O thread, which owns the acceptor, the
    // sockets and the sessions.
    asio::post(impl_->io, [impl = impl_.get()] {
        impl->stopping = true;
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        // Closing plain sockets makes pending reads fail, so idle kept-alive connections end.
        for (auto* socket : impl->open_sockets) socket->close(ignored);
        for (auto& s : impl->sessions) {
            // Each session is marked ended, reset and its writer woken, so both its coroutines
            // return.
            s->ended = true;
            s->reset();
            s->wake.cancel();
        }
    });
    // Without the work guard, `run` returns once no handler or coroutine is left.
    impl_->work.reset();
    // Sessions and holds end within a few timer rounds; anything left is abandoned with the loop.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Waits up to two seconds, polling every 5 ms, for `run` to return on its own.
    while (!impl_->io.stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Forces the loop to stop; whatever is still suspended is abandoned with it.
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    // Cleared only after the thread has joined, so no handler can touch the list concurrently.
    impl_->sessions.clear();
}

std::uint16_t FakeRelay::port() const { return impl_->port; }
std::string FakeRelay::ws_url() const {
    return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port);
}
std::string FakeRelay::http_url() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

// Answers are appended and consumed in order by upgrade requests across all connections.
void FakeRelay::script_upgrades(std::vector<UpgradeAnswer> answers) {
    std::lock_guard lock(impl_->mutex);
    for (auto& a : answers) impl_->upgrades.push_back(a);
}
void FakeRelay::script_auth(std::vector<Verdict> verdicts) {
    std::lock_guard lock(impl_->mutex);
    for (auto& v : verdicts) impl_->auth_verdicts.push_back(std::move(v));
}
void FakeRelay::script_publish(std::vector<Verdict> verdicts) {
    std::lock_guard lock(impl_->mutex);
    for (auto& v : verdicts) impl_->publish_verdicts.push_back(std::move(v));
}
void FakeRelay::script_req(std::vector<Verdict> verdicts) {
    std::lock_guard lock(impl_->mutex);
    for (auto& v : verdicts) impl_->req_verdicts.push_back(std::move(v));
}
// With `times` zero the refusal never fires.
void FakeRelay::refuse_req_for_kind(std::uint16_t kind, std::string message, std::size_t times) {
    std::lock_guard lock(impl_->mutex);
    impl_->kind_refusals.push_back({kind, std::move(message), times});
}
void FakeRelay::set_pre_auth_frames(std::vector<std::string> frames) {
    std::lock_guard lock(impl_->mutex);
    impl_->pre_auth_frames = std::move(frames);
}
void FakeRelay::set_before_ok_frames(std::vector<std::string> frames) {
    std::lock_guard lock(impl_->mutex);
    impl_->before_ok_frames = std::move(frames);
}
// Read by `start_auth`, so it affects connections opened afterwards only.
void FakeRelay::set_send_challenge(bool send) {
    std::lock_guard lock(impl_->mutex);
    impl_->options.send_challenge = send;
}
// Accepting a token also lifts any revocation, so revoking and then accepting leaves the token
// accepted.
void FakeRelay::accept_token(std::string token) {
    std::lock_guard lock(impl_->mutex);
    impl_->revoked.erase(token);
    impl_->tokens.insert(std::move(token));
}
// The revoked set is checked even while the accepted set is empty, where any other token passes.
void FakeRelay::revoke_token(const std::string& token) {
    std::lock_guard lock(impl_->mutex);
    impl_->tokens.erase(token);
    impl_->revoked.insert(token);
}
std::vector<std::string> FakeRelay::minted_tokens() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->minted;
}
void FakeRelay::set_nip11_self(bool with_self) {
    std::lock_guard lock(impl_->mutex);
    impl_->options.nip11_self = with_self;
}
void FakeRelay::set_before_store_answer(std::function<void(const RelayHttpRequest&)> hook) {
    std::lock_guard lock(impl_->mutex);
    impl_->before_store_answer = std::move(hook);
}

void FakeRelay::set_http_handler(RelayHttpHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->http_handler = std::move(handler);
}

void FakeRelay::set_agent_status(unsigned status, std::string body) {
    std::lock_guard lock(impl_->mutex);
    impl_->agent_status = RelayHttpAnswer{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// The path must match the request target without its query string.
void FakeRelay::script_http(std::string path, std::vector<HttpScript> answers) {
    std::lock_guard lock(impl_->mutex);
    auto& queue = impl_->http_scripts[std::move(path)];
    for (auto& a : answers) queue.push_back(std::move(a));
}

void FakeRelay::script_http(HttpMatch match, std::size_t times, HttpScript answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->predicate_scripts.push_back(Impl::PredicateScript{std::move(match), times, std::move(answer)});
}

void FakeRelay::open_gate(std::string name) {
    std::lock_guard lock(impl_->mutex);
    impl_->open_gates.insert(std::move(name));
}

const nostr::SecretKey& FakeRelay::relay_key() const { return *impl_->relay_key; }

// Signs with the relay's key, so the event's pubkey is the relay's public key.
Event FakeRelay::sign_as_relay(std::uint16_t kind, std::int64_t created_at, nostr::Tags tags, std::string content) const {
    nostr::UnsignedEvent draft{impl_->relay_key->public_key(), created_at, kind, std::move(tags), std::move(content)};
    return *nostr::sign_event(std::move(draft), *impl_->relay_key);
}

// Reaches only the sessions listed when the posted handler runs.
void FakeRelay::send_text(std::string frame) {
    impl_->for_sessions([frame = std::move(frame)](Session& s) { s.push_text(frame); });
}
void FakeRelay::send_binary(std::string data) {
    impl_->for_sessions([data = std::move(data)](Session& s) { s.push(Session::Out{Session::Out::Kind::Binary, data}); });
}
void FakeRelay::ping(std::string payload) {
    impl_->for_sessions([payload = std::move(payload)](Session& s) { s.push(Session::Out{Session::Out::Kind::Ping, payload}); });
}
void FakeRelay::close_all() {
    impl_->for_sessions([](Session& s) { s.push(Session::Out{Session::Out::Kind::Close, {}}); });
}
void FakeRelay::drop_all() {
    impl_->for_sessions([](Session& s) { s.reset(); });
}
// Each session gets a new challenge, such as "challenge-3-again"; an AUTH event carrying the old
// challenge is refused afterwards.
void FakeRelay::rechallenge() {
    impl_->for_sessions([](Session& s) {
        s.challenge = "challenge-" + std::to_string(s.number) + "-again";
        s.push_text(compact(json::array{"AUTH", json::string(s.challenge)}));
    });
}
// Affects all sessions; each notices within its 10 ms polling round.
void FakeRelay::stop_reading(bool stop) {
    std::lock_guard lock(impl_->mutex);
    impl_->reading_stopped = stop;
}

void FakeRelay::add_event(const Event& event) { add_events({event}); }
// Stored at once under the lock, broadcast later on the I/O thread, so `stored_events` may show an
// event before subscribers have been sent it.
void FakeRelay::add_events(const std::vector<Event>& events) {
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& e : events)
            if (!is_ephemeral(e)) impl_->store.push_back(e);
    }
    asio::post(impl_->io, [impl = impl_.get(), events] {
        for (const auto& e : events) impl->broadcast(e);
    });
}
std::vector<Event> FakeRelay::stored_events() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->store;
}

std::vector<Event> FakeRelay::stored_events_from(std::size_t first) const {
    std::lock_guard lock(impl_->mutex);
    // A start at or past the end gives an empty list; with five stored events and `first` 3, the
    // last two are returned.
    if (first >= impl_->store.size()) return {};
    return {impl_->store.begin() + static_cast<std::ptrdiff_t>(first), impl_->store.end()};
}

std::vector<RelayFrame> FakeRelay::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

std::vector<std::string> FakeRelay::texts(std::string_view word) const {
    std::vector<std::string> out;
    // With word "OK" the prefix is `["OK"`, which matches frames written without whitespace after
    // the bracket.
    const std::string prefix = "[\"" + std::string(word) + "\"";
    for (const auto& f : frames())
        if (f.kind == RelayFrame::Kind::Text && f.data.starts_with(prefix)) out.push_back(f.data);
    return out;
}

std::vector<std::string> FakeRelay::violations() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->violations;
}
std::vector<std::string> FakeRelay::pongs() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pongs;
}
std::vector<RelayHttpRequest> FakeRelay::http_requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->http_requests;
}
std::vector<std::optional<std::string>> FakeRelay::auth_device_tags() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->auth_device_tags;
}
std::size_t FakeRelay::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

namespace {
// Blocks the caller until `f` has run on the I/O thread and returns its result; capturing by
// reference is sound because the caller waits. Calling it from the I/O thread would block forever.
template <class F>
auto on_io(asio::io_context& io, F f) {
    std::promise<decltype(f())> done;
    auto result = done.get_future();
    asio::post(io, [&] { done.set_value(f()); });
    return result.get();
}
}  // namespace

std::size_t FakeRelay::open_connections() const {
    // After `stop` the loop no longer runs, so nothing is posted and the answer is 0.
    if (impl_->stopped) return 0;
    return on_io(impl_->io, [impl = impl_.get()] {
        std::size_t n = 0;
        // Counts listed sessions that have not ended.
        for (const auto& s : impl->sessions)
            if (!s->ended) ++n;
        return n;
    });
}

std::vector<std::string> FakeRelay::live_subscriptions() const {
    if (impl_->stopped) return {};
    // Lists the ids of every subscription on sessions that have not ended; the same id may appear
    // once per connection.
    return on_io(impl_->io, [impl = impl_.get()] {
        std::vector<std::string> out;
        for (const auto& s : impl->sessions)
            if (!s->ended)
                for (const auto& [id, filters] : s->subscriptions) out.push_back(id);
        return out;
    });
}

void FakeRelay::fail_at(FailAt failure) {
    std::lock_guard lock(impl_->mutex);
    // Replaces any pending failure. Step numbers are absolute: with `steps()` at 7, a failure at
    // step 8 hits the next step.
    impl_->failure = failure;
}
void FakeRelay::clear_failure() {
    std::lock_guard lock(impl_->mutex);
    impl_->failure.reset();
}
std::size_t FakeRelay::steps() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->steps;
}
bool FakeRelay::failure_pending() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->failure.has_value();
}

// Polls every 5 ms; `done` is checked at least once, and the result is false only when the limit
// passed without it becoming true.
bool FakeRelay::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace zorv::testing
