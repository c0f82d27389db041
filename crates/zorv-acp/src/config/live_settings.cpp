/*
 * Holds the owner-editable live settings, rereads them from a JSON file on request, and renders
 * what changed for a session. parse_live_settings maps four optional string fields.
 * LiveSettingsHolder::reload swaps in the new values under its mutex, or keeps the old ones and
 * logs when the file fails. The texts built from the settings are hashed with SHA-256, so callers
 * can store what was delivered and render_settings_update sends only the parts whose hash differs.
 */
#include <zorv/acp/config/live_settings.hpp>

#include "json_file.hpp"

#include <zorv/acp/config/config_files.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/crypto.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/unicode.hpp>

namespace zorv::acp {
namespace {

namespace uni = platform::unicode;

// An unreadable file is warned about at most once per this window; further failures inside it are
// logged at debug only.
constexpr auto kWarnWindow = std::chrono::seconds(600);

// Blank or whitespace-only text counts as unset; any other text is kept untrimmed.
std::optional<std::string> non_blank(std::optional<std::string> text) {
    if (!text || uni::trim(*text).empty()) return std::nullopt;
    return text;
}

std::string section(std::string_view tag, std::string_view text) {
    return "<" + std::string(tag) + ">\n" + std::string(text) + "\n</" + std::string(tag) + ">";
}

}  // namespace

std::expected<LiveSettingsFile, std::string> parse_live_settings(std::string_view content) {
    auto o = detail::parse_json_object(content);
    if (!o) return std::unexpected(o.error());
    LiveSettingsFile f;
    // Each field is read with the same null-or-string rule; the first field with a wrong type
    // stops the parse with its error.
    for (auto [key, field] : {std::pair{"system_prompt", &f.system_prompt}, std::pair{"team_instructions", &f.team_instructions},
                              std::pair{"task_threads", &f.task_threads}, std::pair{"context_history", &f.context_history}}) {
        auto t = detail::optional_text_member(*o, key);
        if (!t) return std::unexpected(t.error());
        *field = std::move(*t);
    }
    return f;
}

LiveSettingsHolder::LiveSettingsHolder(std::filesystem::path path, LiveSettings initial, bool system_prompt_pinned,
                                       bool dispatcher, platform::Clock& clock)
    : path_(std::move(path)),
      system_prompt_pinned_(system_prompt_pinned),
      dispatcher_(dispatcher),
      clock_(clock),
      current_(std::move(initial)) {}

// Returns a copy taken under the lock, so a caller never sees a value half replaced by reload.
LiveSettings LiveSettingsHolder::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

LiveSettings LiveSettingsHolder::reload() {
    std::optional<std::string> error;
    std::optional<LiveSettingsFile> file;
    // Any read error, with no special case for a missing file, keeps the last values.
    if (auto bytes = read_file_bytes(path_); !bytes) {
        error = bytes.error().message;
    } else if (auto parsed = parse_live_settings(bytes->bytes); !parsed) {
        error = parsed.error();
    } else {
        file = std::move(*parsed);
    }

    std::lock_guard lock(mutex_);
    if (error) {
        const auto now = clock_.now();
        const std::string path = uni::to_utf8_lossy(path_.native());
        // Example: failures at 0 s and 300 s give a warning then a debug line; a failure at 700 s
        // warns again. A successful reload resets the window.
        if (last_unreadable_warning_ && now - *last_unreadable_warning_ < kWarnWindow) {
            ZORV_DEBUG("acp::live_settings", "live settings unreadable; keeping the last values: " + *error, {"path", path});
        } else {
            last_unreadable_warning_ = now;
            ZORV_WARN("acp::live_settings",
                     "live settings unreadable; keeping the last values (repeats are logged at debug for 10 minutes): " +
                         *error,
                      {"path", path});
        }
        return current_;
    }

    LiveSettings next;
    // A pinned system prompt keeps the value already held and ignores the file.
    next.system_prompt = system_prompt_pinned_ ? current_.system_prompt : non_blank(std::move(file->system_prompt));
    // Team instructions are stored trimmed, unlike the system prompt.
    if (auto team = non_blank(std::move(file->team_instructions))) next.team_instructions = std::string(uni::trim(*team));
    next.task_threads = parse_task_thread_list(file->task_threads);
    // A dispatcher always gets Recent history, whatever the file says.
    next.context_history = dispatcher_ ? ContextHistoryMode::Recent : resolve_context_history(file->context_history);
    current_ = std::move(next);
    last_unreadable_warning_.reset();
    return current_;
}

std::shared_ptr<LiveSettingsHolder> open_live_settings(std::filesystem::path path, LiveSettings initial,
                                                       bool system_prompt_pinned, bool dispatcher, platform::Clock& clock) {
    auto holder = std::make_shared<LiveSettingsHolder>(std::move(path), std::move(initial), system_prompt_pinned,
                                                       dispatcher, clock);
    (void)holder->reload();
    return holder;
}

std::optional<LiveSettings> reload_live_settings(const std::shared_ptr<LiveSettingsHolder>& holder) {
    // A null holder gives none, so the caller has nothing to apply.
    if (!holder) return std::nullopt;
    return holder->reload();
}

LiveTexts live_texts_from_settings(const LiveSettings& settings, bool task_threads_enabled) {
    LiveTexts t;
    t.system_prompt = settings.system_prompt;
    t.team_instructions = settings.team_instructions;
    // Rules text exists only when the feature is on and at least one situation is listed;
    // otherwise it stays none, which render_settings_update reports as a removal once rules were
    // delivered.
    if (task_threads_enabled && !settings.task_threads.empty())
        t.task_thread_rules = render_task_thread_rules(settings.task_threads);
    return t;
}

std::string text_hash(std::string_view text) { return platform::hex_encode(platform::sha256(text)); }

LiveTextHashes hash_live_texts(const LiveTexts& texts) {
    auto h = [](const std::optional<std::string>& t) -> std::optional<std::string> {
        if (!t) return std::nullopt;
        return text_hash(*t);
    };
    return {h(texts.system_prompt), h(texts.team_instructions), h(texts.task_thread_rules)};
}

// The layer 0 goals text is hashed the same way and stored beside the three live text hashes.
StandingHashes compute_standing_hashes(const LiveTexts& texts, const std::optional<std::string>& layer0_goals) {
    auto live = hash_live_texts(texts);
    StandingHashes s{std::move(live.system_prompt), std::move(live.team_instructions), std::move(live.task_thread_rules),
                     std::nullopt};
    if (layer0_goals) s.layer0_goals = text_hash(*layer0_goals);
    return s;
}

std::optional<std::string> render_settings_update(const std::optional<LiveTextHashes>& delivered,
                                                  const LiveTexts& current) {
    const LiveTextHashes now = hash_live_texts(current);
    // Comparing optional hashes means a text going from present to absent counts as a change and
    // yields a removal line.
    bool system = true, team = true, rules = true;
    if (delivered) {
        system = delivered->system_prompt != now.system_prompt;
        team = delivered->team_instructions != now.team_instructions;
        rules = delivered->task_thread_rules != now.task_thread_rules;
        if (!system && !team && !rules) return std::nullopt;
    } else {
        // Nothing delivered yet: announce what is present, never a removal.
        system = current.system_prompt.has_value();
        team = current.team_instructions.has_value();
        rules = current.task_thread_rules.has_value();
        if (!system && !team && !rules) return std::nullopt;
    }
    // Parts keep a fixed order: agent instructions, team instructions, then task thread rules.
    std::vector<std::string> parts;
    if (system)
        parts.push_back(current.system_prompt ? section("agent-instructions", *current.system_prompt)
                                              : "Your `<agent-instructions>` were removed.");
    if (team)
        parts.push_back(current.team_instructions ? section("team-instructions", *current.team_instructions)
                                                  : "Your `<team-instructions>` were removed.");
    if (rules)
        parts.push_back(current.task_thread_rules
                            ? "These rules replace any earlier \"Opening Task Threads Yourself\" rules in `<base>`:\n\n" +
                                  *current.task_thread_rules
                            : "The \"Opening Task Threads Yourself\" rules in `<base>` no longer apply: open a task "
                              "thread only when a human asks for one.");
    std::string out =
        "Your owner updated your settings. Follow these from now on; each part replaces the earlier version in your "
        "instructions.\n\n";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += "\n\n";
        out += parts[i];
    }
    return out;
}

}  // namespace zorv::acp
