// The live settings file: the owner-editable text settings re-read before every turn, the holder of
// the last good values, the standing texts derived from them, their hashes and the message that
// tells a running session what changed.
#pragma once

#include <zorv/acp/config/context_history.hpp>
#include <zorv/acp/config/task_threads.hpp>
#include <zorv/platform/clock.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorv::acp {

// The four owner-editable settings as raw text from the file, each optional; task_threads and
// context_history are in the text forms that parse_task_thread_list and resolve_context_history
// read.
struct LiveSettingsFile {
    std::optional<std::string> system_prompt;
    std::optional<std::string> team_instructions;
    std::optional<std::string> task_threads;
    std::optional<std::string> context_history;
};
// Returns the parsed file or an error message as text, not a ConfigError.
std::expected<LiveSettingsFile, std::string> parse_live_settings(std::string_view content);

// The typed values in force. The defaulted equality lets a caller compare a reload with the values
// it had before.
struct LiveSettings {
    std::vector<TaskThreadSituation> task_threads;
    std::optional<std::string> system_prompt;
    std::optional<std::string> team_instructions;
    ContextHistoryMode context_history = ContextHistoryMode::Recent;
    friend bool operator==(const LiveSettings&, const LiveSettings&) = default;
};

// Shares the live values between reloading and reading threads; mutex_ guards current_ and
// last_unreadable_warning_.
class LiveSettingsHolder {
public:
    // initial holds the values in force until a reload changes them. clock is kept by reference,
    // so it must outlive the holder.
    LiveSettingsHolder(std::filesystem::path path, LiveSettings initial, bool system_prompt_pinned, bool dispatcher,
                       platform::Clock& clock = platform::system_clock());

    // Re-reads the file (outside the lock) and returns the values in force.
    LiveSettings reload();
    // Copies the values under the lock without touching the file.
    [[nodiscard]] LiveSettings current() const;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] bool system_prompt_pinned() const { return system_prompt_pinned_; }

private:
    const std::filesystem::path path_;
    const bool system_prompt_pinned_;
    const bool dispatcher_;
    platform::Clock& clock_;
    // Mutable so that the const current() can lock it.
    mutable std::mutex mutex_;
    LiveSettings current_;
    std::optional<platform::Clock::time_point> last_unreadable_warning_;
};

// Shared ownership, because Config keeps the holder as a shared_ptr.
std::shared_ptr<LiveSettingsHolder> open_live_settings(std::filesystem::path path, LiveSettings initial,
                                                       bool system_prompt_pinned, bool dispatcher,
                                                       platform::Clock& clock = platform::system_clock());
std::optional<LiveSettings> reload_live_settings(const std::shared_ptr<LiveSettingsHolder>& holder);

struct LiveTexts {
    std::optional<std::string> system_prompt;
    std::optional<std::string> team_instructions;
    std::optional<std::string> task_thread_rules;
};
// Turns typed settings into the three standing texts; task_threads_enabled is passed separately
// from the settings' own list.
LiveTexts live_texts_from_settings(const LiveSettings& settings, bool task_threads_enabled);

struct LiveTextHashes {
    std::optional<std::string> system_prompt;
    std::optional<std::string> team_instructions;
    std::optional<std::string> task_thread_rules;
    friend bool operator==(const LiveTextHashes&, const LiveTextHashes&) = default;
};
// The three live text hashes plus one for the rendered layer-0 goals text, so that a change in any
// standing text shows as inequality.
struct StandingHashes {
    std::optional<std::string> system_prompt;
    std::optional<std::string> team_instructions;
    std::optional<std::string> task_thread_rules;
    std::optional<std::string> layer0_goals;
    friend bool operator==(const StandingHashes&, const StandingHashes&) = default;
};

// SHA-256 of the UTF-8 text in lower-case hex.
std::string text_hash(std::string_view text);
LiveTextHashes hash_live_texts(const LiveTexts& texts);
StandingHashes compute_standing_hashes(const LiveTexts& texts, const std::optional<std::string>& layer0_goals);

// delivered holds the hashes of the texts the session last received. The result is the message
// telling the running session what changed, or none.
std::optional<std::string> render_settings_update(const std::optional<LiveTextHashes>& delivered,
                                                  const LiveTexts& current);

}  // namespace zorv::acp
