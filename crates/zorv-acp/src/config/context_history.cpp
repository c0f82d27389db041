/*
 * Maps context-history mode names to and from the enum, gives each mode a token budget and
 * estimates a message's token count. Parsing trims and lowercases the text and treats empty input
 * as Recent. resolve_context_history falls back to Recent with a warning, so an unknown value does
 * not fail the caller.
 */
#include <zorv/acp/config/context_history.hpp>

#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

namespace zorv::acp {

namespace uni = platform::unicode;

std::string_view to_text(ContextHistoryMode m) {
    switch (m) {
        case ContextHistoryMode::Small: return "small";
        case ContextHistoryMode::Medium: return "medium";
        case ContextHistoryMode::Large: return "large";
        case ContextHistoryMode::Recent: return "recent";
    }
    // Reached only for out-of-range enum values, which then read as Recent.
    return "recent";
}

std::optional<std::uint64_t> token_budget(ContextHistoryMode m) {
    switch (m) {
        case ContextHistoryMode::Small: return 8000;
        case ContextHistoryMode::Medium: return 20000;
        case ContextHistoryMode::Large: return 50000;
        // Recent has no numeric budget, so it returns nullopt.
        case ContextHistoryMode::Recent: return std::nullopt;
    }
    return std::nullopt;
}

std::expected<ContextHistoryMode, std::string> parse_context_history(std::string_view text) {
    std::string t(uni::trim(text));
    if (t.empty()) return ContextHistoryMode::Recent;
    for (auto& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Matching goes through to_text, so the accepted names are exactly its outputs.
    for (auto m : {ContextHistoryMode::Small, ContextHistoryMode::Medium, ContextHistoryMode::Large,
                   ContextHistoryMode::Recent})
        if (t == to_text(m)) return m;
    return std::unexpected("unknown context history: " + t);
}

ContextHistoryMode resolve_context_history(const std::optional<std::string>& text) {
    auto m = parse_context_history(text ? std::string_view(*text) : std::string_view{});
    if (m) return *m;
    ZORV_WARN("zorv_acp::context_history", "ignoring ZORV_ACP_CONTEXT_HISTORY: " + m.error());
    return ContextHistoryMode::Recent;
}

// Counts each ASCII code point as a quarter token, rounded up, and each other code point as one
// token, plus a fixed 16. Example: 10 ASCII and 2 non-ASCII characters give 2 + 16 + (10+3)/4 =
// 21.
std::uint64_t estimate_message_tokens(std::string_view content) {
    std::uint64_t ascii = 0, other = 0;
    for (std::size_t pos = 0; pos < content.size();) {
        const auto d = uni::decode_utf8(content, pos);
        if (d.code_point < 128)
            ++ascii;
        else
            ++other;
        // Advancing by the decoded length requires decode_utf8 to report a nonzero length, or the
        // loop would not progress.
        pos += d.length;
    }
    return other + 16 + (ascii + 3) / 4;
}

}  // namespace zorv::acp
