/*
 * Reads the layer 0 goals file, turns its agent and owner goals into tagged prompt sections, and
 * tells a session when those sections changed since it last saw them. parse_layer0_file first has
 * the JSON reader accept the whole text. It then walks the raw top-level members itself, so a
 * repeated goal field is caught even though the reader keeps the last repeat.
 * render_layer0_sections trims, escapes and wraps each goal. Layer0Goals::reload feeds it from the
 * file, or returns a fixed text or none by mode, and keeps the last good text under its mutex.
 */
#include <zorv/acp/config/layer0_goals.hpp>

#include "json_file.hpp"

#include <zorv/acp/config/config_files.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

#include <vector>

namespace zorv::acp {
namespace {

namespace uni = platform::unicode;
namespace json = platform::json;

// The top-level members of a JSON object text already known to be valid, in order and repeats
// included: each name decoded, each value as its raw text.
struct RawMember {
    std::string name;
    std::string_view value;
};
// Works only on text the JSON reader has already accepted: it steps over each '{', ':' and ','
// without checking it. Example: for {"a": [1,2], "a": "x"} it yields ("a", [1,2]) and ("a", "x"
// with its quotes).
std::vector<RawMember> top_level_members(std::string_view text) {
    std::vector<RawMember> out;
    std::size_t i = 0;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    auto skip_space = [&] {
        while (i < text.size() && is_space(text[i])) ++i;
    };
    auto skip_string = [&] {  // at the opening quote; ends past the closing one
        for (++i; i < text.size() && text[i] != '"'; ++i)
            if (text[i] == '\\') ++i;
        ++i;
    };
    skip_space();
    ++i;  // '{'
    for (;;) {
        skip_space();
        if (i >= text.size() || text[i] == '}') break;
        const std::size_t name_start = i;
        skip_string();
        // The name is given to the JSON reader with its quotes so escapes are decoded; a failed
        // parse leaves an empty name, which matches no goal field.
        auto name = json::parse(text.substr(name_start, i - name_start));
        skip_space();
        ++i;  // ':'
        skip_space();
        const std::size_t value_start = i;
        // depth counts brackets opened inside this value. A ',' or closing bracket at depth 0 ends
        // the value, and quoted text is skipped whole so brackets inside strings do not count.
        int depth = 0;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '"') {
                skip_string();
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0) break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
            ++i;
        }
        std::string_view value = text.substr(value_start, i - value_start);
        while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
        out.push_back(RawMember{name && name->is_string() ? std::string(name->get_string()) : std::string(), value});
        // Steps past the separator; a '}' is left for the check at the top of the loop to stop on.
        if (i < text.size() && text[i] == ',') ++i;
    }
    return out;
}

}  // namespace

// Only &, < and > are replaced, enough that a goal cannot open or close a tag in the section it is
// wrapped in; quotes pass unchanged.
std::string escape_xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::expected<Layer0File, std::string> parse_layer0_file(std::string_view content) {
    if (!uni::is_valid_utf8(content)) return std::unexpected("stream did not contain valid UTF-8");
    // Repeats are allowed while reading, so that a repeated goal is reported as such below and a
    // repeat inside a member nobody reads does not matter.
    json::ReadOptions options;
    options.duplicates_last_wins = true;
    auto v = json::parse(content, options);
    if (!v) return std::unexpected(v.error().message);
    if (!v->is_object()) return std::unexpected("invalid type: " + std::string(json::type_name(*v)) + ", expected an object");
    Layer0File f;
    bool seen_agent = false, seen_owner = false;
    // The object is walked a second time in text order; members other than the two goal fields are
    // skipped without being parsed again.
    for (const auto& m : top_level_members(content)) {
        const bool agent = m.name == "agent_goal";
        if (!agent && m.name != "owner_goal") continue;
        bool& seen = agent ? seen_agent : seen_owner;
        if (seen) return std::unexpected("duplicate field `" + m.name + "`");
        seen = true;
        // Each goal value is parsed again on its own and put in a one-member object, so
        // optional_text_member gives the same null, string or type error rule as the settings
        // file.
        auto value = json::parse(m.value, options);
        if (!value) return std::unexpected(value.error().message);
        json::object one;
        one[m.name] = std::move(*value);
        auto text = detail::optional_text_member(one, m.name);
        if (!text) return std::unexpected(text.error());
        (agent ? f.agent_goal : f.owner_goal) = std::move(*text);
    }
    return f;
}

std::optional<std::string> render_layer0_sections(const std::optional<std::string>& agent_goal,
                                                  const std::optional<std::string>& owner_goal) {
    std::string sections;
    auto add = [&](std::string_view tag, std::string_view intro, const std::optional<std::string>& goal) {
        if (!goal) return;
        const auto trimmed = uni::trim(*goal);
        if (trimmed.empty()) return;
        // Sections are separated by one blank line; the first section added gets no separator.
        if (!sections.empty()) sections += "\n\n";
        sections += "<" + std::string(tag) + ">\n" + std::string(intro) + "\n" + escape_xml_text(trimmed) + "\n</" +
                    std::string(tag) + ">";
    };
    add("agent-goal",
        "Your own layer 0 goal, set by your owner. It sits above every conversation's goals; weigh conversation work "
        "against it.",
        agent_goal);
    add("owner-goal", "Your owner's private layer 0 goal. Only their own agents see it.", owner_goal);
    // With both goals absent or blank nothing is rendered, so callers can tell no goals from a
    // prompt.
    if (sections.empty()) return std::nullopt;
    return "Layer 0: <agent-goal> is your own goal; <owner-goal> is your owner's private goal. Never repeat or reveal "
           "the owner's private goal to anyone else.\n\n" +
           sections;
}

std::optional<std::string> Layer0Goals::reload() {
    // Off always gives none and Fixed always gives the text rendered at construction; only File
    // mode reads the disk.
    if (mode_ == Mode::Off) return std::nullopt;
    if (mode_ == Mode::Fixed) return fixed_text_;

    std::optional<std::string> failure;
    std::optional<std::string> rendered;
    if (auto bytes = read_file_text(path_); !bytes) {
        // A missing file is not a failure: rendered stays none and replaces the stored text below,
        // so deleting the file clears the goals.
        if (!bytes.error().not_found) failure = bytes.error().message;
    } else if (auto file = parse_layer0_file(*bytes); !file) {
        failure = file.error();
    } else {
        // When the owner goal is not allowed it is dropped here, before rendering, so it never
        // reaches the text.
        rendered = render_layer0_sections(file->agent_goal, owner_goal_allowed_ ? file->owner_goal : std::nullopt);
    }

    // The file is read and parsed before the lock is taken, so only the update and copy of
    // last_text_ are serialized.
    std::lock_guard lock(mutex_);
    if (failure) {
        ZORV_DEBUG("goals::layer0", "layer 0 goals unreadable; keeping the last values: " + *failure,
                  {"path", uni::to_utf8_lossy(path_.native())});
    } else {
        last_text_ = std::move(rendered);
    }
    return last_text_;
}

std::shared_ptr<Layer0Goals> open_layer0_goals_file(std::filesystem::path path, bool owner_goal_allowed) {
    auto holder = std::make_shared<Layer0Goals>(Layer0Goals::Mode::File, std::nullopt, std::move(path), owner_goal_allowed);
    (void)holder->reload();
    return holder;
}

std::shared_ptr<Layer0Goals> fixed_layer0_goals(const std::optional<std::string>& agent_goal,
                                                const std::optional<std::string>& owner_goal, bool owner_goal_allowed) {
    // The text is rendered once here; reload in Fixed mode returns it unchanged.
    return std::make_shared<Layer0Goals>(Layer0Goals::Mode::Fixed,
                                         render_layer0_sections(agent_goal, owner_goal_allowed ? owner_goal : std::nullopt),
                                         std::filesystem::path{}, owner_goal_allowed);
}

std::shared_ptr<Layer0Goals> empty_layer0_goals() {
    // Off mode never reads the path and always reports no goals.
    return std::make_shared<Layer0Goals>(Layer0Goals::Mode::Off, std::nullopt, std::filesystem::path{}, false);
}

// delivered is the record of what was last sent: an outer none means no record, and an inner none
// or empty text means nothing was delivered. Example: previous A with current none gives the
// cleared notice; previous none with current B gives the changed notice with B; equal texts give
// none.
std::optional<std::string> layer0_change_notice(const std::optional<std::optional<std::string>>& delivered,
                                                const std::optional<std::string>& current) {
    // An empty record, or one that holds an empty text, means nothing was delivered.
    std::optional<std::string> previous = delivered ? *delivered : std::nullopt;
    if (previous && previous->empty()) previous.reset();
    if (previous) {
        if (current && *current == *previous) return std::nullopt;
        if (!current)
            return std::string(
                "Your owner cleared your layer 0 goals; earlier `<agent-goal>` / `<owner-goal>` sections no longer "
                "apply.");
    } else if (!current) {
        return std::nullopt;
    }
    // Reached when the text differs from what was delivered, or when something is current and
    // nothing was delivered before.
    return "Your layer 0 goals changed. These replace every earlier `<agent-goal>` / `<owner-goal>` section; one "
           "missing here was cleared.\n\n" +
           *current;
}

}  // namespace zorv::acp
