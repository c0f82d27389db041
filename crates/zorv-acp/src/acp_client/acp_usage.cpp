// Reading the usage records (object or positional array forms, with the shared fault texts) and the
// per-turn arithmetic of the two usage trackers.
#include <zorv/acp/acp_client/acp_usage.hpp>

#include <zorv/platform/json_reader.hpp>

#include <algorithm>
#include <cmath>

namespace zorv::acp {

namespace pj = platform::json;
using pj::Cursor;
using pj::ReadError;

namespace {

// Struct and enum names that the readers put into their fault texts. kTag names the member holding
// a session update's kind in object form; in array form the kind is element 0.
constexpr std::string_view kPricingText = "struct PricingIdentity";
constexpr std::string_view kPromptUsageText = "struct PromptResponseUsage";
constexpr std::string_view kNotificationText = "struct WenloSessionUpdateNotification";
constexpr std::string_view kVariantText = "internally tagged enum WenloSessionUpdateVariant";
constexpr std::string_view kTag = "sessionUpdate";

// Turns a reader fault into the text that each public read function returns as its unexpected
// value.
std::string fault(const ReadError& e) { return pj::to_string(e); }

// The array form must have exactly 3 elements. A shorter array is reported against the struct, a
// longer one against "3 elements in sequence", so [a, b] fails with length 2. authority and model
// are required, cacheClass is optional.
std::optional<ReadError> read_pricing(const Cursor& c, PricingIdentity& out) {
    if (const auto* a = c.get().if_array()) {
        if (a->size() < 3) return c.fail(pj::invalid_length(a->size(), "struct PricingIdentity with 3 elements"));
        if (a->size() > 3) return c.fail(pj::invalid_length(a->size(), "3 elements in sequence"));
    }
    const pj::RecordShape shape{kPricingText, "struct PricingIdentity with 3 elements"};
    auto r = pj::read_record(c, shape, pj::required_field("authority", out.authority),
                             pj::required_field("model", out.model), pj::optional_field("cacheClass", out.cache_class));
    if (!r) return r.error();
    return std::nullopt;
}

// JSON null clears the output. Any other value is read into a temporary, so a failed read leaves
// the output as it was.
std::optional<ReadError> read_optional_pricing(const Cursor& c, std::optional<PricingIdentity>& out) {
    if (c.get().is_null()) {
        out.reset();
        return std::nullopt;
    }
    PricingIdentity p;
    if (auto e = read_pricing(c, p)) return e;
    out = std::move(p);
    return std::nullopt;
}

// The payload's members, from the variant's object (its tag skipped) or from the elements after
// the kind of its array form.
std::optional<ReadError> read_payload(const Cursor& c, UsageUpdatePayload& out) {
    // The tuple is in array-form order: element 1 feeds used, element 7 accumulatedCost, element
    // 10 pricingIdentity. The object form reads the same fields by name.
    auto fields = std::make_tuple(
        pj::optional_field("used", out.used), pj::optional_field("contextLimit", out.context_limit),
        pj::optional_field("accumulatedInputTokens", out.accumulated_input_tokens),
        pj::optional_field("accumulatedOutputTokens", out.accumulated_output_tokens),
        pj::optional_field("accumulatedCachedInputTokens", out.accumulated_cached_input_tokens),
        pj::optional_field("accumulatedCacheWriteTokens", out.accumulated_cache_write_tokens),
        pj::optional_field("accumulatedCost", out.accumulated_cost),
        pj::optional_field("accumulatedTotalTokens", out.accumulated_total_tokens),
        pj::optional_field("model", out.model),
        pj::optional_field("pricingIdentity", out.pricing_identity, read_optional_pricing));
    if (const auto* a = c.get().if_array()) {
        // Positions after the kind; the array form must reach at least `accumulatedCost`.
        const std::size_t given = a->empty() ? 0 : a->size() - 1;
        // Seven to ten values after the kind are accepted. With exactly seven,
        // accumulatedTotalTokens, model and pricingIdentity are not read and keep whatever out
        // already held.
        if (given < 7) return c.fail(pj::invalid_length(std::max<std::size_t>(given, 4), "struct UsageUpdatePayload with 10 elements"));
        if (given > 10) return c.fail(pj::invalid_length(given, "10 elements in sequence"));
        std::optional<ReadError> err;
        std::size_t i = 0;
        // Reads field i from element i + 1, while positions remain and no earlier field has
        // failed. i advances on every call so that each field stays matched to its position.
        auto step = [&](auto& f) {
            if (!err && i < given) err = f.read(c.element(i + 1, (*a)[i + 1]));
            ++i;
        };
        // The fold calls step once per field, left to right, so the first failure is the one
        // returned.
        std::apply([&](auto&... f) { (step(f), ...); }, fields);
        return err;
    }
    pj::RecordShape shape{"struct UsageUpdatePayload"};
    shape.tag = kTag;
    auto r = std::apply([&](auto&... f) { return pj::read_record(c, shape, f...); }, fields);
    if (!r) return r.error();
    return std::nullopt;
}

// The value must be an object or an array. Its kind decides the result: only usage_update carries
// a payload, and any other kind becomes OtherSessionUpdate.
std::optional<ReadError> read_variant(const Cursor& c, WenloSessionUpdateVariant& out) {
    const pj::value& v = c.get();
    if (!v.is_object() && !v.is_array()) return c.fail_type(kVariantText);
    // An empty array has no kind to read, so the tag is reported as missing before read_tag runs.
    if (const auto* a = v.if_array(); a && a->empty()) return c.fail(pj::missing_field(kTag));
    auto kind = pj::read_tag(c, kTag, kVariantText);
    if (!kind) return kind.error();
    if (*kind == "usage_update") {
        UsageUpdatePayload p;
        if (auto e = read_payload(c, p)) return e;
        out = std::move(p);
        return std::nullopt;
    }
    // Any other kind carries no data, so its array form may hold only the kind: [kind, x] reports
    // 1 element where 0 are wanted. An object of such a kind is accepted whatever else it
    // contains.
    if (const auto* a = v.if_array(); a && a->size() > 1)
        return c.fail(pj::invalid_length(a->size() - 1, "0 elements in sequence"));
    out = OtherSessionUpdate{};
    return std::nullopt;
}

// An array longer than 2 fails at once. Both sessionId and update are required, and update goes
// through read_variant.
std::optional<ReadError> read_notification(const Cursor& c, WenloSessionUpdateNotification& out) {
    if (const auto* a = c.get().if_array(); a && a->size() > 2)
        return c.fail(pj::invalid_length(a->size(), "fewer elements in array"));
    const pj::RecordShape shape{kNotificationText, "struct WenloSessionUpdateNotification with 2 elements"};
    auto r = pj::read_record(c, shape, pj::required_field("sessionId", out.session_id),
                             pj::required_field("update", out.update, read_variant));
    if (!r) return r.error();
    return std::nullopt;
}

// `a - b` when both are there and `a` did not go down.
std::optional<std::uint64_t> grown(const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b) {
    if (a && b && *a >= *b) return *a - *b;
    return std::nullopt;
}

// Copies the six accumulated counters that the trackers compare; used, contextLimit, model and
// pricing are not included.
UsageCounters totals_of(const UsageUpdatePayload& p) {
    UsageCounters c;
    c.input_tokens = p.accumulated_input_tokens;
    c.output_tokens = p.accumulated_output_tokens;
    c.total_tokens = p.accumulated_total_tokens;
    c.cost = p.accumulated_cost;
    c.cached_input_tokens = p.accumulated_cached_input_tokens;
    c.cache_write_tokens = p.accumulated_cache_write_tokens;
    return c;
}

}  // namespace

std::expected<PricingIdentity, std::string> read_pricing_identity(const pj::value& v) {
    PricingIdentity p;
    // The public readers all start from a fresh cursor on the given value and turn a ReadError
    // into its text.
    if (auto e = read_pricing(Cursor(v), p)) return std::unexpected(fault(*e));
    return p;
}

std::expected<PromptResponseUsage, std::string> read_prompt_response_usage(const pj::value& v) {
    const Cursor c(v);
    if (const auto* a = v.if_array()) {
        // The array form must hold exactly 5 elements. The first three token counts are required;
        // the two cache counts are optional.
        if (a->size() < 5) return std::unexpected(fault(c.fail(pj::invalid_length(a->size(), "struct PromptResponseUsage with 5 elements"))));
        if (a->size() > 5) return std::unexpected(fault(c.fail(pj::invalid_length(a->size(), "fewer elements in array"))));
    }
    PromptResponseUsage u;
    const pj::RecordShape shape{kPromptUsageText, "struct PromptResponseUsage with 5 elements"};
    auto r = pj::read_record(c, shape, pj::required_field("inputTokens", u.input_tokens),
                             pj::required_field("outputTokens", u.output_tokens),
                             pj::required_field("totalTokens", u.total_tokens),
                             pj::optional_field("cachedReadTokens", u.cached_read_tokens),
                             pj::optional_field("cachedWriteTokens", u.cached_write_tokens));
    if (!r) return std::unexpected(fault(r.error()));
    return u;
}

std::expected<WenloSessionUpdateVariant, std::string> read_wenlo_session_update_variant(const pj::value& v) {
    // The output starts as OtherSessionUpdate because read_variant assigns it only on success.
    WenloSessionUpdateVariant out = OtherSessionUpdate{};
    if (auto e = read_variant(Cursor(v), out)) return std::unexpected(fault(*e));
    return out;
}

std::expected<WenloSessionUpdateNotification, std::string> read_wenlo_session_update_notification(const pj::value& v) {
    // Starts with an empty session id and OtherSessionUpdate; these are replaced only when reading
    // succeeds.
    WenloSessionUpdateNotification n{std::string(), OtherSessionUpdate{}};
    if (auto e = read_notification(Cursor(v), n)) return std::unexpected(fault(*e));
    return n;
}

// ---- ContextUsageTracker ----

void ContextUsageTracker::begin_turn(const std::string& session_id) {
    // baselines[] creates an entry when the session has none yet. The no-turn branch of
    // record_extension_usage ORs into these flags, so recording a baseline later does not clear
    // them.
    if ((input_missing || output_missing) && turn_session_id) {
        // The previous turn was never taken: its missing counters still mark the baseline.
        auto& b = baselines[*turn_session_id];
        if (input_missing) b.input_unreliable = true;
        if (output_missing) b.output_unreliable = true;
    }
    // An empty turn_pricing means that no update has been seen in this turn.
    turn_session_id = session_id;
    turn_sample.reset();
    turn_pricing.reset();
    input_missing = false;
    output_missing = false;
}

void ContextUsageTracker::record_extension_usage(const std::string& session_id, const UsageUpdatePayload& payload) {
    const UsageCounters now = totals_of(payload);
    // With no turn running, the update becomes the session's baseline. A counter it lacks marks
    // that side unreliable, and the mark stays.
    if (!turn_session_id) {
        auto& b = baselines[session_id];
        b.totals = now;
        b.input_unreliable = b.input_unreliable || !now.input_tokens;
        b.output_unreliable = b.output_unreliable || !now.output_tokens;
        return;
    }
    if (*turn_session_id != session_id) {
        // Not attributed to the running turn; only a missing counter leaves a mark.
        if (now.input_tokens && now.output_tokens) return;
        // baselines[] creates the entry if it is missing, so the mark holds even for a session
        // that has no totals yet.
        auto& b = baselines[session_id];
        if (!now.input_tokens) b.input_unreliable = true;
        if (!now.output_tokens) b.output_unreliable = true;
        return;
    }
    // The missing flags stay set for the rest of the turn. One update without a counter blocks a
    // reliable delta for every later update until begin_turn.
    if (!now.input_tokens) input_missing = true;
    if (!now.output_tokens) output_missing = true;

    const auto it = baselines.find(session_id);
    const SessionUsageBaseline* base = it == baselines.end() ? nullptr : &it->second;
    TurnUsageSample sample;
    // One more than the baseline's turn_seq, or 1 for a session that has no baseline.
    sample.turn_seq = base ? base->turn_seq + 1 : 1;
    // A token delta needs a baseline, no unreliable mark on either side, and both counters present
    // during the whole turn.
    if (base && !base->input_unreliable && !base->output_unreliable && !input_missing && !output_missing) {
        const auto in = grown(now.input_tokens, base->totals.input_tokens);
        const auto out = grown(now.output_tokens, base->totals.output_tokens);
        if (in && out) {
            sample.turn.input_tokens = in;
            sample.turn.output_tokens = out;
            sample.delta_reliable = true;
            // Example: baseline input 100, output 40, cost 0.10, and now input 150, output 55,
            // cost 0.12, gives 50, 15 and 0.02, marked reliable. If either cost is absent, the
            // tokens stay reliable and the turn's cost stays unset.
            if (now.cost && base->totals.cost) {
                if (*now.cost >= *base->totals.cost) {
                    sample.turn.cost = *now.cost - *base->totals.cost;
                } else {
                    // A cost that went down puts the whole delta in doubt.
                    sample.turn.input_tokens.reset();
                    sample.turn.output_tokens.reset();
                    sample.delta_reliable = false;
                }
            }
        }
    }
    // Total and cache deltas depend only on a baseline existing, not on the token delta being
    // reliable. Each is empty if it went down or is absent.
    if (base) {
        sample.turn.total_tokens = grown(now.total_tokens, base->totals.total_tokens);
        sample.turn.cached_input_tokens = grown(now.cached_input_tokens, base->totals.cached_input_tokens);
        sample.turn.cache_write_tokens = grown(now.cache_write_tokens, base->totals.cache_write_tokens);
    }
    // The first update of the turn fixes the pricing, which may be none. After that, an update
    // whose pricing is absent or different clears it to "seen but no single pricing", and it stays
    // cleared for the rest of the turn.
    if (!turn_pricing) {
        turn_pricing = payload.pricing_identity;
    } else if (turn_pricing->has_value() && !(payload.pricing_identity && *payload.pricing_identity == **turn_pricing)) {
        turn_pricing->reset();
    }
    // Each update replaces the turn's sample, so the sample reflects the last update of the
    // session in this turn.
    sample.cumulative = now;
    sample.session_id = session_id;
    sample.model = payload.model;
    turn_sample = std::move(sample);
}

// ---- CumulativeUsageTracker ----

void CumulativeUsageTracker::begin_turn(const std::string& session_id) {
    // Selects the session and forgets the previous turn's cost and prompt usage.
    turn_session_id = session_id;
    standard_cost.reset();
    prompt_usage.reset();
}

void CumulativeUsageTracker::record_standard_cost(const std::string& session_id, double amount) {
    // NaN, infinities and negative amounts are dropped. So is any amount for a session other than
    // the one passed to begin_turn. A later valid amount replaces an earlier one.
    if (!std::isfinite(amount) || amount < 0) return;
    if (turn_session_id != session_id) return;
    standard_cost.emplace(session_id, amount);
}

void CumulativeUsageTracker::record_prompt_usage(const std::string& session_id, const PromptResponseUsage& usage,
                                                 bool total_trusted) {
    if (turn_session_id != session_id) return;
    // Kept only for the turn's session; the most recent call wins.
    prompt_usage = PromptUsageRecord{usage, session_id, total_trusted};
}

void CumulativeUsageTracker::track_session_cost(const std::string& session_id) {
    // try_emplace never overwrites, so a session that is already tracked keeps its baseline, and a
    // new one starts at zero.
    cost_baselines.try_emplace(session_id, SessionCostBaseline{0.0, 0, false});
}

}  // namespace zorv::acp
