// Subscription rule matching per event: 20 rules from a TOML file, 19 with filters that decline
// the event and a last one that accepts it, so every filter runs; and the same filters evaluated
// directly, without the permits and the thread hand-off that guard them.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <zorv/acp/rules/subscription_rules.hpp>
#include <zorv/platform/async.hpp>

namespace acp = zorv::acp;
namespace platform = zorv::platform;

namespace {

// Passed both as the bot's key and as the event's `p` tag.
constexpr std::string_view kBot = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";
constexpr std::string_view kChannel = "0f8b2a4c-1d3e-4f50-8a6b-7c8d9e0f1a2b";

// Each of the 19 rules needs "deploy-i" in the content or a leading "!i". The sample has neither,
// so all 19 decline, and the "last" rule at index 19 accepts.
std::vector<acp::SubscriptionRule> twenty_rules() {
    std::string toml;
    for (int i = 0; i < 19; ++i) {
        toml += "[[rules]]\nname = \"r" + std::to_string(i) + "\"\nchannels = \"all\"\nkinds = [9, 40003]\n" +
                "filter = '(str_contains(content, \"deploy-" + std::to_string(i) +
                "\") || str_starts_with(content, \"!" + std::to_string(i) +
                "\")) && str_len(content) < 2000 && timestamp > 1600000000'\n";
    }
    toml += "[[rules]]\nname = \"last\"\nchannels = \"all\"\nfilter = 'kind == 9 && str_ends_with(content, \"?\")'\n";
    return acp::parse_subscription_rules(toml, "bench.toml").value();
}

platform::nostr::Event sample_event() {
    platform::nostr::Event ev;
    ev.pubkey = platform::nostr::PublicKey::from_hex(std::string(64, 'a')).value();
    ev.created_at = 1700000000;
    ev.kind = 9;
    ev.tags = {{"h", std::string(kChannel)}, {"p", std::string(kBot)}};
    // Ends in "?" and stays well under 2,000 characters, so only the content test decides each
    // filter.
    ev.content = "could someone look at the failing build on main? it started after the last merge?";
    return ev;
}

void BM_EvaluateFilterRules20(benchmark::State& state) {
    const auto rules = twenty_rules();
    const auto event = sample_event();
    const auto channel = platform::Uuid::parse(kChannel).value();
    platform::Runtime rt(2);
    for (auto _ : state) {
        auto m = rt.block_on(acp::evaluate_filter_rules(rules, event, kBot, channel));
        // Any match other than index 19 means a filter accepted or declined wrongly, which would
        // change the work measured.
        if (!m || m->rule_index != 19) state.SkipWithError("unexpected match");
        benchmark::DoNotOptimize(m);
    }
}
// Real time is used because the guarded evaluation hands work to another thread, which the
// caller's CPU time would not count.
BENCHMARK(BM_EvaluateFilterRules20)->UseRealTime();

void BM_CompiledFilters20Unguarded(benchmark::State& state) {
    const auto rules = twenty_rules();
    const auto input = acp::filter_input_from_event(sample_event(), platform::Uuid::parse(kChannel).value());
    for (auto _ : state) {
        // The context is built inside the loop, so each event pays for it as the guarded path
        // does.
        const auto ctx = acp::filter_context(input);
        int matched = 0;
        // An evaluation error counts as a decline; `matched` should end at 1.
        for (const auto& rule : rules) matched += rule.compiled_filter->eval_boolean(ctx).value_or(false);
        benchmark::DoNotOptimize(matched);
    }
}
BENCHMARK(BM_CompiledFilters20Unguarded);

}  // namespace
