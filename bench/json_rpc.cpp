// Strict parse and compact write of one 1 MiB JSON-RPC line, the size of a large agent message.
#include <zorv/platform/json.hpp>

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>

using namespace zorv::platform;

namespace {

// A session/update notification: one long text with escapes and non-ASCII, plus many small records.
std::string make_line() {
    // Builds one session/update notification, then pads it to exactly 1 MiB of compact JSON.
    json::object update;
    update["sessionUpdate"] = "agent_message_chunk";
    std::string text;
    while (text.size() < 700 * 1024) text += "Line with \"quotes\", a tab\t, naïve café ✓ and a path C:\\tmp\\x.\n";
    update["content"] = json::object{{"type", "text"}, {"text", text}};
    json::array entries;
    // 2600 small records mixing an int, a string, a double, a bool and an array holding a null.
    for (int i = 0; entries.size() < 2600; ++i) {
        entries.push_back(json::object{{"id", i},
                                       {"title", "tool call " + std::to_string(i)},
                                       {"cost", 0.0123 * i},
                                       {"done", i % 2 == 0},
                                       {"tags", json::array{"a", "b", nullptr}}});
    }
    update["entries"] = std::move(entries);
    json::object msg{{"jsonrpc", "2.0"}, {"method", "session/update"}};
    msg["params"] = json::object{{"sessionId", "9f0c3a52-7f5e-4b1e-9d1a-0c2b7e4f8a11"}, {"update", std::move(update)}};
    // Pad the text so that the whole line is 1 MiB.
    std::string line = json::write_compact(msg);
    auto& padded = msg["params"].as_object()["update"].as_object()["content"].as_object()["text"].as_string();
    // An 'x' needs no escape, so each appended character adds exactly one output byte and the
    // second write comes to 1 << 20 bytes.
    padded.append(std::string((1u << 20) - line.size(), 'x'));
    return json::write_compact(msg);
}

const std::string& line() {
    // Built once, then shared by every bench in this file.
    static const std::string l = make_line();
    return l;
}

void BM_StrictParse(benchmark::State& state) {
    for (auto _ : state) {
        // Parses the whole line with the platform parser on each iteration.
        auto v = json::parse(line());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line().size()));
    state.counters["line_bytes"] = static_cast<double>(line().size());
}

void BM_CompactWrite(benchmark::State& state) {
    // Parsed once outside the loop, so only writing is timed.
    const auto v = *json::parse(line());
    std::string out;
    for (auto _ : state) {
        // clear keeps the string's capacity, so after the first iteration the writes reuse one
        // buffer.
        out.clear();
        json::write_compact(v, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line().size()));
}

void BM_SortedWrite(benchmark::State& state) {
    const auto v = *json::parse(line());
    std::string out;
    for (auto _ : state) {
        out.clear();
        // The same as the compact write, but through write_sorted.
        json::write_sorted(v, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line().size()));
}

// Boost.JSON's own parse and serialize, for scale.
void BM_BoostParse(benchmark::State& state) {
    for (auto _ : state) {
        auto v = boost::json::parse(line());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line().size()));
}

void BM_BoostSerialize(benchmark::State& state) {
    const auto v = boost::json::parse(line());
    for (auto _ : state) {
        // serialize returns a new string on each iteration instead of filling a reused buffer.
        auto s = boost::json::serialize(v);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line().size()));
}

}  // namespace

// Registered outside the unnamed namespace; the names still resolve within this file.
BENCHMARK(BM_StrictParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortedWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostSerialize)->Unit(benchmark::kMillisecond);
