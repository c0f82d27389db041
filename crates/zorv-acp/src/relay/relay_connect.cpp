// The initial relay connection: the retry ladder, which failures are worth retrying, the jitter
// shared by every ladder, the queue capacity setting, and the start of the connection task.
#include "relay_internal.hpp"

#include <zorv/platform/select.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <cmath>
#include <cstdlib>
#include <netdb.h>

namespace zorv::acp {

using namespace relay_detail;

namespace {

// Bound of the event and control queues when ZORV_ACP_EVENT_BUFFER is unset or unreadable.
constexpr std::size_t kDefaultEventBuffer = 256;
// Delays before the second through sixth initial attempts, each scaled by apply_jitter.
constexpr std::array<Duration, 5> kInitialLadder = {1s, 2s, 4s, 8s, 16s};
// Limits for the HTTP client that is built along with the handle.
constexpr auto kHttpConnectLimit = 5s;
constexpr auto kHttpRequestLimit = 10s;

bool starts_after_space(std::string_view text, std::string_view prefix) {
    // Skips the six listed whitespace characters, so " error: x" matches the prefix "error:".
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\f' || text[i] == '\v'))
        ++i;
    return text.substr(i).starts_with(prefix);
}

}  // namespace

bool is_terminal_connect_error(const RelayError& error) {
    using K = platform::WebSocketError::Kind;
    // True means retrying cannot help, so connect_relay_initial returns the error at once instead
    // of climbing the ladder.
    switch (error.kind) {
        case RelayError::Kind::WebSocket:
            switch (error.websocket.kind) {
                case K::Io:
                case K::Lookup:
                case K::Timeout:
                case K::HandshakeIncomplete:
                    return false;
                case K::TlsHandshake:
                    // A TLS failure of these kinds cannot be cured by trying again; the rest (the
                    // connection cut mid-handshake) can.
                    return error.websocket.tls != platform::TlsFailureKind::Other;
                // Upgrade refusals are retried only for 408, 429 and 5xx. For example, 503
                // retries, while 401 or 404 ends the attempts.
                case K::UpgradeDeclined: {
                    const auto s = error.websocket.http_status;
                    return !(s == 408 || s == 429 || (s >= 500 && s <= 599));
                }
                case K::InvalidUrl:
                case K::SizeLimit:
                case K::TlsSetup:
                case K::HttpFormat:
                case K::Protocol:
                    return true;
            }
            return true;
        // An auth rejection is terminal unless its text, after leading whitespace, starts with
        // "error:".
        case RelayError::Kind::AuthFailed: return !starts_after_space(error.text, "error:");
        case RelayError::Kind::NoAuthChallenge:
        case RelayError::Kind::ConnectionClosed:
        case RelayError::Kind::Timeout:
            return false;
        case RelayError::Kind::Json:
        case RelayError::Kind::Http:
        case RelayError::Kind::UnexpectedMessage:
            return true;
    }
    // Any kind not listed above counts as terminal.
    return true;
}

bool is_dns_failure(const RelayError& error) {
    // The displayed text is matched against resolver messages first. The error code is checked
    // only for Lookup WebSocket errors.
    const auto text = relay_error_display(error);
    for (std::string_view needle : {"nodename nor servname", "Name or service not known", "No such host",
                                    "failed to lookup address"})
        if (text.find(needle) != std::string::npos) return true;
    if (error.kind != RelayError::Kind::WebSocket || error.websocket.kind != platform::WebSocketError::Kind::Lookup)
        return false;
    // The resolver's texts here match none of the substrings: its codes say the same.
    const auto& code = error.websocket.code;
    namespace ae = boost::asio::error;
    if (code == ae::host_not_found || code == ae::host_not_found_try_again || code == ae::no_data ||
        code == ae::service_not_found)
        return true;
    // For the getaddrinfo and netdb categories, the raw value is compared with the EAI_ constants
    // from netdb.h.
    if (code.category() == ae::get_addrinfo_category() || code.category() == ae::get_netdb_category()) {
        const int v = code.value();
        return v == EAI_NONAME || v == EAI_AGAIN || v == EAI_NODATA || v == EAI_SERVICE;
    }
    return false;
}

std::size_t event_buffer_size() {
    // One leading "+" is allowed, and any other non-digit falls back to the default. For example,
    // "+300" gives 300, while "30k" or "-5" gives 256.
    const char* raw = std::getenv("ZORV_ACP_EVENT_BUFFER");
    if (!raw) return kDefaultEventBuffer;
    std::string_view text(raw);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return kDefaultEventBuffer;
    for (char c : text)
        if (c < '0' || c > '9') return kDefaultEventBuffer;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also rejects a number too large for uint64, which gives the default.
    if (ec != std::errc() || end != text.data() + text.size()) return kDefaultEventBuffer;
    // A bound of zero is raised to one.
    if (value == 0) return 1;
    // A bound beyond what the platform can index is no bound in practice.
    if (value > std::numeric_limits<std::size_t>::max()) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(value);
}

// Four fifths of bound, rounded down, computed without forming 4 * bound, so a huge bound cannot
// overflow. For example, 256 gives 4 * 51 + (4 * 1) / 5 = 204.
std::size_t capacity_warning_threshold(std::size_t bound) { return 4 * (bound / 5) + (4 * (bound % 5)) / 5; }

double jitter_factor(const platform::Clock& clock) {
    // Uses the wall clock's nanoseconds within the current second; a negative time since the epoch
    // gives 0.8.
    const auto since_epoch = clock.wall_now().time_since_epoch();
    if (since_epoch.count() < 0) return 0.8;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
    return 0.8 + 0.4 * static_cast<double>(nanos) / 4294967295.0;
}

Duration apply_jitter(Duration delay, const platform::Clock& clock) {
    // Scales the delay by jitter_factor in floating-point seconds, then converts back to Duration.
    const double seconds = std::chrono::duration<double>(delay).count() * jitter_factor(clock);
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

boost::asio::awaitable<RelayResult<RelayHandle>> connect_relay_initial(std::string relay_url, std::string bot_pubkey,
                                                                       std::optional<platform::nostr::Tag> owner_attestation,
                                                                       const BotCredentials& credentials,
                                                                       RelayEnvironment env) {
    auto& clock = *env.clock;
    std::optional<RelayError> last;
    std::optional<RelayConnection> connection;
    // n runs from 0 to 5, giving six attempts: the first at once, and each later one after
    // kInitialLadder[n-1]. For example, attempt 3 waits the 4s step, scaled by jitter.
    for (std::size_t n = 0; n <= kInitialLadder.size(); ++n) {
        if (n >= 1) {
            const auto delay = apply_jitter(kInitialLadder[n - 1], clock);
            ZORV_INFO(kTarget, fmt::format("retrying initial relay connect (attempt {}) in {:.1f}s", n,
                                           std::chrono::duration<double>(delay).count()));
            co_await platform::sleep_for(clock, delay);
        }
        // The context is rebuilt from the same values on every attempt.
        const AuthContext ctx{relay_url, owner_attestation, credentials, env};
        auto attempt = co_await authenticate_connection(ctx);
        if (attempt) {
            connection = std::move(*attempt);
            break;
        }
        if (is_terminal_connect_error(attempt.error())) {
            ZORV_WARN(kTarget, "initial relay connect failed with terminal error: " + relay_error_display(attempt.error()));
            co_return std::unexpected(std::move(attempt.error()));
        }
        ZORV_WARN(kTarget, fmt::format("initial relay connect attempt {} failed: {}", n, relay_error_display(attempt.error())));
        // Only the latest retryable error is kept; the caller sees it after all six attempts fail.
        last = std::move(attempt.error());
    }
    // last is always set when connection is empty, because every failed attempt either returns or
    // stores its error.
    if (!connection) co_return std::unexpected(std::move(*last));

    // The event and control queues share the configured bound, and the command queue uses
    // kRelayCommandCapacity.
    auto [event_tx, event_rx] = platform::Channel<RelayEventItem>::bounded(event_buffer_size());
    auto [control_tx, control_rx] = platform::Channel<Event>::bounded(event_buffer_size());
    auto [command_tx, command_rx] = platform::Channel<RelayCommand>::bounded(kRelayCommandCapacity);

    auto task = std::make_unique<RelayTask>(env, std::move(connection->socket), owner_attestation, std::move(event_tx),
                                            std::move(control_tx), std::move(command_rx), credentials, relay_url,
                                            std::move(bot_pubkey));
    // Messages read during authentication move to the task, which replays them before its main
    // loop.
    auto buffer = std::move(connection->handshake_buffer);
    const auto executor = co_await boost::asio::this_coro::executor;
    // The lambda owns the task state and the buffer, so both live as long as the spawned
    // coroutine.
    auto body = [task = std::move(task), buffer = std::move(buffer)]() mutable {
        return relay_connection_task(std::move(task), std::move(buffer));
    };
    auto join = platform::spawn(executor, std::move(body));

    platform::HttpClientOptions http;
    http.connect_timeout = kHttpConnectLimit;
    http.request_timeout = kHttpRequestLimit;
    // Redirects are disabled, and the client shares the relay connection's TLS settings and
    // resolver.
    http.max_redirects = 0;
    http.tls = env.tls;
    http.resolver = env.resolver;
    auto client = platform::HttpClient::create(std::move(http));
    if (!client) co_return std::unexpected(RelayError::http("failed to build HTTP client: " + client.error().message));

    co_return RelayHandle{std::move(owner_attestation),
                          std::move(event_rx),
                          std::move(join),
                          std::move(control_rx),
                          RelayCommandSender(std::move(command_tx)),
                          std::move(*client),
                          credentials,
                          std::move(relay_url),
                          std::move(env),
                          std::make_shared<RelayKeyCell>()};
}

}  // namespace zorv::acp
