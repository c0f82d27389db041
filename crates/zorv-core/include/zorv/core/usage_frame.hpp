// The per-turn usage report (content of kind 44200 events): the record, its exact JSON form,
// the check of its cost fields, and its sealing for the owner.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <zorv/core/observer_frame.hpp>

namespace zorv::core {

enum class TurnStopReason { end_turn, max_tokens, cancelled, error, unknown };

struct TurnUsageTotals {
    std::optional<std::uint64_t> input_tokens = {};
    std::optional<std::uint64_t> output_tokens = {};
    std::optional<std::uint64_t> total_tokens = {};
    std::optional<double> cost_usd = {};
    std::optional<std::uint64_t> cache_read_tokens = {};   // member left out when absent
    std::optional<std::uint64_t> cache_write_tokens = {};  // member left out when absent
};

struct PricingIdentity {
    std::string authority;
    std::string model;
    std::optional<std::string> cache_class = {};  // member left out when absent
};

struct TurnUsageFrame {
    std::string harness;
    std::optional<std::string> model = {};
    std::optional<std::string> channel_id = {};
    std::optional<std::string> session_id = {};
    std::optional<std::string> turn_id = {};
    std::optional<std::uint64_t> turn_seq = {};
    std::string timestamp;
    std::optional<TurnUsageTotals> turn = {};
    std::optional<TurnUsageTotals> cumulative = {};
    bool delta_reliable = false;
    std::optional<TurnStopReason> stop_reason = {};
    std::optional<PricingIdentity> pricing_identity = {};  // member left out when absent
};

std::string_view stop_reason_name(TurnStopReason reason);

// Compact JSON, members in the record's order (appending to `out`).
void serialize_turn_usage_totals(const TurnUsageTotals& totals, std::string& out);
void serialize_pricing_identity(const PricingIdentity& identity, std::string& out);
std::string serialize_turn_usage_frame(const TurnUsageFrame& frame);

// Both costs, where present, must be finite and not negative: `InvalidPayloadField`.
std::expected<void, FrameError> validate_turn_usage_costs(const TurnUsageFrame& frame);

// Checks the costs, then seals the JSON form for the owner; the result is the event's content.
std::expected<std::string, FrameError> build_turn_usage_frame(const platform::nostr::SecretKey& bot,
                                                              const platform::nostr::PublicKey& owner,
                                                              const TurnUsageFrame& frame,
                                                              const NonceSource& nonce = {});

}  // namespace zorv::core
