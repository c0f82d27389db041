// The session resume ledger: for each conversation scope the provider session that last served it,
// kept in memory behind one thread lock and mirrored to a JSON file under the state directory, so a
// restarted harness resumes those sessions instead of starting fresh.
#pragma once

#include <zorv/acp/config/live_settings.hpp>
#include <zorv/acp/pool/pool_agent.hpp>

#include <zorv/platform/clock.hpp>
#include <zorv/platform/error.hpp>
#include <zorv/platform/uuid.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zorv::acp {

inline constexpr std::size_t kMaxLedgerEntries = 256;

// ---------------------------------------------------------------------------------------------
// The file

struct LedgerEntry {
    std::string session_id;
    std::string agent_identity;
    std::string cwd;
    std::uint64_t created_at = 0;
    std::uint64_t last_used_at = 0;
    std::optional<StandingHashes> standing;
    friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

struct LedgerFile {
    std::uint32_t version = 1;
    // By ledger scope key; std::string orders byte-wise, which is the written order.
    std::map<std::string, LedgerEntry> entries;
    friend bool operator==(const LedgerFile&, const LedgerFile&) = default;
};

// `<state_dir>/<lower-case bot key>/sessions-<sha256 of name without trailing '/'>.json`.
std::filesystem::path ledger_file_path(const std::filesystem::path& state_dir, std::string_view bot_key,
                                       std::string_view ledger_name);

// The ledger path: the trimmed session scope's when one is set, else the relay URL's. Under a scope
// whose file is missing, the first existing ledger of the relay URL or of a previous relay URL is
// copied to it (the source stays). Never fails; a failed copy is logged.
std::filesystem::path adopt_session_ledger(const std::filesystem::path& state_dir, std::string_view bot_key,
                                           std::string_view relay_url, const std::optional<std::string>& session_scope,
                                           const std::vector<std::string>& previous_relay_urls);

// The file's bytes as a `LedgerFile` (any version); the error says why it is unreadable.
platform::Result<LedgerFile> parse_ledger_file(std::string_view bytes);
// The written layout: two-space indent, `standing` only when present, no final newline. A text that
// is not UTF-8 is written with U+FFFD in place of its bad bytes, so one odd entry cannot stop every
// later write.
std::string serialize_ledger(const LedgerFile& file);

struct LedgerRead {
    LedgerFile file;
    // False when the file could be neither read nor set aside: writing would destroy it.
    bool persistable = true;
};
// Reads the file or starts empty; a bad or unreadable file is set aside. Never fails.
LedgerRead read_ledger_file(const std::filesystem::path& path, const platform::Clock& clock = platform::system_clock());

// Renames the file to `<path>.bak-<unix seconds>`; false (and logged) when that fails.
bool set_aside_ledger_file(const std::filesystem::path& path, const platform::Clock& clock = platform::system_clock());

// Keeps the 256 most recently used entries (ties: smaller keys go first); true when it removed any.
bool prune_ledger_entries(LedgerFile& file);

// Replaces the whole file atomically (temporary file, flush, rename). Never fails; false (and
// logged) when the file was not written.
bool persist_ledger(const std::filesystem::path& path, const LedgerFile& file);

// ---------------------------------------------------------------------------------------------
// The operations

// "conversation:<channel>", "main:<channel>", "thread:<channel>:<root>".
std::string ledger_scope_key(const SessionScope& scope);

struct LostSession {
    std::string session_id;
    SessionScope scope;
    bool failed = false;
};

class SessionLedger;
struct SessionLedgerTestAccess;

// Reads (and adopts nothing; see `adopt_session_ledger`) the ledger at `path`; persists at once when
// the file held more entries than the bound. Never fails.
std::shared_ptr<SessionLedger> load_session_ledger(const std::filesystem::path& path,
                                                   platform::Clock& clock = platform::system_clock());

// Shared by the main loop, dispatch, turn tasks and background slot tasks on any worker thread;
// one mutex guards all state but the path, and file writes finish before it is released.
// Operations never fail their callers; once code holding the lock failed, every operation does
// nothing and every query answers none.
class SessionLedger {
public:
    SessionLedger(std::filesystem::path path, LedgerFile file, bool persistable, platform::Clock& clock);

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

    // The stored session when the scope is a candidate and identity and cwd match; the candidate
    // mark is used up either way.
    std::optional<std::string> claim_resumable_session(const SessionScope& scope, std::string_view agent_identity,
                                                       std::string_view cwd);
    void record_session(const SessionScope& scope, std::string_view session_id, std::string_view agent_identity,
                        std::string_view cwd);
    std::optional<StandingHashes> ledger_standing_for_session(const SessionScope& scope, std::string_view session_id);
    void refresh_standing_hashes(const SessionScope& scope, std::string_view session_id, const StandingHashes& hashes);
    void touch_ledger_session(const SessionScope& scope, std::string_view session_id);
    void mark_scope_resumable(const SessionScope& scope);
    void mark_all_scopes_resumable();
    void forget_ledger_scope(const SessionScope& scope);
    void forget_channel_sessions(const platform::Uuid& channel_id);
    void record_session_failure(const SessionScope& scope, const std::optional<std::string>& session_id, bool failed);
    std::optional<std::string> ledger_session_for_scope(const SessionScope& scope);
    std::optional<std::string> ledger_entry_session(const SessionScope& scope);

    // A copy of the in-memory file (none when the lock is broken).
    std::optional<LedgerFile> snapshot();

private:
    friend struct SessionLedgerTestAccess;

    struct State {
        LedgerFile file;
        std::unordered_set<std::string> resume_candidates;
        std::unordered_map<std::string, std::uint32_t> failure_counts;
        std::unordered_map<std::string, std::string> claimed_sessions;
        std::unordered_map<std::string, std::string> dropped_sessions;
    };

    // Runs `fn` under the lock unless it is broken (then false); an exception escaping `fn` breaks
    // the lock and travels on.
    bool locked(const std::function<void(State&)>& fn);
    void persist(const State& state) const;
    std::uint64_t now_secs() const;

    const std::filesystem::path path_;
    const bool persistable_;
    platform::Clock& clock_;
    std::mutex mutex_;
    bool broken_ = false;  // guarded by mutex_
    State state_;          // guarded by mutex_
};

// Hands the sessions of a dead or replaced agent back to the ledger (`record_session_failure` for
// each, in order); without a ledger the list is discarded.
void report_lost_sessions(const std::vector<LostSession>& lost, const std::shared_ptr<SessionLedger>& ledger);

}  // namespace zorv::acp
