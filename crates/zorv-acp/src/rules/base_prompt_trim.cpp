// Section trimming of prompt texts.
#include <zorv/acp/rules/base_prompt_trim.hpp>

#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

namespace zorv::acp {

namespace {

constexpr std::string_view kBasePromptTrimTarget = "zorv_acp::base_prompt_trim";

// The line at `pos`, its line feed included when it has one.
std::string_view line_at(std::string_view text, std::size_t pos) {
    const std::size_t lf = text.find('\n', pos);
    // A last line without a line feed runs to the end of the text.
    return text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos + 1);
}

bool starts_level_two_heading(std::string_view line) {
    const std::string_view trimmed = platform::unicode::trim_end(line);
    // Needs "## " and something after it once trailing whitespace is trimmed: "## " alone trims to
    // two characters, and "### x" fails on its third character.
    return trimmed.size() > 2 && trimmed.starts_with("## ");
}

}  // namespace

// Only the first matching heading is handled; its section runs up to the next level-two heading or
// the end of the text, so deeper headings stay inside it.
std::string trim_base_prompt(std::string text, std::string_view heading, std::optional<std::string_view> replacement) {
    const std::string_view view = text;
    std::size_t start = std::string_view::npos;
    std::size_t pos = 0;
    for (; pos < view.size(); pos += line_at(view, pos).size()) {
        // Only trailing whitespace is ignored; leading spaces make the line differ from the
        // heading.
        if (platform::unicode::trim_end(line_at(view, pos)) == heading) {
            start = pos;
            break;
        }
    }
    if (start == std::string_view::npos) {
        ZORV_DEBUG(kBasePromptTrimTarget, "base prompt section not found; left as is", {"heading", heading});
        return text;
    }
    // Scanning starts after the heading line, so the heading itself is never taken as the
    // section's end.
    std::size_t end = start + line_at(view, start).size();
    while (end < view.size() && !starts_level_two_heading(line_at(view, end))) end += line_at(view, end).size();

    std::string out;
    out.reserve(text.size() + (replacement ? replacement->size() + 2 : 0));
    out.append(view.substr(0, start));
    if (replacement) {
        out.append(*replacement);
        // A blank line follows the replacement when another section comes after it; at the end of
        // the text a single line feed does.
        out.append(end < view.size() ? "\n\n" : "\n");
    }
    out.append(view.substr(end));
    return out;
}

}  // namespace zorv::acp
