// Whether an author may address the bot: the owner, a verified sibling agent (the owner's
// attestation on its profile), an allowlisted author or anyone, by respond-to mode; with the
// bounded, ageing cache of sibling verdicts and the turns' author check.
#pragma once

#include <zorv/acp/config/cli_enums.hpp>
#include <zorv/acp/pool/runtime.hpp>
#include <zorv/acp/relay/relay_http.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zorv::acp {

inline constexpr auto kSiblingQueryLimit = std::chrono::seconds(2);
// A verdict from a relay answer, positive or negative, is asked again after this.
inline constexpr auto kSiblingVerdictFreshness = std::chrono::seconds(300);
// A failed relay request answers "not allowed" for this long without asking again.
inline constexpr auto kSiblingFailureMemory = std::chrono::seconds(10);
inline constexpr std::size_t kSiblingVerdictCapacity = 256;

// What a sibling's attestation must cover: one event (its kind and creation time), or, without a
// kind, the present moment (only the attestation's time clauses are judged).
struct AttestedAct {
    std::optional<std::uint16_t> kind;
    std::uint64_t created_at = 0;
};
AttestedAct attested_event(const platform::nostr::Event& event);
AttestedAct attested_now(const platform::Clock& clock);

// A verdict of the author that is still fresh at `now`; none when missing or aged out.
std::optional<SiblingVerdict> lookup_sibling_verdict(const OwnerCache& cache, const std::string& author,
                                                     platform::Clock::time_point now);
// A full map (256 entries) is emptied before the insert.
void store_sibling_verdict(OwnerCache& cache, const std::string& author, SiblingVerdict verdict);

// The owner (exact text), or a sibling whose attestation covers `act`. The relay is asked (one
// profile query, 2 s) only when no fresh verdict stands.
boost::asio::awaitable<bool> is_owner_or_sibling(std::string author, OwnerCache& cache, RelayHttpClient client,
                                                 AttestedAct act);

// The respond-to decision. In a direct-message channel only the owner and siblings pass (nobody:
// none); elsewhere by mode: owner-only the owner and siblings, allowlist also the listed authors,
// anyone everybody, nobody none.
boost::asio::awaitable<bool> author_allowed(RespondToMode mode, const std::set<std::string>& allowlist,
                                            OwnerCache& cache, std::string author, RelayHttpClient client, bool is_dm,
                                            AttestedAct act);

// One author of a turn's events, judged at the present moment: the author when allowed.
boost::asio::awaitable<std::optional<std::string>> check_author_for_turn(AuthorPolicy policy, std::string author,
                                                                         RelayHttpClient client, bool is_dm);
// Every distinct author at once; those that pass once all are done.
boost::asio::awaitable<std::set<std::string>> check_authors_for_turn(AuthorPolicy policy,
                                                                     std::vector<std::string> authors,
                                                                     RelayHttpClient client, bool is_dm);

}  // namespace zorv::acp
