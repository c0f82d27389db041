/*
 * Accounts one model response into a turn's usage totals and pricing slot, and builds the client's
 * usage notification. account_response adds the counts and records the reported input against the
 * history's current size. It then feeds round_identity's result to PricingSlot::observe.
 */
#include "turn_usage.hpp"

#include <zorv/agent/config/config.hpp>
#include <zorv/agent/protocol/wire.hpp>

namespace zorv::agent {

// A one-way state machine. The first round sets or withdraws the identity, and later rounds keep
// it only while authority and model both match. So rounds A, B, A end withdrawn and never return
// to A.
void PricingSlot::observe(const std::optional<PricingIdentity>& round) {
    switch (state_) {
    case State::Unset:
        if (round) {
            set(*round);
        } else {
            state_ = State::Withdrawn;
        }
        return;
    case State::Set:
        if (!round || round->authority != identity_->authority || round->model != identity_->model) {
            state_ = State::Withdrawn;
            identity_.reset();
        }
        return;
    case State::Withdrawn: return;
    }
}

std::optional<PricingIdentity> round_identity(const LlmResponse& response, std::string_view base_url) {
    if (!response.served_model) return std::nullopt;
    auto host = known_provider_host(base_url);
    if (!host) return std::nullopt;
    return PricingIdentity{std::move(*host), *response.served_model, std::nullopt};
}

bool account_response(const LlmResponse& response, UsageTotals& turn, PricingSlot& pricing, Conversation& conversation,
                      std::string_view base_url) {
    const TokenUsage& u = response.usage;
    // An overflowing input count makes the turn's input invalid and leaves the conversation's
    // reported input as it was.
    if (response.input_tokens_overflow) {
        turn.input = UsageCount::invalid();
    } else if (u.input_tokens) {
        turn.input.add_reported(*u.input_tokens);
        conversation.reported_input_tokens = *u.input_tokens;
        // The size is taken before the response enters the history, so it matches the input the
        // provider counted.
        conversation.history_bytes_at_report = history_cost(conversation.history);
    }
    if (u.output_tokens) turn.output.add_reported(*u.output_tokens);
    // A round reporting nothing leaves the total, cache counts and pricing slot as they were.
    if (!u.input_tokens && !u.output_tokens && !response.input_tokens_overflow) return false;

    // A kind of count that a reporting round leaves out can no longer be trusted for the turn.
    auto add_or_forget = [](UsageCount& acc, const std::optional<std::uint64_t>& n) {
        if (n) {
            acc.add_reported(*n);
        } else {
            acc = UsageCount::invalid();
        }
    };
    // For example, if total is reported as 100 in one round and is absent in the next, the turn's
    // total becomes invalid for the rest of the turn.
    add_or_forget(turn.total, u.total_tokens);
    add_or_forget(turn.cached_input, u.cached_input_tokens);
    add_or_forget(turn.cache_write, u.cache_write_tokens);
    pricing.observe(round_identity(response, base_url));
    return true;
}

boost::json::value usage_update_notification(std::string_view session_id, const UsageTotals& before,
                                             const UsageTotals& turn, std::string_view model,
                                             const PricingSlot& pricing) {
    // Works on a copy, so neither the session's totals nor the turn's are changed.
    UsageTotals combined = before;
    combined.add(turn);
    return build_extension_session_update(session_id, build_usage_update(combined, model, pricing.identity()));
}

}  // namespace zorv::agent
