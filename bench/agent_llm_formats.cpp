// Building and serialising one request body of each provider format for a history of 10,000
// messages (about 16 MiB, with tool calls and images), the history size measures, and reading a
// Chat Completions reply of N tool calls that all share one id (or that have distinct ids). The
// `peak_MiB` counter is the most memory one build and serialisation held at once. With glibc's
// defaults the first benchmark of the process maps its large buffers afresh on every round and pays
// the page faults (about 10x here); MALLOC_MMAP_THRESHOLD_=67108864 shows the steady state.
#include <benchmark/benchmark.h>

#include "llm/anthropic.hpp"
#include "llm/chat.hpp"
#include "llm/responses.hpp"

#include <zorv/platform/json.hpp>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void note_alloc(void* p) {
    if (!p) return;
    const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
    auto peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

void note_free(void* p) {
    if (p) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}

}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void operator delete(void* p) noexcept {
    note_free(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    note_free(p);
    std::free(p);
}

namespace {

using namespace zorv::agent;

const std::vector<ChatMessage>& history() {
    static const std::vector<ChatMessage> h = [] {
        std::vector<ChatMessage> out;
        out.reserve(10000);
        const std::string prose(380, 'p');
        const std::string image(24 * 1024, 'A');
        for (int i = 0; out.size() < 10000; ++i) {
            const std::string n = std::to_string(i);
            out.push_back(UserMessage{"message " + n + ": " + prose});
            boost::json::object args{{"path", "src/file_" + n + ".cpp"}, {"line", i}, {"context", prose.substr(0, 120)}};
            out.push_back(AssistantMessage{"working on " + n, {ToolCall{"call_" + n + "_a", "read", args, {}},
                                                               ToolCall{"call_" + n + "_b", "grep", args, {}}},
                                           {}});
            out.push_back(ToolMessage{"call_" + n + "_a", {TextPart{std::string(900, 'r')}}, false});
            std::vector<ContentPart> parts{TextPart{"shot " + n}};
            if (i % 5 == 0) parts.push_back(ImagePart{image, "image/png"});
            out.push_back(ToolMessage{"call_" + n + "_b", std::move(parts), false});
        }
        return out;
    }();
    return h;
}

const std::vector<ToolDefinition>& tools() {
    static const std::vector<ToolDefinition> t = [] {
        std::vector<ToolDefinition> out;
        for (const char* name : {"read", "grep", "write"})
            out.push_back(ToolDefinition{name, "a tool", boost::json::object{{"type", "object"}}});
        return out;
    }();
    return t;
}

AgentConfig config() {
    AgentConfig c;
    c.prompt_caching = true;
    return c;
}

template <class Build>
void run(benchmark::State& state, Build build) {
    const auto& h = history();
    const AgentConfig c = config();
    std::int64_t peak = 0;
    std::size_t bytes = 0;
    // One untimed round first: the allocator's first large blocks come fresh from the kernel.
    benchmark::DoNotOptimize(zorv::platform::json::write_sorted(boost::json::value(build(c, h))).size());
    for (auto _ : state) {
        const auto base = g_live.load();
        g_peak.store(base);
        std::string text = zorv::platform::json::write_sorted(boost::json::value(build(c, h)));
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
        peak = std::max(peak, g_peak.load() - base);
    }
    state.counters["body_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    state.counters["history_MiB"] = static_cast<double>(history_bytes(h)) / (1024.0 * 1024.0);
}

void BM_ChatBody(benchmark::State& state) {
    run(state, [](const AgentConfig& c, const std::vector<ChatMessage>& h) {
        return build_chat_request(c, "system prompt", h, tools(), "model", Effort::High);
    });
}
BENCHMARK(BM_ChatBody)->Unit(benchmark::kMillisecond);

void BM_AnthropicBody(benchmark::State& state) {
    run(state, [](const AgentConfig& c, const std::vector<ChatMessage>& h) {
        return build_anthropic_request(c, "system prompt", h, tools(), "model", std::nullopt, "anthropic");
    });
}
BENCHMARK(BM_AnthropicBody)->Unit(benchmark::kMillisecond);

void BM_ResponsesBody(benchmark::State& state) {
    run(state, [](const AgentConfig& c, const std::vector<ChatMessage>& h) {
        return build_responses_request(c, "system prompt", h, tools(), "model", Effort::High);
    });
}
BENCHMARK(BM_ResponsesBody)->Unit(benchmark::kMillisecond);

void BM_HistoryCostAndBytes(benchmark::State& state) {
    const auto& h = history();
    for (auto _ : state) {
        benchmark::DoNotOptimize(history_cost(h));
        benchmark::DoNotOptimize(history_bytes(h));
    }
}
BENCHMARK(BM_HistoryCostAndBytes)->Unit(benchmark::kMillisecond);

// A reply of state.range(0) tool calls; state.range(1): 1 when they all share one id.
void BM_ChatReplyToolCallIds(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const bool shared = state.range(1) == 1;
    boost::json::array calls;
    calls.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string id = shared ? "call" : "call_" + std::to_string(i);
        calls.push_back(boost::json::object{{"id", id}, {"function", {{"name", "read"}}}});
    }
    const boost::json::value reply = boost::json::object{
        {"choices", boost::json::array{{{"finish_reason", "tool_calls"}, {"message", {{"tool_calls", std::move(calls)}}}}}}};
    for (auto _ : state) {
        auto r = parse_chat_response(reply);
        if (!r || r->tool_calls.size() != n) state.SkipWithError("reply not read");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ChatReplyToolCallIds)
    ->ArgsProduct({{2000, 8000, 100000, 480000}, {1, 0}})
    ->ArgNames({"calls", "one_id"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
