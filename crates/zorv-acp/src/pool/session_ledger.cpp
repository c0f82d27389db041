// The ledger's operations: claims, recordings, standing hashes, failures and forgetting, each under
// the one lock, writing the file before the lock is released.
#include <zorv/acp/pool/session_ledger.hpp>

#include <zorv/platform/log.hpp>

#include <algorithm>
#include <utility>
#include <variant>

namespace zorv::acp {

namespace fs = std::filesystem;
namespace pf = platform;

namespace {

constexpr const char* kLedgerTarget = "acp::ledger";
// Minimum gap before touch_ledger_session writes a new last_used_at. With last use at t=1000, a
// touch at t=4000 writes nothing and one at t=4600 does.
constexpr std::uint64_t kTouchIntervalSecs = 3600;

// The second ':'-separated field: the channel id of every key form.
std::string_view key_channel(std::string_view key) {
    // "thread:C:R" gives "C" and "main:C" gives "C"; a key with no ':' gives an empty view.
    const auto first = key.find(':');
    if (first == std::string_view::npos) return {};
    key.remove_prefix(first + 1);
    return key.substr(0, key.find(':'));
}

// Removes every item whose key has this channel in its second field; for maps the key is taken
// from .first, and for sets it is the item itself.
template <class Container>
void erase_channel_keys(Container& c, std::string_view channel) {
    std::erase_if(c, [&](const auto& item) {
        if constexpr (requires { item.first; })
            return key_channel(item.first) == channel;
        else
            return key_channel(item) == channel;
    });
}

}  // namespace

// Key forms are "conversation:<channel>", "main:<channel>" and "thread:<channel>:<root event id>";
// the channel always sits in the second field, which key_channel relies on.
std::string ledger_scope_key(const SessionScope& scope) {
    return std::visit(
        [](const auto& s) -> std::string {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, ConversationScope>)
                return "conversation:" + s.channel_id.to_string();
            else if constexpr (std::is_same_v<S, MainScope>)
                return "main:" + s.channel_id.to_string();
            else
                return "thread:" + s.channel_id.to_string() + ":" + s.root_event_id;
        },
        scope);
}

// Prunes on load and writes the file back only when pruning changed something and the file is
// persistable.
std::shared_ptr<SessionLedger> load_session_ledger(const fs::path& path, pf::Clock& clock) {
    LedgerRead read = read_ledger_file(path, clock);
    if (prune_ledger_entries(read.file) && read.persistable) persist_ledger(path, read.file);
    return std::make_shared<SessionLedger>(path, std::move(read.file), read.persistable, clock);
}

// Every loaded entry starts as a resume candidate, so each scope can be claimed once after
// start-up.
SessionLedger::SessionLedger(fs::path path, LedgerFile file, bool persistable, pf::Clock& clock)
    : path_(std::move(path)), persistable_(persistable), clock_(clock) {
    for (const auto& [key, entry] : file.entries) state_.resume_candidates.insert(key);
    state_.file = std::move(file);
}

// Runs fn under the mutex. Once any fn has thrown, the ledger is broken: later calls return false
// without running fn, so queries return their empty defaults.
bool SessionLedger::locked(const std::function<void(State&)>& fn) {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    try {
        fn(state_);
    } catch (...) {
        // The tables may be half-changed: nothing may use them again.
        broken_ = true;
        throw;
    }
    return true;
}

// A non-persistable ledger keeps its changes in memory only.
void SessionLedger::persist(const State& state) const {
    if (persistable_) persist_ledger(path_, state.file);
}

// Clock readings before the epoch clamp to 0.
std::uint64_t SessionLedger::now_secs() const {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, pf::unix_seconds(clock_)));
}

std::optional<std::string> SessionLedger::claim_resumable_session(const SessionScope& scope,
                                                                  std::string_view agent_identity, std::string_view cwd) {
    const std::string key = ledger_scope_key(scope);
    std::optional<std::string> claimed;
    locked([&](State& s) {
        // The candidate mark is spent even when the entry is missing or its agent identity or cwd
        // differs; then nothing is returned and the scope cannot be claimed again until it is
        // marked resumable. A successful claim is remembered for ledger_session_for_scope.
        if (s.resume_candidates.erase(key) == 0) return;
        auto it = s.file.entries.find(key);
        if (it == s.file.entries.end() || it->second.agent_identity != agent_identity || it->second.cwd != cwd) return;
        s.claimed_sessions.insert_or_assign(key, it->second.session_id);
        claimed = it->second.session_id;
    });
    return claimed;
}

void SessionLedger::record_session(const SessionScope& scope, std::string_view session_id,
                                   std::string_view agent_identity, std::string_view cwd) {
    const std::string key = ledger_scope_key(scope);
    // The time is read before taking the lock.
    const std::uint64_t now = now_secs();
    locked([&](State& s) {
        s.resume_candidates.erase(key);
        s.claimed_sessions.erase(key);
        // If this same session was forgotten while it was still opening, it is not recorded; a
        // different session id for the scope clears the drop mark and is recorded.
        if (auto d = s.dropped_sessions.find(key); d != s.dropped_sessions.end() && d->second == session_id) {
            ZORV_INFO(kLedgerTarget, "not recording a session that was dropped while it was opening", {"scope", key});
            return;
        }
        s.dropped_sessions.erase(key);
        LedgerEntry entry{std::string(session_id), std::string(agent_identity), std::string(cwd), now, now, std::nullopt};
        // Re-recording the same session keeps its created_at and standing hashes; a new session id
        // starts fresh and also clears the scope's failure count.
        if (auto it = s.file.entries.find(key); it != s.file.entries.end() && it->second.session_id == session_id) {
            entry.created_at = it->second.created_at;
            entry.standing = it->second.standing;
        } else {
            s.failure_counts.erase(key);
        }
        s.file.entries.insert_or_assign(key, std::move(entry));
        // Pruning runs on every recording, before the write.
        prune_ledger_entries(s.file);
        persist(s);
    });
}

std::optional<StandingHashes> SessionLedger::ledger_standing_for_session(const SessionScope& scope,
                                                                         std::string_view session_id) {
    const std::string key = ledger_scope_key(scope);
    std::optional<StandingHashes> standing;
    locked([&](State& s) {
        auto it = s.file.entries.find(key);
        // Returns the stored hashes only when the scope's entry is for this session.
        if (it != s.file.entries.end() && it->second.session_id == session_id) standing = it->second.standing;
    });
    return standing;
}

void SessionLedger::refresh_standing_hashes(const SessionScope& scope, std::string_view session_id,
                                            const StandingHashes& hashes) {
    const std::string key = ledger_scope_key(scope);
    locked([&](State& s) {
        auto it = s.file.entries.find(key);
        // Writes only when the entry belongs to this session and the hashes actually changed.
        if (it == s.file.entries.end() || it->second.session_id != session_id) return;
        if (it->second.standing == hashes) return;
        it->second.standing = hashes;
        persist(s);
    });
}

void SessionLedger::touch_ledger_session(const SessionScope& scope, std::string_view session_id) {
    const std::string key = ledger_scope_key(scope);
    const std::uint64_t now = now_secs();
    locked([&](State& s) {
        auto it = s.file.entries.find(key);
        if (it == s.file.entries.end() || it->second.session_id != session_id) return;
        // Any touch of the matching session clears its failure count, even when last_used_at is
        // not updated.
        s.failure_counts.erase(key);
        const std::uint64_t last = it->second.last_used_at;
        // Skips the write when the clock went backwards or the interval has not passed.
        if (now < last || now - last < kTouchIntervalSecs) return;
        it->second.last_used_at = now;
        persist(s);
    });
}

void SessionLedger::mark_scope_resumable(const SessionScope& scope) {
    const std::string key = ledger_scope_key(scope);
    locked([&](State& s) {
        // Only scopes that still have an entry become candidates.
        if (s.file.entries.contains(key)) s.resume_candidates.insert(key);
    });
}

void SessionLedger::mark_all_scopes_resumable() {
    locked([&](State& s) {
        for (const auto& [key, entry] : s.file.entries) s.resume_candidates.insert(key);
    });
}

void SessionLedger::forget_ledger_scope(const SessionScope& scope) {
    const std::string key = ledger_scope_key(scope);
    locked([&](State& s) {
        // All in-memory marks for the scope are dropped, and the removed session id goes to
        // dropped_sessions so that a record_session still in flight for it is ignored.
        s.resume_candidates.erase(key);
        s.failure_counts.erase(key);
        s.claimed_sessions.erase(key);
        auto it = s.file.entries.find(key);
        if (it == s.file.entries.end()) return;
        s.dropped_sessions.insert_or_assign(key, std::move(it->second.session_id));
        s.file.entries.erase(it);
        persist(s);
    });
}

// Does what forget_ledger_scope does for every scope in the channel; the file is written only if
// an entry was removed.
void SessionLedger::forget_channel_sessions(const pf::Uuid& channel_id) {
    const std::string channel = channel_id.to_string();
    locked([&](State& s) {
        erase_channel_keys(s.resume_candidates, channel);
        erase_channel_keys(s.failure_counts, channel);
        erase_channel_keys(s.claimed_sessions, channel);
        bool removed = false;
        for (auto it = s.file.entries.begin(); it != s.file.entries.end();) {
            if (key_channel(it->first) != channel) {
                ++it;
                continue;
            }
            s.dropped_sessions.insert_or_assign(it->first, std::move(it->second.session_id));
            it = s.file.entries.erase(it);
            removed = true;
        }
        if (removed) persist(s);
    });
}

void SessionLedger::record_session_failure(const SessionScope& scope, const std::optional<std::string>& session_id,
                                           bool failed) {
    const std::string key = ledger_scope_key(scope);
    locked([&](State& s) {
        auto it = s.file.entries.find(key);
        // With no session_id, any entry for the scope matches; with one, the entry must be that
        // session.
        if (it == s.file.entries.end() || (session_id && it->second.session_id != *session_id)) return;
        s.claimed_sessions.erase(key);
        if (failed) {
            // Failures count until a touch or a new recording clears them: the first leaves count
            // 1 and the scope resumable, and the second reaches 2 and deletes the entry.
            const std::uint32_t count = ++s.failure_counts[key];
            if (count >= 2) {
                ZORV_WARN(kLedgerTarget, "session failed repeatedly — forgetting it, the next turn starts fresh",
                          {"scope", key}, {"failures", count});
                s.failure_counts.erase(key);
                s.resume_candidates.erase(key);
                s.file.entries.erase(it);
                persist(s);
                return;
            }
        }
        // A loss that is not a failure, or the first failure, makes the scope resumable again.
        s.resume_candidates.insert(key);
    });
}

// Returns only a session taken through claim_resumable_session that no recording, failure report
// or forgetting has cleared since.
std::optional<std::string> SessionLedger::ledger_session_for_scope(const SessionScope& scope) {
    const std::string key = ledger_scope_key(scope);
    std::optional<std::string> out;
    locked([&](State& s) {
        if (auto it = s.claimed_sessions.find(key); it != s.claimed_sessions.end()) out = it->second;
    });
    return out;
}

// The stored entry's session, claimed or not.
std::optional<std::string> SessionLedger::ledger_entry_session(const SessionScope& scope) {
    const std::string key = ledger_scope_key(scope);
    std::optional<std::string> out;
    locked([&](State& s) {
        if (auto it = s.file.entries.find(key); it != s.file.entries.end()) out = it->second.session_id;
    });
    return out;
}

// A copy of the file state; none only when the ledger is broken.
std::optional<LedgerFile> SessionLedger::snapshot() {
    std::optional<LedgerFile> out;
    locked([&](State& s) { out = s.file; });
    return out;
}

// A null ledger ignores the report.
void report_lost_sessions(const std::vector<LostSession>& lost, const std::shared_ptr<SessionLedger>& ledger) {
    if (!ledger) return;
    for (const auto& l : lost) ledger->record_session_failure(l.scope, l.session_id, l.failed);
}

}  // namespace zorv::acp
