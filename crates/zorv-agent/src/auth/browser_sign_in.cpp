// The browser sign-in: PKCE, the loopback callback server, the authorization URL and the code
// exchange.
#include <zorv/agent/auth/auth.hpp>
#include <zorv/agent/auth/auth_http.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/crypto.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/http_server.hpp>

#include "config/agent_log.hpp"

namespace zorv::agent {

namespace {

using detail::Level;
using detail::log_record;

// Every log record written by this file carries this target.
constexpr std::string_view kAuthTarget = "zorv_agent::auth";

// The encoding is URL-safe base64 without padding, so the verifier, challenge and state can go
// into URLs and form bodies as they are. For example, 48 bytes give 64 characters, a 32-byte
// SHA-256 digest gives 43, and 16 bytes give 22.
std::string url_safe_base64(platform::ByteView bytes) {
    return platform::base64_encode(bytes, platform::Base64Alphabet::UrlSafe, platform::Base64Padding::Unpadded);
}

// Form-urlencoded decoding; a repeated name keeps its last value. None when an escape is malformed.
std::optional<QueryParams> decode_query(std::string_view query) {
    QueryParams params;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        // After the last pair, `find` returns npos and the rest becomes empty, which ends the
        // loop.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Empty pairs, as in "a=1&&b=2" or a trailing '&', are skipped and are not errors.
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        auto name = platform::percent_decode(pair.substr(0, eq), true);
        // A pair without '=' is kept as a name with an empty value. For example, "code" decodes to
        // {"code", ""}.
        auto value = platform::percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
        if (!name || !value) return std::nullopt;
        params[std::move(*name)] = std::move(*value);
    }
    return params;
}

// A HEAD request gets the same status and headers but no body.
platform::HttpResponse html_page(std::string_view page, bool head) {
    platform::HttpResponse response;
    response.status = 200;
    response.headers.set("Content-Type", "text/html; charset=utf-8");
    if (!head) response.body = std::string(page);
    return response;
}

platform::HttpResponse plain_reply(unsigned status, std::string_view text) {
    platform::HttpResponse response;
    response.status = status;
    response.headers.set("Content-Type", "text/plain; charset=utf-8");
    response.body = std::string(text);
    return response;
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// The code exchange's reply, as its classification table reads it.
std::expected<TokenReply, FailureCode> classify_exchange(const std::optional<SignInReply>& reply, std::int64_t unix_now) {
    // No reply at all, meaning the request never completed, counts as the network being
    // unavailable.
    if (!reply) return std::unexpected(FailureCode::NetworkUnavailable);
    if (is_success(reply->status)) {
        // A 2xx reply with no body, or with a body that `parse_token_reply` rejects, also maps to
        // NetworkUnavailable, not to ExchangeFailed.
        if (!reply->body) return std::unexpected(FailureCode::NetworkUnavailable);
        auto token = parse_token_reply(*reply->body, std::nullopt, unix_now);
        if (!token) return std::unexpected(FailureCode::NetworkUnavailable);
        return std::move(*token);
    }
    // Only a 4xx reply whose body `is_invalid_grant` accepts gives ExchangeFailed. For example,
    // 400 with invalid_grant gives ExchangeFailed, while 401 with another error or any 503 gives
    // NetworkUnavailable.
    if (reply->status >= 400 && reply->status <= 499 && is_invalid_grant(reply->body)) {
        log_record(Level::Warn, kAuthTarget, "oauth code exchange rejected", {{"status", reply->status}});
        return std::unexpected(FailureCode::ExchangeFailed);
    }
    log_record(Level::Warn, kAuthTarget, "oauth code exchange not a grant rejection", {{"status", reply->status}});
    return std::unexpected(FailureCode::NetworkUnavailable);
}

}  // namespace

platform::Result<PkcePair> make_pkce_pair() {
    // A failure of the random source is passed on to the caller unchanged.
    auto bytes = platform::random_array<48>();
    if (!bytes) return std::unexpected(bytes.error());
    PkcePair pair;
    pair.verifier = SecretString(url_safe_base64(platform::ByteView(*bytes)));
    // Once encoded, the raw bytes are zeroed, so only the SecretString keeps the verifier.
    platform::secure_zero(bytes->data(), bytes->size());
    // The challenge is the S256 form: the SHA-256 of the verifier's 64-character text, encoded
    // into 43 characters.
    const auto digest = platform::sha256(pair.verifier.expose());
    pair.challenge = url_safe_base64(platform::ByteView(digest));
    return pair;
}

CallbackOutcome callback_outcome(const QueryParams& params, std::string_view expected_state) {
    // A callback with no parameters at all fails the sign-in without any lookup.
    if (params.empty()) return {std::nullopt, kSignInFailedPage};
    // Only a code with the state of this sign-in succeeds; a provider's `error`, a code or state
    // alone and other names all fail it.
    const auto code = params.find("code");
    const auto state = params.find("state");
    // For example, "code=abc&state=xyz" with expected state "xyz" yields code "abc" and the
    // signed-in page. With state "xyq" it yields no code and the failure page.
    if (code != params.end() && state != params.end() && state->second == expected_state)
        return {SecretString(std::string_view(code->second)), kSignedInPage};
    return {std::nullopt, kSignInFailedPage};
}

// The sender is swapped out of the slot under the mutex, so only the first decoded callback
// delivers an outcome, even a failing one. Later requests still get a page but send nothing.
// Sending happens after the lock is released.
std::string_view handle_oauth_callback(CallbackState& state, const QueryParams& params) {
    auto outcome = callback_outcome(params, state.expected_state);
    std::optional<platform::OneShot<std::optional<SecretString>>::Sender> sender;
    {
        std::lock_guard lock(state.mutex);
        sender.swap(state.slot);
    }
    if (sender) sender->send(std::move(outcome.code));
    return outcome.page;
}

platform::HttpResponse answer_oauth_callback(CallbackState& state, const platform::HttpServerRequest& request) {
    const bool head = request.method == "HEAD";
    // Only GET or HEAD on "/" reach the callback logic. Any other path or method gets 404 and
    // leaves the slot untouched.
    if (request.path() != "/" || (!head && request.method != "GET")) return plain_reply(404, "not found\n");
    auto params = decode_query(request.query());
    // A malformed percent escape gets 400 and also leaves the slot in place, so the sign-in keeps
    // waiting.
    if (!params) return plain_reply(400, "bad request\n");
    return html_page(handle_oauth_callback(state, *params), head);
}

std::string build_authorization_url(std::string_view authorization_endpoint, std::string_view client_id,
                                    std::string_view redirect_uri, const std::vector<std::string>& scopes,
                                    std::string_view state, std::string_view challenge) {
    // Scopes are joined with single spaces. The space is then percent-encoded with the rest of the
    // scope value.
    std::string scope;
    for (const auto& s : scopes) {
        if (!scope.empty()) scope += ' ';
        scope += s;
    }
    // Any fragment is dropped, so the appended parameters stay in the query string.
    std::string url(authorization_endpoint.substr(0, authorization_endpoint.find('#')));
    if (url.find('?') == std::string::npos) url += '?';
    else if (!url.ends_with('?') && !url.ends_with('&')) url += '&';
    url += "response_type=code&client_id=" + platform::percent_encode(client_id);
    url += "&redirect_uri=" + platform::percent_encode(redirect_uri);
    url += "&scope=" + platform::percent_encode(scope);
    url += "&state=" + platform::percent_encode(state);
    url += "&code_challenge=" + platform::percent_encode(challenge);
    url += "&code_challenge_method=S256";
    return url;
}

boost::asio::awaitable<std::expected<TokenReply, FailureCode>> browser_sign_in(const OAuthSession& session,
                                                                              const Endpoints& endpoints) {
    // If the random source fails, for the PKCE pair or for the state, the sign-in reports
    // NetworkUnavailable.
    auto pkce = make_pkce_pair();
    if (!pkce) co_return std::unexpected(FailureCode::NetworkUnavailable);
    auto state_bytes = platform::random_array<16>();
    if (!state_bytes) co_return std::unexpected(FailureCode::NetworkUnavailable);

    // The state is shared with the route lambda, which keeps its own reference for as long as the
    // server holds the handler.
    auto callback = std::make_shared<CallbackState>();
    callback->expected_state = url_safe_base64(platform::ByteView(*state_bytes));
    auto [tx, rx] = platform::OneShot<std::optional<SecretString>>::make();
    // The sender is placed in the slot before the server starts, so any callback finds it.
    callback->slot.emplace(std::move(tx));

    platform::HttpHandler route = [callback](platform::HttpServerRequest request) -> boost::asio::awaitable<platform::HttpResponse> {
        co_return answer_oauth_callback(*callback, request);
    };
    // Stopped when this frame ends, however it ends (the caller may abandon the sign-in).
    const auto executor = co_await boost::asio::this_coro::executor;
    const platform::HttpServerOptions loopback;  // 127.0.0.1, a port of the system's choice
    auto server = platform::HttpServer::start(executor, std::move(route), loopback);
    if (!server) co_return std::unexpected(FailureCode::NetworkUnavailable);
    // The token exchange must send this exact redirect URI again.
    const std::string redirect_uri = "http://localhost:" + std::to_string(server->port());

    const auto url = build_authorization_url(endpoints.authorization_endpoint, session.config.client_id, redirect_uri,
                                             session.config.scopes, callback->expected_state, pkce->challenge);
    // If the browser cannot be opened, the sign-in returns at once, and no wait begins.
    if (auto opened = session.interaction->open_browser(url); !opened) {
        log_record(Level::Warn, kAuthTarget, "oauth browser launch failed");
        co_return std::unexpected(FailureCode::BrowserOpenFailed);
    }

    // The wait ends with the first of two events: the callback's outcome, or 60 seconds on the
    // session's clock. Index 1 is the deadline branch.
    auto waited = co_await platform::select(rx.recv_branch(), platform::deadline_after(*session.clock, std::chrono::seconds(60)));
    if (waited.index() == 1) co_return std::unexpected(FailureCode::TimedOut);
    auto received = std::move(std::get<0>(waited));
    if (!received) co_return std::unexpected(FailureCode::TimedOut);  // the channel closed without an outcome
    // An outcome without a code covers a provider error, a state mismatch and an empty query. All
    // of them count as denial.
    if (!*received) {
        log_record(Level::Warn, kAuthTarget, "oauth callback reported failure");
        co_return std::unexpected(FailureCode::Denied);
    }
    const SecretString code = std::move(**received);

    // The request carries the verifier whose hash went into the authorization URL, together with
    // the same redirect URI.
    auto request = form_post(endpoints.token_endpoint,
                             form_body({{"grant_type", "authorization_code"},
                                        {"code", code.expose()},
                                        {"redirect_uri", redirect_uri},
                                        {"code_verifier", pkce->verifier.expose()},
                                        {"client_id", session.config.client_id}}));
    auto reply = co_await exchange_sign_in(session.http, std::move(request), session.timeout);
    // The current Unix time is passed along for `parse_token_reply`.
    co_return classify_exchange(reply, session.unix_now());
}

}  // namespace zorv::agent
