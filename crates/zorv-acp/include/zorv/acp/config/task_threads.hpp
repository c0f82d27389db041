// Situations in which the owner lets the agent open a task thread unasked, and the rules text
// that tells the agent about them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::acp {

enum class TaskThreadSituation : std::uint8_t { LongRunning, MultiStep, Parallel, SideDiscussion, Delegation };

std::string_view to_text(TaskThreadSituation s);  // "long_running", ...

// "unknown task thread trigger: <normalised entry>" when the entry names no situation.
std::expected<TaskThreadSituation, std::string> parse_task_thread_situation(std::string_view entry);
// Never fails: unreadable entries are warned about and left out. Sorted, without repeats.
std::vector<TaskThreadSituation> parse_task_thread_list(const std::optional<std::string>& text);

std::string render_task_thread_situations(const std::vector<TaskThreadSituation>& list);
std::string render_task_thread_rules(const std::vector<TaskThreadSituation>& list);

}  // namespace zorv::acp
