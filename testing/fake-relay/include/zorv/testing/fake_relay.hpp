// A fake Nostr relay: WebSocket and HTTP on one port of 127.0.0.1 (plain, or wss/https with test
// certificates). It stores events and answers REQ filters as a relay does (ids, authors, kinds,
// #e/#p/#h/#d and other tags, since, until, limit), pushes new events to live subscriptions,
// authenticates by NIP-42 or a bot token, and can be scripted to refuse upgrades, AUTH, events
// and subscriptions, to inject frames, pings, closes and resets, and to stop reading. It records
// every frame it receives. Runs on a thread of its own; the program `fake_relay` (main.cpp beside
// this library) wraps it for process-level tests.
//
//   auto relay = FakeRelay::start(options);          // options.auth = RelayAuth::Nip42, ...
//   ... connect to relay->ws_url() ...
//   relay->add_event(event);                        // stored, and pushed to matching subscriptions
//   EXPECT_EQ(relay->texts("REQ").size(), 1u);
//
// A `device` tag on a NIP-42 AUTH event or a NIP-98 authorization is checked when present: the
// ECDSA P-256 signature (SHA-256, r then s) over "zorv-device-event/v1", a line feed and the compact
// array [0, pubkey, created_at, kind, tags with every device tag's third string blanked, content],
// under the compressed key the tag names.
#pragma once

#include <zorv/platform/clock.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/testing/tls_fixture.hpp>

#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::testing {

enum class RelayAuth { None, Nip42, Token };

// One frame the relay received.
struct RelayFrame {
    enum class Kind { Text, Binary, Ping, Pong, Close };
    std::size_t connection = 0;  // 1-based, in accept order
    Kind kind = Kind::Text;
    std::string data;
    std::chrono::steady_clock::time_point at;
    bool authenticated = false;  // the connection had passed AUTH when it arrived
};

// How one connection's upgrade request is answered.
struct UpgradeAnswer {
    enum class Kind { Accept, Status, Silent, Cut };
    Kind kind = Kind::Accept;
    unsigned status = 0;

    static UpgradeAnswer accept() { return {}; }
    static UpgradeAnswer with_status(unsigned s) { return {Kind::Status, s}; }
    static UpgradeAnswer silent() { return {Kind::Silent, 0}; }  // TCP accepted, never answered
    static UpgradeAnswer cut() { return {Kind::Cut, 0}; }        // closed in the middle of the upgrade
};

// The relay's verdict on an AUTH or EVENT frame (an OK), or on a REQ (CLOSED when refused).
struct Verdict {
    bool accepted = true;
    std::string message;
    static Verdict accept() { return {}; }
    static Verdict refuse(std::string message) { return {false, std::move(message)}; }
};

// The "fail at step n" knob. A step is each frame the relay sends or receives on its WebSocket
// connections, counted over its life from 1, each upgrade it accepts and each plain HTTP request.
// At step n, instead of that step: Close sends a close frame, Drop resets the TCP connection, Stall
// stops reading and writing on that connection (held open; a read already waiting ends with the
// next frame). Before that step, which then goes on: Garbage writes a text frame that is not JSON,
// Oversize writes a text frame of 16 MiB + 1 bytes. For an HTTP request, Close closes the
// connection without an answer, Garbage answers 200 with a body that is not JSON and Oversize
// answers 200 with a body of 16 MiB + 1 bytes. ErrorStatus answers an HTTP request with 500 and
// CutBody sends a 200 head whose body ends, connection closed, long before its Content-Length; on
// a WebSocket step they act as Close and Drop. The failure fires once.
struct FailAt {
    enum class Kind { Close, Drop, Stall, Garbage, Oversize, ErrorStatus, CutBody };
    std::size_t step = 1;
    Kind kind = Kind::Drop;
};

// A plain HTTP request on the relay's port, and the handler's answer (404 when none is set).
struct RelayHttpRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::steady_clock::time_point at{};
    // Why the relay refused its authorization; empty when it passed or was not needed.
    std::string refusal;
    // The arrival on the relay's clock (FakeRelayOptions::clock), for schedules a test drives.
    platform::Clock::time_point clock_at{};
    // A NIP-98 authorization's device tag: none when the event carried no tag named "device", empty
    // when it verified, else why not (the request is then refused with 401).
    std::optional<std::string> device_tag;
    std::optional<std::string_view> header(std::string_view name) const;
};
struct RelayHttpAnswer {
    unsigned status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
using RelayHttpHandler = std::function<RelayHttpAnswer(const RelayHttpRequest&)>;

// One scripted answer of the built-in HTTP side, used for one request in place of the relay's own
// answer: a status and body (the relay's own handling is skipped; an empty body is sent as such),
// or only a delay before the relay's own (or the scripted) answer, or a close without any answer,
// or a hold that never answers (the connection stays open until the client leaves), or a gate the
// request waits at until the test opens it (`FakeRelay::open_gate`), then the relay's own answer.
struct HttpScript {
    std::optional<unsigned> status;
    std::optional<std::string> body;
    std::chrono::milliseconds delay{0};
    bool close = false;
    bool hold = false;
    std::string gate;

    static HttpScript with_status(unsigned s, std::string body = {}) { return {s, std::move(body), {}, false, false, {}}; }
    static HttpScript with_body(std::string body) { return {200, std::move(body), {}, false, false, {}}; }
    static HttpScript delayed(std::chrono::milliseconds d) { return {std::nullopt, std::nullopt, d, false, false, {}}; }
    static HttpScript closed() { return {std::nullopt, std::nullopt, {}, true, false, {}}; }
    static HttpScript held() { return {std::nullopt, std::nullopt, {}, false, true, {}}; }
    static HttpScript gated(std::string name) { return {std::nullopt, std::nullopt, {}, false, false, std::move(name)}; }
};

// Which requests a predicate script answers: those on `path` ("/query", "/count", "/events")
// whose filters (one of them) name `kind` in `kinds` and hold `tag`'s value under "#<name>"; on
// /events the posted event's kind and tags are matched instead. Unset parts match anything.
struct HttpMatch {
    std::string path;
    std::optional<std::uint32_t> kind;
    std::optional<std::pair<std::string, std::string>> tag;
};
struct FakeRelayOptions {
    std::optional<TestCertificates> tls;  // serve wss/https with the server certificate
    RelayAuth auth = RelayAuth::None;
    // Token mode: the tokens accepted (any token when empty), by the WebSocket's token AUTH and by
    // bearer checks of the HTTP side. A token the exchange mints is added to them.
    std::set<std::string> tokens;
    // GET /auth/me: the principal (64 hex) of every accepted token, and the owner given in `bot`
    // (no `bot` member when unset).
    std::string principal = std::string(64, '1');
    std::optional<std::string> principal_owner;
    // NIP-42: the key that must sign the AUTH event (any when unset).
    std::optional<platform::nostr::PublicKey> expected_pubkey;
    // NIP-42: send the challenge on connect (a relay that never challenges when false).
    bool send_challenge = true;
    // The relay's own key: the `self` of its NIP-11 document (a fresh one when unset).
    std::optional<platform::nostr::SecretKey> relay_key;
    // Whether the NIP-11 document names that key as `self` (a document without it when false).
    bool nip11_self = true;
    // How far a NIP-98 event's created_at may lie from the relay's time, and that time's clock.
    std::chrono::seconds nip98_window{60};
    platform::Clock* clock = &platform::system_clock();
    // Events go out with `id` and `sig` after `content`, as many clients write them, so that the
    // first bytes of a long event hold no id; NIP-01's order (id first) when false.
    bool id_after_content = false;
    // The receive buffer of accepted sockets (the system's, growing to megabytes, when unset): a
    // small one makes a relay that stops reading push back on the client's sends soon.
    std::optional<int> receive_buffer_bytes;
};

class FakeRelay {
public:
    // Binds an ephemeral port and starts serving; throws when the port cannot be bound.
    static std::unique_ptr<FakeRelay> start(FakeRelayOptions options = {});
    ~FakeRelay();  // stop()

    std::uint16_t port() const;
    std::string ws_url() const;    // "ws://127.0.0.1:<port>" (wss with TLS)
    std::string http_url() const;  // "http://127.0.0.1:<port>" (https with TLS)

    // ---- scripting: queues consumed one item per occasion, then the default ----
    void script_upgrades(std::vector<UpgradeAnswer> answers);  // per connection; default accept
    void script_auth(std::vector<Verdict> verdicts);           // per AUTH frame; default the checks' own
    void script_publish(std::vector<Verdict> verdicts);        // per EVENT frame; default accept
    void script_req(std::vector<Verdict> verdicts);            // per REQ; refused: CLOSED with the message
    // Answers CLOSED with `message` to the first `times` REQs one of whose filters lists `kind` in its
    // "kinds" (after the script_req queue is used up), whichever connection or subscription id.
    void refuse_req_for_kind(std::uint16_t kind, std::string message,
                             std::size_t times = static_cast<std::size_t>(-1));
    // Frames sent on each new connection before the challenge (key mode) or, in token mode, before
    // the OK to the token; and frames sent after an AUTH arrives, before its OK.
    void set_pre_auth_frames(std::vector<std::string> frames);
    void set_before_ok_frames(std::vector<std::string> frames);
    // Replaces the whole built-in HTTP side.
    void set_http_handler(RelayHttpHandler handler);
    // Answers of the built-in HTTP side for requests on `path` ("/query", "/", ...), one per request.
    void script_http(std::string path, std::vector<HttpScript> answers);
    // `answer` for the first `times` requests that `match` picks out, then the relay's own answers.
    // A path queue above goes first; predicate scripts are tried in the order they were given.
    void script_http(HttpMatch match, std::size_t times, HttpScript answer);
    // Called on the relay's thread with each request the built-in HTTP side is about to answer from
    // its store, before the answer and its entry in the log; it holds the whole relay while it runs.
    void set_before_store_answer(std::function<void(const RelayHttpRequest&)> hook);
    // Opens the gate `name` for good: requests waiting at it are answered, later ones pass at once.
    void open_gate(std::string name);
    // The answer of GET /agents/<key>/status once its NIP-98 authorization passed (signed by that
    // key, no payload tag); 200 {"status":"active"} until set. A delay: script_http(path, delayed).
    void set_agent_status(unsigned status, std::string body);
    void set_send_challenge(bool send);  // NIP-42: whether new connections are challenged
    // Token mode: one more accepted token, or one accepted no more (its next AUTH or bearer check fails).
    void accept_token(std::string token);
    void revoke_token(const std::string& token);
    // The tokens POST /auth/token/exchange minted, in order.
    std::vector<std::string> minted_tokens() const;
    void set_nip11_self(bool with_self);  // the NIP-11 document with or without `self` from now on

    // ---- injections into every open connection ----
    void send_text(std::string frame);
    void send_binary(std::string data);
    void ping(std::string payload);
    void close_all();  // a close frame
    void drop_all();   // a TCP reset
    void stop_reading(bool stop);
    void rechallenge();  // NIP-42: a fresh challenge on every open connection, which its AUTH must answer  // stop (or resume) reading: no pongs, and the client's sends back up

    // ---- the relay's own key ----
    const platform::nostr::SecretKey& relay_key() const;
    // An event signed with the relay's key (group metadata, member lists, membership notices).
    platform::nostr::Event sign_as_relay(std::uint16_t kind, std::int64_t created_at, platform::nostr::Tags tags,
                                         std::string content = {}) const;

    // ---- events ----
    // Stored (unless ephemeral, kinds 20000 to 29999) and pushed to every matching live subscription.
    void add_event(const platform::nostr::Event& event);
    void add_events(const std::vector<platform::nostr::Event>& events);
    std::vector<platform::nostr::Event> stored_events() const;
    // The stored events from the `first`-th on, in the order stored: a reader that follows a long
    // run copies only what is new.
    std::vector<platform::nostr::Event> stored_events_from(std::size_t first) const;

    // ---- records ----
    std::vector<RelayFrame> frames() const;
    // The text frames received whose first element is `word` ("REQ", "EVENT", "AUTH", "CLOSE").
    std::vector<std::string> texts(std::string_view word) const;
    // REQ or EVENT frames that arrived on a connection before its AUTH was accepted.
    std::vector<std::string> violations() const;
    std::vector<std::string> pongs() const;  // payloads of the pongs received
    // In arrival order. A request the relay answers from its store enters the log with that answer,
    // so a post listed here is stored; one that a script or a failure holds, answers or fails, or
    // that goes to the handler, enters it on arrival.
    std::vector<RelayHttpRequest> http_requests() const;
    // NIP-42: for each AUTH event received, in order, its device tag as RelayHttpRequest::device_tag
    // reads (a tag that does not verify makes the relay refuse the AUTH).
    std::vector<std::optional<std::string>> auth_device_tags() const;
    std::size_t connections() const;       // upgrades accepted so far
    std::size_t open_connections() const;  // WebSocket connections open now
    // The subscription ids live on open connections.
    std::vector<std::string> live_subscriptions() const;

    void fail_at(FailAt failure);
    void clear_failure();
    std::size_t steps() const;
    // True while an armed failure has not struck yet.
    bool failure_pending() const;

    // Polls `done` every few milliseconds until it holds or `limit` passes.
    static bool wait_until(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

    // Closes every connection and joins the server's thread.
    void stop();

    struct Impl;

private:
    explicit FakeRelay(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The HTTP side: POST /query (filters as a JSON array; newest first, created_at then id, with the
// `before_id` cursor after `until`), POST /count ({"count":N} over every match, whatever the
// filters' `limit`), POST /events (stored and pushed
// live), each authorized by NIP-98 (signature, kind, `u` = the full URL, method, payload hash, a
// fresh nonce, created_at within the window; the expected key when set) or by a bearer token
// (one of `tokens`, any when empty); and the NIP-11 document on GET / and /info when asked for
// application/nostr+json, whose `self` is the relay's key (unless `nip11_self` is off);
// GET /agents/<key>/status (NIP-98 of that key, no payload tag) answers with the scripted agent
// status. The token endpoints check `x-zorv-client: acp/0.1.0` and a bearer among the accepted
// tokens (401 {"code":"invalid_token"} otherwise): GET /auth/me answers the principal; POST
// /auth/token/exchange (with `Content-Type: application/json` and the body `{}` exactly, 400
// otherwise) mints "<prefix>exchanged-<n>", accepted from then on, with expires_at an hour after the
// relay's clock.
std::vector<platform::nostr::Event> query_http_events(const std::vector<platform::nostr::Event>& stored,
                                                      const std::vector<boost::json::object>& filters);

// NIP-01 filter matching: ids, authors, kinds, "#<name>" tags (one letter or longer), since, until
// (limit is the REQ's), and "top_level": true for events without an `e` tag marked "root" or "reply".
bool filter_matches(const boost::json::object& filter, const platform::nostr::Event& event);
// The stored events that match any of the filters, oldest first, each filter's limit applied to
// its newest matches. Both queries apply NIP-09: an event that a kind 5 event of its own author
// names in an `e` tag is left out of every answer (it stays in the store).
std::vector<platform::nostr::Event> query_events(const std::vector<platform::nostr::Event>& stored,
                                                 const std::vector<boost::json::object>& filters);

}  // namespace zorv::testing
