/*
 * Turns the agent's usage reports into per-turn samples and keeps a baseline for each session.
 * track_session_usage seeds a zero baseline. take_turn_usage_update consumes the turn's stored
 * sample and pricing and moves the baseline forward. take_turn_prompt_usage builds a sample from
 * prompt token counts and a cumulative cost report, turning the cost into a per-turn delta. Both
 * take functions clear the turn's state even when they return no sample. emit_slot_observer_event
 * forwards an agent's records to its observer feed.
 */
#include <zorv/acp/acp_client/session_usage.hpp>

#include <cmath>
#include <utility>

namespace zorv::acp {

void emit_slot_observer_event(AgentProcess& agent, std::string_view kind, platform::json::value payload) {
    // Nothing is emitted without a feed or while the agent is draining.
    if (!agent.observer || agent.draining()) return;
    observer_emit(*agent.observer, kind, agent.agent_index, agent.observer_context, std::move(payload));
}

void track_session_usage(ContextUsageTracker& tracker, const std::string& session_id) {
    SessionUsageBaseline zero;
    zero.totals = UsageCounters{0, 0, 0, 0.0, 0, 0};
    // try_emplace leaves an existing baseline untouched, so repeated calls do not reset a session.
    tracker.baselines.try_emplace(session_id, zero);
}

std::optional<TurnUsageSample> take_turn_usage_update(ContextUsageTracker& tracker) {
    // The turn state is cleared before the early return, so a turn without a sample leaves nothing
    // behind for the next turn.
    tracker.turn_session_id.reset();
    // turn_pricing nests two optionals; value_or flattens an unset outer level to no pricing.
    std::optional<PricingIdentity> pricing = tracker.turn_pricing.value_or(std::nullopt);
    tracker.turn_pricing.reset();
    const bool input_missing = std::exchange(tracker.input_missing, false);
    const bool output_missing = std::exchange(tracker.output_missing, false);
    if (!tracker.turn_sample) return std::nullopt;
    TurnUsageSample sample = std::move(*tracker.turn_sample);
    tracker.turn_sample.reset();
    sample.pricing_identity = std::move(pricing);
    auto& base = tracker.baselines[sample.session_id];
    base.totals = sample.cumulative;
    base.turn_seq = sample.turn_seq;
    // Unreliability only accumulates: once set for a session it stays set, and a missing
    // cumulative counter also sets it.
    base.input_unreliable = input_missing || base.input_unreliable || !sample.cumulative.input_tokens;
    base.output_unreliable = output_missing || base.output_unreliable || !sample.cumulative.output_tokens;
    return sample;
}

std::optional<TurnUsageSample> take_turn_prompt_usage(CumulativeUsageTracker& tracker) {
    tracker.turn_session_id.reset();
    std::optional<PromptUsageRecord> usage = std::move(tracker.prompt_usage);
    tracker.prompt_usage.reset();
    std::optional<std::pair<std::string, double>> cost = std::move(tracker.standard_cost);
    tracker.standard_cost.reset();
    // A late report of another session of the agent would charge this session and could mark it
    // regressed for good: a cost counts only for the session of the prompt usage.
    if (usage && cost && cost->first != usage->session_id) cost.reset();
    if (!usage && !cost) return std::nullopt;

    TurnUsageSample sample;
    sample.session_id = usage ? usage->session_id : cost->first;
    bool tokens = false;
    if (usage) {
        const auto& u = usage->usage;
        std::uint64_t input = 0;
        // Input counts uncached, cache-read and cache-write tokens together: 100 + 20 + 5 gives
        // 125. If either sum overflows, the sample carries no token figures.
        if (!__builtin_add_overflow(u.input_tokens, u.cached_read_tokens.value_or(0), &input) &&
            !__builtin_add_overflow(input, u.cached_write_tokens.value_or(0), &input)) {
            tokens = true;
            sample.turn.input_tokens = input;
            sample.turn.output_tokens = u.output_tokens;
            if (usage->total_trusted) sample.turn.total_tokens = u.total_tokens;
            sample.turn.cached_input_tokens = u.cached_read_tokens;
            sample.turn.cache_write_tokens = u.cached_write_tokens;
        }
    }
    auto& base = tracker.cost_baselines[sample.session_id];
    bool cost_measured = false;
    if (cost) {
        const double amount = cost->second;
        // A first report only sets the baseline. A report of 1.75 after 1.50 gives a delta of
        // 0.25. A report of 1.20 after 1.50 marks the session regressed and drops its baseline,
        // and no branch sets the baseline again after that, so the session yields no further cost
        // deltas.
        if (!base.cost_regressed && base.last_cost && amount >= *base.last_cost) {
            const double delta = amount - *base.last_cost;
            // A non-finite delta is not recorded, but the baseline still moves to the new amount.
            if (std::isfinite(delta)) {
                sample.turn.cost = delta;
                cost_measured = true;
            }
            base.last_cost = amount;
        } else if (base.last_cost && *base.last_cost > amount) {
            base.cost_regressed = true;
            base.last_cost.reset();
        } else if (!base.cost_regressed) {
            base.last_cost = amount;
        }
        sample.cumulative.cost = amount;
    }
    if (!tokens && !cost) return std::nullopt;
    // turn_seq advances only when a sample is returned.
    sample.turn_seq = ++base.turn_seq;
    sample.delta_reliable = tokens || cost_measured;
    return sample;
}

}  // namespace zorv::acp
