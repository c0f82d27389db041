// Usage that agents report: the records read from the Wenlo extension notification and from a
// prompt's result, and the two per-connection trackers that turn them into per-turn samples.
#pragma once

#include <zorv/platform/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace zorv::acp {

// ---- records read from the agent ----

struct PricingIdentity {
    std::string authority;
    std::string model;
    std::optional<std::string> cache_class;
    friend bool operator==(const PricingIdentity&, const PricingIdentity&) = default;
};

struct UsageUpdatePayload {
    std::uint64_t used = 0;
    std::uint64_t context_limit = 0;
    std::optional<std::uint64_t> accumulated_input_tokens;
    std::optional<std::uint64_t> accumulated_output_tokens;
    std::optional<std::uint64_t> accumulated_cached_input_tokens;
    std::optional<std::uint64_t> accumulated_cache_write_tokens;
    std::optional<double> accumulated_cost;
    std::optional<std::uint64_t> accumulated_total_tokens;
    std::optional<std::string> model;
    std::optional<PricingIdentity> pricing_identity;
};

struct PromptResponseUsage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t total_tokens = 0;
    std::optional<std::uint64_t> cached_read_tokens;
    std::optional<std::uint64_t> cached_write_tokens;
};

struct OtherSessionUpdate {};
using WenloSessionUpdateVariant = std::variant<UsageUpdatePayload, OtherSessionUpdate>;

struct WenloSessionUpdateNotification {
    std::string session_id;
    WenloSessionUpdateVariant update;
};

// Readers: the record, or the reader's fault text (which only reaches debug logs).
std::expected<PricingIdentity, std::string> read_pricing_identity(const platform::json::value& v);
std::expected<PromptResponseUsage, std::string> read_prompt_response_usage(const platform::json::value& v);
std::expected<WenloSessionUpdateVariant, std::string> read_wenlo_session_update_variant(const platform::json::value& v);
std::expected<WenloSessionUpdateNotification, std::string> read_wenlo_session_update_notification(
    const platform::json::value& v);

// ---- trackers ----

struct UsageCounters {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> total_tokens;
    std::optional<double> cost;
    std::optional<std::uint64_t> cached_input_tokens;
    std::optional<std::uint64_t> cache_write_tokens;
    friend bool operator==(const UsageCounters&, const UsageCounters&) = default;
};

struct SessionUsageBaseline {
    UsageCounters totals;
    std::uint64_t turn_seq = 0;
    bool input_unreliable = false;
    bool output_unreliable = false;
};

struct TurnUsageSample {
    UsageCounters turn;
    UsageCounters cumulative;
    std::string session_id;
    std::optional<std::string> model;
    std::optional<PricingIdentity> pricing_identity;
    std::uint64_t turn_seq = 0;
    bool delta_reliable = false;
};

// Fed by the Wenlo extension usage updates.
struct ContextUsageTracker {
    std::optional<std::string> turn_session_id;
    std::optional<TurnUsageSample> turn_sample;
    // Unset (nullopt) until an update of the turn's session came; then its identity or none.
    std::optional<std::optional<PricingIdentity>> turn_pricing;
    std::map<std::string, SessionUsageBaseline> baselines;
    bool input_missing = false;
    bool output_missing = false;

    void begin_turn(const std::string& session_id);
    void record_extension_usage(const std::string& session_id, const UsageUpdatePayload& payload);
};

struct PromptUsageRecord {
    PromptResponseUsage usage;
    std::string session_id;
    bool total_trusted = false;
};

struct SessionCostBaseline {
    std::optional<double> last_cost;
    std::uint64_t turn_seq = 0;
    bool cost_regressed = false;
};

// Fed by the usage of prompt results and the cost of standard usage updates.
struct CumulativeUsageTracker {
    std::optional<std::string> turn_session_id;
    std::optional<PromptUsageRecord> prompt_usage;
    std::optional<std::pair<std::string, double>> standard_cost;
    std::map<std::string, SessionCostBaseline> cost_baselines;

    void begin_turn(const std::string& session_id);
    void record_standard_cost(const std::string& session_id, double amount);
    void record_prompt_usage(const std::string& session_id, const PromptResponseUsage& usage, bool total_trusted);
    void track_session_cost(const std::string& session_id);
};

}  // namespace zorv::acp
