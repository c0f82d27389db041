// The fake relay's HTTP endpoints: NIP-98 and bearer checks as a relay service makes them, then
// /query, /count, /events and the NIP-11 document over the same store as the WebSocket side.
#include "http_api.hpp"

#include "device_tag.hpp"

#include <zorv/core/bot_token.hpp>
#include <zorv/platform/crypto.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/json.hpp>

#include <chrono>

namespace zorv::testing::detail {

namespace json = boost::json;
namespace nostr = platform::nostr;
using nostr::Event;

namespace {

// A NIP-98 authorization event must hold exactly these seven keys in this order. Because
// std::equal compares both full ranges, a missing or extra key is also refused.
constexpr std::string_view kKeyOrder[] = {"id", "pubkey", "created_at", "kind", "tags", "content", "sig"};

RelayHttpAnswer json_answer(unsigned status, const json::value& body) {
    return RelayHttpAnswer{status, {{"Content-Type", "application/json"}}, platform::json::write_compact(body)};
}

// Every error body is {"error": message}, sent with the given status.
RelayHttpAnswer error_answer(unsigned status, std::string message) {
    return json_answer(status, json::object{{"error", json::string(message)}});
}

// The reason a NIP-98 header is refused, or empty. A request without a body (GET) must carry no
// payload tag; `signer`, when given, must have signed it.
std::string check_nip98(std::string_view encoded, const RelayHttpRequest& request, const std::string& full_url,
                        HttpApiState& state, std::optional<std::string>& device_tag,
                        std::optional<std::string_view> signer = std::nullopt) {
    // Checks run in a fixed order and the first failure is returned: encoding, key order, id and
    // signature, device tag, kind, empty content, expected signer and path signer, then the u,
    // method and payload tags, the nonce and the time.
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
    // device_tag reaches the caller whatever follows. It is none when the event has no device tag
    // and empty when the tag verifies; only a non-empty reason refuses here.
    device_tag = device_tag_problem(*event);
    if (device_tag && !device_tag->empty()) return *device_tag;
    if (event->kind != nostr::kKindHttpAuth) return "authorization event has kind " + std::to_string(event->kind);
    if (!event->content.empty()) return "authorization event has content";
    if (state.options.expected_pubkey && event->pubkey != *state.options.expected_pubkey) return "unexpected signer";
    if (signer && event->pubkey.to_hex() != *signer) return "signed by another key than the agent's";
    // The first u tag must equal full_url byte for byte.
    if (event->first_tag_value("u") != std::optional<std::string_view>(full_url)) return "u tag does not name " + full_url;
    if (event->first_tag_value("method") != std::optional<std::string_view>(request.method)) return "method tag mismatch";
    if (request.method == "GET") {
        if (event->first_tag_value("payload")) return "payload tag on a request without a body";
    } else {
        // A request with a body must bind it: the payload tag carries the hex SHA-256 of the body.
        // Even an empty POST body therefore needs the hash of that empty body.
        const auto payload = platform::hex_encode(platform::sha256(request.body));
        if (event->first_tag_value("payload") != std::optional<std::string_view>(payload)) return "payload tag mismatch";
    }
    auto nonce = event->first_tag_value("nonce");
    if (!nonce || nonce->empty()) return "nonce tag missing";
    // The nonce is recorded before the time check, so an event refused as stale still uses up its
    // nonce. A nonce already in state.nonces is refused as replayed.
    if (!state.nonces.insert(std::string(*nonce)).second) return "nonce replayed";
    const auto now = platform::unix_seconds(*state.options.clock);
    const auto window = state.options.nip98_window.count();
    // The event is accepted inside now ± window: with now at 1000 and a 60-second window,
    // created_at from 940 through 1060 passes.
    if (event->created_at < now - window || event->created_at > now + window) return "authorization event is stale";
    return {};
}

// The reason the request's authorization is refused, or empty.
std::string check_authorization(const RelayHttpRequest& request, const std::string& full_url, HttpApiState& state,
                                std::optional<std::string>& device_tag) {
    // Schemes are matched case-sensitively together with their trailing space, and a bearer
    // request leaves device_tag unset.
    auto header = request.header("Authorization");
    if (!header || header->empty()) return "authorization missing";
    if (header->starts_with("Bearer ")) {
        const std::string token(header->substr(7));
        if (token.empty()) return "bearer token empty";
        if (!token_accepted(state.tokens, state.revoked, token)) return "bearer token not accepted";
        return {};
    }
    if (header->starts_with("Nostr ")) return check_nip98(header->substr(6), request, full_url, state, device_tag);
    return "unknown authorization scheme";
}

// Any element that is not an object rejects the whole body, while "[]" gives no filters and so no
// events.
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
    // The relay's public key appears as self only when the options ask for it.
    if (state.options.nip11_self) document["self"] = json::string(state.relay_key.public_key().to_hex());
    return RelayHttpAnswer{200, {{"Content-Type", "application/nostr+json"}}, platform::json::write_compact(document)};
}

// Only integer entries count, and a kinds value that is not an array names nothing.
bool names_kind(const json::object& filter, std::uint32_t kind) {
    const auto* kinds = filter.if_contains("kinds");
    if (!kinds || !kinds->is_array()) return false;
    for (const auto& k : kinds->get_array()) {
        if (k.is_int64() && k.get_int64() == static_cast<std::int64_t>(kind)) return true;
        if (k.is_uint64() && k.get_uint64() == kind) return true;
    }
    return false;
}

// Looks under the filter key "#" plus the tag name for the tag's value as a string.
bool names_tag(const json::object& filter, const std::pair<std::string, std::string>& tag) {
    const auto* values = filter.if_contains("#" + tag.first);
    if (!values || !values->is_array()) return false;
    for (const auto& v : values->get_array())
        if (v.is_string() && v.get_string() == tag.second) return true;
    return false;
}

// The agent key of "/agents/<64 lower hex>/status", or none.
std::optional<std::string_view> agent_status_key(std::string_view path) {
    constexpr std::string_view kPrefix = "/agents/", kSuffix = "/status";
    if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return std::nullopt;
    const auto key = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
    // An upper-case or wrong-length key means the path is not an agent status path, so the request
    // falls through to the later routes and ends as a 404.
    if (key.size() != 64 || key.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
    return key;
}

// The reason a token endpoint refuses the request, or empty: the client header, then the bearer.
std::string check_token_endpoint(const RelayHttpRequest& request, HttpApiState& state) {
    // The client header is checked first and must equal this value exactly. Its absence answers
    // 400, and any later failure answers 401.
    if (request.header("x-zorv-client") != std::optional<std::string_view>("acp/0.1.0")) return "client header missing";
    auto header = request.header("Authorization");
    if (!header || !header->starts_with("Bearer ")) return "bearer missing";
    const std::string token(header->substr(7));
    if (token.empty() || !token_accepted(state.tokens, state.revoked, token)) return "bearer token not accepted";
    return {};
}

HttpApiResult answer_token_endpoint(const RelayHttpRequest& request, std::string_view path, HttpApiState& state) {
    if (auto refusal = check_token_endpoint(request, state); !refusal.empty()) {
        const unsigned status = refusal == "client header missing" ? 400 : 401;
        const char* code = status == 400 ? "bad_request" : "invalid_token";
        return {json_answer(status, json::object{{"code", code}}), refusal, {}, {}};
    }
    if (path == "/auth/me") {
        json::object body{{"principal_id", json::string(state.options.principal)}};
        if (state.options.principal_owner)
            body["bot"] = json::object{{"owner", json::string(*state.options.principal_owner)}};
        return {json_answer(200, body), {}, {}, {}};
    }
    std::string refusal;
    // The exchange requires the exact Content-Type application/json, so a charset parameter is
    // refused, and a body of exactly {}.
    if (request.header("Content-Type") != std::optional<std::string_view>("application/json"))
        refusal = "content type is not application/json";
    else if (request.body != "{}")
        refusal = "exchange body is not {}";
    if (!refusal.empty()) return {json_answer(400, json::object{{"code", "bad_request"}}), refusal, {}, {}};
    // Minted tokens are numbered from the count so far, so the first exchange gives the bot-token
    // prefix followed by exchanged-1.
    std::string token = std::string(core::kBotTokenPrefix) + "exchanged-" + std::to_string(state.minted.size() + 1);
    state.minted.push_back(token);
    // An empty token set already accepts any token, so the new token is added only when a set is
    // being enforced.
    if (!state.tokens.empty()) state.tokens.insert(token);
    // The minted token is reported as expiring one hour after the relay's clock.
    const auto expires_at = platform::unix_seconds(*state.options.clock) + 3600;
    return {json_answer(200, json::object{{"token", json::string(token)}, {"expires_at", expires_at}}), {}, {}, {}};
}

}  // namespace

// Revocation wins over the accepted set, and an empty accepted set lets through any token that is
// not revoked.
bool token_accepted(const std::set<std::string>& tokens, const std::set<std::string>& revoked, const std::string& token) {
    return !revoked.contains(token) && (tokens.empty() || tokens.contains(token));
}

// Matches a request against an expected path and, optionally, a kind and a tag. A /events body is
// read as one event and other bodies as filters, where one filter naming both the kind and the tag
// is enough.
bool http_request_matches(const HttpMatch& match, const RelayHttpRequest& request) {
    // The query string is cut off before the path comparison.
    const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
    if (path != match.path) return false;
    if (!match.kind && !match.tag) return true;
    if (path == "/events") {
        auto event = nostr::parse_event(request.body);
        if (!event) return false;
        if (match.kind && event->kind != *match.kind) return false;
        if (match.tag && event->first_tag_value(match.tag->first) != std::optional<std::string_view>(match.tag->second))
            return false;
        return true;
    }
    auto filters = read_filters(request.body);
    if (!filters) return false;
    for (const auto& f : *filters)
        if ((!match.kind || names_kind(f, *match.kind)) && (!match.tag || names_tag(f, *match.tag))) return true;
    return false;
}

// Routes in this order: agent status, the token endpoints, the NIP-11 document, then the
// authorized POST endpoints; everything else is 404. The result carries the answer, the refusal
// reason, any stored event and the device tag verdict.
HttpApiResult answer_http(const RelayHttpRequest& request, const std::string& full_url, HttpApiState state) {
    const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
    if (request.method == "GET") {
        // Agent status takes only NIP-98, and the event must be signed by the agent key named in
        // the path. A bearer token is refused as authorization missing.
        if (auto key = agent_status_key(path)) {
            auto header = request.header("Authorization");
            std::optional<std::string> device_tag;
            std::string refusal = !header || !header->starts_with("Nostr ")
                                      ? std::string("authorization missing")
                                      : check_nip98(header->substr(6), request, full_url, state, device_tag, key);
            if (!refusal.empty()) return {error_answer(401, "unauthorized: " + refusal), refusal, {}, device_tag};
            return {state.agent_status, {}, {}, device_tag};
        }
    }
    if ((request.method == "GET" && path == "/auth/me") || (request.method == "POST" && path == "/auth/token/exchange"))
        return answer_token_endpoint(request, path, state);
    if (request.method == "GET" && (path == "/" || path == "/info")) {
        auto accept = request.header("Accept");
        // The NIP-11 document is served only when the Accept header names application/nostr+json;
        // a plain GET of / or /info is 404.
        if (!accept || accept->find("application/nostr+json") == std::string_view::npos)
            return {error_answer(404, "not found"), {}, {}, {}};
        return {nip11_document(state), {}, {}, {}};
    }
    // Only POST reaches /query, /count and /events. Any other method or path is 404 before
    // authorization is checked.
    if (request.method != "POST" || (path != "/query" && path != "/count" && path != "/events"))
        return {error_answer(404, "not found"), {}, {}, {}};
    std::optional<std::string> device_tag;
    if (auto refusal = check_authorization(request, full_url, state, device_tag); !refusal.empty())
        return {error_answer(401, "unauthorized: " + refusal), refusal, {}, device_tag};

    if (path == "/events") {
        auto event = nostr::parse_event(request.body);
        if (!event) return {error_answer(400, "invalid: " + event.error().message), {}, {}, {}};
        // The header exists here, because check_authorization refuses a request without it.
        const bool bearer = request.header("Authorization")->starts_with("Bearer ");
        // Under a bearer token, an event whose sig is_zero and whose id matches its fields is
        // stored without a signature check. Every other event must verify.
        if (!(bearer && event->sig.is_zero() && event->id_matches()))
            if (auto verified = event->verify(); !verified)
                return {error_answer(400, "invalid: " + verified.error().message), {}, {}, {}};
        // The event is returned in the result as well as stored.
        state.store.push_back(*event);
        return {json_answer(200, json::object{{"ok", true}}), {}, std::move(*event), device_tag};
    }
    auto filters = read_filters(request.body);
    if (!filters) return {error_answer(400, "invalid: filters must be a JSON array of objects"), {}, {}, {}};
    if (path == "/count") {
        // A count covers every match: the filters' limits do not cut it.
        for (auto& f : *filters) f.erase("limit");
        const auto counted = query_http_events(state.store, *filters);
        return {json_answer(200, json::object{{"count", counted.size()}}), {}, {}, device_tag};
    }
    const auto events = query_http_events(state.store, *filters);
    // The answer is a JSON array of the events in query_http_events order, newest first.
    std::string body = "[";
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i > 0) body += ',';
        body += nostr::to_json(events[i]);
    }
    body += ']';
    return {RelayHttpAnswer{200, {{"Content-Type", "application/json"}}, std::move(body)}, {}, {}, device_tag};
}

}  // namespace zorv::testing::detail
