/*
 * Builds the text sections of an agent prompt, each wrapped as "<tag>", newline, body, newline,
 * "</tag>" and joined by blank lines. The append helpers take an optional prompt and return it
 * extended, unchanged, or replaced by the section alone when it was empty.
 * render_standing_sections fixes the section order, and prepend_standing_sections places those
 * sections before a message. The file also resolves per-turn settings from live or startup values,
 * adds an origin variable to MCP server environments, and sets a JSON config option's current
 * value.
 */
#include <zorv/acp/rules/base_prompt.hpp>
#include <zorv/acp/rules/base_prompt_trim.hpp>
#include <zorv/acp/pool/runtime.hpp>
#include <zorv/acp/session/prompt_sections.hpp>

#include <zorv/platform/unicode.hpp>

namespace zorv::acp {

namespace json = platform::json;
namespace uni = platform::unicode;

namespace {

// An absent prompt makes the section the whole prompt; otherwise a blank line separates them.
OptText append_after_blank(OptText prompt, std::string section) {
    if (!prompt) return section;
    *prompt += "\n\n";
    *prompt += section;
    return prompt;
}

// Absent or whitespace-only text adds nothing; other text is trimmed at both ends before wrapping.
OptText append_trimmed(OptText prompt, const OptText& text, std::string_view tag) {
    if (!text) return prompt;
    const auto t = uni::trim(*text);
    if (t.empty()) return prompt;
    return append_after_blank(std::move(prompt), wrap_tagged_text(tag, t));
}

bool is_blank(std::string_view text) { return uni::trim(text).empty(); }

}  // namespace

// For example, tag "base" and body "hi" give "<base>\nhi\n</base>"; the reserve covers the seven
// marker characters plus the tag twice.
std::string wrap_tagged_text(std::string_view tag, std::string_view body) {
    std::string out;
    out.reserve(body.size() + 2 * tag.size() + 8);
    out += "<";
    out += tag;
    out += ">\n";
    out += body;
    out += "\n</";
    out += tag;
    out += ">";
    return out;
}

// Text already wrapped in this tag is returned as is, so wrapping twice is harmless. A leading
// "[label]" line is dropped first, so "[Channel Canvas]\nnotes" becomes
// "<channel-canvas>\nnotes\n</channel-canvas>".
std::string wrap_section(std::string_view tag, std::string_view label, std::string_view text) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    if (text.starts_with(open) && text.ends_with(close)) return std::string(text);
    const std::string label_line = "[" + std::string(label) + "]\n";
    if (text.starts_with(label_line)) text.remove_prefix(label_line.size());
    return wrap_tagged_text(tag, text);
}

std::string render_workspace_section(std::string_view cwd) {
    return wrap_tagged_text("workspace", "Current working directory: " + std::string(cwd));
}

// Without a base prompt only the agent instructions are wrapped, or nothing at all. With a base
// prompt, its trailing whitespace is trimmed, then the workspace section follows, then any
// instructions; the instructions are never trimmed.
OptText compose_agent_instructions(std::string_view cwd, const OptText& base, const OptText& agent_instructions) {
    if (!base) {
        if (!agent_instructions) return std::nullopt;
        return wrap_tagged_text("agent-instructions", *agent_instructions);
    }
    std::string out = wrap_tagged_text("base", uni::trim_end(*base));
    out += "\n\n";
    out += render_workspace_section(cwd);
    if (agent_instructions) {
        out += "\n\n";
        out += wrap_tagged_text("agent-instructions", *agent_instructions);
    }
    return out;
}

OptText append_team_instructions_section(OptText prompt, const OptText& text) {
    return append_trimmed(std::move(prompt), text, "team-instructions");
}
OptText append_huddle_instructions_section(OptText prompt, const OptText& text) {
    return append_trimmed(std::move(prompt), text, "huddle-instructions");
}
// Unlike team and huddle instructions, canvas and roster text is not checked for blankness, so
// even empty text yields a section.
OptText append_channel_canvas_section(OptText prompt, const OptText& text) {
    if (!text) return prompt;
    return append_after_blank(std::move(prompt), wrap_section("channel-canvas", "Channel Canvas", *text));
}
OptText append_channel_roster_section(OptText prompt, const OptText& text) {
    if (!text) return prompt;
    return append_after_blank(std::move(prompt), wrap_section("channel-roster", "Channel Roster", *text));
}
// The addition is joined verbatim, with no tag.
OptText join_prompt_text(OptText prompt, const OptText& addition) {
    if (!addition) return prompt;
    return append_after_blank(std::move(prompt), *addition);
}
OptText append_core_memory_section(OptText prompt, const OptText& section) {
    if (!section) return prompt;
    return append_after_blank(std::move(prompt), wrap_section("core-memory", "Agent Memory \u2014 core", *section));
}
OptText append_goal_context_section(OptText prompt, const OptText& goals) {
    if (!goals) return prompt;
    return append_after_blank(std::move(prompt), wrap_tagged_text("goal-context", *goals));
}

// Fixed order: base, agent instructions, team instructions, extra, core memory, huddle
// instructions, channel canvas, channel roster. Team and huddle instructions are skipped when
// blank and trimmed otherwise; `extra` is added untagged.
std::vector<std::string> render_standing_sections(const StandingSections& s) {
    std::vector<std::string> out;
    out.reserve(7);
    if (s.base) out.push_back(wrap_tagged_text("base", uni::trim_end(*s.base)));
    if (s.agent_instructions) out.push_back(wrap_tagged_text("agent-instructions", *s.agent_instructions));
    if (s.team_instructions && !is_blank(*s.team_instructions))
        out.push_back(wrap_tagged_text("team-instructions", uni::trim(*s.team_instructions)));
    if (s.extra) out.push_back(*s.extra);
    if (s.core_memory) out.push_back(wrap_section("core-memory", "Agent Memory \u2014 core", *s.core_memory));
    if (s.huddle_instructions && !is_blank(*s.huddle_instructions))
        out.push_back(wrap_tagged_text("huddle-instructions", uni::trim(*s.huddle_instructions)));
    if (s.channel_canvas) out.push_back(wrap_section("channel-canvas", "Channel Canvas", *s.channel_canvas));
    if (s.channel_roster) out.push_back(wrap_section("channel-roster", "Channel Roster", *s.channel_roster));
    return out;
}

std::string prepend_standing_sections(std::uint8_t mode, const StandingSections& sections, std::string text) {
    // Mode 2 and up returns the message untouched.
    if (mode >= 2) return text;
    std::string out;
    for (const auto& part : render_standing_sections(sections)) {
        // Parts that are only whitespace are dropped, so no empty blocks or doubled separators
        // appear.
        if (is_blank(part)) continue;
        if (!out.empty()) out += "\n\n";
        out += part;
    }
    // With no non-blank parts, the message is returned with no separator. For example, only base
    // "b" and message "q" give "<base>\nb\n</base>\n\nq".
    if (out.empty()) return text;
    out += "\n\n";
    out += text;
    return out;
}

// Returns a copy of `servers`. With no channel id the copy is unchanged. For a "stream" channel
// every server gets the channel id. Otherwise a non-blank session title, trimmed, is added as the
// agent name; if neither applies, nothing is added.
std::vector<McpServer> mcp_servers_with_origin_env(const std::vector<McpServer>& servers,
                                                   const std::optional<platform::Uuid>& channel_id,
                                                   const OptText& channel_type, const OptText& session_title) {
    std::vector<McpServer> out = servers;
    if (!channel_id) return out;
    std::optional<std::pair<std::string, std::string>> entry;
    if (channel_type && *channel_type == "stream") {
        entry.emplace("ZORV_GIT_ORIGIN_CHANNEL_ID", channel_id->to_string());
    } else if (session_title && !is_blank(*session_title)) {
        entry.emplace("ZORV_GIT_ORIGIN_AGENT_NAME", std::string(uni::trim(*session_title)));
    }
    if (entry)
        for (auto& s : out) s.env.push_back(*entry);
    return out;
}

// Sets "currentValue" on the first object whose "configId" equals `option_id`; "id" is consulted
// only when "configId" is absent. A non-array input or no match leaves `options` unchanged.
void set_config_option_value(json::value& options, std::string_view option_id, std::string_view value) {
    auto* arr = options.if_array();
    if (!arr) return;
    for (auto& element : *arr) {
        auto* obj = element.if_object();
        if (!obj) continue;
        const json::value* id = obj->if_contains("configId");
        if (!id) id = obj->if_contains("id");
        if (id && id->is_string() && id->as_string() == option_id) {
            (*obj)["currentValue"] = value;
            return;
        }
    }
}

TurnSettings resolve_turn_settings(const HarnessRuntime& runtime, bool is_project_home) {
    // Live settings are reloaded on each call; when that yields nothing, the runtime's startup
    // values are used.
    std::optional<LiveSettings> settings = reload_live_settings(runtime.live_settings);
    if (!settings)
        settings = LiveSettings{runtime.task_threads, runtime.system_prompt, runtime.team_instructions,
                                runtime.context_history};
    const auto& base_prompt = runtime.base_prompt;
    TurnSettings out;
    out.live_texts = live_texts_from_settings(*settings, runtime.task_thread_rules_enabled);
    out.context_history = settings->context_history;
    // With no base prompt, only the live texts and context history are filled in.
    if (!base_prompt) return out;
    std::string base = *base_prompt;
    // Outside the project home, the projects heading's section is replaced by its short form.
    if (!is_project_home) base = trim_base_prompt(std::move(base), kProjectsHeading, projects_short_form());
    if (out.live_texts.task_thread_rules) {
        // Task-thread rules, when enabled and present, follow the trimmed base prompt after a
        // blank line.
        base = std::string(uni::trim_end(base)) + "\n\n" + *out.live_texts.task_thread_rules;
    }
    out.base_prompt = std::move(base);
    return out;
}

}  // namespace zorv::acp
