// The ledger's operations as a state machine over a real file: what each answers, when it writes,
// what it logs; many threads at once; the broken lock; and when runtime assembly opens a ledger.
#include "support/acp_fixture.hpp"
#include "support/run_fixture.hpp"

#include <zorv/acp/pool/runtime.hpp>
#include <zorv/acp/pool/session_ledger.hpp>

#include <zorv/platform/clock.hpp>
#include <zorv/platform/log.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zorv::acp {

// Reaches the ledger's locked helper, which runs a callback on the mutable State while the lock is
// held. BrokenLockLeavesEverythingAlone uses it to make that callback throw.
struct SessionLedgerTestAccess {
    // Fails abnormally while holding the lock, as a bug or an allocation failure would.
    static void fail_while_locked(SessionLedger& ledger) {
        ledger.locked([](SessionLedger::State& s) {
            // The entries are emptied before the throw. A ledger that went on using or saving this
            // half-changed state would then show a missing entry or an emptied file, and the
            // broken-lock test expects neither.
            s.file.entries.clear();
            throw std::runtime_error("failed while holding the ledger lock");
        });
    }
};

namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using testing::TempDir;
using namespace std::chrono_literals;

// Seconds matching the manual clock's start. An entry recorded before the clock moves gets
// created_at kNow.
constexpr std::uint64_t kNow = 1'704'067'200;
// Parsed from upper-case text, while kKey and the key test expect lower case. Scope keys therefore
// come out the same however the channel id was spelled.
const platform::Uuid kChannel1 = *platform::Uuid::parse("0B6A7C3E-0000-4000-8000-000000000001");
const platform::Uuid kChannel2 = *platform::Uuid::parse("0b6a7c3e-0000-4000-8000-000000000002");
// A thread scope whose second part is 64 'e' characters. kKey is its expected key in the form
// "thread:<channel>:<that part>".
const SessionScope kScope = ThreadScope{kChannel1, std::string(64, 'e')};
const std::string kKey = "thread:0b6a7c3e-0000-4000-8000-000000000001:" + std::string(64, 'e');

constexpr std::string_view kRepeated = "session failed repeatedly — forgetting it, the next turn starts fresh";
constexpr std::string_view kDropped = "not recording a session that was dropped while it was opening";

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A parse failure is reported as a non-fatal failure and an empty LedgerFile is returned, so the
// caller's comparison still runs and fails visibly.
LedgerFile on_disk(const fs::path& p) {
    auto f = parse_ledger_file(slurp(p));
    if (!f) ADD_FAILURE() << p << ": " << f.error().message;
    return f ? *f : LedgerFile{};
}

// Each entry is last used at kNow and created ten seconds earlier, under agent "agent" in "/w".
// That is the identity and directory Op::Claim asks for, so a stored entry is claimable as it
// stands.
LedgerFile stored(std::initializer_list<std::pair<SessionScope, std::string>> sessions) {
    LedgerFile f;
    for (const auto& [scope, session] : sessions)
        f.entries[ledger_scope_key(scope)] = LedgerEntry{session, "agent", "/w", kNow - 10, kNow, std::nullopt};
    return f;
}

TEST(LedgerScopeKey, ThreeForms) {
    EXPECT_EQ(ledger_scope_key(ConversationScope{kChannel1}), "conversation:0b6a7c3e-0000-4000-8000-000000000001");
    EXPECT_EQ(ledger_scope_key(MainScope{kChannel1}), "main:0b6a7c3e-0000-4000-8000-000000000001");
    EXPECT_EQ(ledger_scope_key(kScope), kKey);
}

// Every op acts on kScope only. Queries put their result in the step's answer, and all other ops
// leave it empty.
enum class Op {
    Claim,          // as "agent" in "/w"
    ClaimElsewhere, // as "agent" in "/other"
    Record,         // "s0"
    RecordNew,      // "s1"
    Touch,          // "s0"
    Fail,           // "s0" failed
    FailAny,        // no session id given, failed
    FailOtherId,    // "zz" failed
    Release,        // "s0" not failed
    Forget,
    Mark,
    MarkAll,
    SessionFor,
    EntrySession,
    Advance,  // `secs` on the clock
};

// answer is compared after every step, so a non-query step must expect none. writes says whether
// the file exists after the step. An empty log means the step must log nothing; otherwise it must
// log exactly one record with that message.
struct Step {
    Op op;
    std::optional<std::string> answer = std::nullopt;  // of the queries
    bool writes = false;
    std::string_view log = {};
    std::uint64_t secs = 0;
};

struct Scenario {
    std::string name;
    bool stored;  // the file holds kScope -> "s0" at start
    std::vector<Step> steps;
};

TEST(SessionLedgerOps, StateMachine) {
    // Spells an expected empty answer in the tables. In the touch scenario the stored last use is
    // kNow: a touch at kNow + 3599 writes nothing, one at kNow + 3600 writes, and an immediate
    // second touch writes nothing again.
    const std::optional<std::string> none;
    // A stored entry is claimable once (s0, then none), and ledger_session_for_scope reports the
    // claimed session until it is recorded. Recording the same session writes but leaves it
    // unclaimable until a mark. Two failures in a row forget the entry with a warning, while a
    // touch in between resets the count. After a forget, recording that id is refused, logged at
    // info and not written, until another session id has been recorded.
    const Scenario scenarios[] = {
        {"a claim works once",
         true,
         {{Op::Claim, "s0"}, {Op::SessionFor, "s0"}, {Op::Claim, none}, {Op::Record, none, true}, {Op::SessionFor, none},
          {Op::Claim, none}, {Op::Mark}, {Op::Claim, "s0"}}},
        {"a mismatched claim uses the mark up",
         true,
         {{Op::ClaimElsewhere, none}, {Op::Claim, none}, {Op::SessionFor, none}, {Op::MarkAll}, {Op::Claim, "s0"}}},
        {"touch writes only after an hour",
         true,
         {{Op::Advance, none, false, {}, 3599}, {Op::Touch}, {Op::Advance, none, false, {}, 1}, {Op::Touch, none, true},
          {Op::Touch}, {Op::EntrySession, "s0"}}},
        {"two failures forget the entry",
         true,
         {{Op::Fail}, {Op::EntrySession, "s0"}, {Op::FailAny, none, true, kRepeated}, {Op::EntrySession, none},
          {Op::Claim, none}, {Op::Record, none, true}, {Op::EntrySession, "s0"}}},
        {"a good turn between failures keeps the entry",
         true,
         {{Op::Fail}, {Op::Touch}, {Op::Fail}, {Op::EntrySession, "s0"}, {Op::Fail, none, true, kRepeated}}},
        {"a failure of another session changes nothing",
         true,
         {{Op::FailOtherId}, {Op::FailOtherId}, {Op::EntrySession, "s0"}, {Op::Claim, "s0"}, {Op::SessionFor, "s0"}}},
        {"a failed or released session is claimable again",
         true,
         {{Op::Claim, "s0"}, {Op::Claim, none}, {Op::Fail}, {Op::SessionFor, none}, {Op::Claim, "s0"}, {Op::Release},
          {Op::Claim, "s0"}}},
        {"a new session clears the failure count",
         true,
         {{Op::Fail}, {Op::RecordNew, none, true}, {Op::Fail}, {Op::EntrySession, "s1"}, {Op::Record, none, true},
          {Op::Fail}, {Op::EntrySession, "s0"}}},
        {"forget then record of the same id is refused",
         true,
         {{Op::Claim, "s0"}, {Op::Forget, none, true}, {Op::SessionFor, none}, {Op::EntrySession, none},
          {Op::Record, none, false, kDropped}, {Op::Record, none, false, kDropped}, {Op::EntrySession, none},
          {Op::RecordNew, none, true}, {Op::EntrySession, "s1"}, {Op::Record, none, true}, {Op::EntrySession, "s0"}}},
        {"nothing stored",
         false,
         {{Op::Forget}, {Op::MarkAll}, {Op::Mark}, {Op::Claim, none}, {Op::Fail}, {Op::Touch}, {Op::EntrySession, none},
          {Op::Record, none, true}, {Op::Claim, none}}},
    };
    for (const auto& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        // A fresh directory and ledger per scenario, so no state or file carries over between
        // scenarios.
        TempDir dir;
        // The "k" directory does not exist yet, so the first write must create the parent.
        const fs::path path = dir.path() / "k" / "sessions.json";
        if (sc.stored) {
            ASSERT_TRUE(persist_ledger(path, stored({{kScope, "s0"}})));
        }
        // The clock stands still except on Op::Advance, so all steps of a scenario run at the same
        // wall time otherwise.
        platform::ManualClock clock;
        auto ledger = load_session_ledger(path, clock);
        for (std::size_t i = 0; i < sc.steps.size(); ++i) {
            const Step& st = sc.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            // Removing the file first is how writes is observed: the file exists afterwards only
            // if this step persisted.
            fs::remove(path);
            // A new sink per step, so only this step's records are checked.
            log::CaptureSink sink;
            std::optional<std::string> answer;
            switch (st.op) {
                case Op::Claim: answer = ledger->claim_resumable_session(kScope, "agent", "/w"); break;
                case Op::ClaimElsewhere: answer = ledger->claim_resumable_session(kScope, "agent", "/other"); break;
                case Op::Record: ledger->record_session(kScope, "s0", "agent", "/w"); break;
                case Op::RecordNew: ledger->record_session(kScope, "s1", "agent", "/w"); break;
                case Op::Touch: ledger->touch_ledger_session(kScope, "s0"); break;
                case Op::Fail: ledger->record_session_failure(kScope, "s0", true); break;
                case Op::FailAny: ledger->record_session_failure(kScope, std::nullopt, true); break;
                case Op::FailOtherId: ledger->record_session_failure(kScope, "zz", true); break;
                case Op::Release: ledger->record_session_failure(kScope, "s0", false); break;
                case Op::Forget: ledger->forget_ledger_scope(kScope); break;
                case Op::Mark: ledger->mark_scope_resumable(kScope); break;
                case Op::MarkAll: ledger->mark_all_scopes_resumable(); break;
                case Op::SessionFor: answer = ledger->ledger_session_for_scope(kScope); break;
                case Op::EntrySession: answer = ledger->ledger_entry_session(kScope); break;
                case Op::Advance: clock.advance(std::chrono::seconds(st.secs)); break;
            }
            EXPECT_EQ(answer, st.answer);
            EXPECT_EQ(fs::exists(path), st.writes);
            if (st.writes) {
                // A write must hold the ledger's whole state, not just the changed entry.
                EXPECT_EQ(on_disk(path), *ledger->snapshot());
            }
            const auto records = sink.records();
            if (st.log.empty()) {
                // The streamed records[0] is evaluated only when the check fails, that is when at
                // least one record exists, so the index is in range.
                EXPECT_TRUE(records.empty()) << records[0].message;
            } else {
                ASSERT_EQ(records.size(), 1u);
                EXPECT_EQ(records[0].message, st.log);
                EXPECT_EQ(records[0].target, "acp::ledger");
                EXPECT_EQ(records[0].field("scope"), kKey);
                // Only the repeated-failure message is a warning, and it carries the count that
                // triggered forgetting, "2". The refused-recording message is info.
                if (st.log == kRepeated) {
                    EXPECT_EQ(records[0].level, log::Level::Warn);
                    EXPECT_EQ(records[0].field("failures"), "2");
                } else {
                    EXPECT_EQ(records[0].level, log::Level::Info);
                }
            }
        }
    }
}

TEST(SessionLedgerOps, RecordingAndStandingHashes) {
    TempDir dir;
    const fs::path path = dir.path() / "sessions.json";
    platform::ManualClock clock;
    auto ledger = load_session_ledger(path, clock);
    // Field order follows the golden layout: system_prompt "p", no team_instructions,
    // task_thread_rules "r", layer0_goals "g".
    const StandingHashes hashes{"p", std::nullopt, "r", "g"};

    ledger->record_session(kScope, "s0", "agent", "/w");
    // A new recording starts without standing hashes.
    EXPECT_EQ(ledger->ledger_standing_for_session(kScope, "s0"), std::nullopt);
    ledger->refresh_standing_hashes(kScope, "s0", hashes);
    EXPECT_EQ(ledger->ledger_standing_for_session(kScope, "s0"), hashes);
    // Standing is answered only for the entry's current session id.
    EXPECT_EQ(ledger->ledger_standing_for_session(kScope, "s1"), std::nullopt);

    // The same hashes again, or hashes for another session, write nothing.
    fs::remove(path);
    ledger->refresh_standing_hashes(kScope, "s0", hashes);
    ledger->refresh_standing_hashes(kScope, "s1", StandingHashes{});
    EXPECT_FALSE(fs::exists(path));
    // An empty StandingHashes differs from the set ones, so this writes. It is kept as present but
    // empty, not as none.
    ledger->refresh_standing_hashes(kScope, "s0", StandingHashes{});
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(ledger->ledger_standing_for_session(kScope, "s0"), StandingHashes{});
    // Restores the hashes so the next step can check that they survive a re-recording.
    ledger->refresh_standing_hashes(kScope, "s0", hashes);

    // The same session again keeps its creation time and hashes and moves its last use.
    clock.advance(100s);
    // Trace: created_at stays kNow from the first recording and last_used_at becomes kNow + 100,
    // while agent and cwd take the new values.
    ledger->record_session(kScope, "s0", "agent2", "/w2");
    LedgerEntry e = ledger->snapshot()->entries.at(kKey);
    EXPECT_EQ(e, (LedgerEntry{"s0", "agent2", "/w2", kNow, kNow + 100, hashes}));

    // Another session starts over.
    clock.advance(100s);
    // A different id replaces the entry: created and last used are both kNow + 200, and the
    // standing is dropped.
    ledger->record_session(kScope, "s1", "agent", "/w");
    e = ledger->snapshot()->entries.at(kKey);
    EXPECT_EQ(e, (LedgerEntry{"s1", "agent", "/w", kNow + 200, kNow + 200, std::nullopt}));
    EXPECT_EQ(on_disk(path).entries.at(kKey), e);

    // A recording beyond the bound drops the least recently used.
    LedgerFile full = *ledger->snapshot();
    for (std::uint64_t i = 1; i < kMaxLedgerEntries; ++i)
        full.entries[ledger_scope_key(MainScope{platform::Uuid{{static_cast<std::uint8_t>(i)}}})] =
            LedgerEntry{"m", "agent", "/w", kNow, kNow + 200 + i, std::nullopt};
    ASSERT_TRUE(persist_ledger(path, full));
    // At exactly the bound nothing is dropped on load.
    auto reloaded = load_session_ledger(path, clock);
    clock.advance(1000s);
    // At kNow + 1200 this scope makes one entry too many. The prune removes kKey, the oldest, and
    // the count is back at the bound.
    reloaded->record_session(MainScope{kChannel2}, "n", "agent", "/w");
    auto after = on_disk(path);
    EXPECT_EQ(after.entries.size(), kMaxLedgerEntries);
    EXPECT_FALSE(after.entries.contains(kKey));
    EXPECT_TRUE(after.entries.contains(ledger_scope_key(MainScope{kChannel2})));
}

TEST(SessionLedgerOps, ForgetChannelCoversEveryKeyKind) {
    TempDir dir;
    const fs::path path = dir.path() / "sessions.json";
    // Three scopes on kChannel1, one of each kind, and two on kChannel2 that must survive.
    const SessionScope conv{ConversationScope{kChannel1}}, main{MainScope{kChannel1}}, other{MainScope{kChannel2}},
        other_thread{ThreadScope{kChannel2, "r"}};
    ASSERT_TRUE(persist_ledger(path, stored({{conv, "c"}, {main, "m"}, {kScope, "t"}, {other, "o"}, {other_thread, "ot"}})));
    platform::ManualClock clock;
    auto ledger = load_session_ledger(path, clock);
    // Claiming first shows that forgetting a channel also clears an outstanding claim, since
    // ledger_session_for_scope answers none afterwards.
    EXPECT_EQ(ledger->claim_resumable_session(main, "agent", "/w"), "m");

    fs::remove(path);
    ledger->forget_channel_sessions(kChannel1);
    std::vector<std::string> keys;
    for (const auto& [k, e] : on_disk(path).entries) keys.push_back(k);
    // Only kChannel2's keys remain, listed in key order.
    EXPECT_EQ(keys, (std::vector<std::string>{ledger_scope_key(other), ledger_scope_key(other_thread)}));
    EXPECT_EQ(ledger->ledger_session_for_scope(main), std::nullopt);
    EXPECT_EQ(ledger->claim_resumable_session(conv, "agent", "/w"), std::nullopt);
    // kChannel2's thread entry was never claimed, so it is still claimable.
    EXPECT_EQ(ledger->claim_resumable_session(other_thread, "agent", "/w"), "ot");

    // Each forgotten session is refused afterwards; a channel with nothing stored writes nothing.
    log::CaptureSink sink;
    // Both sessions were just forgotten, so each recording is refused with the dropped message.
    ledger->record_session(kScope, "t", "agent", "/w");
    ledger->record_session(conv, "c", "agent", "/w");
    EXPECT_EQ(sink.find("acp::ledger", kDropped).size(), 2u);
    fs::remove(path);
    // Forgetting a channel that now holds nothing, or one never stored, must not write.
    ledger->forget_channel_sessions(kChannel1);
    ledger->forget_channel_sessions(*platform::Uuid::parse("0b6a7c3e-0000-4000-8000-000000000003"));
    EXPECT_FALSE(fs::exists(path));
}

TEST(SessionLedgerOps, ReportLostSessions) {
    TempDir dir;
    platform::ManualClock clock;
    auto ledger = load_session_ledger(dir.path() / "sessions.json", clock);
    const SessionScope a{MainScope{kChannel1}}, b{MainScope{kChannel2}};
    ledger->record_session(a, "sa", "agent", "/w");
    ledger->record_session(b, "sb", "agent", "/w");
    // sa is reported twice with true, and afterwards a has no entry, the same outcome as two
    // failures in the state machine. sb with false ends claimable, like a release there.
    const std::vector<LostSession> lost{{"sa", a, true}, {"sb", b, false}, {"sa", a, true}};
    report_lost_sessions(lost, ledger);
    EXPECT_EQ(ledger->ledger_entry_session(a), std::nullopt);
    EXPECT_EQ(ledger->claim_resumable_session(b, "agent", "/w"), "sb");
    // A null ledger is accepted.
    report_lost_sessions(lost, nullptr);  // without a ledger the list is dropped
}

TEST(SessionLedgerOps, ManyThreadsAtOnce) {
    TempDir dir;
    const fs::path path = dir.path() / "sessions.json";
    platform::ManualClock clock;
    auto ledger = load_session_ledger(path, clock);
    // 8 threads of 8 scopes each give 64 distinct scopes. The ids t * 100 + i are unique because i
    // stays below 100.
    constexpr int kThreads = 8, kEach = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const SessionScope scope = ThreadScope{kChannel1, std::to_string(t) + "-" + std::to_string(i)};
                const std::string id = "s" + std::to_string(t * 100 + i);
                ledger->record_session(scope, id, "agent", "/w");
                // Marking its own scope before claiming makes the claim succeed, whatever
                // mark_all_scopes_resumable calls from other threads do in between.
                ledger->mark_scope_resumable(scope);
                if (ledger->claim_resumable_session(scope, "agent", "/w") != id) ADD_FAILURE() << "claim of " << id;
                ledger->touch_ledger_session(scope, id);
                // system_prompt is set to the session id, so the final check can tell that each
                // entry got its own refresh.
                ledger->refresh_standing_hashes(scope, id, StandingHashes{id, std::nullopt, std::nullopt, std::nullopt});
                ledger->mark_all_scopes_resumable();
            }
        });
    }
    for (auto& th : threads) th.join();
    auto final_state = ledger->snapshot();
    ASSERT_TRUE(final_state);
    EXPECT_EQ(final_state->entries.size(), static_cast<std::size_t>(kThreads * kEach));
    for (const auto& [key, e] : final_state->entries) EXPECT_EQ(e.standing->system_prompt, e.session_id);
    // The last write must contain every thread's changes, so the file equals the final in-memory
    // state.
    EXPECT_EQ(on_disk(path), *final_state);
}

TEST(SessionLedgerOps, BrokenLockLeavesEverythingAlone) {
    TempDir dir;
    const fs::path path = dir.path() / "sessions.json";
    ASSERT_TRUE(persist_ledger(path, stored({{kScope, "s0"}})));
    const std::string before = slurp(path);
    platform::ManualClock clock;
    auto ledger = load_session_ledger(path, clock);
    // After a failure inside the lock, every later operation must do nothing. Queries and snapshot
    // answer none, no write reaches the file, and nothing is logged, not even the warning two
    // failures would otherwise give.
    EXPECT_THROW(SessionLedgerTestAccess::fail_while_locked(*ledger), std::runtime_error);

    log::CaptureSink sink;
    EXPECT_EQ(ledger->claim_resumable_session(kScope, "agent", "/w"), std::nullopt);
    EXPECT_EQ(ledger->ledger_entry_session(kScope), std::nullopt);
    ledger->record_session(MainScope{kChannel2}, "n", "agent", "/w");
    ledger->forget_channel_sessions(kChannel1);
    ledger->record_session_failure(kScope, "s0", true);
    ledger->record_session_failure(kScope, "s0", true);
    ledger->mark_all_scopes_resumable();
    EXPECT_EQ(ledger->ledger_session_for_scope(kScope), std::nullopt);
    EXPECT_EQ(ledger->ledger_standing_for_session(kScope, "s0"), std::nullopt);
    EXPECT_EQ(ledger->snapshot(), std::nullopt);
    // The byte comparison shows that neither the recording, the forget nor the failures wrote.
    EXPECT_EQ(slurp(path), before);
    EXPECT_TRUE(sink.records().empty());
}

TEST(RuntimeAssembly, OpensTheLedgerOnlyForThreadSessionsWithAStateDirectory) {
    TempDir dir;
    const std::string state = dir.path().string();
    const std::string pub = testing::kPub1;
    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool one_shot;
        testing::Vars env;
        std::optional<fs::path> expect;  // the ledger path
    };
    const std::vector<std::string> thread{"--session-policy", "thread", "--state-dir", state, "--relay-url",
                                          "wss://relay.example/"};
    // The ledger opens only with thread policy, a state directory and a run that is not one-shot.
    // ZORV_SESSION_SCOPE is trimmed and names the ledger in place of the relay, while a value that
    // is not UTF-8 is ignored.
    const Case cases[] = {
        {"service, thread, state dir", thread, false, {}, ledger_file_path(state, pub, "wss://relay.example")},
        {"session scope", thread, false, {{"ZORV_SESSION_SCOPE", " team "}}, ledger_file_path(state, pub, "team")},
        {"scope not UTF-8", thread, false, {{"ZORV_SESSION_SCOPE", "t\xff"}}, ledger_file_path(state, pub, "wss://relay.example")},
        {"one-shot run", thread, true, {}, std::nullopt},
        {"channel policy", {"--state-dir", state}, false, {}, std::nullopt},
        {"no state dir", {"--session-policy", "thread"}, false, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::CaptureSink sink;
        const Config config = testing::make_config(c.args);
        auto rt = assemble_runtime(config, testing::relay_api_for(config), {}, c.one_shot, testing::lookup(c.env));
        ASSERT_TRUE(rt) << rt.error().message;
        // The enabled message must appear once, at info, with the ledger path, and not at all when
        // no ledger opens.
        const auto enabled = sink.find("acp::ledger", "session resume ledger enabled");
        if (!c.expect) {
            EXPECT_EQ(rt->session_ledger, nullptr);
            EXPECT_TRUE(enabled.empty());
            continue;
        }
        ASSERT_NE(rt->session_ledger, nullptr);
        EXPECT_EQ(rt->session_ledger->path(), *c.expect);
        ASSERT_EQ(enabled.size(), 1u);
        EXPECT_EQ(enabled[0].level, log::Level::Info);
        EXPECT_EQ(enabled[0].field("path"), c.expect->string());
    }

    // Previous relay URLs: split at commas, trimmed, empty items dropped; the first that has a
    // ledger is adopted under the scope.
    const fs::path old_ledger = ledger_file_path(state, pub, "wss://old.example");
    // Only the old relay URL has a ledger, and it holds kScope -> "s0".
    ASSERT_TRUE(persist_ledger(old_ledger, stored({{kScope, "s0"}})));
    const Config thread_config = testing::make_config(thread);
    // The list has empty items, a relay with no ledger, and the old relay with spaces around it.
    // The old ledger is taken up under "crew".
    auto rt = assemble_runtime(thread_config, testing::relay_api_for(thread_config), {}, false,
                               testing::lookup({{"ZORV_SESSION_SCOPE", "crew"},
                                                {"ZORV_PREVIOUS_RELAY_URLS", " ,wss://none.example, wss://old.example ,"}}));
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->session_ledger->path(), ledger_file_path(state, pub, "crew"));
    EXPECT_EQ(rt->session_ledger->ledger_entry_session(kScope), "s0");
    // Adoption copies, so the source file stays.
    EXPECT_TRUE(fs::exists(old_ledger));
}

}  // namespace
}  // namespace zorv::acp
