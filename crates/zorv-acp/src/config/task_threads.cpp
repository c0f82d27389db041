/*
 * Maps the task-thread situation names an owner lists to enum values and renders the prompt rules
 * for the chosen ones. kSituations is indexed by the enum's value, so its order must match
 * TaskThreadSituation. Its names are what parsing accepts, and its lines are what rendering emits.
 */
#include <zorv/acp/config/task_threads.hpp>

#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <array>

namespace zorv::acp {
namespace {

namespace uni = platform::unicode;

struct SituationText {
    std::string_view name;
    std::string_view line;
};

constexpr std::array<SituationText, 5> kSituations{{
    {"long_running",
     "**Long-running work:** builds, deploys, test suites, large migrations, or broad research taking more than a "
     "few minutes."},
    {"multi_step",
     "**Multi-step work:** several stages (e.g. investigate \u2192 change \u2192 verify) needing more than one "
     "progress update."},
    {"parallel",
     "**Several independent tasks in one request:** open one thread per task so each result reports back on its "
     "own."},
    {"side_discussion",
     "**Side discussion:** a long back-and-forth tangent that would crowd out the timeline's main topic."},
    {"delegation",
     "**Delegating to another agent:** hand it over in a task thread so assignment, progress, and result stay "
     "together."},
}};

}  // namespace

// Indexes kSituations directly, so s must be one of its five values.
std::string_view to_text(TaskThreadSituation s) { return kSituations[static_cast<std::size_t>(s)].name; }

std::expected<TaskThreadSituation, std::string> parse_task_thread_situation(std::string_view entry) {
    // Matching ignores surrounding space and ASCII case and reads '-' as '_'. Example: "
    // Multi-Step " becomes "multi_step".
    std::string t(uni::trim(entry));
    for (auto& c : t) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '-') c = '_';
    }
    for (std::size_t i = 0; i < kSituations.size(); ++i)
        if (kSituations[i].name == t) return static_cast<TaskThreadSituation>(i);
    // The error quotes the normalized entry, not the text as written.
    return std::unexpected("unknown task thread trigger: " + t);
}

// Entries are separated by commas; empty pieces are skipped and unknown ones are logged and
// dropped. Example: "parallel, ,bogus,Parallel" gives one parallel entry and one warning.
std::vector<TaskThreadSituation> parse_task_thread_list(const std::optional<std::string>& text) {
    std::vector<TaskThreadSituation> out;
    if (!text) return out;
    std::string_view rest = *text;
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view piece = rest.substr(0, comma);
        if (!uni::trim(piece).empty()) {
            if (auto s = parse_task_thread_situation(piece))
                out.push_back(*s);
            else
                ZORV_WARN("zorv_acp::task_threads", "ignoring ZORV_ACP_TASK_THREADS entry: " + s.error());
        }
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    // Sorting before unique removes every repeat and leaves the list in enum order.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string render_task_thread_situations(const std::vector<TaskThreadSituation>& list) {
    std::string out;
    // Output follows kSituations order, not the order of list, with one bullet per line ending in
    // a newline.
    for (std::size_t i = 0; i < kSituations.size(); ++i) {
        if (std::find(list.begin(), list.end(), static_cast<TaskThreadSituation>(i)) == list.end()) continue;
        out += "- ";
        out += kSituations[i].line;
        out += '\n';
    }
    return out;
}

std::string render_task_thread_rules(const std::vector<TaskThreadSituation>& list) {
    std::string out =
        "### Opening Task Threads Yourself\n\n"
        "As an exception to opening a thread only when a human asks, the owner lets you open a task thread "
        "yourself when a top-level main-timeline request you are about to work on is one of these cases:\n\n";
    // The bullet list already ends with a newline, so the leading newline of the closing paragraph
    // makes the blank line between them.
    out += render_task_thread_situations(list);
    out +=
        "\nAnything else stays on the main timeline: answer short questions and quick one-step tasks there "
        "directly. Open it with `zorv threads start --channel <UUID> --from <the request's event id> --title "
        "\"\u2026\" --brief -`, the brief being in the requester's language: goal, deliverable, what counts as "
        "done, and the context a new session needs to start. A session of you in that thread takes it from there, "
        "as in Task Threads, so end your main-timeline turn once the thread is open.";
    return out;
}

}  // namespace zorv::acp
