/*
 * Holds the tables of accepted command-line words for each option enum, and the code that converts
 * between those words and enum values. Each table entry has a canonical name, help text and extra
 * spellings. `accepted_values<E>()` hands a table out as a span. `match_accepted_value` scans a
 * table to turn text into an entry position. The summary and display helpers go the other way:
 * some index fixed arrays by the enum's value, and some read the table entry through
 * `accepted_value_of`.
 */
#include <zorv/acp/config/cli_enums.hpp>

#include <array>

namespace zorv::acp {
namespace {

// These entries have empty help text and no aliases, so only the exact names match them.
constexpr std::array<AcceptedValue, 3> kSubscribe{{{"mentions", "", {}}, {"all", "", {}}, {"config", "", {}}}};

constexpr std::array<AcceptedValue, 4> kRespondTo{
    {{"owner-only", "", {}}, {"allowlist", "", {}}, {"anyone", "", {}}, {"nobody", "", {}}}};

constexpr std::array<AcceptedValue, 2> kDedup{{{"drop", "", {}}, {"queue", "", {}}}};

// The multiple-event-handling table has four modes; `summary_text(MultipleEventHandling)` indexes
// a parallel four-word array, so the two must keep the same order.
constexpr std::array<AcceptedValue, 4> kMeh{{
    {"queue",
     "Queue new events while a turn is in-flight. Deliver after current turn completes. Existing behavior "
     "\u2014 zero code change in this path",
     {}},
    {"steer",
     "Cancel the in-flight turn and re-dispatch a merged prompt that frames the new events as a **steering "
     "message** \u2014 one that arrived while the agent was working, to be woven into the in-progress task "
     "rather than treated as a replacement. Fires for any author the inbound author gate admits (owner "
     "\u222a allowlist \u222a siblings). This is the default mid-turn delivery path. Requires DedupMode::Queue",
     {}},
    {"interrupt",
     "Cancel the in-flight turn and re-dispatch a merged prompt combining the original events with the new "
     "ones, framed as a **supersede** (the new request replaces the old), for ANY new @mention. Requires "
     "DedupMode::Queue",
     {}},
    {"owner-interrupt",
     "Cancel the in-flight turn only when the new @mention is from the agent owner (resolved via "
     "owner_cache). All other authors queue normally. Requires DedupMode::Queue",
     {}},
}};

// Each permission alias array holds one element, the ACP mode id; `acp_mode_id` reads it with
// `front()`, so every permission entry needs at least one alias.
constexpr std::array<std::string_view, 1> kPmDefault{"default"};
constexpr std::array<std::string_view, 1> kPmAuto{"auto"};
constexpr std::array<std::string_view, 1> kPmAcceptEdits{"acceptEdits"};
constexpr std::array<std::string_view, 1> kPmBypass{"bypassPermissions"};
constexpr std::array<std::string_view, 1> kPmDontAsk{"dontAsk"};
constexpr std::array<std::string_view, 1> kPmPlan{"plan"};

// Names here are kebab-case while the alias is the id sent over ACP. For example, "accept-edits"
// maps to "acceptEdits", and either spelling matches on input.
constexpr std::array<AcceptedValue, 6> kPermission{{
    {"default", "Agent default \u2014 permission requests per tool call", kPmDefault},
    {"auto",
     "Auto mode \u2014 fully autonomous execution; model-gated (requires a model that supports "
     "`supportsAutoMode`).  Degrades gracefully to `default` when the session's active model does not "
     "support it",
     kPmAuto},
    {"accept-edits", "Auto-approve file edits, still ask for other tools", kPmAcceptEdits},
    {"bypass-permissions", "Skip the permission flow entirely", kPmBypass},
    {"dont-ask", "Never prompt; reject anything that would require permission", kPmDontAsk},
    {"plan", "Planning-only mode (no tool execution)", kPmPlan},
}};

// Both the hyphen and underscore spellings select the "thread" policy, alongside its own name.
constexpr std::array<std::string_view, 2> kThreadAliases{"main-and-threads", "main_and_threads"};

constexpr std::array<AcceptedValue, 2> kSessionPolicy{{
    {"channel",
     "One provider session per channel: the main timeline and every thread share a "
     "`Conversation(channel_id)` scope",
     {}},
    {"thread",
     "Main and each thread: the channel main timeline shares one `Main(channel_id)` session and each "
     "canonical channel thread gets an isolated provider session. DMs remain conversation-scoped",
     kThreadAliases},
}};

// Compares two words byte by byte, stopping early on a length mismatch. With `ignore_case`, only
// ASCII A–Z are folded to lowercase, so "Owner-Only" equals "owner-only", but non-ASCII bytes must
// match exactly.
bool equal_words(std::string_view a, std::string_view b, bool ignore_case) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (ignore_case) {
            if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
            if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// Each specialization returns a span over the static table, so the returned view stays valid for
// the program's lifetime.
template <> std::span<const AcceptedValue> accepted_values<SubscribeMode>() { return kSubscribe; }
template <> std::span<const AcceptedValue> accepted_values<RespondToMode>() { return kRespondTo; }
template <> std::span<const AcceptedValue> accepted_values<DedupMode>() { return kDedup; }
template <> std::span<const AcceptedValue> accepted_values<MultipleEventHandling>() { return kMeh; }
template <> std::span<const AcceptedValue> accepted_values<PermissionMode>() { return kPermission; }
template <> std::span<const AcceptedValue> accepted_values<SessionPolicy>() { return kSessionPolicy; }

// Walks entries in order, checking each entry's name before its aliases, and returns the first
// hit's position. It returns -1 when nothing matches. If two entries shared a spelling, the
// earlier one would win.
int match_accepted_value(std::span<const AcceptedValue> values, std::string_view text, bool ignore_case) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (equal_words(values[i].name, text, ignore_case)) return static_cast<int>(i);
        for (auto alias : values[i].aliases)
            if (equal_words(alias, text, ignore_case)) return static_cast<int>(i);
    }
    return -1;
}

std::string_view summary_text(SubscribeMode m) {
    // Indexed by the enum's underlying value, so this array's order must follow `SubscribeMode`'s
    // declaration order.
    constexpr std::array<std::string_view, 3> t{"Mentions", "All", "Config"};
    return t[static_cast<std::size_t>(m)];
}
// Any value other than `Drop` reports as "Queue".
std::string_view summary_text(DedupMode m) { return m == DedupMode::Drop ? "Drop" : "Queue"; }
std::string_view summary_text(MultipleEventHandling m) {
    constexpr std::array<std::string_view, 4> t{"Queue", "Steer", "Interrupt", "OwnerInterrupt"};
    return t[static_cast<std::size_t>(m)];
}
// Shows the table's kebab-case name, for example "owner-only", unlike the capitalized words
// `summary_text` uses.
std::string_view display_text(RespondToMode m) { return accepted_value_of(m).name; }
std::string_view display_text(SessionPolicy p) { return accepted_value_of(p).name; }
std::string_view acp_mode_id(PermissionMode m) { return accepted_value_of(m).aliases.front(); }

}  // namespace zorv::acp
