// Reading a ChatGPT-subscription event stream of almost 16 MiB (text deltas, then the completed
// response) delivered in 1-byte, 64-byte and 16 KiB chunks. The reader keeps only the unfinished
// line, so the three should differ by a small factor only.
#include <benchmark/benchmark.h>

#include "llm/subscription.hpp"

#include <string>

namespace {

const std::string& plan_stream() {
    static const std::string stream = [] {
        const std::string delta =
            "event: response.output_text.delta\n"
            "data: {\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\",\"output_index\":0,"
            "\"content_index\":0,\"delta\":\"the quick brown fox jumps over the lazy dog \"}\n\n";
        const std::string completed =
            "event: response.completed\n"
            "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\",\"output\":[{\"type\":"
            "\"message\",\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":\"done\"}]}]}}\n\n";
        std::string s;
        s.reserve(zorv::agent::kMaxPlanStreamBytes);
        while (s.size() + delta.size() + completed.size() <= zorv::agent::kMaxPlanStreamBytes) s += delta;
        s += completed;
        return s;
    }();
    return stream;
}

void BM_FeedPlanStream(benchmark::State& state) {
    const std::string& stream = plan_stream();
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        zorv::agent::PlanStreamParser parser;
        bool done = false;
        for (std::size_t at = 0; at < stream.size() && !done; at += chunk) {
            auto step = zorv::agent::feed_plan_stream(parser, std::string_view(stream).substr(at, chunk));
            done = !step || step->has_value();
        }
        if (!done) state.SkipWithError("no final response");
        benchmark::DoNotOptimize(parser);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FeedPlanStream)->Arg(1)->Arg(64)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace
