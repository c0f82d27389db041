// How much history a fresh session reads: the recent window or a token budget, and the selection
// of fetched messages under such a budget.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::acp {

enum class ContextHistoryMode : std::uint8_t { Small, Medium, Large, Recent };

std::string_view to_text(ContextHistoryMode m);
// The estimated-token budget; none for Recent (the message-count window applies instead).
std::optional<std::uint64_t> token_budget(ContextHistoryMode m);

// "unknown context history: <trimmed lower-case text>" for anything else; blank is Recent.
std::expected<ContextHistoryMode, std::string> parse_context_history(std::string_view text);
// Never fails: an unknown text warns and gives Recent.
ContextHistoryMode resolve_context_history(const std::optional<std::string>& text);

std::uint64_t estimate_message_tokens(std::string_view content);

template <class Message>
struct HistorySelection {
    std::vector<Message> messages;
    bool truncated = false;
};

// Keeps the newest `min_keep` messages whatever their size, then older ones while the estimate
// stays within `budget`; the first that would overflow ends the selection. With `root_aside` the
// first message is the thread root: always kept, counted first. `content_of(m)` gives the text.
template <class Message, class ContentOf>
HistorySelection<Message> select_history_by_budget(std::size_t min_keep, std::uint64_t budget,
                                                   std::vector<Message> messages, bool root_aside,
                                                   ContentOf content_of) {
    HistorySelection<Message> out;
    std::size_t first = 0;
    std::uint64_t sum = 0;
    if (root_aside && !messages.empty()) {
        sum = estimate_message_tokens(content_of(messages.front()));
        first = 1;
    }
    std::size_t keep_from = messages.size();  // index of the oldest kept message
    std::size_t kept = 0;
    while (keep_from > first) {
        const std::size_t i = keep_from - 1;
        sum += estimate_message_tokens(content_of(messages[i]));
        if (kept + 1 > min_keep && sum > budget) break;
        ++kept;
        keep_from = i;
    }
    out.truncated = keep_from > first;
    if (first == 1) out.messages.push_back(std::move(messages.front()));
    for (std::size_t i = keep_from; i < messages.size(); ++i) out.messages.push_back(std::move(messages[i]));
    return out;
}

}  // namespace zorv::acp
