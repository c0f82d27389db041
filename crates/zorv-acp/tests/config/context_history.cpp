/*
 * Checks how the context-history mode is read from text or an optional environment value, and how
 * many tokens a message is estimated at. It also checks how messages are chosen to fit a token
 * budget. Selection walks from the newest message, honours a minimum count and an optional root
 * message, and returns messages in their original order with a truncated flag.
 */
#include <zorv/acp/config/context_history.hpp>

#include <zorv/platform/log.hpp>

#include <gtest/gtest.h>

namespace zorv::acp {
namespace {

TEST(ContextHistory, ParseAndResolve) {
    // Input is trimmed and lowercased, blank means Recent, and the error quotes the normalised
    // name.
    EXPECT_EQ(parse_context_history("  LARGE \t"), ContextHistoryMode::Large);
    EXPECT_EQ(parse_context_history(""), ContextHistoryMode::Recent);
    EXPECT_EQ(parse_context_history(" \n"), ContextHistoryMode::Recent);
    EXPECT_EQ(parse_context_history("Small"), ContextHistoryMode::Small);
    EXPECT_EQ(parse_context_history(" Huge "), std::unexpected(std::string("unknown context history: huge")));

    platform::log::CaptureSink sink;
    EXPECT_EQ(resolve_context_history(std::nullopt), ContextHistoryMode::Recent);
    EXPECT_EQ(resolve_context_history(std::string("medium")), ContextHistoryMode::Medium);
    EXPECT_TRUE(sink.records().empty());
    // An invalid environment value falls back to Recent with a warning instead of failing.
    EXPECT_EQ(resolve_context_history(std::string("Huge")), ContextHistoryMode::Recent);
    EXPECT_TRUE(sink.contains(platform::log::Level::Warn, "zorv_acp::context_history",
                              "ignoring ZORV_ACP_CONTEXT_HISTORY: unknown context history: huge"));
    EXPECT_EQ(token_budget(ContextHistoryMode::Medium), 20000u);
    // Recent has no token budget at all.
    EXPECT_EQ(token_budget(ContextHistoryMode::Recent), std::nullopt);
}

TEST(ContextHistory, TokenEstimate) {
    // Each message costs 16, and ASCII adds one per four characters rounded up: five characters
    // give 16 + 2 = 18. The six characters in the last string give 19, one more than six ASCII
    // characters would.
    EXPECT_EQ(estimate_message_tokens(""), 16u);
    EXPECT_EQ(estimate_message_tokens("abcde"), 18u);
    EXPECT_EQ(estimate_message_tokens("abcd\u00e9\u4e2d"), 19u);
}

// Builds n equal messages whose estimate is exactly the given value. For 1000 that is 984 × 4 =
// 3936 characters, so estimate must be at least 16.
std::vector<std::string> messages(std::size_t n, std::size_t estimate) {
    // 4 ASCII characters count as one token above the 16 every message costs.
    return std::vector<std::string>(n, std::string((estimate - 16) * 4, 'x'));
}

auto content = [](const std::string& s) -> std::string_view { return s; };

TEST(ContextHistory, SelectionByBudget) {
    auto all = messages(30, 1000);
    // Each message's first letter marks its index, so the front check identifies where the
    // selection starts.
    for (std::size_t i = 0; i < all.size(); ++i) all[i][0] = static_cast<char>('A' + i % 26);
    // Eight messages of 1000 fit in 8000, but the first argument asks for at least 12 of the
    // newest. So messages 18 to 29 come back, and the result counts as truncated.
    auto sel = select_history_by_budget(12, 8000, all, false, content);
    ASSERT_EQ(sel.messages.size(), 12u);
    EXPECT_EQ(sel.messages.front(), all[18]);
    EXPECT_TRUE(sel.truncated);

    auto within = select_history_by_budget(2, 8000, messages(5, 1000), false, content);
    EXPECT_EQ(within.messages.size(), 5u);
    EXPECT_FALSE(within.truncated);

    // With the root flag set, the first message is kept although nothing fits a budget of 100.
    auto big_newest = select_history_by_budget(0, 100, messages(3, 1000), true, content);
    EXPECT_EQ(big_newest.messages.size(), 1u);  // the root alone
    EXPECT_TRUE(big_newest.truncated);

    // A lone message is the root itself, so nothing is dropped and truncated stays false.
    auto single = select_history_by_budget(0, 10, messages(1, 1000), true, content);
    EXPECT_EQ(single.messages.size(), 1u);
    EXPECT_FALSE(single.truncated);

    // The first message that overflows ends the selection; older, smaller ones are not tried.
    std::vector<std::string> mixed{"tiny", std::string(4000, 'x'), "a", "b"};
    // From the newest, b and a cost 17 each, then the 4000-character message costs 1016 and
    // overflows 100.
    auto stop = select_history_by_budget(0, 100, mixed, false, content);
    EXPECT_EQ(stop.messages, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(stop.truncated);
}

}  // namespace
}  // namespace zorv::acp
