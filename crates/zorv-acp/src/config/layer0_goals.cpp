#include <zorv/acp/config/layer0_goals.hpp>

#include "json_file.hpp"

#include <zorv/acp/config/config_files.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

namespace zorv::acp {
namespace {

namespace uni = platform::unicode;

std::string escape_xml(std::string_view text) {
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

}  // namespace

std::expected<Layer0File, std::string> parse_layer0_file(std::string_view content) {
    auto o = detail::parse_json_object(content);
    if (!o) return std::unexpected(o.error());
    Layer0File f;
    auto agent = detail::optional_text_member(*o, "agent_goal");
    if (!agent) return std::unexpected(agent.error());
    auto owner = detail::optional_text_member(*o, "owner_goal");
    if (!owner) return std::unexpected(owner.error());
    f.agent_goal = std::move(*agent);
    f.owner_goal = std::move(*owner);
    return f;
}

std::optional<std::string> render_layer0_sections(const std::optional<std::string>& agent_goal,
                                                  const std::optional<std::string>& owner_goal) {
    std::string sections;
    auto add = [&](std::string_view tag, std::string_view intro, const std::optional<std::string>& goal) {
        if (!goal) return;
        const auto trimmed = uni::trim(*goal);
        if (trimmed.empty()) return;
        if (!sections.empty()) sections += "\n\n";
        sections += "<" + std::string(tag) + ">\n" + std::string(intro) + "\n" + escape_xml(trimmed) + "\n</" +
                    std::string(tag) + ">";
    };
    add("agent-goal",
        "Your own layer 0 goal, set by your owner. It sits above every conversation's goals; weigh conversation work "
        "against it.",
        agent_goal);
    add("owner-goal", "Your owner's private layer 0 goal. Only their own agents see it.", owner_goal);
    if (sections.empty()) return std::nullopt;
    return "Layer 0: <agent-goal> is your own goal; <owner-goal> is your owner's private goal. Never repeat or reveal "
           "the owner's private goal to anyone else.\n\n" +
           sections;
}

std::optional<std::string> Layer0Goals::reload() {
    if (mode_ == Mode::Off) return std::nullopt;
    if (mode_ == Mode::Fixed) return fixed_text_;

    std::optional<std::string> failure;
    std::optional<std::string> rendered;
    if (auto bytes = read_file_text(path_); !bytes) {
        if (!bytes.error().not_found) failure = bytes.error().message;
    } else if (auto file = parse_layer0_file(*bytes); !file) {
        failure = file.error();
    } else {
        rendered = render_layer0_sections(file->agent_goal, owner_goal_allowed_ ? file->owner_goal : std::nullopt);
    }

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
    return std::make_shared<Layer0Goals>(Layer0Goals::Mode::Fixed,
                                         render_layer0_sections(agent_goal, owner_goal_allowed ? owner_goal : std::nullopt),
                                         std::filesystem::path{}, owner_goal_allowed);
}

std::shared_ptr<Layer0Goals> empty_layer0_goals() {
    return std::make_shared<Layer0Goals>(Layer0Goals::Mode::Off, std::nullopt, std::filesystem::path{}, false);
}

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
    return "Your layer 0 goals changed. These replace every earlier `<agent-goal>` / `<owner-goal>` section; one "
           "missing here was cleared.\n\n" +
           *current;
}

}  // namespace zorv::acp
