// The relay HTTP client: made from the relay connection, authorizes every attempt afresh (a NIP-98
// event or the current bearer token) and retries the failures that may pass.
#include <zorv/acp/relay/relay_http.hpp>

#include <zorv/platform/encoding.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/select.hpp>
#include <zorv/platform/uuid.hpp>

#include <fmt/format.h>

#include <array>

namespace zorv::acp {

namespace nostr = platform::nostr;
using namespace std::chrono_literals;

namespace {

// Up to three retries after the first attempt, four attempts in all, each delay jittered.
constexpr std::array<platform::Clock::duration, 3> kRetryDelays = {500ms, 1s, 2s};

// Rate limiting and gateway failures are retried; every other non-2xx status fails at once.
bool is_retried_status(unsigned status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// The NIP-98 header for one attempt; empty when it cannot be made (the relay then refuses it).
boost::asio::awaitable<std::string> authorization_value(const RelayHttpClient& client, std::string_view method,
                                                        std::string_view url, std::string_view body) {
    // A bearer token takes precedence, so no signed event is made when one is present.
    if (client.token) {
        auto header = bearer_header(*client.token);
        co_return std::string(header.expose());
    }
    const auto* key = client.identity.secret_key();
    // Without a secret key the header value is empty, and the request is still sent with it.
    if (!key) co_return std::string();
    // A fresh v4 UUID and the current clock time go into each signed event, so every retry carries
    // its own authorization rather than replaying the first.
    const nostr::HttpAuthRequest request{std::string(url), std::string(method), platform::new_uuid_v4(), std::string(body), {}};
    auto draft = nostr::nip98_auth_event(key->public_key(), request, platform::unix_seconds(*client.clock));
    // The client's device tagger is used when set; otherwise the task-level tagging applies.
    if (client.device_tagger) draft = co_await tag_outgoing_event(std::move(draft), client.device_tagger, *client.clock);
    else draft = co_await tag_outgoing_event_task(std::move(draft), *client.clock);
    auto signed_event = nostr::sign_event(std::move(draft), *key);
    if (!signed_event) co_return std::string();
    co_return nostr::nip98_authorization_header(*signed_event);
}

// One attempt: the response, or the error and whether another attempt may help.
struct AttemptFailure {
    std::string text;
    bool retried = false;
};

boost::asio::awaitable<std::expected<platform::HttpResponse, AttemptFailure>> attempt(const RelayHttpClient& client,
                                                                                       std::string_view method,
                                                                                       const std::string& url,
                                                                                       const std::string& body,
                                                                                       const std::optional<std::string>& auth_tag) {
    // Authorization is rebuilt on every attempt, so each retry is signed at its own send time.
    auto authorization = co_await authorization_value(client, method, url, body);
    platform::HttpRequest request;
    request.method = std::string(method);
    request.url = url;
    request.headers.add("Authorization", std::move(authorization));
    request.headers.add("Content-Type", "application/json");
    // The x-auth-tag header is sent only when an owner attestation was present.
    if (auth_tag) request.headers.add("x-auth-tag", *auth_tag);
    request.body = body;
    auto http = client.http;
    auto response = co_await http.send(std::move(request));
    if (!response) {
        // Other transport errors are final and are not logged here.
        const bool retried = platform::is_timeout_or_connect_failure(response.error());
        if (retried) ZORV_WARN(kRelayTarget, fmt::format("{} {} network error: {}", method, url, response.error().message));
        co_return std::unexpected(AttemptFailure{response.error().message, retried});
    }
    const unsigned status = response->status;
    if (status >= 200 && status <= 299) co_return std::move(*response);
    const bool retried = is_retried_status(status);
    const auto status_text = platform::http_status_text(status);
    if (retried) ZORV_WARN(kRelayTarget, fmt::format("{} {} returned retriable HTTP {}", method, url, status_text));
    co_return std::unexpected(AttemptFailure{fmt::format("{} {} returned HTTP {}", method, url, status_text), retried});
}

boost::asio::awaitable<RelayResult<platform::HttpResponse>> post_with_retry(std::string_view method, std::string url,
                                                                            std::string body,
                                                                            std::optional<std::string> auth_tag,
                                                                            const RelayHttpClient& client) {
    auto outcome = co_await attempt(client, method, url, body, auth_tag);
    // The loop stops at a success, at a failure that is not retried, or when the delays run out.
    // For example, 503, 503, 200 waits about 0.5 s, then about 1 s, and returns the 200 response.
    for (std::size_t n = 0; n < kRetryDelays.size() && !outcome && outcome.error().retried; ++n) {
        const auto wait = apply_jitter(kRetryDelays[n], *client.clock);
        ZORV_DEBUG(kRelayTarget, fmt::format("retrying {} {} (attempt {}) in {:.1f}s", method, url, n + 1,
                                             std::chrono::duration<double>(wait).count()));
        co_await platform::sleep_for(*client.clock, wait);
        outcome = co_await attempt(client, method, url, body, auth_tag);
    }
    // Only the last attempt's error text is reported.
    if (!outcome) co_return std::unexpected(RelayError::http(std::move(outcome.error().text)));
    co_return std::move(*outcome);
}

}  // namespace

// The tag's strings are written as a JSON array with each element escaped by write_string: a tag
// {"a","b\"c"} gives ["a","b\"c"].
std::string owner_attestation_header(const nostr::Tag& attestation) {
    std::string out = "[";
    for (std::size_t i = 0; i < attestation.size(); ++i) {
        if (i > 0) out += ',';
        platform::json::write_string(attestation[i], out);
    }
    out += ']';
    return out;
}

// auth_tag stays empty unless the handle carries an owner attestation; the token, identity, HTTP
// client and clock are all taken from the handle.
RelayHttpClient make_relay_http_client(const RelayHandle& handle) {
    std::optional<std::string> auth_tag;
    if (handle.owner_attestation) auth_tag = owner_attestation_header(*handle.owner_attestation);
    return RelayHttpClient{relay_http_base_url(handle.relay_url),
                           std::move(auth_tag),
                           handle.credentials.token,
                           handle.credentials.identity,
                           handle.http_client,
                           handle.relay_key,
                           handle.environment.device_tagger,
                           handle.environment.clock};
}

RelayHttpClient clone_relay_http_client(const RelayHttpClient& client) { return client; }

// The path is appended to base_url with nothing inserted between them, so it must begin with its
// own slash, as "/query" does.
boost::asio::awaitable<RelayResult<platform::HttpResponse>> nip98_post(RelayHttpClient client, std::string path,
                                                                       std::string body) {
    std::string url = client.base_url + std::string(path);
    auto auth_tag = client.auth_tag;
    co_return co_await post_with_retry("POST", std::move(url), std::move(body), std::move(auth_tag), client);
}

}  // namespace zorv::acp
