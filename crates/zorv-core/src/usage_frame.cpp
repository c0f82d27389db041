/*
 * Writes per-turn usage records as JSON by hand and seals them as observer frames.
 * serialize_turn_usage_frame writes its members in a fixed order and hands token totals to
 * serialize_turn_usage_totals and pricing to serialize_pricing_identity. build_turn_usage_frame
 * first rejects any negative or non-finite cost, then passes the text to seal_frame_json for size
 * checking and encryption.
 */
#include <zorv/core/usage_frame.hpp>

#include <charconv>
#include <cmath>

#include <zorv/platform/json.hpp>

#include "text.hpp"

namespace zorv::core {

namespace {

// Optional members are always written, as null when absent, so readers see every key; members that
// are left out when absent use write_member_name instead.
template <class T, class Write>
void write_optional(std::string& out, std::string_view name, const std::optional<T>& value, Write write) {
    out += '"';
    out += name;
    out += "\":";
    if (value) {
        write(*value);
    } else {
        out += "null";
    }
}

void write_member_name(std::string& out, std::string_view name) {
    out += '"';
    out += name;
    out += "\":";
}

// Plain decimal without exponent and without a trailing ".0", as the cost message shows it.
std::string plain_decimal(double d) {
    // NaN and the infinities have no fixed-point form, so they get fixed names; buf is wide enough
    // for the roughly 309 integer digits of the largest finite double.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[400];
    // With no precision given, to_chars gives the shortest round-trip digits, so 3.0 prints as "3"
    // and 0.25 as "0.25".
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::expected<void, FrameError> check_cost(const std::optional<TurnUsageTotals>& totals, std::string_view field) {
    if (!totals || !totals->cost_usd) return {};
    const double cost = *totals->cost_usd;
    // !(cost < 0) lets -0.0 through, and isfinite catches NaN and the infinities. Example: a turn
    // cost of -1.5 gives "turn.costUsd must be finite and non-negative (got -1.5)".
    if (std::isfinite(cost) && !(cost < 0)) return {};
    return std::unexpected(FrameError{FrameError::Kind::InvalidPayloadField,
                                      std::string(field) + " must be finite and non-negative (got " +
                                          plain_decimal(cost) + ")"});
}

}  // namespace

std::string_view stop_reason_name(TurnStopReason reason) {
    switch (reason) {
        case TurnStopReason::end_turn: return "end_turn";
        case TurnStopReason::max_tokens: return "max_tokens";
        case TurnStopReason::cancelled: return "cancelled";
        case TurnStopReason::error: return "error";
        case TurnStopReason::unknown: return "unknown";
    }
    return "unknown";
}

// Example: with only input_tokens = 10 set, this writes
// {"inputTokens":10,"outputTokens":null,"totalTokens":null,"costUsd":null}; the cache counts
// appear only when present.
void serialize_turn_usage_totals(const TurnUsageTotals& totals, std::string& out) {
    const auto number = [&](std::uint64_t n) { out += std::to_string(n); };
    out += '{';
    write_optional(out, "inputTokens", totals.input_tokens, number);
    out += ',';
    write_optional(out, "outputTokens", totals.output_tokens, number);
    out += ',';
    write_optional(out, "totalTokens", totals.total_tokens, number);
    out += ',';
    // A cost that is not finite has no JSON number: written null (the platform writer does so).
    write_optional(out, "costUsd", totals.cost_usd, [&](double d) { platform::json::write_double(d, out); });
    if (totals.cache_read_tokens) {
        out += ',';
        write_member_name(out, "cacheReadTokens");
        number(*totals.cache_read_tokens);
    }
    if (totals.cache_write_tokens) {
        out += ',';
        write_member_name(out, "cacheWriteTokens");
        number(*totals.cache_write_tokens);
    }
    out += '}';
}

void serialize_pricing_identity(const PricingIdentity& identity, std::string& out) {
    out += "{\"authority\":";
    detail::append_json_string(out, identity.authority);
    out += ",\"model\":";
    detail::append_json_string(out, identity.model);
    if (identity.cache_class) {
        out += ",\"cacheClass\":";
        detail::append_json_string(out, *identity.cache_class);
    }
    out += '}';
}

// Every member from harness through stopReason is always present, with null for absent optionals;
// only pricingIdentity is left out when unset. Strings use the same escaping as Nostr event ids.
std::string serialize_turn_usage_frame(const TurnUsageFrame& frame) {
    std::string out;
    out.reserve(256);
    const auto text = [&](const std::string& s) { detail::append_json_string(out, s); };
    const auto totals = [&](const TurnUsageTotals& t) { serialize_turn_usage_totals(t, out); };
    out += "{\"harness\":";
    text(frame.harness);
    out += ',';
    write_optional(out, "model", frame.model, text);
    out += ',';
    write_optional(out, "channelId", frame.channel_id, text);
    out += ',';
    write_optional(out, "sessionId", frame.session_id, text);
    out += ',';
    write_optional(out, "turnId", frame.turn_id, text);
    out += ',';
    write_optional(out, "turnSeq", frame.turn_seq, [&](std::uint64_t n) { out += std::to_string(n); });
    out += ",\"timestamp\":";
    text(frame.timestamp);
    out += ',';
    write_optional(out, "turn", frame.turn, totals);
    out += ',';
    write_optional(out, "cumulative", frame.cumulative, totals);
    out += ",\"deltaReliable\":";
    out += frame.delta_reliable ? "true" : "false";
    out += ',';
    // Written as the quoted name, e.g. "stopReason":"max_tokens".
    write_optional(out, "stopReason", frame.stop_reason, [&](TurnStopReason r) {
        out += '"';
        out += stop_reason_name(r);
        out += '"';
    });
    if (frame.pricing_identity) {
        out += ',';
        write_member_name(out, "pricingIdentity");
        serialize_pricing_identity(*frame.pricing_identity, out);
    }
    out += '}';
    return out;
}

std::expected<void, FrameError> validate_turn_usage_costs(const TurnUsageFrame& frame) {
    // turn is checked before cumulative, so when both are bad the error names turn.costUsd.
    if (auto r = check_cost(frame.turn, "turn.costUsd"); !r) return r;
    return check_cost(frame.cumulative, "cumulative.costUsd");
}

std::expected<std::string, FrameError> build_turn_usage_frame(const platform::nostr::SecretKey& bot,
                                                              const platform::nostr::PublicKey& owner,
                                                              const TurnUsageFrame& frame,
                                                              const NonceSource& nonce) {
    // Validation comes before serialization, so on this route a non-finite cost never reaches the
    // null-writing path.
    if (auto r = validate_turn_usage_costs(frame); !r) return std::unexpected(r.error());
    return seal_frame_json(bot, owner, serialize_turn_usage_frame(frame), nonce);
}

}  // namespace zorv::core
