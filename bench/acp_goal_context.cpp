// The goal context of a turn (fingerprint and rendering) for trees of 100, 250 and 500 goals (500
// is the tree limit): for the whole tree and for a thread linked to a goal in the middle of it.
// Contexts per second should fall linearly with the tree's size, not with its square.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include <zorv/acp/context/goal_render.hpp>

namespace acp = zorv::acp;
namespace core = zorv::core;

namespace {

const auto kChannel = *zorv::platform::Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");

std::string thread_of(int i) {
    std::string hex = std::to_string(i);
    return std::string(64 - hex.size(), '0') + hex;
}

// Five children per goal, breadth first, short enough that 500 goals stay within the 65,536 bytes
// a fetched tree may have; goal 6 (layer 3) is linked to a thread.
core::GoalTree tree_of(int goals) {
    core::GoalTree tree;
    for (int i = 0; i < goals; ++i) {
        core::GoalNode g;
        g.id = "g" + std::to_string(i);
        if (i > 0) g.parent = "g" + std::to_string((i - 1) / 5);
        g.title = "Goal " + std::to_string(i);
        if (i % 10 == 0) g.note = std::string(40, 'n');
        g.status = i % 4 == 0 ? core::GoalStatus::done : core::GoalStatus::open;
        g.order = i;
        if (i == 6) g.threads = {thread_of(i)};
        tree.nodes.push_back(std::move(g));
    }
    return tree;
}

void BM_BuildGoalContext(benchmark::State& state) {
    const auto tree = tree_of(static_cast<int>(state.range(0)));
    if (!core::serialize_goal_tree(tree)) state.SkipWithError("the tree is larger than a fetched one can be");
    const bool linked = state.range(1) != 0;
    const std::optional<std::string> thread = linked ? std::optional<std::string>(thread_of(6)) : std::nullopt;
    for (auto _ : state) {
        auto context = acp::build_goal_context(tree, kChannel, thread);
        benchmark::DoNotOptimize(context);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(linked ? "thread-linked" : "whole tree");
}
BENCHMARK(BM_BuildGoalContext)
    ->ArgsProduct({{100, 250, 500}, {0, 1}})
    ->ArgNames({"goals", "linked"})
    ->Unit(benchmark::kMicrosecond);

// The two halves apart: the text alone, and the tree written out as its fingerprint.
void BM_RenderGoalContext(benchmark::State& state) {
    const auto tree = tree_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto text = acp::render_goal_context(tree, kChannel, std::nullopt);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderGoalContext)->Arg(100)->Arg(250)->Arg(500)->ArgName("goals")->Unit(benchmark::kMicrosecond);

void BM_SerializeGoalTree(benchmark::State& state) {
    const auto tree = tree_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto text = core::serialize_goal_tree(tree);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerializeGoalTree)->Arg(100)->Arg(250)->Arg(500)->ArgName("goals")->Unit(benchmark::kMicrosecond);

}  // namespace
