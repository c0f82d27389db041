// The relay's own key from its NIP-11 document, kept across failed fetches, and when to fetch it.
#include <zorv/acp/relay/relay_identity.hpp>

#include <zorv/platform/encoding.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

#include <fmt/format.h>

#include <array>
#include <variant>

namespace zorv::acp {

namespace json = platform::json;

namespace {

// Tried in this order; the first path giving a well-formed self key ends the search.
constexpr std::array<std::string_view, 2> kNip11Paths = {"/", "/info"};

// A character as the decoding error shows it, in single quotes.
std::string quoted_char(unsigned char c) {
    switch (c) {
        case '\'': return R"('\'')";
        case '\\': return R"('\\')";
        case '\n': return R"('\n')";
        case '\r': return R"('\r')";
        case '\t': return R"('\t')";
        default: break;
    }
    if (c < 0x20 || c == 0x7f) return fmt::format("'\\u{{{:x}}}'", c);
    if (c < 0x80) return std::string("'") + char(c) + "'";
    // A byte above ASCII stands for the code point of the same number.
    return std::string("'") + char(0xC0 | (c >> 6)) + char(0x80 | (c & 0x3F)) + "'";
}

// Exactly 64 hex digits of either case, written again in lower case; else the decoding error.
std::expected<std::string, std::string> decode_self_key(std::string_view text) {
    // Odd length is checked before exact length, so 63 characters report "Odd number of digits"
    // while 62 report "Invalid string length"; a bad digit is reported with its zero-based byte
    // position.
    if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
    if (text.size() != 64) return std::unexpected(std::string("Invalid string length"));
    for (std::size_t i = 0; i < text.size(); ++i)
        if (platform::hex_digit_value(text[i]) < 0)
            return std::unexpected(fmt::format("Invalid character {} at position {}", quoted_char(static_cast<unsigned char>(text[i])), i));
    return platform::unicode::ascii_lower(text);
}

struct KeyFound {
    std::string key;
};
struct NoKey {};
using DocumentResult = std::variant<KeyFound, NoKey, std::string>;  // the failure text last

// Each path's failure (transport error, non-2xx status, bad JSON, non-string or malformed self) is
// recorded and the next path tried. A document without self only sets no_key_document, so a later
// path with a valid key still wins; when none does, NoKey outranks the collected failures.
boost::asio::awaitable<DocumentResult> fetch_document(const RelayHttpClient& client) {
    std::vector<std::string> failures;
    bool no_key_document = false;
    for (auto path : kNip11Paths) {
        const std::string url = client.base_url + std::string(path);
        platform::HttpRequest request;
        request.method = "GET";
        request.url = url;
        request.headers.add("Accept", "application/nostr+json");
        auto http = client.http;
        auto response = co_await http.send(std::move(request));
        if (!response) {
            failures.push_back(fmt::format("GET {} failed: {}", url, response.error().message));
            continue;
        }
        if (response->status < 200 || response->status > 299) {
            failures.push_back(fmt::format("GET {} returned HTTP {}", url, platform::http_status_text(response->status)));
            continue;
        }
        auto document = json::parse(response->body);
        if (!document) {
            failures.push_back(fmt::format("GET {} returned invalid NIP-11 JSON: {}", url, document.error().message));
            continue;
        }
        const auto* object = document->if_object();
        // A JSON document that is not an object is treated like one without self.
        const auto* self = object ? object->if_contains("self") : nullptr;
        if (!self) {
            no_key_document = true;
            continue;
        }
        if (!self->is_string()) {
            failures.push_back(fmt::format("GET {} returned a non-string NIP-11 self key", url));
            continue;
        }
        auto key = decode_self_key(self->get_string());
        if (!key) {
            failures.push_back(fmt::format("GET {} returned an invalid NIP-11 self key: {}", url, key.error()));
            continue;
        }
        co_return KeyFound{std::move(*key)};
    }
    if (no_key_document) co_return NoKey{};
    std::string text = "failed to fetch a usable NIP-11 document: ";
    // Failures are joined with "; " in path order.
    for (std::size_t i = 0; i < failures.size(); ++i) text += (i > 0 ? "; " : "") + failures[i];
    co_return text;
}

}  // namespace

// A found key is also stored in the shared relay_key when there is one, and NoKey clears it there;
// on failure relay_key is left as it was and the caller's previous identity comes back with
// completed false.
boost::asio::awaitable<Nip11Outcome> fetch_relay_nip11(std::optional<std::string> previous, RelayHttpClient client,
                                                       std::string_view context) {
    auto result = co_await fetch_document(client);
    if (auto* found = std::get_if<KeyFound>(&result)) {
        if (client.relay_key) client.relay_key->set(found->key);
        co_return Nip11Outcome{std::move(found->key), true};
    }
    if (std::holds_alternative<NoKey>(result)) {
        if (client.relay_key) client.relay_key->set(std::nullopt);
        ZORV_WARN(kLibTarget, "relay NIP-11 document has no `self` key — workflow attribution remains fail-closed",
                  {"context", context});
        co_return Nip11Outcome{std::nullopt, true};
    }
    const auto& error = std::get<std::string>(result);
    ZORV_WARN(kLibTarget, "failed to refresh relay NIP-11 identity", {"context", context}, {"error", error},
              {"retaining_previous_identity", previous.has_value()});
    co_return Nip11Outcome{std::move(previous), false};
}

boost::asio::awaitable<RelayIdentity> refresh_relay_identity(RelayHttpClient client, std::string relay_url,
                                                             std::string bot_pubkey, std::string_view context) {
    // No previous identity is passed, so a failed fetch leaves relay_pubkey empty;
    // fetched_generation becomes 0 only when the fetch completed, after which any generation above
    // 0 triggers another fetch.
    auto outcome = co_await fetch_relay_nip11(std::nullopt, client, context);
    RelayIdentity identity;
    if (outcome.completed) identity.fetched_generation = 0;
    identity.relay_url = std::move(relay_url);
    identity.relay_pubkey = std::move(outcome.identity);
    identity.bot_pubkey = std::move(bot_pubkey);
    co_return identity;
}

boost::asio::awaitable<void> refresh_relay_identity_for_event(RelayIdentity& identity, std::uint64_t generation,
                                                              RelayHttpClient client) {
    // Skips when a completed fetch already covers this generation: with fetched_generation 3,
    // generation 3 returns at once and 4 fetches. A failed fetch keeps the old pubkey and leaves
    // the generation unchanged, so the next event retries.
    if (identity.fetched_generation && generation <= *identity.fetched_generation) co_return;
    auto outcome = co_await fetch_relay_nip11(identity.relay_pubkey, client, "listener");
    identity.relay_pubkey = std::move(outcome.identity);
    if (outcome.completed) identity.fetched_generation = generation;
}

std::unique_ptr<AuthorGateState> new_author_gate_state(std::optional<std::string> owner) {
    return std::make_unique<AuthorGateState>(std::move(owner));
}

std::shared_ptr<DispatcherLookupState> new_dispatcher_state(DispatcherPolicyMap policies,
                                                            std::optional<std::string> owner) {
    auto state = std::make_shared<DispatcherLookupState>();
    // Only ASCII A–Z are lower-cased, in place on this by-value copy; every other byte passes
    // unchanged.
    if (owner)
        for (char& c : *owner)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    state->owner = std::move(owner);
    state->policies = std::move(policies);
    return state;
}

}  // namespace zorv::acp
