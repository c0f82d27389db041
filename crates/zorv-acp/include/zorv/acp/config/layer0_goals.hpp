// Layer-0 goals: the agent's own goal and its owner's private goal, from a file re-read every turn
// or fixed at start-up, rendered as one standing text of the system prompt.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::acp {

class Layer0Goals {
public:
    enum class Mode { Off, Fixed, File };

    Layer0Goals(Mode mode, std::optional<std::string> fixed_text, std::filesystem::path path, bool owner_goal_allowed)
        : mode_(mode), fixed_text_(std::move(fixed_text)), path_(std::move(path)), owner_goal_allowed_(owner_goal_allowed) {}

    [[nodiscard]] Mode mode() const { return mode_; }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] bool owner_goal_allowed() const { return owner_goal_allowed_; }

    // The current rendered text: none when off, the fixed text, or the file's last good rendering.
    std::optional<std::string> reload();

private:
    Mode mode_;
    std::optional<std::string> fixed_text_;
    std::filesystem::path path_;
    bool owner_goal_allowed_;
    std::mutex mutex_;
    std::optional<std::string> last_text_;
};

// "&", then "<", then ">" as entities; quotes stay. Every tagged prompt text escapes with this.
std::string escape_xml_text(std::string_view text);

struct Layer0File {
    std::optional<std::string> agent_goal;
    std::optional<std::string> owner_goal;
};
// One JSON object; unknown members are skipped, a goal given twice is an error ("duplicate field
// `agent_goal`").
std::expected<Layer0File, std::string> parse_layer0_file(std::string_view content);

std::shared_ptr<Layer0Goals> open_layer0_goals_file(std::filesystem::path path, bool owner_goal_allowed);
std::shared_ptr<Layer0Goals> fixed_layer0_goals(const std::optional<std::string>& agent_goal,
                                                const std::optional<std::string>& owner_goal, bool owner_goal_allowed);
std::shared_ptr<Layer0Goals> empty_layer0_goals();

inline std::optional<std::string> reload_layer0_goals(Layer0Goals& holder) { return holder.reload(); }

std::optional<std::string> render_layer0_sections(const std::optional<std::string>& agent_goal,
                                                  const std::optional<std::string>& owner_goal);

// `delivered`: absent when the session has no record of a delivery; else what was delivered
// (itself absent when nothing was).
std::optional<std::string> layer0_change_notice(const std::optional<std::optional<std::string>>& delivered,
                                                const std::optional<std::string>& current);

}  // namespace zorv::acp
