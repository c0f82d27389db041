// The agent's core memory (its `core` engram, kind 30174, sealed between the bot and its owner) as
// the core-memory section of a new session: the newest usable candidate, or an onboarding nudge
// when the relay confirms there is none. A relay failure gives no section, never the nudge.
#pragma once

#include <zorv/acp/pool/runtime.hpp>
#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/core/sign.hpp>

#include <zorv/platform/json.hpp>
#include <zorv/platform/nostr.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::acp {

inline constexpr std::string_view kEngramCoreTarget = "engram::core";
inline constexpr std::size_t kCoreCandidateLimit = 16;
inline constexpr std::string_view kCoreMemoryNudge =
    "No core memory found. Use `zorv mem set core \"\u2026\"` to create one (it will hold your identity, rules, and "
    "goals across sessions). Ask your user about yourself.";

// Whether the token-mode skip was noted already (once per process).
struct CoreMemoryNote {
    std::atomic<bool> token_mode_noted{false};
};
CoreMemoryNote& process_core_memory_note();

// The finished `<core-memory>` section or none. Failures are warned at `engram::core`.
boost::asio::awaitable<std::optional<std::string>> fetch_core_memory_section(
    RelayHttpClient client, core::SigningIdentity identity, platform::nostr::PublicKey owner,
    CoreMemoryNote& note = process_core_memory_note());

// The profile of the newest usable candidate (a tie goes to the smaller hex id); none for an empty
// reply; otherwise the failure's text.
std::expected<std::optional<std::string>, std::string> pick_core_engram(const platform::json::array& candidates,
                                                                        const platform::nostr::SecretKey& agent,
                                                                        const platform::nostr::PublicKey& owner);

// The core memory source of a runtime: fetches with this client and its identity.
std::shared_ptr<CoreMemorySource> relay_core_memory(RelayHttpClient client);

}  // namespace zorv::acp
