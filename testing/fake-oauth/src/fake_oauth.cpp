// The fake OAuth server: accept loop, request reading (Beast's parser), the routes and their rules,
// raw replies and the failure knob.
#include <zorv/testing/fake_oauth.hpp>

#include <zorv/platform/crypto.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace zorv::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kDiscoveryPath = "/oidc/.well-known/oauth-authorization-server";
constexpr std::string_view kAuthorizePath = "/oidc/v1/authorize";
constexpr std::string_view kDecidePath = "/oidc/v1/authorize/decide";
constexpr std::string_view kTokenPath = "/oidc/v1/token";
constexpr std::string_view kChatGptTokenPath = "/api/accounts/oauth/token";

// Splits a query or form body on '&' and then on the first '=' into name/value pairs, keeping
// their order and any repeats. For example, "a=1&&b" gives (a,"1") and (b,""): the empty piece is
// skipped, and a name without '=' gets an empty value. A piece whose percent-decoding fails is
// kept with the text "<undecodable>", so the field-order checks still count it.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const auto pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        auto name = platform::percent_decode(pair.substr(0, eq), true);
        auto value = platform::percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
        out.emplace_back(name.value_or("<undecodable>"), value.value_or("<undecodable>"));
    }
    return out;
}

// The first pair with this name wins when a name repeats. A missing name returns an empty string,
// which looks the same as an empty value.
std::string field(const std::vector<std::pair<std::string, std::string>>& form, std::string_view name) {
    for (const auto& [n, v] : form)
        if (n == name) return v;
    return {};
}

// Joins the names in arrival order with commas, for example "grant_type,code,redirect_uri". The
// token rules compare this string exactly, so an extra, missing, repeated or reordered field fails
// the check.
std::string names_of(const std::vector<std::pair<std::string, std::string>>& form) {
    std::string out;
    for (const auto& [n, v] : form) out += (out.empty() ? "" : ",") + n;
    return out;
}

// Supplies the reason phrase for the status line that write_reply builds by hand. Any status not
// listed gets the generic word "Status".
std::string_view reason_of(unsigned status) {
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

}  // namespace

OAuthReply oauth_json(unsigned status, const json::value& body) {
    OAuthReply r;
    r.status = status;
    r.body = platform::json::write_compact(body);
    return r;
}

OAuthReply oauth_text(unsigned status, std::string body, std::string content_type) {
    OAuthReply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

// Cuts the target at its first '?'. A target without one is returned whole.
std::string_view OAuthRequest::path() const {
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

// For GET the fields come from the query string, and there are none when the target has no '?'.
// Every other method reads them from the body, whatever its Content-Type.
std::vector<std::pair<std::string, std::string>> OAuthRequest::form() const {
    if (method == "GET") {
        const auto q = target.find('?');
        return q == std::string::npos ? decltype(form()){} : decode_form(std::string_view(target).substr(q + 1));
    }
    return decode_form(body);
}

// ---------------------------------------------------------------------------------------------

struct FakeOAuth::Impl {
    // The fields from `mutex` down are shared between the server thread and the test's thread,
    // which reaches them through FakeOAuth's methods.
    FakeOAuthOptions options;
    // Engaged only when the options carry certificates. Both connection() and base() branch on it.
    std::optional<asio::ssl::context> tls;
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    // Set from the bound ephemeral port in start() before the server thread runs. Later readers
    // take it without the lock.
    std::uint16_t port = 0;

    // Records what a code was issued for. token_reply_locked checks the verifier's digest against
    // `challenge` and the request's redirect_uri against `redirect_uri`.
    struct Grant {
        std::string challenge;
        std::string redirect_uri;
    };

    mutable std::mutex mutex;
    std::vector<OAuthRequest> requests;
    std::vector<std::string> authorize_queries;
    std::vector<std::string> problems;
    std::optional<OAuthReply> discovery;
    std::deque<OAuthReply> token_script;
    std::deque<OAuthReply> chatgpt_script;
    // Keyed by "txn-1", "txn-2" and so on. Entries are never erased, so the same txn can be
    // decided again, and each decision issues a fresh code.
    std::map<std::string, std::string, std::less<>> pending_authorizations;  // txn -> authorization query
    // A code is erased on its first exchange, whether or not the later checks pass.
    std::map<std::string, Grant, std::less<>> codes;                        // unused codes
    // Holds every refresh token issued or seeded. Nothing removes an entry, so the refresh grant
    // keeps accepting a token after newer ones are issued.
    std::vector<std::string> refresh_tokens;
    // One counter numbers codes, token pairs, seeded refresh tokens and the second token route's
    // tokens, so no two issued values share a number. For example, "code-1" is followed by
    // "access-2" and "refresh-2".
    std::size_t issued = 0;
    // Incremented once for each request read, across all connections, and compared against
    // failure->step.
    std::size_t steps = 0;
    std::optional<OAuthFailAt> failure;
    // While true, requests to either token path wait in serve()'s polling loop instead of being
    // answered.
    bool hold = false;
    bool stopped = false;

    std::string base() const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    }

    // Caller holds `mutex`.
    std::string issue_tokens_locked() {
        // The number is taken once for the pair. The refresh token is stored so a later
        // refresh_token grant accepts it.
        const auto n = ++issued;
        refresh_tokens.push_back("refresh-" + std::to_string(n));
        return platform::json::write_compact(json::object{{"access_token", "access-" + std::to_string(n)},
                                                          {"refresh_token", refresh_tokens.back()},
                                                          {"expires_in", options.expires_in},
                                                          {"token_type", "Bearer"}});
    }

    // Caller holds `mutex`. The redirect of the authorization `query`: a code or a refusal.
    std::string decide_locked(std::string_view query, bool allow) {
        // The query is the one saved by the authorize route, or the one passed to decide(). So
        // redirect_uri, state and code_challenge come from the client's original authorization
        // request.
        const auto form = decode_form(query);
        const auto redirect_uri = field(form, "redirect_uri");
        const auto state = field(form, "state");
        std::string location = redirect_uri + "?";
        // A refusal takes no counter value. The state is echoed percent-encoded, as it is on
        // success.
        if (!allow) return location + "error=access_denied&state=" + platform::percent_encode(state);
        const std::string code = "code-" + std::to_string(++issued);
        codes[code] = Grant{field(form, "code_challenge"), redirect_uri};
        return location + "code=" + platform::percent_encode(code) + "&state=" + platform::percent_encode(state);
    }

    // Records the reason for problems() and always answers the same 400 invalid_grant. A test
    // therefore reads why a request was refused from problems(), not from the reply.
    OAuthReply refused_locked(std::string problem) {
        problems.push_back(std::move(problem));
        return oauth_json(400, json::object{{"error", "invalid_grant"}});
    }

    // The token endpoint's own rules, when nothing is scripted. Caller holds `mutex`.
    OAuthReply token_reply_locked(const OAuthRequest& r) {
        const auto form = r.form();
        const auto grant = field(form, "grant_type");
        if (grant == "refresh_token") {
            // Requires exactly these fields in exactly this order. For example,
            // "grant_type=refresh_token&client_id=c&refresh_token=r" is refused as "refresh fields
            // out of order: grant_type,client_id,refresh_token".
            if (names_of(form) != "grant_type,refresh_token,client_id")
                return refused_locked("refresh fields out of order: " + names_of(form));
            const auto token = field(form, "refresh_token");
            if (std::find(refresh_tokens.begin(), refresh_tokens.end(), token) == refresh_tokens.end())
                return refused_locked("unknown refresh token");
            return oauth_text(200, issue_tokens_locked(), "application/json");
        }
        if (grant == "authorization_code") {
            if (names_of(form) != "grant_type,code,redirect_uri,code_verifier,client_id")
                return refused_locked("code fields out of order: " + names_of(form));
            auto it = codes.find(field(form, "code"));
            if (it == codes.end()) return refused_locked("unknown code");
            // Copied before the erase, because the erase invalidates `it`.
            const Grant g = it->second;
            codes.erase(it);
            // Applies the PKCE S256 rule: the stored challenge must equal the unpadded base64url
            // encoding of the SHA-256 digest of the verifier.
            const auto digest = platform::sha256(field(form, "code_verifier"));
            const auto expected = platform::base64_encode(platform::ByteView(digest), platform::Base64Alphabet::UrlSafe,
                                                          platform::Base64Padding::Unpadded);
            if (expected != g.challenge) return refused_locked("verifier does not match the challenge");
            if (field(form, "redirect_uri") != g.redirect_uri) return refused_locked("another redirect_uri");
            return oauth_text(200, issue_tokens_locked(), "application/json");
        }
        return refused_locked("unknown grant " + grant);
    }

    // The caller holds `mutex`. Checks the field order, then returns fresh tokens. These tokens
    // are not added to refresh_tokens, so the refresh grant on kTokenPath refuses them.
    OAuthReply chatgpt_reply_locked(const OAuthRequest& r) {
        const auto form = r.form();
        if (names_of(form) != "grant_type,client_id,refresh_token,resource") {
            problems.push_back("chatgpt fields out of order: " + names_of(form));
            return oauth_json(400, json::object{{"error", "invalid_request"}});
        }
        const auto n = ++issued;
        return oauth_json(200, json::object{{"access_token", "chatgpt-access-" + std::to_string(n)},
                                            {"refresh_token", "chatgpt-refresh-" + std::to_string(n)},
                                            {"expires_in", options.expires_in}});
    }

    // The form submits a GET to kDecidePath carrying the txn and choice=allow or choice=deny.
    // route() turns that request into a 302 redirect.
    std::string authorization_page(const std::string& txn) const {
        return "<!doctype html><html><head><title>Fake OAuth</title></head><body><h1>Sign in to the fake workspace</h1>"
               "<form method=\"get\" action=\"" + std::string(kDecidePath) + "\">"
               "<input type=\"hidden\" name=\"txn\" value=\"" + txn + "\">"
               "<button id=\"allow\" type=\"submit\" name=\"choice\" value=\"allow\">Allow</button>"
               "<button id=\"deny\" type=\"submit\" name=\"choice\" value=\"deny\">Deny</button>"
               "</form></body></html>";
    }

    // The reply for `r` by its route (nullopt: a held token request, asked again later).
    std::optional<OAuthReply> route(const OAuthRequest& r, std::string& location) {
        // One lock covers the whole routing decision. Popping a script entry, issuing a code and
        // recording a query are therefore atomic with respect to the test thread's calls.
        std::lock_guard lock(mutex);
        const auto path = r.path();
        const auto query = r.target.find('?') == std::string::npos ? std::string() : r.target.substr(r.target.find('?') + 1);
        if (path == kDiscoveryPath) {
            // A reply set with set_discovery replaces the default document for every later
            // discovery request.
            if (discovery) return *discovery;
            return oauth_json(200, json::object{{"issuer", base() + "/oidc"},
                                                {"authorization_endpoint", base() + std::string(kAuthorizePath)},
                                                {"token_endpoint", base() + std::string(kTokenPath)}});
        }
        if (path == kAuthorizePath) {
            authorize_queries.push_back(query);
            // The map only grows, so its size plus one gives each authorize request a new id: the
            // first request gets txn-1, the second txn-2.
            const std::string txn = "txn-" + std::to_string(pending_authorizations.size() + 1);
            pending_authorizations[txn] = query;
            return oauth_text(200, authorization_page(txn), "text/html; charset=utf-8");
        }
        if (path == kDecidePath) {
            const auto form = r.form();
            auto it = pending_authorizations.find(field(form, "txn"));
            if (it == pending_authorizations.end()) return oauth_text(400, "unknown authorization\n");
            // `location` is an out-parameter. write_reply sends it as the Location header, and
            // only this route sets it.
            location = decide_locked(it->second, field(form, "choice") == "allow");
            return oauth_text(302, "redirecting\n");
        }
        if (path == kTokenPath || path == kChatGptTokenPath) {
            // Returning nullopt makes serve() ask again every 5 ms. By then the request has
            // already been recorded and counted as a step.
            if (hold) return std::nullopt;
            auto& script = path == kTokenPath ? token_script : chatgpt_script;
            // Scripted replies come first, one per request, in the order they were queued. The
            // built-in rules answer only once the queue is empty.
            if (!script.empty()) {
                OAuthReply a = std::move(script.front());
                script.pop_front();
                return a;
            }
            return path == kTokenPath ? token_reply_locked(r) : chatgpt_reply_locked(r);
        }
        return oauth_text(404, "not found\n");
    }

    enum class Action { Go, Drop, Stall, Status, Cut };
    // Each call counts one step. The failure fires only when the count equals failure->step, so it
    // strikes once even though it stays set until cleared. `status` is written only when it fires.
    Action take_step(unsigned& status) {
        std::lock_guard lock(mutex);
        ++steps;
        if (!failure || failure->step != steps) return Action::Go;
        status = failure->status;
        switch (failure->kind) {
        case OAuthFailAt::Kind::Drop: return Action::Drop;
        case OAuthFailAt::Kind::Stall: return Action::Stall;
        case OAuthFailAt::Kind::Status: return Action::Status;
        case OAuthFailAt::Kind::CutBody: return Action::Cut;
        }
        return Action::Go;
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream, tcp::socket& socket);
    asio::awaitable<void> connection(tcp::socket socket);
    asio::awaitable<void> accept_loop();
};

namespace {

// Reads and discards whatever the client sends until a read fails, for example when the client
// closes. The connection stays open and never gets an answer.
asio::awaitable<void> hold_open(tcp::socket& socket) {
    char sink[512];
    boost::system::error_code ec;
    while (!ec) co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

// Writes `reply`; false when the connection is to close after it.
template <class Stream>
asio::awaitable<bool> write_reply(Stream& stream, tcp::socket& socket, const OAuthReply& reply,
                                  const std::string& location, bool cut) {
    boost::system::error_code ec;
    // Every write shares `ec`, and send reports false on the first failure.
    auto send = [&](std::string_view bytes) -> asio::awaitable<bool> {
        co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    };
    // The head is written by hand, so a reply can declare a Content-Length that differs from its
    // body, or be cut short.
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_of(reply.status)) + "\r\n";
    if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
    if (!location.empty()) head += "Location: " + location + "\r\n";
    bool keep = true;
    if (reply.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else {
        // A declared content_length replaces the true size. For example, a 10-byte body declared
        // as 100 leaves the client waiting for 90 more bytes. keep is then false, so the
        // connection closes after the reply.
        head += "Content-Length: " + std::to_string(reply.content_length.value_or(reply.body.size())) + "\r\n";
        keep = !reply.content_length && !cut;
    }
    head += "\r\n";
    if (!co_await send(head)) co_return false;
    std::string_view body = reply.body;
    // Cutting halves the body, rounding down: 11 bytes become 5, which is less than the declared
    // length.
    if (cut) body = body.substr(0, body.size() / 2);
    // The stall limit applies after any cut, counting bytes of the body only.
    if (reply.stall_after_bytes) body = body.substr(0, std::min(body.size(), *reply.stall_after_bytes));
    if (reply.chunked) {
        while (!body.empty()) {
            // Sends pieces of at most 16 KiB, each as one chunk with a lowercase hex size line.
            // For example, 40000 bytes go out as chunks of 4000, 4000 and 1c40 hex (16384, 16384
            // and 7232 bytes).
            const auto piece = body.substr(0, 16 * 1024);
            body.remove_prefix(piece.size());
            char size[20];
            const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            if (!co_await send(std::string(size, static_cast<std::size_t>(n)) + std::string(piece) + "\r\n")) co_return false;
        }
    } else if (!body.empty() && !co_await send(body)) {
        co_return false;
    }
    // A stalled reply never gets its terminating chunk, and its connection serves nothing further.
    if (reply.stall_after_bytes) {
        co_await hold_open(socket);
        co_return false;
    }
    if (cut) co_return false;
    if (reply.chunked && !co_await send("0\r\n\r\n")) co_return false;
    co_return keep;
}

}  // namespace

template <class Stream>
asio::awaitable<void> FakeOAuth::Impl::serve(Stream& stream, tcp::socket& socket) {
    // The buffer lives across requests on the connection. Bytes read past the end of one request
    // therefore feed the next parse.
    boost::beast::flat_buffer buffer;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        // A new parser is made for each request, because a Beast parser reads a single message.
        http::request_parser<http::string_body> parser;
        parser.body_limit(16 * 1024 * 1024);
        boost::system::error_code ec;
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        // Any read error ends this connection silently, including end of stream, a malformed
        // request or a body over the 16 MiB limit.
        if (ec) co_return;
        const auto& msg = parser.get();
        OAuthRequest r;
        r.method = std::string(msg.method_string());
        r.target = std::string(msg.target());
        for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        r.body = msg.body();
        {
            std::lock_guard lock(mutex);
            // The request is recorded before the failure knob runs. Requests that are dropped or
            // stalled still appear in requests() and count().
            requests.push_back(r);
        }
        unsigned failure_status = 503;
        const auto action = take_step(failure_status);
        if (action == Action::Drop) co_return;
        if (action == Action::Stall) {
            co_await hold_open(socket);
            co_return;
        }
        std::string location;
        std::optional<OAuthReply> reply;
        if (action == Action::Status) {
            reply = oauth_json(failure_status, json::object{{"error", "server_error"}});
        } else {
            // A held token request is routed again every 5 ms until hold_token_replies(false) lets
            // route() answer it. A timer error is ignored.
            for (;;) {
                reply = route(r, location);
                if (reply) break;
                asio::steady_timer wait(ex, std::chrono::milliseconds(5));
                co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
        }
        const bool keep = co_await write_reply(stream, socket, *reply, location, action == Action::Cut);
        // The connection also ends when the client's request did not ask to keep it alive.
        if (!keep || !msg.keep_alive()) co_return;
    }
}

asio::awaitable<void> FakeOAuth::Impl::connection(tcp::socket socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (tls) {
        // The TLS stream wraps a reference to `socket`. This lets serve() hand the raw socket to
        // hold_open, and lets the code below shut it down after TLS use ends.
        asio::ssl::stream<tcp::socket&> stream(socket, *tls);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        // A failed handshake skips serving, and the socket is closed below.
        if (!ec) co_await serve(stream, socket);
    } else {
        co_await serve(socket, socket);
    }
    // Errors are ignored here, since the peer may already have closed the connection.
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

asio::awaitable<void> FakeOAuth::Impl::accept_loop() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // Once stop() has closed the acceptor, the accept error ends the loop. Any other
            // accept error is skipped, and the loop accepts again.
            if (!acceptor.is_open()) co_return;
            continue;
        }
        // Each connection runs as its own coroutine on the same single-threaded context.
        // Connections interleave but never run in parallel; the mutex is still needed because test
        // threads call in.
        asio::co_spawn(ioc, connection(std::move(socket)), asio::detached);
    }
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<FakeOAuth> FakeOAuth::start(FakeOAuthOptions options) {
    // The certificates are loaded before the port is bound. An error while loading the PEM data
    // propagates out of start().
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    if (impl->options.tls) {
        impl->tls.emplace(asio::ssl::context::tls_server);
        impl->tls->use_certificate_chain(asio::buffer(impl->options.tls->server_cert_pem));
        impl->tls->use_private_key(asio::buffer(impl->options.tls->server_key_pem), asio::ssl::context::pem);
    }
    // Port 0 asks the system for an ephemeral port, which is read back after listen().
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen();
    impl->port = impl->acceptor.local_endpoint().port();
    // The accept loop is spawned before the thread starts, so run() finds work waiting and does
    // not return at once.
    asio::co_spawn(impl->ioc, impl->accept_loop(), asio::detached);
    Impl* raw = impl.get();
    // The thread captures a raw pointer because the unique_ptr is moved into FakeOAuth. The Impl
    // object itself does not move, and stop() joins the thread before the destructor finishes.
    impl->thread = std::thread([raw] { raw->ioc.run(); });
    return std::unique_ptr<FakeOAuth>(new FakeOAuth(std::move(impl)));
}

FakeOAuth::FakeOAuth(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeOAuth::~FakeOAuth() { stop(); }

// stop() is idempotent through `stopped`. It stops the context, joins the thread, and only then
// closes the acceptor, so the acceptor is not touched while the server thread runs.
void FakeOAuth::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) return;
        impl_->stopped = true;
    }
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
}

std::uint16_t FakeOAuth::port() const { return impl_->port; }
std::string FakeOAuth::base_url() const { return impl_->base(); }
std::string FakeOAuth::discovery_url() const { return impl_->base() + std::string(kDiscoveryPath); }
std::string FakeOAuth::token_url() const { return impl_->base() + std::string(kTokenPath); }
std::string FakeOAuth::authorize_url() const { return impl_->base() + std::string(kAuthorizePath); }

void FakeOAuth::set_discovery(OAuthReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->discovery = std::move(reply);
}

// Queues the reply behind earlier ones. Each queued reply answers one kTokenPath request that is
// not held.
void FakeOAuth::script_token(OAuthReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->token_script.push_back(std::move(reply));
}

void FakeOAuth::script_chatgpt_token(OAuthReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->chatgpt_script.push_back(std::move(reply));
}

void FakeOAuth::hold_token_replies(bool hold) {
    std::lock_guard lock(impl_->mutex);
    impl_->hold = hold;
}

// Replaces any earlier failure. The step count runs from server start and is never reset, so the
// failure fires only if `step` is above the steps already taken.
void FakeOAuth::fail_at(OAuthFailAt failure) {
    std::lock_guard lock(impl_->mutex);
    impl_->failure = failure;
}

void FakeOAuth::clear_failure() {
    std::lock_guard lock(impl_->mutex);
    impl_->failure.reset();
}

// Decides consent without the HTML page. The query after '?' is recorded as an authorize query and
// decided at once, returning the redirect location, and no txn is created.
std::string FakeOAuth::decide(std::string_view authorization_url, bool allow) {
    const auto q = authorization_url.find('?');
    const auto query = q == std::string_view::npos ? std::string_view{} : authorization_url.substr(q + 1);
    std::lock_guard lock(impl_->mutex);
    impl_->authorize_queries.emplace_back(query);
    return impl_->decide_locked(query, allow);
}

// A "seeded-refresh-N" token is accepted by the refresh grant, with N taken from the shared
// counter.
std::string FakeOAuth::issue_refresh_token() {
    std::lock_guard lock(impl_->mutex);
    impl_->refresh_tokens.push_back("seeded-refresh-" + std::to_string(++impl_->issued));
    return impl_->refresh_tokens.back();
}

std::vector<OAuthRequest> FakeOAuth::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

// Compares paths exactly, ignoring the query string. Requests dropped or stalled by the failure
// knob are counted too.
std::size_t FakeOAuth::count(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                                  [&](const OAuthRequest& r) { return r.path() == path; }));
}

std::vector<std::string> FakeOAuth::authorize_queries() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->authorize_queries;
}

std::vector<std::string> FakeOAuth::problems() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->problems;
}

}  // namespace zorv::testing
