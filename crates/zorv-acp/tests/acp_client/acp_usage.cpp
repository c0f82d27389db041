// Usage records read from agents, and the per-turn samples of the two usage trackers.
#include <zorv/acp/acp_client/acp_usage.hpp>
#include <zorv/acp/acp_client/session_usage.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace zorv::acp {
namespace {

namespace json = platform::json;

// The reader's fault, or "" when it read.
template <class T>
std::string fault(const std::expected<T, std::string>& r) {
    // An empty string stands for success, so a case table can compare successes and faults with
    // one equality.
    return r ? std::string() : r.error();
}

// A parse failure is reported but does not stop the test. It yields a default value, and the
// reader's own fault for that value is then what gets compared.
json::value j_acp_usage(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::value();
}

// An update reads either as an object tagged by `sessionUpdate` or as an array `[tag, fields...]`.
// Fields of an unknown tag are not checked, which is why bad `content` and the differently cased
// `Usage_Update` read. Integer fields refuse null, negatives, floats and strings. A positional
// fault names the element index, as in `[1]`.
TEST(UsageRecords, VariantsAndPayloads) {
    // Accepted (empty expectation) or refused with this fault.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"sessionUpdate":"usage_update"})", ""},
        {R"({"sessionUpdate":"usage_update","size":3,"used":1})", ""},  // unknown members are ignored
        {R"({"sessionUpdate":"usage_update","used":null})", "used: invalid type: null, expected u64"},
        {R"({"sessionUpdate":"usage_update","contextLimit":-1})", "contextLimit: invalid value: integer `-1`, expected u64"},
        {R"({"sessionUpdate":"usage_update","accumulatedInputTokens":2.0})",
         "accumulatedInputTokens: invalid type: floating point `2.0`, expected u64"},
        {R"({"sessionUpdate":"usage_update","accumulatedOutputTokens":"12"})",
         R"(accumulatedOutputTokens: invalid type: string "12", expected u64)"},
        {R"({"sessionUpdate":"usage_update","pricingIdentity":{"authority":"a"}})", "pricingIdentity: missing field `model`"},
        {R"({"sessionUpdate":"agent_message_chunk","content":5})", ""},
        {R"({"sessionUpdate":"Usage_Update","used":null})", ""},
        {R"(["agent_message_chunk"])", ""},
        {R"(["agent_message_chunk",5])", "invalid length 1, expected 0 elements in sequence"},
        {R"({"sessionUpdate":7})", "sessionUpdate: invalid type: integer `7`, expected variant identifier"},
        {R"({"used":1})", "missing field `sessionUpdate`"},
        {R"([])", "missing field `sessionUpdate`"},
        {R"(null)", "invalid type: null, expected internally tagged enum WenloSessionUpdateVariant"},
        {R"(["usage_update",1,2,3,4,5,6,0.5])", ""},
        {R"(["usage_update",1,2,3,4,5,6])", "invalid length 6, expected struct UsageUpdatePayload with 10 elements"},
        {R"(["usage_update",1,2])", "invalid length 4, expected struct UsageUpdatePayload with 10 elements"},
        {R"(["usage_update",1,2,3,4,5,6,7,8,"m",null,9])", "invalid length 11, expected 10 elements in sequence"},
        {R"(["usage_update",null,2,3,4,5,6,7])", "[1]: invalid type: null, expected u64"},
    };
    // SCOPED_TRACE adds the input text to any failure inside the loop, so a failing row can be
    // identified.
    for (const auto& [text, fault_text] : cases) {
        SCOPED_TRACE(text);
        auto r = read_wenlo_session_update_variant(j_acp_usage(text));
        if (fault_text.empty()) EXPECT_TRUE(r.has_value()) << fault(r);
        else EXPECT_EQ(fault(r), fault_text);
    }
    // This shows the positional order. The payload's first element is `used`, then
    // `context_limit`, then input tokens. The sixth is cache-write tokens and the seventh is cost;
    // the integer 3 reads into the cost as 3.0. A field left off the end, here the total, reads as
    // nullopt.
    auto payload = read_wenlo_session_update_variant(j_acp_usage(R"(["usage_update",1,2,3,4,5,6,3])"));
    ASSERT_TRUE(payload && std::holds_alternative<UsageUpdatePayload>(*payload));
    const auto& p = std::get<UsageUpdatePayload>(*payload);
    EXPECT_EQ(p.used, 1u);
    EXPECT_EQ(p.context_limit, 2u);
    EXPECT_EQ(p.accumulated_input_tokens, 3u);
    EXPECT_EQ(p.accumulated_cache_write_tokens, 6u);
    EXPECT_EQ(p.accumulated_cost, 3.0);
    EXPECT_EQ(p.accumulated_total_tokens, std::nullopt);
    // An explicit null reads the same as an absent cost.
    auto empty = read_wenlo_session_update_variant(j_acp_usage(R"({"sessionUpdate":"usage_update","accumulatedCost":null})"));
    EXPECT_EQ(std::get<UsageUpdatePayload>(*empty).accumulated_cost, std::nullopt);
}

// The object and array forms of a pricing identity compare equal. The array must have exactly
// three elements, and `cacheClass` is given even when null.
TEST(UsageRecords, PricingPromptUsageAndNotification) {
    EXPECT_EQ(read_pricing_identity(j_acp_usage(R"({"authority":"a","model":"m","cacheClass":null})")),
              read_pricing_identity(j_acp_usage(R"(["a","m",null])")));
    EXPECT_EQ(fault(read_pricing_identity(j_acp_usage(R"(["a","m"])"))), "invalid length 2, expected struct PricingIdentity with 3 elements");
    EXPECT_EQ(fault(read_pricing_identity(j_acp_usage(R"(["a","m",null,1])"))), "invalid length 4, expected 3 elements in sequence");
    EXPECT_EQ(fault(read_pricing_identity(j_acp_usage("5"))), "invalid type: integer `5`, expected struct PricingIdentity");

    // `inputTokens`, `outputTokens` and `totalTokens` are required, and the cached counts may be
    // null. Positionally, four elements are too few and six are too many for the five-field
    // record.
    EXPECT_EQ(fault(read_prompt_response_usage(j_acp_usage(R"({"inputTokens":1,"outputTokens":2})"))), "missing field `totalTokens`");
    EXPECT_EQ(fault(read_prompt_response_usage(j_acp_usage(R"({})"))), "missing field `inputTokens`");
    auto u = read_prompt_response_usage(j_acp_usage(R"({"inputTokens":1,"outputTokens":2,"totalTokens":3,"cachedReadTokens":null})"));
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->cached_read_tokens, std::nullopt);
    EXPECT_EQ(fault(read_prompt_response_usage(j_acp_usage("[1,2,3,null]"))), "invalid length 4, expected struct PromptResponseUsage with 5 elements");
    EXPECT_EQ(fault(read_prompt_response_usage(j_acp_usage("[1,2,3,null,null,6]"))), "invalid length 6, expected fewer elements in array");
    EXPECT_EQ(fault(read_prompt_response_usage(j_acp_usage("null"))), "invalid type: null, expected struct PromptResponseUsage");

    // A notification is `sessionId` and `update`, positionally exactly two elements. A fault
    // inside the update is prefixed with `update.`. Extra object members and an unknown update tag
    // are accepted.
    EXPECT_EQ(fault(read_wenlo_session_update_notification(j_acp_usage(R"(["s"])"))),
              "invalid length 1, expected struct WenloSessionUpdateNotification with 2 elements");
    EXPECT_EQ(fault(read_wenlo_session_update_notification(j_acp_usage(R"(["s",["x"],3])"))),
              "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(fault(read_wenlo_session_update_notification(j_acp_usage(R"({"sessionId":"s","update":{"sessionUpdate":"usage_update","pricingIdentity":{"authority":"a"}}})")))
                  ,
              "update.pricingIdentity: missing field `model`");
    EXPECT_TRUE(read_wenlo_session_update_notification(j_acp_usage(R"({"sessionId":"s","update":{"sessionUpdate":"x"},"extra":1})")).has_value());
}

// Builds a payload with only the accumulated counters, the cost and optionally the total set.
// Every other field keeps its default.
UsageUpdatePayload totals(std::optional<std::uint64_t> in, std::optional<std::uint64_t> out, std::optional<double> cost,
                          std::optional<std::uint64_t> total = std::nullopt) {
    UsageUpdatePayload p;
    p.accumulated_input_tokens = in;
    p.accumulated_output_tokens = out;
    p.accumulated_cost = cost;
    p.accumulated_total_tokens = total;
    return p;
}

// Registering "s" gives it a zero baseline, so the first turn's delta equals the reported totals
// (100, 20, 0.5). Taking the sample moves the baseline to those totals and its `turn_seq` to 1.
TEST(ContextUsageTracker, TurnsMeasuredAgainstTheBaseline) {
    ContextUsageTracker t;
    track_session_usage(t, "s");
    t.begin_turn("s");
    t.record_extension_usage("s", totals(100, 20, 0.5));
    auto first = take_turn_usage_update(t);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->turn.input_tokens, 100u);
    EXPECT_EQ(first->turn.output_tokens, 20u);
    EXPECT_EQ(first->turn.cost, 0.5);
    EXPECT_EQ(first->turn_seq, 1u);
    EXPECT_TRUE(first->delta_reliable);
    EXPECT_EQ(t.baselines["s"].turn_seq, 1u);

    // Two updates in a turn: the later one wins, both against the turn's baseline.
    t.begin_turn("s");
    t.record_extension_usage("s", totals(120, 25, 0.6));
    // Only the last update of the turn counts, measured against the baseline set by turn 1. That
    // gives 150−100=50 input, 30−20=10 output and 0.7−0.5 cost, which is only 0.2 within
    // floating-point error, hence EXPECT_NEAR.
    t.record_extension_usage("s", totals(150, 30, 0.7));
    auto second = take_turn_usage_update(t);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->turn.input_tokens, 50u);
    EXPECT_EQ(second->turn.output_tokens, 10u);
    EXPECT_NEAR(*second->turn.cost, 0.2, 1e-12);
    EXPECT_EQ(second->turn_seq, 2u);

    // Another session's complete update during the turn changes nothing.
    t.begin_turn("s");
    // An update for an unregistered session in the middle of a turn for "s" creates no baseline
    // for it and produces no sample.
    t.record_extension_usage("other", totals(1, 1, std::nullopt));
    EXPECT_FALSE(t.baselines.contains("other"));
    EXPECT_EQ(take_turn_usage_update(t), std::nullopt);

    // Between turns an update becomes the baseline without a sample.
    t.record_extension_usage("s", totals(200, 40, 1.0));
    EXPECT_EQ(t.baselines["s"].totals.input_tokens, 200u);
    EXPECT_EQ(t.baselines["s"].turn_seq, 2u);
}

TEST(ContextUsageTracker, UnreliableCountersAndCosts) {
    ContextUsageTracker t;
    // Never registered: no deltas.
    t.begin_turn("new");
    // A session never registered still yields a sample with turn number 1. It has no token deltas
    // and is marked unreliable.
    t.record_extension_usage("new", totals(10, 5, 0.1));
    auto unregistered = take_turn_usage_update(t);
    EXPECT_EQ(unregistered->turn.input_tokens, std::nullopt);
    EXPECT_FALSE(unregistered->delta_reliable);
    EXPECT_EQ(unregistered->turn_seq, 1u);

    // A missing output counter spoils this and every later turn's token and cost deltas.
    track_session_usage(t, "s");
    t.begin_turn("s");
    // The missing output counter in the first update marks the baseline `output_unreliable`, even
    // though the second update of the turn has one. Input and cost deltas are withdrawn, but the
    // total delta stays (60 − 0 = 60). The next turn, at 375, still has no input delta.
    t.record_extension_usage("s", totals(10, std::nullopt, 0.1, 50));
    t.record_extension_usage("s", totals(20, 5, 0.2, 60));
    auto spoiled = take_turn_usage_update(t);
    EXPECT_EQ(spoiled->turn.input_tokens, std::nullopt);
    EXPECT_EQ(spoiled->turn.cost, std::nullopt);
    EXPECT_EQ(spoiled->turn.total_tokens, 60u);
    EXPECT_TRUE(t.baselines["s"].output_unreliable);
    t.begin_turn("s");
    t.record_extension_usage("s", totals(30, 6, 0.3, 70));
    EXPECT_EQ(take_turn_usage_update(t)->turn.input_tokens, std::nullopt);

    // A cost that went down withdraws the token deltas too.
    track_session_usage(t, "c");
    t.begin_turn("c");
    t.record_extension_usage("c", totals(10, 10, 1.0, 20));
    take_turn_usage_update(t);
    t.begin_turn("c");
    // The cost falls from 1.0 to 0.5, so the input and cost deltas are withdrawn and the sample is
    // unreliable. The total delta is still reported (40 − 20 = 20).
    t.record_extension_usage("c", totals(20, 20, 0.5, 40));
    auto regressed = take_turn_usage_update(t);
    EXPECT_EQ(regressed->turn.input_tokens, std::nullopt);
    EXPECT_EQ(regressed->turn.cost, std::nullopt);
    EXPECT_FALSE(regressed->delta_reliable);
    EXPECT_EQ(regressed->turn.total_tokens, 20u);
}

// A turn carries a pricing identity only when every update in it names the same one. A missing
// identity in any update, or two that differ only in cache class, leaves the turn with none.
TEST(ContextUsageTracker, PricingIdentityOfATurn) {
    const PricingIdentity a{"openai", "gpt", std::nullopt}, b{"openai", "gpt", "x"};
    auto with = [](std::optional<PricingIdentity> p) {
        auto u = totals(1, 1, std::nullopt);
        u.pricing_identity = std::move(p);
        return u;
    };
    const std::vector<std::vector<std::optional<PricingIdentity>>> turns = {{a, a}, {std::nullopt, a}, {a, b}};
    const std::optional<PricingIdentity> expected[] = {a, std::nullopt, std::nullopt};
    ContextUsageTracker t;
    for (std::size_t i = 0; i < turns.size(); ++i) {
        t.begin_turn("s");
        for (const auto& p : turns[i]) t.record_extension_usage("s", with(p));
        EXPECT_EQ(take_turn_usage_update(t)->pricing_identity, expected[i]) << i;
    }
}

TEST(CumulativeUsageTracker, PromptUsageAndStandardCost) {
    CumulativeUsageTracker t;
    t.track_session_cost("s");
    t.begin_turn("s");
    // NaN, infinity and negative costs are ignored. A cost for a session other than the one whose
    // turn is open is dropped too, so `standard_cost` stays empty.
    for (double bad : {std::nan(""), double(INFINITY), -1.0}) t.record_standard_cost("s", bad);
    t.record_standard_cost("other", 0.3);
    EXPECT_EQ(t.standard_cost, std::nullopt);
    t.record_standard_cost("s", 0.5);
    PromptResponseUsage u{100, 20, 120, 50, std::nullopt};
    // The total is not trusted, so the turn has no total. The input is 100 plus the fourth field
    // 50, giving 150. The cost delta is 0.5 against the zero baseline from `track_session_cost`.
    t.record_prompt_usage("s", u, false);
    auto first = take_turn_prompt_usage(t);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->turn.input_tokens, 150u);
    EXPECT_EQ(first->turn.total_tokens, std::nullopt);  // not trusted
    EXPECT_EQ(first->turn.cost, 0.5);
    EXPECT_EQ(first->cumulative.cost, 0.5);
    EXPECT_EQ(first->turn_seq, 1u);
    EXPECT_TRUE(first->delta_reliable);

    t.begin_turn("s");
    // Cost-only turn: 0.75 − 0.5 = 0.25, still reliable, and the turn number advances to 2.
    t.record_standard_cost("s", 0.75);
    auto second = take_turn_prompt_usage(t);
    EXPECT_EQ(second->turn.cost, 0.25);
    EXPECT_TRUE(second->delta_reliable);
    EXPECT_EQ(second->turn_seq, 2u);

    t.begin_turn("s");
    // 0.6 is below the 0.75 baseline, so the turn cost is withdrawn. The cumulative cost still
    // reports 0.6, and the baseline records `cost_regressed`.
    t.record_standard_cost("s", 0.6);
    auto regressed = take_turn_prompt_usage(t);
    EXPECT_EQ(regressed->turn.cost, std::nullopt);
    EXPECT_EQ(regressed->cumulative.cost, 0.6);
    EXPECT_FALSE(regressed->delta_reliable);
    EXPECT_TRUE(t.cost_baselines["s"].cost_regressed);

    // Overflowing token sums leave no sample without a cost; nothing at all gives none.
    t.begin_turn("s");
    // UINT64_MAX plus the cached 1 overflows, so no token figures are produced, and with no cost
    // there is no sample at all.
    t.record_prompt_usage("s", PromptResponseUsage{UINT64_MAX, 1, 1, 1, std::nullopt}, true);
    EXPECT_EQ(take_turn_prompt_usage(t), std::nullopt);
    t.begin_turn("s");
    EXPECT_EQ(take_turn_prompt_usage(t), std::nullopt);
    t.begin_turn("s");
    // With the total trusted, the reported 3 is passed through as the turn total.
    t.record_prompt_usage("s", PromptResponseUsage{1, 2, 3, std::nullopt, std::nullopt}, true);
    EXPECT_EQ(take_turn_prompt_usage(t)->turn.total_tokens, 3u);
}

TEST(CumulativeUsageTracker, PromptPathCases) {
    constexpr std::uint64_t kMax = UINT64_MAX;
    struct Case {
        const char* name;
        // Each case sets up a fresh tracker, so every sample it yields is turn 1.
        bool registered;  // "s" has a zero cost baseline
        std::optional<PromptResponseUsage> usage;  // for session "s"
        bool total_trusted;
        std::optional<std::pair<std::string, double>> cost;
        bool sample;
        std::optional<std::uint64_t> input, total;
        std::optional<double> turn_cost, cumulative_cost;
        bool reliable;
        std::optional<double> baseline_after;  // of "s"
    };
    const Case cases[] = {
        {"claude family: cache figures join the input, no total", true, PromptResponseUsage{100, 20, 120, 50, std::nullopt},
         false, std::nullopt, true, 150, std::nullopt, std::nullopt, std::nullopt, true, 0.0},
        {"codex family keeps the total", true, PromptResponseUsage{100, 20, 120, std::nullopt, 5}, true, std::nullopt, true,
         105, 120, std::nullopt, std::nullopt, true, 0.0},
        {"overflow without a cost: no sample", true, PromptResponseUsage{kMax, 1, 1, 1, std::nullopt}, true, std::nullopt,
         false, {}, {}, {}, {}, false, 0.0},
        {"overflow with a cost: only the cost", true, PromptResponseUsage{kMax - 1, 1, 1, std::nullopt, 2}, true,
         std::make_pair(std::string("s"), 0.5), true, std::nullopt, std::nullopt, 0.5, 0.5, true, 0.5},
        {"nothing reported", true, std::nullopt, false, std::nullopt, false, {}, {}, {}, {}, false, 0.0},
        {"cost of an unregistered session only sets its baseline", false, std::nullopt, false,
         std::make_pair(std::string("s"), 0.4), true, std::nullopt, std::nullopt, std::nullopt, 0.4, false, 0.4},
        {"cost of another session than the prompt's is discarded", true, PromptResponseUsage{10, 1, 11, std::nullopt,
         std::nullopt}, false, std::make_pair(std::string("other"), 0.9), true, 10, std::nullopt, std::nullopt,
         std::nullopt, true, 0.0},
        {"discarded without prompt tokens too", true, PromptResponseUsage{kMax, 1, 1, 1, std::nullopt}, false,
         std::make_pair(std::string("other"), 0.9), false, {}, {}, {}, {}, false, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CumulativeUsageTracker t;
        if (c.registered) t.track_session_cost("s");
        // The pending report and cost are assigned directly, bypassing the recorders, so only
        // `take_turn_prompt_usage` is exercised.
        if (c.usage) t.prompt_usage = PromptUsageRecord{*c.usage, "s", c.total_trusted};
        t.standard_cost = c.cost;
        // Taking a sample consumes both pending fields, creates no baseline for "other" and never
        // marks "s" regressed, whatever the case.
        auto sample = take_turn_prompt_usage(t);
        EXPECT_EQ(t.prompt_usage, std::nullopt);
        EXPECT_EQ(t.standard_cost, std::nullopt);
        EXPECT_FALSE(t.cost_baselines.contains("other"));
        if (c.baseline_after) {
            EXPECT_EQ(t.cost_baselines["s"].last_cost, c.baseline_after);
        }
        EXPECT_FALSE(t.cost_baselines["s"].cost_regressed);
        ASSERT_EQ(sample.has_value(), c.sample);
        if (!sample) continue;
        EXPECT_EQ(sample->session_id, "s");
        EXPECT_EQ(sample->turn.input_tokens, c.input);
        EXPECT_EQ(sample->turn.total_tokens, c.total);
        EXPECT_EQ(sample->turn.cost, c.turn_cost);
        EXPECT_EQ(sample->cumulative.cost, c.cumulative_cost);
        EXPECT_EQ(sample->delta_reliable, c.reliable);
        EXPECT_EQ(sample->turn_seq, 1u);
        if (!c.input) {
            EXPECT_EQ(sample->turn.output_tokens, std::nullopt);
        }
    }

    // A late report of another session never marks this one regressed.
    CumulativeUsageTracker t;
    t.track_session_cost("s");
    t.prompt_usage = PromptUsageRecord{PromptResponseUsage{1, 1, 2, std::nullopt, std::nullopt}, "s", false};
    t.standard_cost = std::make_pair(std::string("s"), 2.0);
    take_turn_prompt_usage(t);
    t.prompt_usage = PromptUsageRecord{PromptResponseUsage{1, 1, 2, std::nullopt, std::nullopt}, "s", false};
    t.standard_cost = std::make_pair(std::string("other"), 1.0);
    take_turn_prompt_usage(t);
    t.prompt_usage = PromptUsageRecord{PromptResponseUsage{1, 1, 2, std::nullopt, std::nullopt}, "s", false};
    t.standard_cost = std::make_pair(std::string("s"), 2.5);
    auto third = take_turn_prompt_usage(t);
    EXPECT_EQ(third->turn.cost, 0.5);
    EXPECT_EQ(third->turn_seq, 3u);
}

}  // namespace
}  // namespace zorv::acp
