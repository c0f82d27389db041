// The prompt texts of one event and of its channel: the event's lines, profile labels, the room,
// description and project lines, and the two reply instructions.
#include <zorv/acp/queue/prompt_format.hpp>

#include <zorv/acp/config/layer0_goals.hpp>
#include <zorv/acp/embedded_prompts.hpp>

#include <zorv/platform/json.hpp>
#include <zorv/platform/unicode.hpp>

#include <fmt/format.h>

#include <chrono>

namespace zorv::acp {

namespace uni = platform::unicode;

namespace {

// Appends to whatever out already holds, with the separator only between items: {"a","b"} with ",
// " adds "a, b", and an empty list adds nothing.
void join_to(std::string& out, const std::vector<std::string>& items, std::string_view separator) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
}

// Renders the tags as a JSON array of string arrays, each value escaped by
// platform::json::write_string: tags {{"e","x"},{"p"}} give [["e","x"],["p"]], and no tags give
// [].
std::string tags_json(const platform::nostr::Tags& tags) {
    std::string out;
    out.reserve(128);
    out += '[';
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) out += ',';
        out += '[';
        for (std::size_t j = 0; j < tags[i].size(); ++j) {
            if (j > 0) out += ',';
            platform::json::write_string(tags[i][j], out);
        }
        out += ']';
    }
    out += ']';
    return out;
}

// The line breaks a description may hold besides "\n", as UTF-8.
constexpr std::string_view kOtherBreaks[] = {"\v", "\f", "\r", "\u0085", "\u2028", "\u2029"};

// Builds a new text rather than replacing in place (g++ 12 warns falsely on in-place replace).
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    // Searching resumes after each match, so inserted text is never searched again; replacing
    // "\r\n" with "\n" turns "a\r\n\r\nb" into "a\n\nb".
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start);
        out += to;
        start = at + from.size();
    }
    // Copies the text after the last match, or all of it when nothing matched.
    out.append(text, start);
    text = std::move(out);
}

// Splits on "\n" only and yields views into text, which must outlive them; a final newline adds no
// empty line, so "a\n\nb\n" gives {"a", "", "b"} and an empty text gives none.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        if (nl == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        lines.push_back(text.substr(0, nl));
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Normalizes a channel description: every break becomes "\n", each line loses trailing whitespace,
// leading and trailing blank lines go, and a result of nothing but whitespace gives nullopt.
std::optional<std::string> description_text(std::string text) {
    // "\r\n" must become one break before the lone "\r" in kOtherBreaks is handled, or each CRLF
    // would turn into two breaks.
    replace_all(text, "\r\n", "\n");
    for (auto brk : kOtherBreaks) replace_all(text, brk, "\n");
    std::string joined;
    bool first = true;
    for (auto line : split_lines(text)) {
        if (!first) joined += '\n';
        first = false;
        joined += uni::trim_end(line);
    }
    // Lines emptied by trimming now show as bare newlines at the ends, so stripping newlines here
    // drops leading and trailing blank lines while inner ones stay; the first line's leading
    // whitespace is kept.
    std::string_view rest = joined;
    while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    rest = uni::trim_end(rest);
    if (uni::trim(rest).empty()) return std::nullopt;
    std::string cut(rest);
    // More than 500 code points are cut to 500 plus an ellipsis, 501 in all.
    if (uni::count_code_points(rest) > 500) cut = std::string(uni::truncate_code_points(rest, 500)) + "\u2026";
    // Cutting happens before escaping, so the limit counts the text itself and an entity is never
    // cut in half; escaping can make the result longer than 501.
    return escape_xml_text(cut);
}

}  // namespace

// Copies the channel fields the prompts use, with about becoming the description; the six project
// fields are passed by position, so their order must match what ChannelProject expects, and a
// channel without a project leaves out.project empty.
ChannelPromptInfo channel_prompt_info(const ChannelInfo& info) {
    ChannelPromptInfo out;
    out.name = info.name;
    out.channel_type = info.channel_type;
    out.description = info.about;
    out.group_chat = info.group_chat;
    if (info.project) {
        const auto& p = *info.project;
        out.project = ChannelProject{p.name, p.slug, p.owner, p.coordinate, p.repo_slug, p.repo_owner};
    }
    return out;
}

// Formats Unix seconds as an ISO 8601 UTC time, or returns the bare number when the day falls
// outside years 0000 to 9999.
std::string render_event_time(std::int64_t created_at) {
    using namespace std::chrono;
    // Floor division, so times before 1970 land on the previous day: -1 gives days -1 and secs
    // 86399, i.e. 1969-12-31T23:59:59+00:00, while 90061 gives 1970-01-02T01:01:01+00:00; adding 1
    // before negating keeps the minimum int64 from overflowing.
    const std::int64_t days = created_at >= 0 ? created_at / 86400 : -((-(created_at + 1)) / 86400) - 1;
    const std::int64_t secs = created_at - days * 86400;
    // Years 0000 to 9999: days from -719528 (0000-01-01) to 2932896 (9999-12-31).
    if (days < -719528 || days > 2932896) return std::to_string(created_at);
    const year_month_day ymd{sys_days{std::chrono::days{days}}};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), secs / 3600, secs % 3600 / 60,
                       secs % 60);
}

// Trims and ASCII-lowercases the key before looking it up, so only directory keys stored in that
// form match, and a padded uppercase hex key finds the same entry as its lowercase form.
std::optional<ProfileName> lookup_profile(std::string_view key, const ProfileDirectory& profiles) {
    auto it = profiles.find(uni::ascii_lower(uni::trim(key)));
    if (it == profiles.end()) return std::nullopt;
    return it->second;
}

// Returns nullopt without a directory or entry; otherwise the trimmed name, else the trimmed
// nip05, with a value of only whitespace counting as absent.
std::optional<std::string> profile_shown_name(std::string_view key, const std::optional<ProfileDirectory>& profiles) {
    if (!profiles) return std::nullopt;
    auto it = profiles->find(uni::ascii_lower(uni::trim(key)));
    if (it == profiles->end()) return std::nullopt;
    if (it->second.name) {
        auto name = uni::trim(*it->second.name);
        if (!name.empty()) return std::string(name);
    }
    if (it->second.nip05) {
        auto nip05 = uni::trim(*it->second.nip05);
        if (!nip05.empty()) return std::string(nip05);
    }
    return std::nullopt;
}

// Gives "Name (key)" when a shown name exists, else the key alone; the key appears as passed, not
// trimmed or lowercased.
std::string mention_label(std::string_view key, const std::optional<ProfileDirectory>& profiles) {
    if (auto name = profile_shown_name(key, profiles)) return fmt::format("{} ({})", *name, key);
    return std::string(key);
}

std::vector<std::string> mention_labels(const std::vector<std::string>& keys,
                                        const std::optional<ProfileDirectory>& profiles) {
    std::vector<std::string> out;
    out.reserve(keys.size());
    for (const auto& key : keys) out.push_back(mention_label(key, profiles));
    return out;
}

// Renders one event as labelled lines: id, channel, kind, author, time, content, tags as JSON, an
// edit note for edits and a Parsed line for thread links.
std::string render_event(const platform::Uuid& channel_id, const std::optional<ChannelPromptInfo>& channel,
                         const BatchEntry& entry, const std::optional<ProfileDirectory>& profiles) {
    const auto& event = entry.event;
    const std::string hex = event.pubkey.to_hex();
    const std::string npub = platform::nostr::to_npub(event.pubkey);
    const std::string channel_text =
        channel ? fmt::format("{} (#{})", channel->name, channel_id.to_string()) : channel_id.to_string();
    auto name = profile_shown_name(hex, profiles);
    // A known name leads the author line and the npub moves into the brackets, as "Name (npub: N,
    // hex: H)"; without a name it reads "N (hex: H)".
    const std::string author =
        name ? fmt::format("{} (npub: {}, hex: {})", *name, npub, hex) : fmt::format("{} (hex: {})", npub, hex);
    std::string out = fmt::format("Event ID: {}\nChannel: {}\nKind: {}\nFrom: {}\nTime: {}\nContent: {}",
                                  event.id.to_hex(), channel_text, event.kind, author,
                                  render_event_time(event.created_at), event.content);
    out += "\nTags: ";
    out += tags_json(event.tags);
    // For an edit the note names the target and says whether its original was fetched; either way
    // replies and reactions go to the original.
    if (auto target = edit_target_id(event)) {
        out += fmt::format("\nEdit of: {}. {}", *target,
                           entry.edit_original
                               ? "Content replaces the original; reply and react to the original, not this edit event."
                               : "Content replaces the original (original could not be fetched); reply and react to "
                                 "the original, not this edit event.");
    }
    const ThreadRef ref = resolve_thread_ref(event, entry.edit_original);
    std::vector<std::string> items;
    // Parent is listed only when it adds something, that is with no root or a root that differs;
    // when parent equals root only root= appears.
    if (ref.parent && (!ref.root || *ref.root != *ref.parent)) items.push_back("parent=" + *ref.parent);
    if (ref.root) items.push_back("root=" + *ref.root);
    if (!ref.mentions.empty()) {
        std::string m = "mentions=[";
        join_to(m, mention_labels(ref.mentions, profiles), ", ");
        m += ']';
        items.push_back(std::move(m));
    }
    // The Parsed line is left out when the event has no parent, root or mentions.
    if (!items.empty()) {
        out += "\nParsed: ";
        join_to(out, items, ", ");
    }
    return out;
}

// Adds nothing without a channel; the raw description is checked for emptiness first, then
// normalized, and one that normalizes to nothing adds no line.
void append_room_and_description(std::string& header, const std::optional<ChannelPromptInfo>& channel) {
    if (!channel) return;
    if (channel->group_chat) header += "\nRoom: group chat (no owner; any member can add people)";
    if (!channel->description || channel->description->empty()) return;
    auto text = description_text(*channel->description);
    if (!text) return;
    // A single line goes inline after "Description: "; several lines go below it, each non-empty
    // one indented by two spaces and blank ones kept empty, so "a\n\nb" becomes "\nDescription:\n
    // a\n\n  b".
    if (text->find('\n') == std::string::npos) {
        header += "\nDescription: " + *text;
        return;
    }
    header += "\nDescription:\n";
    bool first = true;
    for (auto line : split_lines(*text)) {
        if (!first) header += '\n';
        first = false;
        if (!line.empty()) {
            header += "  ";
            header += line;
        }
    }
}

// Adds the project block only when the slug has visible text; the name falls back to the slug, and
// a missing owner or coordinate leaves its line with an empty value.
void append_project_section(std::string& header, const std::optional<ChannelPromptInfo>& channel,
                            const platform::Uuid& channel_id) {
    if (!channel || !channel->project) return;
    const auto& p = *channel->project;
    auto slug = one_line_excerpt(p.slug, 64);
    if (!slug) return;
    const std::string name = one_line_excerpt(p.name, 160).value_or(*slug);
    const std::string owner = one_line_excerpt(p.owner, 64).value_or("");
    const std::string coordinate = one_line_excerpt(p.coordinate, 200).value_or("");
    header += fmt::format("\nProject: {}\nProject slug: {}\nProject owner: {}\nProject coordinate: {}", name, *slug,
                          owner, coordinate);
    std::optional<std::string> repo = p.default_repository ? one_line_excerpt(*p.default_repository, 64) : std::nullopt;
    std::optional<std::string> repo_owner =
        p.default_repository_owner ? one_line_excerpt(*p.default_repository_owner, 64) : std::nullopt;
    // The repository line needs both the repository and its owner as non-empty excerpts; either
    // one missing gives "none yet".
    if (repo && repo_owner)
        header += fmt::format("\nDefault repository: {} (owner {})", *repo, *repo_owner);
    else
        header += "\nDefault repository: none yet";
    const std::string id = channel_id.to_string();
    header += '\n';
    // fmt::runtime defers checking the template to this call, so a template asking for more than
    // these two arguments throws fmt::format_error here rather than failing to compile.
    header += fmt::format(fmt::runtime(prompts::queue_project_home), id, id);
}

// Flattens text to one line: pieces between "\n" or "\r" are trimmed, empty ones dropped and the
// rest joined by single spaces, so " a \r\n\r\n b " gives "a b"; no visible text gives nullopt.
std::optional<std::string> one_line_excerpt(std::string_view text, std::size_t limit) {
    std::string joined;
    std::size_t start = 0;
    // Running on to i == size treats the end as a final break, so the last piece is kept.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '\n' && text[i] != '\r') continue;
        auto piece = uni::trim(text.substr(start, i - start));
        start = i + 1;
        if (piece.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    if (joined.empty()) return std::nullopt;
    if (uni::count_code_points(joined) <= limit) return joined;
    // Over the limit the text is cut to limit code points plus an ellipsis, limit + 1 in all.
    return std::string(uni::truncate_code_points(joined, limit)) + "\u2026";
}

void append_thread_reply_instruction(std::string& header, std::string_view event_id) {
    header += '\n';
    // The thread template receives the event id as its only argument.
    header += fmt::format(fmt::runtime(prompts::queue_thread_reply_instruction), event_id);
}

void append_main_reply_instruction(std::string& header, std::string_view event_id) {
    header += '\n';
    // The main template receives the event id for two arguments.
    header += fmt::format(fmt::runtime(prompts::queue_main_reply_instruction), event_id, event_id);
}

}  // namespace zorv::acp
