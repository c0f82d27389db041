/*
 * Looks up the bot's principal from the relay's /auth/me endpoint using the bot token, sorting
 * failures into transient and terminal, and then builds the Config away from the async scheduler.
 * resolve_config_with_principal runs the lookup only for a non-blank token, through an injected
 * lookup when one is given. It then passes the args and principal to an injected builder or to
 * build_config_off_scheduler. resolve_bot_principal retries transient failures after each wait in
 * kPrincipalRetryWaits; each attempt goes through call_token_endpoint's timeout and then
 * parse_auth_me. A terminal failure calls exit_for_token_reissue and stops the retries.
 */
#include <zorv/acp/config/bot_principal.hpp>

#include <zorv/acp/config/token_refresh.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>
#include <zorv/platform/url.hpp>

namespace zorv::acp {

namespace pf = platform;
namespace asio = boost::asio;
namespace json = platform::json;

namespace {

constexpr std::string_view kTokenRefreshTarget = "zorv_acp::token_refresh";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// For an odd length, the general decoder is run only for its error message, with a fixed message
// if it decodes anyway. For an even length, hex_decode_into reports the error for a wrong size or
// bad characters.
std::expected<std::array<std::uint8_t, 32>, std::string> decode_key(std::string_view hex) {
    std::array<std::uint8_t, 32> out{};
    // An odd count first, as the decoder of any length sees it; then the length and the characters.
    if (hex.size() % 2 != 0) {
        auto any = pf::hex_decode(hex);
        return std::unexpected(any ? std::string("invalid hex: odd number of characters") : any.error().message);
    }
    if (auto r = pf::hex_decode_into(hex, out); !r) return std::unexpected(r.error().message);
    return out;
}

// The stream is opened first, so that a failure of the body is told apart from the request's.
asio::awaitable<std::expected<TokenEndpointReply, TokenEndpointError>> exchange_once(pf::HttpClient http,
                                                                                    pf::HttpRequest request,
                                                                                    std::string name) {
    auto stream = co_await http.open_stream(std::move(request));
    if (!stream) co_return std::unexpected(TokenEndpointError::transient(name + " request failed: " + stream.error().message));
    auto body = co_await stream->read_to_end();
    if (!body) co_return std::unexpected(TokenEndpointError::transient(name + " body failed: " + body.error().message));
    // The body is converted lossily, so invalid UTF-8 does not fail the exchange.
    co_return TokenEndpointReply{stream->status(), pf::unicode::to_utf8_lossy(*body)};
}

}  // namespace

std::string debug_form(const TokenEndpointError& error) {
    // A transient error with message x renders as Transient followed by x in debug quotes inside
    // parentheses.
    const std::string_view variant = error.kind == TokenEndpointError::Class::Transient ? "Transient" : "Terminal";
    return std::string(variant) + "(" + pf::unicode::debug_quoted(error.message) + ")";
}

// The code comes from a string "code" in a JSON object body and is otherwise empty. Status 408,
// 429 and 500 to 599 are transient; any other status, such as 401 or 404, is terminal.
TokenEndpointError token_http_error(std::uint16_t status, std::string_view body) {
    std::string code;
    if (auto parsed = json::parse(body); parsed && parsed->is_object())
        if (const auto* c = parsed->get_object().if_contains("code"); c && c->is_string()) code = c->get_string();
    std::string message = "HTTP " + std::to_string(status) + " " + code;
    const bool transient = status == 408 || status == 429 || (status >= 500 && status <= 599);
    return transient ? TokenEndpointError::transient(std::move(message)) : TokenEndpointError::terminal(std::move(message));
}

// principal_id must be a hex string decoding to exactly 32 bytes. The owner is kept only when it
// is exactly 64 hex digits, lowercased; a malformed or missing owner is dropped without an error.
std::expected<BotPrincipal, std::string> parse_auth_me(const json::value& reply) {
    const auto* top = reply.if_object();
    const auto* id = top ? top->if_contains("principal_id") : nullptr;
    if (!id || !id->is_string()) return std::unexpected(std::string("missing principal_id"));
    auto key = decode_key(id->get_string());
    if (!key) return std::unexpected("bad principal_id: " + key.error());
    BotPrincipal principal;
    principal.principal_id = *key;
    const auto* bot = top->if_contains("bot");
    const auto* owner = bot && bot->is_object() ? bot->get_object().if_contains("owner") : nullptr;
    if (owner && owner->is_string()) {
        const std::string_view text = owner->get_string();
        if (text.size() == 64 && std::ranges::all_of(text, is_hex_digit)) principal.owner = pf::unicode::ascii_lower(text);
    }
    return principal;
}

pf::HttpRequest token_endpoint_request(std::string method, std::string url, std::string_view token) {
    pf::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers.add(std::string(kClientHeaderName), std::string(kClientHeaderValue));
    std::string bearer;
    // "Bearer " is seven characters, so the reserve covers the whole header value.
    bearer.reserve(7 + token.size());
    bearer += "Bearer ";
    bearer += token;
    request.headers.add("Authorization", std::move(bearer));
    pf::wipe(bearer);
    return request;
}

asio::awaitable<std::expected<TokenEndpointReply, TokenEndpointError>> call_token_endpoint(
    pf::HttpClient& http, pf::HttpRequest request, pf::Clock& clock, pf::Clock::duration limit, std::string_view what) {
    const std::string name(what);
    // The same limit goes on the request and on the outer with_timeout. An outer timeout becomes a
    // transient error in whole seconds, truncated, so a limit of 1500 ms reads "after 1s".
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    auto timed = co_await pf::with_timeout(clock, limit, exchange_once(http, std::move(request), name));
    if (!timed) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        co_return std::unexpected(
            TokenEndpointError::transient(name + " request failed: request timed out after " + std::to_string(secs) + "s"));
    }
    co_return std::move(*timed);
}

namespace {

asio::awaitable<std::expected<BotPrincipal, TokenEndpointError>> auth_me_attempt(pf::HttpClient& http, const std::string& url,
                                                                                 const pf::SecretString& token,
                                                                                 pf::Clock& clock) {
    auto reply = co_await call_token_endpoint(http, token_endpoint_request("GET", url, token.expose()), clock,
                                              kPrincipalRequestLimit, "/auth/me");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Any non-2xx status is sorted by token_http_error; a 2xx body that is not JSON or lacks
    // principal_id is terminal.
    if (reply->status < 200 || reply->status > 299)
        co_return std::unexpected(token_http_error(static_cast<std::uint16_t>(reply->status), reply->body));
    auto parsed = json::parse(reply->body);
    if (!parsed) co_return std::unexpected(TokenEndpointError::terminal("/auth/me returned invalid JSON"));
    auto principal = parse_auth_me(*parsed);
    if (!principal) co_return std::unexpected(TokenEndpointError::terminal(std::move(principal.error())));
    co_return std::move(*principal);
}

}  // namespace

asio::awaitable<pf::Result<BotPrincipal>> resolve_bot_principal(std::string relay_url, pf::SecretString token,
                                                                pf::Clock& clock) {
    pf::HttpClientOptions options;
    // The connect, request and read timeouts all use kPrincipalRequestLimit.
    options.connect_timeout = kPrincipalRequestLimit;
    options.request_timeout = kPrincipalRequestLimit;
    options.read_timeout = kPrincipalRequestLimit;
    auto http = pf::HttpClient::create(options);
    if (!http) co_return pf::fail(std::string(kPrincipalErrorPrefix) + "HTTP client: " + http.error().message);
    const std::string url = pf::relay_http_base_url(relay_url) + "/auth/me";
    std::string last;
    // A zero wait runs the attempt at once. Each transient failure is logged, and its message is
    // kept for the final error.
    for (const auto wait : kPrincipalRetryWaits) {
        if (wait.count() > 0) co_await pf::sleep_for(clock, wait);
        auto attempt = co_await auth_me_attempt(*http, url, token, clock);
        if (attempt) co_return std::move(*attempt);
        if (attempt.error().kind == TokenEndpointError::Class::Terminal) {
            // A terminal rejection ends the retries at once, since retrying with the same token
            // cannot change the answer.
            exit_for_token_reissue("GET /auth/me rejected the bot token: " + attempt.error().message);
            co_return pf::fail("bot token rejected: " + attempt.error().message);
        }
        ZORV_WARN(kTokenRefreshTarget, "resolving bot principal failed: " + debug_form(attempt.error()));
        last = std::move(attempt.error().message);
    }
    // Reached only after every attempt failed transiently; an empty wait list leaves last empty.
    co_return pf::fail(std::string(kPrincipalErrorPrefix) + last);
}

asio::awaitable<pf::Result<Config>> build_config_off_scheduler(CliArgs args, std::optional<BotPrincipal> principal) {
    auto shared = std::make_shared<CliArgs>(std::move(args));
    // The job runs on the blocking pool through spawn_blocking, and a config error is turned into
    // a message.
    auto job = [shared, principal]() -> pf::Result<Config> {
        auto config = Config::from_cli(std::move(*shared), principal);
        if (!config) return pf::fail("configuration error: " + format_config_error(config.error()));
        return std::move(*config);
    };
    std::exception_ptr failure;
    try {
        pf::Result<Config> built = co_await pf::spawn_blocking(std::move(job));
        co_return built;
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancellation is rethrown so that it propagates; any other exception becomes a failure
    // carrying its message.
    if (pf::is_cancellation(failure)) std::rethrow_exception(failure);
    co_return pf::fail("configuration task failed: " + pf::exception_message(failure));
}

asio::awaitable<pf::Result<Config>> resolve_config_with_principal(CliArgs args, PrincipalLookup lookup,
                                                                  ConfigBuilder build) {
    std::optional<BotPrincipal> principal;
    // A missing or blank token skips the lookup and leaves the principal empty; a lookup error is
    // returned before any config is built.
    if (args.bot_token) {
        const std::string_view trimmed = pf::unicode::trim(args.bot_token->expose());
        if (!trimmed.empty()) {
            pf::SecretString token(trimmed);
            // relay_url is copied here because args is moved into the builder afterwards.
            const std::string relay_url = args.relay_url;
            pf::Result<BotPrincipal> looked;
            if (lookup) looked = co_await lookup(relay_url, std::move(token));
            else looked = co_await resolve_bot_principal(relay_url, std::move(token));
            if (!looked) co_return std::unexpected(std::move(looked.error()));
            principal = std::move(*looked);
        }
    }
    if (build) co_return co_await build(std::move(args), std::move(principal));
    co_return co_await build_config_off_scheduler(std::move(args), std::move(principal));
}

}  // namespace zorv::acp
