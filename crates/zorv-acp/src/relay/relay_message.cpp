// Relay frames in and out: reading a relay frame into a RelayMessage, the error texts, and the
// exact text of every frame the client writes (compact, object keys in ascending byte order).
#include "relay_internal.hpp"

#include <zorv/platform/json.hpp>

#include <algorithm>
#include <charconv>

namespace zorv::acp {

namespace json = platform::json;
using platform::nostr::Event;

// The transport error's message is copied into text so relay_error_display can show it, while the
// whole WebSocketError stays in the websocket member for callers that need more than the message.
RelayError RelayError::web_socket(platform::WebSocketError e) {
    RelayError out;
    out.kind = Kind::WebSocket;
    out.text = e.message;
    out.websocket = std::move(e);
    return out;
}

// Kinds that carry detail append their text to a fixed label; NoAuthChallenge, ConnectionClosed
// and Timeout ignore text and always read the same.
std::string relay_error_display(const RelayError& error) {
    switch (error.kind) {
        case RelayError::Kind::WebSocket: return "WebSocket error: " + error.text;
        case RelayError::Kind::Json: return "JSON error: " + error.text;
        case RelayError::Kind::AuthFailed: return "Auth failed: " + error.text;
        case RelayError::Kind::NoAuthChallenge: return "No auth challenge received";
        case RelayError::Kind::ConnectionClosed: return "Connection closed";
        case RelayError::Kind::Timeout: return "Timeout";
        case RelayError::Kind::Http: return "HTTP error: " + error.text;
        case RelayError::Kind::UnexpectedMessage: return "Unexpected message: " + error.text;
    }
    // Reached only for a kind value outside the listed enumerators, which then displays like a
    // closed connection.
    return "Connection closed";
}

namespace {

// The element at `i` when it is a JSON string.
const json::string* string_at(const json::array& a, std::size_t i) {
    // Null covers both an index past the end and a non-string element, so callers test one pointer
    // for either case.
    if (i >= a.size() || !a[i].is_string()) return nullptr;
    return &a[i].get_string();
}

// A missing or non-string optional element, such as an OK's message or a NOTICE's text, becomes an
// empty string rather than a parse failure.
std::string text_or_empty(const json::array& a, std::size_t i) {
    const auto* s = string_at(a, i);
    return s ? std::string(*s) : std::string();
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// May return text.size() when only whitespace remains, so every caller checks the index against
// the size before reading.
std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_json_space(text[at])) ++at;
    return at;
}

// The common EVENT frame, ["EVENT","<subscription id>",{event}], read in one pass without a
// document in between. Nothing else: a subscription id with escapes or beyond printable ASCII, an
// event object with other members, a fourth element or any fault leave the frame to the full
// reader, which accepts all that this one does and gives the errors.
std::optional<relay_msg::Event> read_plain_event_frame(std::string_view text) {
    constexpr std::string_view kHead = "\"EVENT\"";
    std::size_t at = skip_space(text, 0);
    if (at >= text.size() || text[at] != '[') return std::nullopt;
    at = skip_space(text, at + 1);
    if (text.substr(at, kHead.size()) != kHead) return std::nullopt;
    at = skip_space(text, at + kHead.size());
    if (at >= text.size() || text[at] != ',') return std::nullopt;
    at = skip_space(text, at + 1);
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    // The subscription id is sliced raw, so it must contain no escapes: any control byte,
    // backslash or byte above 0x7e hands the frame to the full reader, which decodes it properly.
    const std::size_t sub_start = ++at;
    for (; at < text.size() && text[at] != '"'; ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x20 || c == '\\' || c > 0x7e) return std::nullopt;
    }
    // The closing quote was never found, so the frame is unterminated.
    if (at >= text.size()) return std::nullopt;
    const auto sub = text.substr(sub_start, at - sub_start);
    at = skip_space(text, at + 1);
    if (at >= text.size() || text[at] != ',') return std::nullopt;
    at = skip_space(text, at + 1);
    // The event reader parses an object at the start of the remaining text and reports in used how
    // many bytes it consumed, which locates the closing bracket.
    auto event = platform::nostr::parse_leading_event(text.substr(at));
    if (!event) return std::nullopt;
    at = skip_space(text, at + event->used);
    // Only a closing bracket and trailing whitespace may follow the event: for
    // ["EVENT","s",{...},1] the ',' found here returns nullopt, and the full reader handles the
    // fourth element.
    if (at >= text.size() || text[at] != ']' || skip_space(text, at + 1) != text.size()) return std::nullopt;
    return relay_msg::Event{std::string(sub), std::move(event->event)};
}

// Upper-case hex is refused, so an id written as "AB…" is not reported in the head.
bool is_lower_hex_key(std::string_view text) {
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The text of a plain member of the event object that ends before the cut: a number running into
// the cut may go on beyond it.
std::optional<std::string_view> whole_member(std::string_view event, std::string_view name) {
    // A value that reaches the end of the cut prefix may be truncated: "kind":44100 cut after "44"
    // would otherwise read as kind 44, so such a value counts as absent.
    auto value = json::top_level_member_text(event, name);
    if (!value || value->data() + value->size() >= event.data() + event.size()) return std::nullopt;
    return value;
}

std::optional<std::string> hex_key_member(std::string_view event, std::string_view name) {
    const auto value = whole_member(event, name);
    // The member text includes its quotes, so 66 bytes means a 64-character key; substr(1, 64)
    // strips the quotes.
    if (!value || value->size() != 66 || !is_lower_hex_key(value->substr(1, 64))) return std::nullopt;
    return std::string(value->substr(1, 64));
}

}  // namespace

// Fills as much of the head as the prefix allows and returns at the first thing it cannot read,
// leaving the remaining fields empty.
OversizedMessageHead read_oversized_head(std::string_view prefix) {
    OversizedMessageHead head;
    constexpr std::string_view kWord = "\"EVENT\"";
    std::size_t at = skip_space(prefix, 0);
    if (at >= prefix.size() || prefix[at] != '[') return head;
    at = skip_space(prefix, at + 1);
    if (prefix.substr(at, kWord.size()) != kWord) return head;
    at = skip_space(prefix, at + kWord.size());
    if (at >= prefix.size() || prefix[at] != ',') return head;
    at = skip_space(prefix, at + 1);
    if (at >= prefix.size() || prefix[at] != '"') return head;
    std::size_t sub_end = at + 1;
    while (sub_end < prefix.size() && prefix[sub_end] != '"') sub_end += prefix[sub_end] == '\\' ? 2 : 1;
    if (sub_end >= prefix.size()) return head;
    head.subscription_id = std::string(prefix.substr(at + 1, sub_end - at - 1));
    at = skip_space(prefix, sub_end + 1);
    if (at >= prefix.size() || prefix[at] != ',') return head;
    at = skip_space(prefix, at + 1);
    if (at >= prefix.size() || prefix[at] != '{') return head;
    // The offset of the event object's opening brace within the prefix.
    head.event_at = at;
    const auto event = prefix.substr(at);
    head.event_id = hex_key_member(event, "id");
    head.author = hex_key_member(event, "pubkey");
    if (const auto kind = whole_member(event, "kind")) {
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(kind->data(), kind->data() + kind->size(), n);
        // The kind is set only when the whole member text is digits, so "-1" or "1.5" leave it
        // unset.
        if (ec == std::errc() && end == kind->data() + kind->size()) head.kind = n;
    }
    return head;
}

// The single-pass reader is tried first; any frame it declines is parsed as a full document, which
// also produces the error texts.
RelayResult<RelayMessage> parse_relay_message(std::string_view text) {
    if (auto event = read_plain_event_frame(text)) return std::move(*event);
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(RelayError::json(parsed.error().message));
    if (!parsed->is_array()) return std::unexpected(RelayError::json("expected a JSON array, found " + std::string(json::type_name(*parsed))));
    const auto& a = parsed->get_array();
    const auto* word = string_at(a, 0);
    // When the first element is not a string, the error carries the whole frame text.
    if (!word) return std::unexpected(RelayError::unexpected_message(std::string(text)));
    auto whole_frame = [&] { return std::unexpected(RelayError::unexpected_message(std::string(text))); };

    const std::string_view type(*word);
    if (type == "EVENT") {
        const auto* sub = string_at(a, 1);
        if (!sub || a.size() < 3) return whole_frame();
        // The event reader checks every field as it reads the object's own text.
        auto event = platform::nostr::parse_event(json::write_compact(a[2]));
        if (!event) return std::unexpected(RelayError::json(event.error().message));
        return relay_msg::Event{std::string(*sub), std::move(*event)};
    }
    if (type == "OK") {
        const auto* id = string_at(a, 1);
        if (!id) return whole_frame();
        // Only a literal true counts as accepted; a missing or non-boolean third element reads as
        // a refusal.
        const bool accepted = a.size() > 2 && a[2].is_bool() && a[2].get_bool();
        return relay_msg::Ok{std::string(*id), accepted, text_or_empty(a, 3)};
    }
    if (type == "EOSE") {
        const auto* sub = string_at(a, 1);
        if (!sub) return whole_frame();
        return relay_msg::Eose{std::string(*sub)};
    }
    if (type == "CLOSED") {
        const auto* sub = string_at(a, 1);
        if (!sub) return whole_frame();
        return relay_msg::Closed{std::string(*sub), text_or_empty(a, 2)};
    }
    // A NOTICE without text still parses, with an empty message.
    if (type == "NOTICE") return relay_msg::Notice{text_or_empty(a, 1)};
    if (type == "AUTH") {
        const auto* challenge = string_at(a, 1);
        if (!challenge) return whole_frame();
        return relay_msg::Auth{std::string(*challenge)};
    }
    // Unknown types report just the type word, not the frame.
    return std::unexpected(RelayError::unexpected_message("unknown message type: " + std::string(type)));
}

// Only the first "retry in " is considered: "rate-limited: retry in 30s" gives 30, while "retry in
// soon" gives nullopt.
std::optional<std::uint64_t> parse_retry_in_secs(std::string_view reason) {
    constexpr std::string_view kPhrase = "retry in ";
    const auto at = reason.find(kPhrase);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = reason.substr(at + kPhrase.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, value);
    // Digits too many for a 64-bit value make from_chars fail, which returns nullopt rather than a
    // wrapped number.
    if (ec != std::errc() || end != rest.data() + digits) return std::nullopt;
    return value;
}

namespace relay_detail {

std::string channel_subscription_id(const Uuid& channel) { return "ch-" + channel.to_string(); }

// Ids without the "ch-" prefix, such as the membership and observer-control subscriptions, or with
// an unparseable rest, are not channel subscriptions.
std::optional<Uuid> channel_from_subscription_id(std::string_view text) {
    if (!text.starts_with("ch-")) return std::nullopt;
    auto id = Uuid::parse(text.substr(3));
    if (!id) return std::nullopt;
    return *id;
}

std::uint64_t unix_now(const platform::Clock& clock) {
    const auto secs = platform::unix_seconds(clock);
    // A clock before the epoch yields negative seconds, clamped to 0 so the unsigned result cannot
    // wrap.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t since_to_send(std::optional<std::uint64_t> since, const platform::Clock& clock) {
    if (!since) return unix_now(clock);
    // For example since 100 sends 95, while 5 or 3 send 0; without a since, the current time is
    // sent, so no history is requested.
    return *since > 5 ? *since - 5 : 0;
}

// Keys are written in ascending byte order by hand, matching the sorted output of the REQ frames;
// an event without tags writes "tags":[].
void write_event_object(const Event& event, std::string& out) {
    out += R"({"content":)";
    json::write_string(event.content, out);
    out += R"(,"created_at":)";
    out += std::to_string(event.created_at);
    out += R"(,"id":")";
    out += event.id.to_hex();
    out += R"(","kind":)";
    out += std::to_string(event.kind);
    out += R"(,"pubkey":")";
    out += event.pubkey.to_hex();
    out += R"(","sig":")";
    out += event.sig.to_hex();
    out += R"(","tags":[)";
    for (std::size_t i = 0; i < event.tags.size(); ++i) {
        if (i) out += ',';
        out += '[';
        for (std::size_t j = 0; j < event.tags[i].size(); ++j) {
            if (j) out += ',';
            json::write_string(event.tags[i][j], out);
        }
        out += ']';
    }
    out += "]}";
}

namespace {
std::string framed(std::string_view word, const Event& event) {
    std::string out;
    // The reservation is an estimate for the fixed fields plus the content; longer tags simply
    // grow the string.
    out.reserve(256 + event.content.size());
    out += "[\"";
    out += word;
    out += "\",";
    write_event_object(event, out);
    out += ']';
    return out;
}

// write_sorted orders object keys, so the filter comes out as "#h", "#p", "kinds", "since"
// whatever order the callers insert them in.
std::string req_frame(std::string_view subscription_id, json::object filter) {
    json::array frame;
    frame.emplace_back("REQ");
    frame.emplace_back(json::string(subscription_id));
    frame.emplace_back(std::move(filter));
    return json::write_sorted(frame);
}

json::array one_text(std::string_view text) {
    json::array a;
    a.emplace_back(json::string(text));
    return a;
}
}  // namespace

std::string event_frame(const Event& event) { return framed("EVENT", event); }
std::string auth_event_frame(const Event& event) { return framed("AUTH", event); }

std::string channel_req_frame(const Uuid& channel, const ChannelFilter& filter, std::string_view bot_pubkey,
                              std::uint64_t since_sent) {
    json::object f;
    // Each tag filter is a one-element array, so the subscription matches only events tagged with
    // this channel.
    f["#h"] = one_text(channel.to_string());
    // With require_mention, the relay sends only events that also tag the bot's pubkey.
    if (filter.require_mention) f["#p"] = one_text(bot_pubkey);
    if (filter.kinds) {
        json::array kinds;
        // Kinds are widened to unsigned 64-bit so they are written as JSON integers.
        for (auto k : *filter.kinds) kinds.emplace_back(static_cast<std::uint64_t>(k));
        f["kinds"] = std::move(kinds);
    }
    // since_sent is already the value to send, as produced by since_to_send, and is not adjusted
    // here.
    f["since"] = since_sent;
    return req_frame(channel_subscription_id(channel), std::move(f));
}

std::string membership_req_frame(std::string_view bot_pubkey, std::uint64_t since_sent) {
    json::object f;
    f["#p"] = one_text(bot_pubkey);
    // The membership subscription always asks for this fixed pair of kinds addressed to the bot.
    f["kinds"] = json::array{std::uint64_t{44100}, std::uint64_t{44101}};
    f["since"] = since_sent;
    return req_frame(kMembershipSub, std::move(f));
}

std::string observer_control_req_frame(std::string_view bot_pubkey, std::uint64_t since_sent) {
    json::object f;
    f["#p"] = one_text(bot_pubkey);
    f["kinds"] = json::array{std::uint64_t{kObserverFrameKind}};
    f["since"] = since_sent;
    return req_frame(kObserverControlSub, std::move(f));
}

// A CLOSE frame has no object, so compact output needs no key sorting.
std::string close_frame(std::string_view subscription_id) {
    json::array frame;
    frame.emplace_back("CLOSE");
    frame.emplace_back(json::string(subscription_id));
    return json::write_compact(frame);
}

}  // namespace relay_detail
}  // namespace zorv::acp
