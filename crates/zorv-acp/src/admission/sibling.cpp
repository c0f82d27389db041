// Sibling agent verification: the profile query under its limit, the attestations on the profile,
// the verdict cache with its ages, and the respond-to rule built on it.
#include <zorv/acp/admission/sibling.hpp>

#include <zorv/core/auth_tag.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>

namespace zorv::acp {

namespace json = platform::json;
namespace nostr = platform::nostr;

namespace {

constexpr std::string_view kSiblingTarget = "zorv_acp";
constexpr std::uint16_t kSiblingKindProfile = 0;

// A verdict carries no attestation conditions until verification adds them.
SiblingVerdict verdict_of(SiblingVerdict::Kind kind, platform::Clock::time_point at) { return SiblingVerdict{kind, {}, at}; }

// RelayFailed verdicts stay fresh for kSiblingFailureMemory and every other kind for
// kSiblingVerdictFreshness. The comparison is strict, so an age equal to the limit counts as
// stale.
bool is_fresh(const SiblingVerdict& verdict, platform::Clock::time_point now) {
    const auto age = now - verdict.at;
    return age < (verdict.kind == SiblingVerdict::Kind::RelayFailed ? kSiblingFailureMemory : kSiblingVerdictFreshness);
}

// Only a Sibling verdict can cover an act. It covers the act when any single stored condition
// string holds for the act's kind and creation time.
bool covers(const SiblingVerdict& verdict, const AttestedAct& act) {
    if (verdict.kind != SiblingVerdict::Kind::Sibling) return false;
    return std::ranges::any_of(verdict.conditions, [&](const std::string& conditions) {
        return core::auth_conditions_hold(conditions, act.kind, act.created_at);
    });
}

// An `auth` tag of at least four elements naming the owner, in any letter case: the owner's
// attestation itself must be lower-case, which verification checks.
bool is_candidate(const json::value& tag, std::string_view owner) {
    // A tag that is not an array, or has fewer than four elements, is skipped before any string is
    // read.
    const auto* items = tag.if_array();
    if (!items || items->size() < 4) return false;
    const auto* name = (*items)[0].if_string();
    const auto* named = (*items)[1].if_string();
    return name && *name == "auth" && named && platform::unicode::ascii_iequals(*named, owner);
}

// Asks the relay for the author's profile and checks its attestations. Every answer of the relay
// is a verdict; a request that failed or timed out, or a reply that is no array, is not.
boost::asio::awaitable<SiblingVerdict> verify_sibling(const std::string& author, const std::string& owner,
                                                      const RelayHttpClient& client) {
    auto& clock = *client.clock;
    // An author that is not valid hex is NotSibling without a relay query. The caller still caches
    // that verdict.
    auto key = nostr::PublicKey::from_hex(author);
    if (!key) co_return verdict_of(SiblingVerdict::Kind::NotSibling, clock.now());
    RelayFilter filter;
    filter.kinds = std::vector<std::uint32_t>{kSiblingKindProfile};
    filter.authors = std::vector<std::string>{key->to_hex()};
    filter.limit = 1;
    std::vector<RelayFilter> filters{std::move(filter)};
    auto reply = co_await platform::with_timeout(clock, kSiblingQueryLimit, relay_query(client, std::move(filters)));
    const auto now = clock.now();
    // A request timeout, a relay error or a non-array reply all become RelayFailed, which the
    // cache keeps for the failure period.
    if (!reply || !*reply || !(**reply).is_array()) co_return verdict_of(SiblingVerdict::Kind::RelayFailed, now);
    const auto& events = (**reply).get_array();
    // Only the first returned event is examined. An empty array, a non-object first element, or
    // one without an array "tags" gives NotSibling.
    const auto* first = events.empty() ? nullptr : events[0].if_object();
    const auto* tags_value = first ? first->if_contains("tags") : nullptr;
    const auto* tags = tags_value ? tags_value->if_array() : nullptr;
    if (!tags) co_return verdict_of(SiblingVerdict::Kind::NotSibling, now);
    SiblingVerdict verdict = verdict_of(SiblingVerdict::Kind::NotSibling, now);
    for (const auto& tag : *tags) {
        if (!is_candidate(tag, owner)) continue;
        // Each candidate tag is written back to compact text, because parse_auth_tag reads a tag's
        // text form.
        const auto text = json::write_compact(tag);
        auto attestation = core::parse_auth_tag(text);
        // A parse error is wrapped in the same result type as a verification failure, so both take
        // the single debug-log-and-skip path.
        auto verified = attestation ? core::verify_auth_tag(*attestation, *key)
                                    : core::BuildResult<nostr::PublicKey>(std::unexpected(attestation.error()));
        if (!verified) {
            ZORV_DEBUG(kSiblingTarget, "NIP-OA auth tag verification failed: " + core::to_string(verified.error()),
                       {"author", author});
            continue;
        }
        ZORV_DEBUG(kSiblingTarget, "sibling verified via NIP-OA", {"author", author}, {"expected_owner", owner});
        // The first verified tag makes the verdict Sibling. Each later verified tag adds its
        // conditions, so the act needs to satisfy only one of them.
        verdict.kind = SiblingVerdict::Kind::Sibling;
        verdict.conditions.push_back(std::move(attestation->conditions));
    }
    co_return verdict;
}

}  // namespace

AttestedAct attested_event(const nostr::Event& event) {
    // A negative created_at is clamped to 0 before the unsigned cast, rather than wrapping to a
    // huge value.
    return AttestedAct{event.kind, static_cast<std::uint64_t>(std::max<std::int64_t>(event.created_at, 0))};
}

AttestedAct attested_now(const platform::Clock& clock) {
    // An act with no kind, dated at the clock's current Unix second clamped at 0.
    return AttestedAct{std::nullopt, static_cast<std::uint64_t>(std::max<std::int64_t>(platform::unix_seconds(clock), 0))};
}

std::optional<SiblingVerdict> lookup_sibling_verdict(const OwnerCache& cache, const std::string& author,
                                                     platform::Clock::time_point now) {
    // The verdict map is shared by concurrent author checks, so every lookup and store takes the
    // cache mutex.
    std::lock_guard lock(cache.mutex);
    auto it = cache.sibling_verdict_cache.find(author);
    if (it == cache.sibling_verdict_cache.end() || !is_fresh(it->second, now)) return std::nullopt;
    return it->second;
}

void store_sibling_verdict(OwnerCache& cache, const std::string& author, SiblingVerdict verdict) {
    std::lock_guard lock(cache.mutex);
    // When the map reaches capacity it is emptied whole rather than losing a single entry, even
    // when the author is already present. insert_or_assign then replaces any earlier verdict for
    // the author.
    if (cache.sibling_verdict_cache.size() >= kSiblingVerdictCapacity) cache.sibling_verdict_cache.clear();
    cache.sibling_verdict_cache.insert_or_assign(author, std::move(verdict));
}

boost::asio::awaitable<bool> is_owner_or_sibling(std::string author, OwnerCache& cache, RelayHttpClient client,
                                                 AttestedAct act) {
    // With no owner known, nobody passes, not even a would-be sibling.
    if (!cache.owner) co_return false;
    if (author == *cache.owner) co_return true;
    // A fresh cached verdict is answered without the relay. Otherwise the new verdict, failures
    // included, is stored before its answer is returned.
    if (auto known = lookup_sibling_verdict(cache, author, client.clock->now())) co_return covers(*known, act);
    auto verdict = co_await verify_sibling(author, *cache.owner, client);
    const bool allowed = covers(verdict, act);
    store_sibling_verdict(cache, author, std::move(verdict));
    co_return allowed;
}

boost::asio::awaitable<bool> author_allowed(RespondToMode mode, const std::set<std::string>& allowlist,
                                            OwnerCache& cache, std::string author, RelayHttpClient client, bool is_dm,
                                            AttestedAct act) {
    // Nobody refuses every author, the owner included. In direct messages Anyone and Allowlist do
    // not apply, so only the owner or a covered sibling passes.
    if (mode == RespondToMode::Nobody) co_return false;
    if (!is_dm) {
        if (mode == RespondToMode::Anyone) co_return true;
        if (mode == RespondToMode::Allowlist && allowlist.contains(author)) co_return true;
    }
    co_return co_await is_owner_or_sibling(std::move(author), cache, std::move(client), act);
}

boost::asio::awaitable<std::optional<std::string>> check_author_for_turn(AuthorPolicy policy, std::string author,
                                                                         RelayHttpClient client, bool is_dm) {
    // Turn checks use an act with no kind at the current time, so only conditions that hold for
    // that are honoured.
    const auto act = attested_now(*client.clock);
    const bool allowed = co_await author_allowed(policy.respond_to, policy.respond_to_allowlist, *policy.owner_cache,
                                                 author, std::move(client), is_dm, act);
    if (!allowed) co_return std::nullopt;
    co_return author;
}

boost::asio::awaitable<std::set<std::string>> check_authors_for_turn(AuthorPolicy policy,
                                                                     std::vector<std::string> authors,
                                                                     RelayHttpClient client, bool is_dm) {
    // Sorting and removing duplicates first means each distinct author is checked, and possibly
    // queried, once.
    std::ranges::sort(authors);
    authors.erase(std::unique(authors.begin(), authors.end()), authors.end());
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<platform::JoinHandle<std::optional<std::string>>> checks;
    checks.reserve(authors.size());
    for (auto& author : authors)
        checks.push_back(platform::spawn(ex, check_author_for_turn(policy, std::move(author), client, is_dm)));
    std::set<std::string> allowed;
    // Joined in order. Refused authors yield nullopt and are simply left out of the set.
    for (const auto& check : checks)
        if (auto author = co_await check.join()) allowed.insert(std::move(*author));
    co_return allowed;
}

}  // namespace zorv::acp
