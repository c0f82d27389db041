// A tool result's content as conversation parts, within a total budget (text and images) and a
// text budget: consecutive textual items become one text part, cut in the middle when too long.
#include <zorv/agent/mcp/mcp.hpp>
#include <zorv/platform/unicode.hpp>

#include <boost/json.hpp>
#include "config/text_util.hpp"

namespace zorv::agent {

namespace json = boost::json;
namespace unicode = platform::unicode;

namespace {

// Caps the mimeType and uri labels that are copied into placeholder lines.
constexpr std::size_t kMaxLabelBytes = 256;
// Room left for the elision line between head and tail.
constexpr std::uint64_t kElisionRoom = 128;

// Both helpers clamp, at 0 and at UINT64_MAX, so budget arithmetic never wraps when a budget is
// exhausted or huge.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Matches UTF-8 bytes of the form 10xxxxxx; cut points are moved off these so that no character is
// split.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Limits and running totals: images count against `total` only, text against both `total` and
// `text`.
struct Budgets {
    std::uint64_t total;
    std::uint64_t text;
    std::uint64_t used_total = 0;
    std::uint64_t used_text = 0;
};

// A missing or non-string member yields an empty view.
std::string_view member_text(const json::object& item, std::string_view key) {
    if (const auto* v = item.if_contains(key); v && v->is_string()) return v->as_string();
    return {};
}

std::string label(const json::object& item, std::string_view key) {
    return std::string(unicode::truncate_bytes(member_text(item, key), kMaxLabelBytes));
}

// Head and tail of `text` around a line that counts what was cut out, within `room` bytes.
std::string elide_middle(const std::string& text, std::uint64_t room) {
    const std::size_t length = text.size();
    // Worked example: room 1129 gives head (1001+1)/2 = 501 and tail 1001/2 = 500 bytes, so an odd
    // remainder goes to the head. The head cut then moves back to a character start.
    std::size_t head = static_cast<std::size_t>((room - kElisionRoom + 1) / 2);
    while (head > 0 && continuation_byte(text[head])) --head;
    // tail_start counts back from the end; moving it forward to a character start only shortens
    // the kept tail.
    std::size_t tail_start = length - static_cast<std::size_t>((room - kElisionRoom) / 2);
    while (tail_start < length && continuation_byte(text[tail_start])) ++tail_start;
    std::string out = text.substr(0, head);
    // The count reports the bytes actually cut, after both cuts have moved to character
    // boundaries.
    out += "\n[... " + std::to_string(tail_start - head) + " of " + std::to_string(length) +
           " bytes elided from tool result ...]\n";
    out.append(text, tail_start);
    return out;
}

void flush_text_part(std::string& acc, Budgets& b, std::vector<ContentPart>& out) {
    if (acc.empty()) return;
    // Room is the smaller of the two remaining budgets. Both totals then grow by the final text's
    // size, including any elision line.
    const std::uint64_t room = std::min(saturating_sub(b.total, b.used_total), saturating_sub(b.text, b.used_text));
    std::string text;
    if (acc.size() <= room) text = std::move(acc);
    else if (room > kElisionRoom) text = elide_middle(acc, room);
    else text = std::string(unicode::truncate_bytes(acc, static_cast<std::size_t>(room)));
    acc.clear();
    b.used_total = saturating_add(b.used_total, text.size());
    b.used_text = saturating_add(b.used_text, text.size());
    if (!text.empty()) out.push_back(TextPart{std::move(text)});
}

}  // namespace

std::vector<ContentPart> convert_tool_content(const json::array& content, std::uint64_t total_budget,
                                              std::uint64_t text_budget) {
    std::vector<ContentPart> out;
    Budgets b{total_budget, text_budget};
    std::string acc;
    // Items that are not objects, and unknown types, are skipped without any trace in the output.
    for (const auto& v : content) {
        const auto* item = v.if_object();
        if (!item) continue;
        const std::string_view type = member_text(*item, "type");
        if (type == "text") {
            detail::append_line(acc, member_text(*item, "text"));
        } else if (type == "resource") {
            detail::append_line(acc, "[resource elided]");
        } else if (type == "audio") {
            detail::append_line(acc, "[audio elided: " + label(*item, "mimeType") + ", " +
                                 std::to_string(member_text(*item, "data").size()) + " bytes]");
        } else if (type == "resource_link") {
            detail::append_line(acc, "[resource: " + label(*item, "uri") + "]");
        } else if (type == "image") {
            // Pending text is flushed first, so text before an image stays before it and is
            // charged to the budgets first.
            flush_text_part(acc, b, out);
            const std::string_view data = member_text(*item, "data");
            const std::string_view media_type = member_text(*item, "mimeType");
            // An image costs its data plus its media type bytes against the total budget only. If
            // it does not fit, a placeholder line joins the pending text instead.
            const std::uint64_t after = saturating_add(saturating_add(b.used_total, media_type.size()), data.size());
            if (after <= b.total) {
                b.used_total = after;
                out.push_back(ImagePart{std::string(data), std::string(media_type)});
            } else {
                detail::append_line(acc, "[image elided: " + label(*item, "mimeType") + ", " + std::to_string(data.size()) +
                                     " base64 bytes exceeds remaining tool-result budget]");
            }
        }
    }
    // Emits text that follows the last image, or all text when there is no image.
    flush_text_part(acc, b, out);
    return out;
}

}  // namespace zorv::agent
