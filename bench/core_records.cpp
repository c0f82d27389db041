// Hot paths of the core records: verifying fetched events, sealing and opening frames, and the
// per-turn goal tree read and walk.
#include <benchmark/benchmark.h>

#include <zorv/core/goal_tree.hpp>
#include <zorv/core/observer_frame.hpp>
#include <zorv/core/sign.hpp>
#include <zorv/core/verify.hpp>

namespace core = zorv::core;
namespace nostr = zorv::platform::nostr;
namespace json = zorv::platform::json;

namespace {

// Two fixed keys parsed from hex; the dereference assumes both parse. kBot signs events and seals
// frames, and kOwner is the frame's recipient.
const auto kBot = *nostr::SecretKey::from_hex("32dc9122289de8d8b04003bcaab45d4189b2cc95186729e0cf2fcd197734ce92");
const auto kOwner = *nostr::SecretKey::from_hex("4f9cc8cf389a77be000d8062e245b5e4741291db749aa98c74399f0a1cad83e6");

void BM_VerifyEventStrict(benchmark::State& state) {
    // The content length comes from the argument. The event is signed once outside the loop, so
    // only strict verification is timed.
    core::EventTemplate tmpl{9, std::string(static_cast<std::size_t>(state.range(0)), 'x'), {{"h", "c"}}, true};
    const auto event = *core::sign_with_identity(core::SigningIdentity::key(kBot), tmpl);
    for (auto _ : state) benchmark::DoNotOptimize(core::verify_event_strict(event));
}
BENCHMARK(BM_VerifyEventStrict)->Arg(200)->Arg(64 * 1024);

void BM_SealFrame(benchmark::State& state) {
    const json::value record = {{"type", "text"}, {"text", std::string(static_cast<std::size_t>(state.range(0)), 'x')}};
    // Seals from kBot to kOwner's public key. The larger argument is 64 * 1000, not the 64 * 1024
    // used for verification.
    for (auto _ : state) benchmark::DoNotOptimize(core::seal_frame(kBot, kOwner.public_key(), record));
}
BENCHMARK(BM_SealFrame)->Arg(200)->Arg(64 * 1000);

void BM_OpenFrame(benchmark::State& state) {
    const json::value record = {{"type", "text"}, {"text", std::string(static_cast<std::size_t>(state.range(0)), 'x')}};
    // Only the sender's pubkey and the sealed content are set, which is all open_frame gets
    // besides the owner's key.
    nostr::Event event;
    event.pubkey = kBot.public_key();
    event.content = *core::seal_frame(kBot, kOwner.public_key(), record);
    for (auto _ : state) benchmark::DoNotOptimize(core::open_frame(kOwner, event));
}
BENCHMARK(BM_OpenFrame)->Arg(200)->Arg(64 * 1000);

// 500 goals: a chain 128 layers deep with the rest spread below the first layers.
std::string large_goal_tree() {
    core::GoalTree tree;
    for (int i = 0; i < 500; ++i) {
        core::GoalNode node;
        node.id = "g" + std::to_string(i);
        // Goals 1 to 127 each hang under the one before, forming the chain g0 to g127. From goal
        // 128 on, the parent is g(i % 100): g250 goes under g50 and g199 under g99.
        if (i > 0) node.parent = "g" + std::to_string(i < 128 ? i - 1 : i % 100);
        node.title = "Goal number " + std::to_string(i);
        // The order cycles through 0 to 12, so many siblings share an order value: g2 and g15 both
        // get 1.
        node.order = (i * 7) % 13;
        tree.nodes.push_back(std::move(node));
    }
    return *core::serialize_goal_tree(tree);
}

void BM_GoalTreeParse(benchmark::State& state) {
    // The tree is serialized once outside the loop, so only parsing is timed.
    const std::string text = large_goal_tree();
    for (auto _ : state) benchmark::DoNotOptimize(core::parse_goal_tree(text));
}
BENCHMARK(BM_GoalTreeParse);

void BM_GoalTreeWalk(benchmark::State& state) {
    const auto tree = *core::parse_goal_tree(large_goal_tree());
    // The tree is parsed once and only the walk is timed; its size keeps the result alive.
    for (auto _ : state) benchmark::DoNotOptimize(core::walk_goal_tree(tree).size());
}
BENCHMARK(BM_GoalTreeWalk);

}  // namespace
