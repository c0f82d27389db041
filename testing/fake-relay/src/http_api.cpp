// The fake relay's HTTP endpoints: NIP-98 and bearer checks as a relay service makes them, then
// /query, /count, /events and the NIP-11 document over the same store as the WebSocket side.
#include "http_api.hpp"

#include <zorv/platform/crypto.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/json.hpp>

#include <chrono>

namespace zorv::testing::detail {

namespace json = boost::json;
namespace nostr = platform::nostr;
using nostr::Event;

namespace {

constexpr std::string_view kKeyOrder[] = {"id", "pubkey", "created_at", "kind", "tags", "content", "sig"};

RelayHttpAnswer json_answer(unsigned status, const json::value& body) {
    return RelayHttpAnswer{status, {{"Content-Type", "application/json"}}, platform::json::write_compact(body)};
}

RelayHttpAnswer error_answer(unsigned status, std::string message) {
    return json_answer(status, json::object{{"error", json::string(message)}});
}

// The reason a NIP-98 header is refused, or empty.
std::string check_nip98(std::string_view encoded, const RelayHttpRequest& request, const std::string& full_url,
                        HttpApiState& state) {
    auto bytes = platform::base64_decode(encoded);
    if (!bytes) return "authorization is not base64: " + bytes.error().message;
    const std::string text(bytes->begin(), bytes->end());
    auto parsed = platform::json::parse(text);
    if (!parsed || !parsed->is_object()) return "authorization is not a JSON object";
    std::vector<std::string_view> keys;
    for (const auto& member : parsed->get_object()) keys.push_back(member.key());
    if (!std::equal(keys.begin(), keys.end(), std::begin(kKeyOrder), std::end(kKeyOrder)))
        return "authorization event keys out of order";
    auto event = nostr::parse_and_verify_event(text);
    if (!event) return "authorization event invalid: " + event.error().message;
    if (event->kind != nostr::kKindHttpAuth) return "authorization event has kind " + std::to_string(event->kind);
    if (!event->content.empty()) return "authorization event has content";
    if (state.options.expected_pubkey && event->pubkey != *state.options.expected_pubkey) return "unexpected signer";
    if (event->first_tag_value("u") != std::optional<std::string_view>(full_url)) return "u tag does not name " + full_url;
    if (event->first_tag_value("method") != std::optional<std::string_view>(request.method)) return "method tag mismatch";
    const auto payload = platform::hex_encode(platform::sha256(request.body));
    if (event->first_tag_value("payload") != std::optional<std::string_view>(payload)) return "payload tag mismatch";
    auto nonce = event->first_tag_value("nonce");
    if (!nonce || nonce->empty()) return "nonce tag missing";
    if (!state.nonces.insert(std::string(*nonce)).second) return "nonce replayed";
    const auto now = platform::unix_seconds(*state.options.clock);
    const auto window = state.options.nip98_window.count();
    if (event->created_at < now - window || event->created_at > now + window) return "authorization event is stale";
    return {};
}

// The reason the request's authorization is refused, or empty.
std::string check_authorization(const RelayHttpRequest& request, const std::string& full_url, HttpApiState& state) {
    auto header = request.header("Authorization");
    if (!header || header->empty()) return "authorization missing";
    if (header->starts_with("Bearer ")) {
        const std::string token(header->substr(7));
        if (token.empty()) return "bearer token empty";
        if (!state.options.tokens.empty() && !state.options.tokens.contains(token)) return "bearer token not accepted";
        return {};
    }
    if (header->starts_with("Nostr ")) return check_nip98(header->substr(6), request, full_url, state);
    return "unknown authorization scheme";
}

std::optional<std::vector<json::object>> read_filters(const std::string& body) {
    auto parsed = platform::json::parse(body);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::vector<json::object> filters;
    for (const auto& f : parsed->get_array()) {
        if (!f.is_object()) return std::nullopt;
        filters.push_back(f.get_object());
    }
    return filters;
}

RelayHttpAnswer nip11_document(const HttpApiState& state) {
    json::object document{{"name", "zorv fake relay"}};
    if (state.options.nip11_self) document["self"] = json::string(state.relay_key.public_key().to_hex());
    return RelayHttpAnswer{200, {{"Content-Type", "application/nostr+json"}}, platform::json::write_compact(document)};
}

}  // namespace

HttpApiResult answer_http(const RelayHttpRequest& request, const std::string& full_url, HttpApiState state) {
    const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
    if (request.method == "GET" && (path == "/" || path == "/info")) {
        auto accept = request.header("Accept");
        if (!accept || accept->find("application/nostr+json") == std::string_view::npos)
            return {error_answer(404, "not found"), {}, {}};
        return {nip11_document(state), {}, {}};
    }
    if (request.method != "POST" || (path != "/query" && path != "/count" && path != "/events"))
        return {error_answer(404, "not found"), {}, {}};
    if (auto refusal = check_authorization(request, full_url, state); !refusal.empty())
        return {error_answer(401, "unauthorized: " + refusal), refusal, {}};

    if (path == "/events") {
        auto event = nostr::parse_event(request.body);
        if (!event) return {error_answer(400, "invalid: " + event.error().message), {}, {}};
        const bool bearer = request.header("Authorization")->starts_with("Bearer ");
        if (!(bearer && event->sig.is_zero() && event->id_matches()))
            if (auto verified = event->verify(); !verified)
                return {error_answer(400, "invalid: " + verified.error().message), {}, {}};
        state.store.push_back(*event);
        return {json_answer(200, json::object{{"ok", true}}), {}, std::move(*event)};
    }
    auto filters = read_filters(request.body);
    if (!filters) return {error_answer(400, "invalid: filters must be a JSON array of objects"), {}, {}};
    const auto events = query_http_events(state.store, *filters);
    if (path == "/count") return {json_answer(200, json::object{{"count", events.size()}}), {}, {}};
    std::string body = "[";
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i > 0) body += ',';
        body += nostr::to_json(events[i]);
    }
    body += ']';
    return {RelayHttpAnswer{200, {{"Content-Type", "application/json"}}, std::move(body)}, {}, {}};
}

}  // namespace zorv::testing::detail
