// The six enumerated option values of the service command line: their words, aliases, help
// texts and the text forms the rest of the harness writes them in.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::acp {

enum class SubscribeMode : std::uint8_t { Mentions, All, Config };
enum class RespondToMode : std::uint8_t { OwnerOnly, Allowlist, Anyone, Nobody };
enum class DedupMode : std::uint8_t { Drop, Queue };
enum class MultipleEventHandling : std::uint8_t { Queue, Steer, Interrupt, OwnerInterrupt };
enum class PermissionMode : std::uint8_t { Default, Auto, AcceptEdits, BypassPermissions, DontAsk, Plan };
enum class SessionPolicy : std::uint8_t { Channel, Thread };

// One accepted word of an enumeration. `help` is empty when the variant has none.
struct AcceptedValue {
    std::string_view name;
    std::string_view help;
    std::span<const std::string_view> aliases;
    bool hidden = false;
};

// The accepted values of one enumeration, in variant order (the order of matching and listing).
template <class E>
std::span<const AcceptedValue> accepted_values();

template <> std::span<const AcceptedValue> accepted_values<SubscribeMode>();
template <> std::span<const AcceptedValue> accepted_values<RespondToMode>();
template <> std::span<const AcceptedValue> accepted_values<DedupMode>();
template <> std::span<const AcceptedValue> accepted_values<MultipleEventHandling>();
template <> std::span<const AcceptedValue> accepted_values<PermissionMode>();
template <> std::span<const AcceptedValue> accepted_values<SessionPolicy>();

template <class E>
const AcceptedValue& accepted_value_of(E v) {
    return accepted_values<E>()[static_cast<std::size_t>(v)];
}

template <class E>
std::vector<E> all_variants() {
    std::vector<E> out;
    for (std::size_t i = 0; i < accepted_values<E>().size(); ++i) out.push_back(static_cast<E>(i));
    return out;
}

// Index of the first variant whose name or alias equals `text`; -1 when none does.
// With ignore_case, only ASCII letters compare case-insensitively.
int match_accepted_value(std::span<const AcceptedValue> values, std::string_view text, bool ignore_case);

// "invalid variant: <text>" when nothing matches. The text is not trimmed.
template <class E>
std::expected<E, std::string> from_text(std::string_view text, bool ignore_case) {
    const int i = match_accepted_value(accepted_values<E>(), text, ignore_case);
    if (i < 0) return std::unexpected("invalid variant: " + std::string(text));
    return static_cast<E>(i);
}

// Text forms used outside the command line.
std::string_view summary_text(SubscribeMode m);          // "Mentions", "All", "Config"
std::string_view summary_text(DedupMode m);              // "Drop", "Queue"
std::string_view summary_text(MultipleEventHandling m);  // "Queue", ..., "OwnerInterrupt"
std::string_view display_text(RespondToMode m);          // the name
std::string_view display_text(SessionPolicy p);          // the name
std::string_view acp_mode_id(PermissionMode m);          // the alias: "bypassPermissions", ...
inline std::string to_string(RespondToMode m) { return std::string(display_text(m)); }

}  // namespace zorv::acp
