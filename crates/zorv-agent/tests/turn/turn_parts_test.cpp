// The turn loop's pure pieces, as tables: the handoff trigger and prompt, truncation, usage
// counters and the pricing slot, the publish check, image removal and hook injection.
#include <gtest/gtest.h>

#include <zorv/agent/mcp/mcp.hpp>
#include <zorv/platform/log.hpp>

#include "turn/handoff.hpp"
#include "turn/turn_intake.hpp"
#include "turn/turn_usage.hpp"

#include <boost/json.hpp>

namespace zorv::agent {
namespace {

namespace json = boost::json;
using platform::log::CaptureSink;

// Each helper builds one history entry. Every tool call that `assistant` adds has the id "id" and
// empty arguments, and `tool` leaves the call id empty, because these tests only look at names,
// sizes and order.
ChatMessage user(std::string t) { return UserMessage{std::move(t)}; }
ChatMessage assistant(std::string t, std::vector<std::string> calls = {}) {
    AssistantMessage a{std::move(t), {}, std::nullopt};
    for (auto& name : calls) a.tool_calls.push_back(ToolCall{"id", std::move(name), {}, {}});
    return a;
}
ChatMessage tool(std::vector<ContentPart> parts, bool error = false) { return ToolMessage{"", std::move(parts), error}; }

// ---- trigger ----

TEST(NeedsHandoff, TriggerBoundaries) {
    // With a report, the trigger adds `reported` to the history's growth since `at_report` and
    // compares the sum with 180000 for a 200000-token limit. Growth never goes below zero, and the
    // sum saturates instead of wrapping. For example, 179999 plus (1001 − 1000) reaches 180000, so
    // that case triggers.
    struct Case {
        const char* name;
        std::optional<std::uint64_t> reported;
        std::optional<std::uint64_t> at_report;
        std::uint64_t history;  // one user message of this many bytes
        std::uint64_t max_context;
        bool expected;
    };
    const Case cases[] = {
        {"reported just below", 179999, 1000, 1000, 200000, false},
        {"reported reaches the threshold", 179999, 1000, 1001, 200000, true},
        {"shrunk history adds nothing", 179999, 5000, 1000, 200000, false},
        {"absent cost_at_report counts 0", 179000, std::nullopt, 1000, 200000, true},
        {"saturating sum", UINT64_MAX, 0, 10, 200000, true},
        {"estimate equal does not trigger", std::nullopt, std::nullopt, 180000, 200000, false},
        {"estimate one more triggers", std::nullopt, std::nullopt, 180001, 200000, true},
        {"199999 gives 179991", std::nullopt, std::nullopt, 179992, 199999, true},
    };
    // Each case starts from a fresh config and conversation, so earlier cases cannot leak reports
    // or history into later ones.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentConfig cfg;
        cfg.max_context_tokens = c.max_context;
        Conversation conv;
        conv.history.push_back(user(std::string(c.history, 'a')));
        conv.reported_input_tokens = c.reported;
        conv.history_bytes_at_report = c.at_report;
        // Without a report, the history size alone is compared. A 200000 limit does not trigger at
        // exactly 180000 bytes but does at 180001. Per the case name, a 199999 limit gives 179991,
        // so 179992 bytes trigger.
        EXPECT_EQ(needs_handoff(conv, cfg), c.expected);
    }
}

TEST(NeedsHandoff, HistoryBudgetAndImagesCountApart) {
    AgentConfig cfg;
    cfg.max_history_bytes = 1000;  // 900 is now the lower threshold
    Conversation conv;
    conv.history.push_back(user(std::string(900, 'a')));
    EXPECT_FALSE(needs_handoff(conv, cfg));
    // An image costs 16384 + its media type toward the trigger, whatever its data.
    conv.history.push_back(tool({ImagePart{"AAAA", "image/png"}}));
    // 900 bytes alone sit at the lower threshold and do not trigger. Adding the image's 16393
    // toward the cost pushes the total past it.
    EXPECT_TRUE(needs_handoff(conv, cfg));
    // The cost charges a flat 16384 per image plus its media type, and "image/png" is 9 bytes. The
    // base64 data does not count.
    EXPECT_EQ(history_cost(conv.history), 900u + 16384u + 9u);
    // The byte count uses the real base64 length instead ("AAAA" is 4 bytes) plus the same 9, so
    // the two measures differ whenever images are present.
    EXPECT_EQ(history_bytes(conv.history), 900u + 4u + 9u);
}

// ---- handoff prompt ----

std::string prompt_for(Conversation& conv, std::optional<std::uint64_t> budget, std::vector<std::string> tools = {}) {
    // The default config is used, so only the conversation, the tool names and the budget vary
    // between calls. `std::nullopt` leaves the prompt unlimited.
    AgentConfig cfg;
    return build_handoff_prompt(conv, cfg, tools, budget);
}

TEST(HandoffPrompt, HeaderTaskAndToolsLine) {
    Conversation conv;
    conv.handoff_count = 2;
    // `handoff_count` 2 yields header #3, so the number shown is one past the stored count. A
    // missing task prints "(unknown)" and an empty tool list prints "(none)".
    std::string p = prompt_for(conv, std::nullopt);
    EXPECT_TRUE(p.starts_with("[Internal handoff #3 \u2014 context reset]\n\n# Original Task\n(unknown)\n\n# Available Tools\n(none)\n"
                              "\n# Session History (oldest first)\n"))
        << p;
    EXPECT_TRUE(p.ends_with(kHandoffInstructions));

    // A 20000-byte task is cut to 16381 bytes plus the 3-byte UTF-8 "…", so the task section holds
    // 16384 bytes.
    conv.first_prompt_text = std::string(20000, 'x');
    std::vector<std::string> tools;
    // With 25 tools, only t0 to t19 are listed, followed by a count of the remaining 5.
    for (int i = 0; i < 25; ++i) tools.push_back("t" + std::to_string(i));
    p = prompt_for(conv, std::nullopt, tools);
    EXPECT_NE(p.find("# Original Task\n" + std::string(16381, 'x') + "\u2026\n\n"), std::string::npos);
    EXPECT_NE(p.find("t18, t19, \u2026 (+5 more)\n"), std::string::npos);
    EXPECT_EQ(p.find("t20"), std::string::npos);

    // A task cut never splits a character: 16381 bytes would end inside the third byte of "€".
    conv.first_prompt_text = std::string(16380, 'x') + "\u20ac" + std::string(10, 'y');
    p = prompt_for(conv, std::nullopt);
    // When the cut would end inside the euro sign, it falls back to the 16380 bytes before the
    // sign, and the ellipsis follows directly.
    EXPECT_NE(p.find(std::string(16380, 'x') + "\u2026\n\n#"), std::string::npos);
}

TEST(HandoffPrompt, SnippetSelection) {
    Conversation conv;
    // The assistant snippet lists its calls as "tool:name", and the failed tool message is tagged
    // "tool_err".
    conv.history = {user("old"), assistant("a", {"s__t", "s__u"}), tool({TextPart{"bad"}}, true),
                    user(std::string(100, 'n'))};
    // With no room every snippet is dropped: what is left is the fixed part and the omission line.
    const std::uint64_t fixed = prompt_for(conv, 0).size() - std::string("(\u2026 4 older items omitted)\n").size();
    // `fixed` is the budget-0 prompt minus its omission line, so `fixed` plus N leaves exactly N
    // bytes for snippets. `all` is every snippet, oldest first, with a newline after each.
    const std::string all = "[user] old\n[assistant] a tool:s__t tool:s__u\n[tool_err] bad\n[user] " + std::string(100, 'n') + "\n";

    // Room for everything: no omission line.
    CaptureSink sink;
    std::string p = prompt_for(conv, fixed + all.size());
    EXPECT_NE(p.find("(oldest first)\n" + all + "\n# Instructions"), std::string::npos) << p;
    // When nothing is dropped, no budget log line is written, so the capture finds nothing.
    EXPECT_TRUE(sink.find("zorv_agent::handoff", "handoff prompt budget, dropped 0 oldest snippets; kept " +
                                                     std::to_string(all.size()) + " bytes")
                    .empty());

    // The newest fits, the assistant snippet does not, the older short ones still do.
    const std::uint64_t room = 108 + 11 + 15;  // newest, "[user] old\n", "[tool_err] bad\n"
    p = prompt_for(conv, fixed + room);
    EXPECT_NE(p.find("(oldest first)\n(\u2026 1 older items omitted)\n[user] old\n[tool_err] bad\n[user] n"), std::string::npos) << p;
    // The log counts only the skipped snippet (1) and reports exactly the bytes kept, which equal
    // `room` here.
    EXPECT_EQ(sink.find("zorv_agent::handoff", "handoff prompt budget, dropped 1 oldest snippets; kept " +
                                                   std::to_string(room) + " bytes")
                  .size(),
              1u);

    // The newest alone does not fit: cut to R-3 bytes plus "…", counted as dropped, nothing older.
    struct Cut {
        std::uint64_t room;
        std::string snippet;
    };
    // At room 10, the first 7 bytes "[user] " plus the 3-byte ellipsis fill it exactly. At room 3,
    // the test expects the first 3 bytes with no ellipsis, and at 0 nothing. In every case all 4
    // items are counted as omitted.
    const Cut cuts[] = {{10, "[user] " + std::string("\u2026")}, {3, "[us"}, {0, ""}};
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.room);
        p = prompt_for(conv, fixed + c.room);
        EXPECT_NE(p.find("(\u2026 4 older items omitted)\n" + c.snippet + "\n# Instructions"), std::string::npos) << p;
    }
}

// ---- truncation ----

TEST(TruncateHistory, RemovesWholeExchangesOldestFirst) {
    struct Case {
        const char* name;
        std::vector<ChatMessage> history;
        std::uint64_t budget;
        std::size_t kept;
    };
    // Truncation removes from the oldest end, one whole exchange at a time up to the next user
    // message, and stops as soon as the size is at or under the budget. The newest user message
    // and what follows it always stay, even above the budget. For example, 3001 bytes with a
    // budget of 2001 lose only the first 1000-byte message.
    const std::string big(1000, 'x');
    const Case cases[] = {
        {"fits", {user(big), assistant(big)}, 2000, 2},
        {"first exchange goes", {user(big), assistant(big), tool({TextPart{big}}), user("b"), assistant("c")}, 1000, 2},
        {"only one user message: never", {user(big), assistant(big), tool({TextPart{big}})}, 10, 3},
        {"latest user stays above budget", {user("a"), assistant("b"), user(big), assistant(big)}, 10, 2},
        {"stops once within budget", {user(big), user(big), user(big), user("x")}, 2001, 3},
        {"image data counts", {user("a"), tool({ImagePart{std::string(5000, 'A'), "image/png"}}), user("b")}, 100, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = c.history;
        truncate_history(h, c.budget);
        EXPECT_EQ(h.size(), c.kept);
        // Whatever is kept must be exactly the tail of the original history, in the same order.
        EXPECT_TRUE(std::equal(h.begin(), h.end(), c.history.end() - static_cast<std::ptrdiff_t>(h.size())));
    }
    // The running turn (from `keep_from`) stays whole, above the budget if need be.
    {
        std::vector<ChatMessage> h{user(big), assistant(big), user("turn"), assistant(big), user("steer")};
        // With `keep_from` 2, only the first exchange may go, so 2 items are removed and "turn"
        // becomes the first entry.
        EXPECT_EQ(truncate_history(h, 10, 2), 2u);
        ASSERT_EQ(h.size(), 3u);
        EXPECT_EQ(std::get<UserMessage>(h[0]).text, "turn");
        // With `keep_from` 0, nothing may be removed even though the remaining 1009 bytes exceed
        // the budget of 10, and the return value (the count removed) is 0.
        EXPECT_EQ(truncate_history(h, 10, 0), 0u);
        EXPECT_EQ(h.size(), 3u);
    }
    CaptureSink sink;
    std::vector<ChatMessage> h{user(big), assistant(big), user("b")};
    truncate_history(h, 100);
    // The log gives the item counts before and after, plus the remaining size: "b" is 1 byte.
    EXPECT_EQ(sink.find("zorv_agent::agent", "history truncated 3 -> 1 items (1 bytes)").size(), 1u);
}

// ---- usage ----

TEST(UsageCounter, AddingReportedCounts) {
    // An absent counter becomes known on the first report and sums after that.
    UsageCount c = UsageCount::absent();
    c.add_reported(100);
    c.add_reported(50);
    EXPECT_EQ(c, UsageCount::known(150));
    // Reaching `UINT64_MAX` exactly is still a known value.
    c.add_reported(UINT64_MAX - 150);
    EXPECT_EQ(c, UsageCount::known(UINT64_MAX));
    // One more overflows and marks the counter invalid, and further reports do not make it valid
    // again.
    c.add_reported(1);
    EXPECT_TRUE(c.is_invalid());
    c.add_reported(1);
    EXPECT_TRUE(c.is_invalid());
}

// Every response built here names "m1" as its served model unless told otherwise, which is what
// the pricing slot records.
LlmResponse with_usage(TokenUsage u, std::optional<std::string> served = "m1") {
    LlmResponse r;
    r.usage = u;
    r.served_model = std::move(served);
    return r;
}

TEST(TurnUsage, AccountsResponses) {
    UsageTotals turn;
    PricingSlot slot;
    Conversation conv;
    conv.history.push_back(user("hello"));
    const std::string host = "https://api.anthropic.com";

    // A response with no usage is not a report: it returns false, leaves the totals unchanged and
    // does not withdraw the slot.
    EXPECT_FALSE(account_response(with_usage({}), turn, slot, conv, host));
    EXPECT_EQ(turn, UsageTotals{});
    EXPECT_FALSE(slot.withdrawn());

    // A round without cache-write: that counter is unknown for the rest of the turn.
    EXPECT_TRUE(account_response(with_usage({100, 7, std::nullopt, 20, 120}), turn, slot, conv, host));
    // After a report, the conversation stores the reported input (100) and the history size at
    // that moment ("hello" is 5 bytes), which is what the handoff trigger later reads.
    EXPECT_EQ(conv.reported_input_tokens, 100u);
    EXPECT_EQ(conv.history_bytes_at_report, 5u);
    // By position, the second usage field adds into cached input (7 + 1 = 8) and the fourth into
    // output (20 + 5 = 25).
    EXPECT_TRUE(account_response(with_usage({50, 1, 2, 5, 55}), turn, slot, conv, host));
    EXPECT_EQ(turn.input, UsageCount::known(150));
    EXPECT_EQ(turn.output, UsageCount::known(25));
    EXPECT_EQ(turn.cached_input, UsageCount::known(8));
    EXPECT_TRUE(turn.cache_write.is_invalid());
    // The slot keeps only the host part of the base URL, without the scheme.
    EXPECT_EQ(slot.identity()->authority, "api.anthropic.com");

    UsageTotals before;
    before.input = UsageCount::known(1000);
    before.cache_write = UsageCount::known(3);
    // The notification adds the earlier totals to this turn's totals: 1000 + 150 = 1150. The
    // cache-write field is left out because the turn's counter is invalid, even though the earlier
    // one is known.
    auto note = usage_update_notification("s", before, turn, "m", slot);
    auto& update = note.at("params").at("update").as_object();
    EXPECT_EQ(note.at("method"), "_wenlo/unstable/session/update");
    EXPECT_EQ(update.at("accumulatedInputTokens"), 1150);
    EXPECT_FALSE(update.contains("accumulatedCacheWriteTokens"));
    // The model in the pricing identity comes from the served model recorded in the slot ("m1"),
    // not from the "m" argument.
    EXPECT_EQ(update.at("pricingIdentity"), json::parse(R"({"authority":"api.anthropic.com","model":"m1"})"));

    // Overflow flag: input unknown, still a report; reported_input_tokens untouched.
    LlmResponse overflow = with_usage({});
    // The overflow flag still counts as a report, but input becomes invalid, and
    // `reported_input_tokens` keeps 50 from the previous round. That 50 also shows the field is
    // replaced each round, not summed.
    overflow.input_tokens_overflow = true;
    EXPECT_TRUE(account_response(overflow, turn, slot, conv, host));
    EXPECT_TRUE(turn.input.is_invalid());
    EXPECT_EQ(conv.reported_input_tokens, 50u);
}

TEST(TurnUsage, PricingSlot) {
    // The slot ends up set only when every round named the same served model and the host is a
    // known one. A different model, or a first round with none, withdraws it for good.
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> served;  // one per round
        std::string base_url;
        bool set_at_end;
    };
    const Case cases[] = {
        {"same model thrice", {"m1", "m1", "m1"}, "https://api.anthropic.com", true},
        {"another model withdraws", {"m1", "m1", "m1", "m2"}, "https://api.anthropic.com", false},
        {"withdrawn stays", {"m1", "m2", "m1"}, "https://api.anthropic.com", false},
        {"first round without a model", {std::nullopt, "m1"}, "https://api.anthropic.com", false},
        {"unknown host", {"m1"}, "http://127.0.0.1:9/v1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsageTotals turn;
        PricingSlot slot;
        Conversation conv;
        // The returned flag is ignored here, because only the slot's final state is checked.
        for (const auto& served : c.served) account_response(with_usage({1, 1, 1, 1, 1}, served), turn, slot, conv, c.base_url);
        EXPECT_EQ(slot.identity().has_value(), c.set_at_end);
    }
}

// ---- intake ----

TEST(PublishAttempt, OnlyRoutedShellCallsThatPublish) {
    // Routes map tool names to server tools. Only names routed to "shell" can count, and names
    // routed to "bash" or "_shell" never do.
    McpManager m;
    m.routes["dev__shell"] = ToolRoute{"shell", 0};
    m.routes["dev__bash"] = ToolRoute{"bash", 0};
    m.routes["dev__hidden__shell"] = ToolRoute{"_shell", 0};
    m.routes["__shell"] = ToolRoute{"shell", 0};
    m.routes["shell"] = ToolRoute{"shell", 0};
    struct Case {
        const char* name;
        const char* arguments;
        bool expected;
    };
    const Case cases[] = {
        {"dev__shell", R"({"command":"zorv messages send --channel x"})", true},
        {"dev__shell", R"({"command":"zorv reactions add 1"})", true},
        {"dev__shell", R"({"command":"ls"})", false},
        {"dev__shell", R"({"command":["messages send"]})", false},
        {"dev__shell", R"({"cmd":"messages send"})", false},
        {"dev__shell", R"({"command":"Messages Send"})", false},
        {"dev__bash", R"({"command":"messages send"})", false},
        {"dev__hidden__shell", R"({"command":"messages send"})", false},
        {"__shell", R"({"command":"messages send"})", true},
        {"shell", R"({"command":"messages send"})", false},
        {"other__shell", R"({"command":"messages send"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.arguments);
        ToolCall call{"1", c.name, json::parse(c.arguments).as_object(), {}};
        // Per the table, a call counts only if its "command" argument is a string containing
        // "messages send" or "reactions add" in exact case. A missing key, an array value, an
        // unrouted name or the bare routed name "shell" gives false.
        EXPECT_EQ(is_publish_attempt(call, &m), c.expected);
    }
    // Without a manager there are no routes, so nothing counts as a publish attempt.
    EXPECT_FALSE(is_publish_attempt(ToolCall{"1", "dev__shell", json::parse(R"({"command":"messages send"})").as_object(), {}},
                                    nullptr));
}

TEST(Intake, RemoveUnsupportedImages) {
    std::vector<ChatMessage> h{user("u"), tool({TextPart{"a"}, ImagePart{"AA", "image/png"}}),
                               tool({ImagePart{"BB", "image/jpeg"}}), tool({TextPart{"c"}})};
    const auto untouched = h[3];
    // Each image part is replaced by the note text and its message is marked as an error. Other
    // parts and image-free messages stay untouched. The result here is 2, one image in each of two
    // messages.
    EXPECT_EQ(remove_unsupported_images(h), 2u);
    EXPECT_EQ(h[1], tool({TextPart{"a"}, TextPart{std::string(kImageRemovedNote)}}, true));
    EXPECT_EQ(h[2], tool({TextPart{std::string(kImageRemovedNote)}}, true));
    EXPECT_EQ(h[3], untouched);
    // A second pass finds no images left, so repeating the removal is harmless.
    EXPECT_EQ(remove_unsupported_images(h), 0u);
}

TEST(Intake, HookOutputsBecomeCallsAndResults) {
    std::vector<ChatMessage> h;
    // Each output becomes an assistant call with no text and no arguments, followed by its tool
    // result, so two outputs give four entries. The call name is the server, "__" and the hook
    // name.
    inject_hook_outputs(h, "_Stop", {{"guard", "one \"q\""}, {"guard", "two"}});
    ASSERT_EQ(h.size(), 4u);
    const auto& first = std::get<AssistantMessage>(h[0]);
    ASSERT_EQ(first.tool_calls.size(), 1u);
    EXPECT_EQ(first.tool_calls[0].name, "guard___Stop");
    EXPECT_TRUE(first.content.empty());
    EXPECT_TRUE(first.tool_calls[0].arguments.empty());
    const std::string& id = first.tool_calls[0].id;
    ASSERT_TRUE(id.starts_with("zorv_hook__Stop_guard_"));
    // The id is the 22-byte prefix "zorv_hook_" + hook + "_" + server + "_" followed by a counter,
    // and the next injected call takes the counter plus one.
    const std::uint64_t n = std::stoull(id.substr(22));
    EXPECT_EQ(std::get<AssistantMessage>(h[2]).tool_calls[0].id, "zorv_hook__Stop_guard_" + std::to_string(n + 1));
    // The result is not an error. Its text is a JSON object holding the hook, server and text,
    // with the text's quotes escaped.
    EXPECT_EQ(std::get<ToolMessage>(h[1]),
              (ToolMessage{id, {TextPart{R"({"hook":"_Stop","server":"guard","text":"one \"q\""})"}}, false}));
}

}  // namespace
}  // namespace zorv::agent
