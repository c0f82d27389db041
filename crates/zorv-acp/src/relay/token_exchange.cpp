/*
 * Runs the background loop that keeps the relay bot token fresh. It sleeps until a margin before
 * the current token's expiry, exchanges the token with a POST to the relay's exchange endpoint,
 * stores the new token and asks the relay task to re-authenticate with it. Each round ends as
 * Done, Skipped or a TokenEndpointError. A retryable error switches the loop to a backoff wait,
 * while a terminal error, or an expiry reached during retries, goes to exit_for_token_reissue and
 * ends the loop. The token cell pair is the shared state: a round reads its generation before
 * exchanging and hands it to the store step. Response bodies and parsed copies of the token are
 * wiped once read.
 */
#include <zorv/acp/relay/token_exchange.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/select.hpp>
#include <zorv/platform/time.hpp>

#include <algorithm>
#include <limits>
#include <variant>

namespace zorv::acp {

namespace pf = platform;
namespace asio = boost::asio;
namespace json = platform::json;
using namespace std::chrono_literals;

namespace {

// Log target for every message of the refresh loop.
constexpr std::string_view kTokenRefreshTarget = "zorv_acp::token_refresh";

// What one round of the schedule came to.
struct Done {};
// Skipped marks a round whose exchanged token store_refreshed_token did not keep; the loop treats
// it like Done and resets its failure count.
struct Skipped {};
using RoundOutcome = std::variant<Done, Skipped, TokenEndpointError>;

// Clamps instead of wrapping: on overflow the result pins to the int64 maximum when b is positive
// and to the minimum otherwise, so an expiry of max plus 10 stays max, and a minimum minus a
// margin stays at the minimum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out{};
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

// Until the wall clock reaches `target` (Unix seconds). Slept in pieces of at most a day, so that
// a target far in the future never overflows a timer and a stepped calendar clock is followed.
asio::awaitable<void> sleep_until_wall(pf::Clock& clock, std::int64_t target) {
    // One day in seconds, 86400.
    constexpr std::int64_t kPiece = 24 * 3600;
    for (;;) {
        const std::int64_t now = pf::unix_seconds(clock);
        if (now >= target) co_return;
        // Always positive here; with target 100000 and now 10000, left is 90000, slept as 86400
        // and then the remainder on the next pass, after the clock is read again.
        const std::int64_t left = saturating_add(target, -now);
        co_await pf::sleep_for(clock, std::chrono::seconds(std::min(left, kPiece)));
    }
}

// Sends ReAuthenticate and waits for the relay's OK: done, or the terminal refusal. Every other
// failure is a warning; the new token stays and serves the next authentication.
asio::awaitable<RoundOutcome> re_authenticate(const RelayCommandSender& commands, std::uint64_t generation,
                                              pf::Clock& clock) {
    // The sender travels inside the command to the relay task; the receiver stays here to collect
    // the answer.
    auto [reply_tx, reply_rx] = pf::OneShot<ReAuthOutcome>::make();
    RelayCommand command = relay_cmd::ReAuthenticate{std::move(reply_tx)};
    // A false result means the command could not be queued, reported as the relay task having
    // stopped.
    auto queued = co_await commands.send(std::move(command));
    std::string failure;
    if (!queued) {
        failure = "relay task stopped";
    } else {
        // Branch 0 is the reply, which is empty when the sender was dropped unanswered; branch 1
        // is the kReAuthWait deadline.
        auto ev = co_await pf::select(reply_rx.recv_branch(), pf::deadline_after(clock, kReAuthWait));
        if (ev.index() == 1) {
            failure = "re-AUTH timed out waiting for OK auth";
        } else if (auto& answer = std::get<0>(ev); !answer) {
            failure = "relay task dropped the re-AUTH";
        } else if (*answer) {
            ZORV_INFO(kTokenRefreshTarget, "bot token exchanged and re-AUTHed", {"generation", generation});
            co_return Done{};
        } else if (contains_token_rejection_code(answer->error())) {
            co_return TokenEndpointError::terminal("re-AUTH rejected: " + answer->error());
        } else {
            failure = answer->error();
        }
    }
    ZORV_WARN(kTokenRefreshTarget, "re-AUTH after exchange failed: " + failure);
    // Non-terminal failures still count as Done, so the loop returns to the expiry-based schedule
    // instead of the retry backoff.
    co_return Done{};
}

asio::awaitable<std::expected<ExchangedToken, TokenEndpointError>> exchange_token(pf::HttpClient& http,
                                                                                  const std::string& url,
                                                                                  const pf::SecretString& token,
                                                                                  pf::Clock& clock) {
    // The current token is the credential; the body is an empty JSON object.
    auto request = token_endpoint_request("POST", url, token.expose());
    request.headers.add("Content-Type", "application/json");
    request.body = "{}";
    auto reply = co_await call_token_endpoint(http, std::move(request), clock, kExchangeLimit, "exchange");
    // Transport and timeout errors from call_token_endpoint pass through unchanged for the loop to
    // classify.
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Any status outside 2xx becomes an error built by token_http_error from status and body, and
    // the body is wiped once it has been classified.
    if (reply->status < 200 || reply->status > 299) {
        auto error = token_http_error(static_cast<std::uint16_t>(reply->status), reply->body);
        pf::wipe(reply->body);
        co_return std::unexpected(std::move(error));
    }
    // read_exchange_reply wipes the body itself; the current time feeds its fallback expiry.
    co_return read_exchange_reply(reply->body, pf::unix_seconds(clock));
}

asio::awaitable<RoundOutcome> refresh_round(pf::HttpClient& http, const std::string& url, const TokenCellPair& cell,
                                            const RelayCommandSender& commands, pf::Clock& clock) {
    // Read before the exchange and passed to store_refreshed_token with the new token.
    const std::uint64_t generation = cell.generation->load();
    const BotTokenSnapshot current = current_bot_token(cell);  // wiped when the round ends
    auto exchanged = co_await exchange_token(http, url, current.token, clock);
    // Exchange errors end the round as they are.
    if (!exchanged) co_return std::move(exchanged.error());
    auto stored = store_refreshed_token(cell, generation, std::move(exchanged->token), exchanged->expires_at);
    if (!stored) co_return Skipped{};
    // On a kept token, *stored is the generation that the success log reports.
    co_return co_await re_authenticate(commands, *stored, clock);
}

}  // namespace

// For failures 1 through 5 the wait is 2^(failures-1) seconds: 1, 2, 4, 8, 16; zero and the sixth
// failure onward wait 60 seconds.
std::chrono::seconds refresh_retry_wait(std::uint64_t failures) {
    if (failures == 0 || failures > 5) return 60s;
    return std::chrono::seconds(std::int64_t{1} << (failures - 1));
}

// Accepts an int64 Unix time or an RFC 3339 string; a missing field, an unsigned value past the
// int64 range, an unparseable string or any other type gives nullopt so the caller falls back.
std::optional<std::int64_t> exchange_expiry(const json::value* expires_at) {
    if (!expires_at) return std::nullopt;
    if (expires_at->is_int64()) return expires_at->get_int64();
    if (expires_at->is_uint64()) return std::nullopt;  // beyond the signed range
    if (expires_at->is_string()) {
        auto parsed = pf::parse_rfc3339(expires_at->get_string());
        if (parsed) return parsed->seconds;
    }
    return std::nullopt;
}

std::expected<ExchangedToken, TokenEndpointError> read_exchange_reply(std::string& body, std::int64_t now) {
    auto parsed = json::parse(body);
    // Wiped right after parsing and before any return, so the raw text never outlives this call.
    pf::wipe(body);
    if (!parsed) return std::unexpected(TokenEndpointError::terminal("exchange returned invalid JSON"));
    // Starts as the terminal no-token error and is replaced only when a string token with
    // kBotTokenPrefix is found; a missing field, a non-string value or a wrong prefix all return
    // this.
    std::expected<ExchangedToken, TokenEndpointError> out = std::unexpected(
        TokenEndpointError::terminal("exchange response has no " + std::string(kBotTokenPrefix) + " token"));
    if (auto* reply = parsed->if_object()) {
        if (auto* token = reply->if_contains("token"); token && token->is_string()) {
            json::string& text = token->get_string();
            if (std::string_view(text).starts_with(kBotTokenPrefix)) {
                const auto expiry = exchange_expiry(reply->if_contains("expires_at"));
                // Without a usable expires_at, the expiry is now plus kFallbackTokenLifetimeSecs,
                // saturated.
                out = ExchangedToken{pf::SecretString(std::string_view(text)),
                                     expiry ? *expiry : saturating_add(now, kFallbackTokenLifetimeSecs)};
            }
            // The parsed copy of the token goes with the document.
            std::fill(text.begin(), text.end(), '\0');
        }
    }
    return out;
}

asio::awaitable<void> run_token_refresh(std::string relay_http_base, TokenCellPair token, RelayCommandSender commands,
                                        pf::Clock& clock) {
    // All three HTTP timeouts use kExchangeLimit, the same bound call_token_endpoint is given per
    // call.
    pf::HttpClientOptions options;
    options.connect_timeout = kExchangeLimit;
    options.request_timeout = kExchangeLimit;
    options.read_timeout = kExchangeLimit;
    auto http = pf::HttpClient::create(options);
    // Without a client no refresh ever happens; the failure is logged once and the loop never
    // starts.
    if (!http) {
        ZORV_ERROR(kTokenRefreshTarget, "token refresh disabled: HTTP client: " + http.error().message);
        co_return;
    }
    const std::string url = relay_http_base + "/auth/token/exchange";
    std::uint64_t failures = 0;
    for (;;) {
        if (failures == 0) {
            // With an expiry of 1000000 and a margin of 300 seconds, due is 999700; a due time
            // already past makes sleep_until_wall return at once.
            const std::int64_t due = saturating_add(current_token_expiry(token), -kRefreshMargin.count());
            co_await sleep_until_wall(clock, due);
        } else {
            // After a failure, the backoff wait replaces the expiry schedule until a round
            // succeeds.
            co_await pf::sleep_for(clock, refresh_retry_wait(failures));
        }
        auto outcome = co_await refresh_round(*http, url, token, commands, clock);
        auto* failed = std::get_if<TokenEndpointError>(&outcome);
        // Done and Skipped both reset the count, so the next wait is expiry-based again.
        if (!failed) {
            failures = 0;
            continue;
        }
        if (failed->kind == TokenEndpointError::Class::Terminal) {
            // Terminal errors are not retried; control passes to exit_for_token_reissue with the
            // error message.
            exit_for_token_reissue(failed->message);
            co_return;
        }
        ++failures;
        ZORV_WARN(kTokenRefreshTarget, "bot token exchange failed, will retry: " + failed->message, {"attempt", failures});
        // A retryable failure is only retried while the current token is still valid; once its
        // expiry has passed, the loop gives up the same way as on a terminal error.
        if (pf::unix_seconds(clock) >= current_token_expiry(token)) {
            exit_for_token_reissue("bot token expired before it could be exchanged");
            co_return;
        }
    }
}

}  // namespace zorv::acp
