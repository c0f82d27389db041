// The sign-in's values and texts: failure codes and intents, token replies, the endpoint policy,
// the Databricks client settings, the text helpers and the registry of sign-ins in flight.
#include <zorv/agent/auth/auth.hpp>

#include <zorv/platform/crypto.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/unicode.hpp>
#include <zorv/platform/url.hpp>

#include <array>
#include <limits>

namespace zorv::agent {

namespace unicode = platform::unicode;

namespace {

// One row per failure code: the name written to records, the text shown to the user, and two flags
// that decide whether the code is replayed and how it is reported.
struct CodeEntry {
    std::string_view name;
    std::string_view text;
    bool replayed;  // worth taking over from another process's record
    bool auth;      // the user must sign in (`LlmAuth`), rather than a failure of the moment
};

// entry_of indexes this table by the numeric value of FailureCode, so the rows must stay in the
// enum's order. The network and lock rows are the only ones that are neither replayed nor reported
// as sign-in failures.
constexpr std::array<CodeEntry, 8> kFailureCodes{{
    {"no_credential", "no cached Databricks token; run `zorv-agent auth databricks` first", true, true},
    {"denied", "Databricks authorization was denied", true, true},
    {"timed_out", "Databricks browser authorization timed out", true, true},
    {"browser_open_failed", "could not open a browser for Databricks sign-in", true, true},
    {"network_unavailable", "could not reach Databricks to authenticate", false, false},
    {"refresh_rejected", "Databricks rejected the refresh token; sign in again", true, true},
    {"exchange_failed", "Databricks rejected the authorization code", true, true},
    {"lock_timeout", "timed out waiting for a concurrent Databricks sign-in", false, false},
}};

// to_string indexes this by AttemptIntent's numeric value, so the names must follow the enum's
// order.
constexpr std::array<std::string_view, 3> kIntentNames{"auto", "user_initiated", "headless"};

const CodeEntry& entry_of(FailureCode code) { return kFailureCodes[static_cast<std::size_t>(code)]; }

// Covers the C0 controls, DEL and the C1 range; any other decoded code point passes.
bool is_policy_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string sanitize_callback_error(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    // The 200 limit counts decoded characters, not bytes, so a long callback error is cut after
    // its 200th character whatever its byte length.
    for (std::size_t taken = 0; taken < 200 && pos < text.size(); ++taken) {
        const auto d = unicode::decode_utf8(text, pos);
        // A control becomes a space rather than being dropped, so words it separated stay apart. A
        // valid sequence is copied byte for byte, while an invalid one is replaced with the code
        // point the decoder reports for it.
        if (is_policy_control(d.code_point)) out += ' ';
        else if (d.valid) out.append(text.substr(pos, d.length));
        else unicode::append_utf8(out, d.code_point);
        pos += d.length;
    }
    return out;
}

std::vector<std::string> split_scope_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    std::size_t pos = 0;
    // Any run of characters that is_white_space accepts ends a word, and leading, trailing or
    // repeated runs yield no empty words: "  all-apis\t offline_access " gives ["all-apis",
    // "offline_access"].
    while (pos < text.size()) {
        const auto d = unicode::decode_utf8(text, pos);
        if (unicode::is_white_space(d.code_point)) {
            if (!word.empty()) words.push_back(std::exchange(word, {}));
        } else {
            word.append(text.substr(pos, d.length));
        }
        pos += d.length;
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// ---------------------------------------------------------------------------------------------

bool token_expiring_soon(const CachedToken& token, std::int64_t unix_now) {
    // A token without an expiry is treated as never expiring.
    if (!token.expires_at) return false;
    const std::uint64_t now = unix_now < 0 ? 0 : static_cast<std::uint64_t>(unix_now);
    // Sixty seconds of margin: with expires_at 1000, a clock of 940 counts as expiring and 939
    // does not. A negative clock counts as 0.
    return now + 60 >= *token.expires_at;
}

// A function-local static, built on the first call and shared by every caller; its mutex guards
// the flights map.
LoginFlightRegistry& login_flight_registry() {
    static LoginFlightRegistry registry;
    return registry;
}

void unregister_login_flight(const std::string& key, const std::shared_ptr<LoginFlight>& flight) {
    auto& registry = login_flight_registry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.flights.find(key);
    // Erases only when the map still holds this very flight, so a newer flight registered under
    // the same key in the meantime stays in place.
    if (it != registry.flights.end() && it->second == flight) registry.flights.erase(it);
}

// ---------------------------------------------------------------------------------------------

OAuthClientConfig databricks_oauth_config(std::string_view host, std::optional<std::filesystem::path> cache_dir) {
    while (host.ends_with('/')) host.remove_suffix(1);
    OAuthClientConfig config;
    config.discovery_url = std::string(host) + "/oidc/.well-known/oauth-authorization-server";
    config.client_id = "databricks-cli";
    config.scopes = {"all-apis", "offline_access"};
    config.cache_name = "databricks";
    config.cache_dir = std::move(cache_dir);
    return config;
}

std::string_view to_string(FailureCode code) { return entry_of(code).name; }

std::optional<FailureCode> parse_failure_code(std::string_view text) {
    // Only rows marked replayed can parse, so a record naming network_unavailable or lock_timeout
    // reads as no code.
    for (std::size_t i = 0; i < kFailureCodes.size(); ++i)
        if (kFailureCodes[i].replayed && kFailureCodes[i].name == text) return static_cast<FailureCode>(i);
    return std::nullopt;
}

std::string_view failure_text(FailureCode code) { return entry_of(code).text; }

AgentError failure_error(FailureCode code) {
    const auto& e = entry_of(code);
    // A code flagged auth becomes an LlmAuth error that asks the user to sign in; the rest become
    // plain LLM errors.
    return e.auth ? AgentError::llm_auth(std::string(e.text)) : AgentError::llm(std::string(e.text));
}

std::string_view to_string(AttemptIntent intent) { return kIntentNames[static_cast<std::size_t>(intent)]; }

// ---------------------------------------------------------------------------------------------

std::expected<TokenReply, AgentError> parse_token_reply(const platform::json::value& reply,
                                                        const std::optional<SecretString>& previous,
                                                        std::int64_t unix_now) {
    const auto* object = reply.if_object();
    const platform::json::value* access = object ? object->if_contains("access_token") : nullptr;
    // A reply that is not an object has no access_token here and returns early, so every later use
    // of object is on a real object.
    if (!access || !access->is_string() || access->get_string().empty())
        return std::unexpected(AgentError::llm("oauth: token response missing/empty access_token"));
    TokenReply token;
    token.access_token = SecretString(std::string_view(access->get_string()));
    // A reply without a string refresh_token keeps the previous one, so a refresh that returns
    // only a new access token does not lose the refresh token.
    if (const auto* refresh = object->if_contains("refresh_token"); refresh && refresh->is_string())
        token.refresh_token = SecretString(std::string_view(refresh->get_string()));
    else
        token.refresh_token = previous;
    // Integers from 0 to 2^64-1 only: a fraction, an exponent or a sign gives no expiry.
    if (const auto* expires_in = object->if_contains("expires_in")) {
        std::optional<std::uint64_t> seconds;
        if (expires_in->is_uint64()) seconds = expires_in->get_uint64();
        else if (expires_in->is_int64() && expires_in->get_int64() >= 0) seconds = static_cast<std::uint64_t>(expires_in->get_int64());
        if (seconds) {
            const std::uint64_t now = unix_now < 0 ? 0 : static_cast<std::uint64_t>(unix_now);
            // Refuses an expiry that would wrap around. With now 1000 and expires_in 3600,
            // expires_at becomes 4600; an expires_in greater than 2^64-1 minus now fails instead.
            if (*seconds > std::numeric_limits<std::uint64_t>::max() - now)
                return std::unexpected(AgentError::llm("oauth: token expiry overflow"));
            token.expires_at = now + *seconds;
        }
    }
    return token;
}

std::optional<std::string> token_digest(const std::optional<SecretString>& token) {
    if (!token) return std::nullopt;
    // The hex SHA-256 of the token lets a record name a rejected token without keeping the token
    // itself.
    return platform::hex_encode(platform::sha256(token->expose()));
}

std::expected<void, AgentError> check_endpoint_policy(std::string_view workspace_origin, std::string_view endpoint) {
    // Every refusal returns the same error, which does not say which check failed.
    const auto refused = [] {
        return std::unexpected(AgentError::llm("Databricks OAuth endpoint outside workspace policy"));
    };
    constexpr std::string_view kScheme = "https://";
    if (!endpoint.starts_with(kScheme)) return refused();
    const auto authority = endpoint.substr(kScheme.size(), endpoint.find('/', kScheme.size()) - kScheme.size());
    // These text checks run before parsing: user info, backslashes and controls anywhere are
    // refused outright rather than left to the URL parser to normalize.
    if (authority.find('@') != std::string_view::npos) return refused();
    if (endpoint.find('\\') != std::string_view::npos) return refused();
    for (std::size_t pos = 0; pos < endpoint.size();) {
        const auto d = unicode::decode_utf8(endpoint, pos);
        if (is_policy_control(d.code_point)) return refused();
        pos += d.length;
    }
    // Leading or trailing white space is refused rather than trimmed.
    if (unicode::trim(endpoint).size() != endpoint.size()) return refused();
    const auto url = platform::Url::parse(endpoint);
    const auto workspace = platform::Url::parse(workspace_origin);
    // Both strings must parse, so an unparsable workspace origin refuses every endpoint.
    if (!url || !workspace) return refused();
    // Origins as the URL Standard compares them: scheme, host and port, default ports filled in.
    const auto same_origin = url->scheme() == workspace->scheme() && url->host() == workspace->host() &&
                             url->port_or_default() == workspace->port_or_default();
    // The same origin is not enough on its own: the scheme must also be https, so an http
    // workspace accepts no endpoint.
    if (!same_origin || url->scheme() != "https") return refused();
    if (!url->username().empty() || !url->password().empty()) return refused();
    // A query or a fragment is refused, which leaves the path as the only part an endpoint may add
    // to the origin.
    if (url->query() || url->fragment()) return refused();
    return {};
}

}  // namespace zorv::agent
