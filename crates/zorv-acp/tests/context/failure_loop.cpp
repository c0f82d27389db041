// Every request that a new thread session's context makes, failed one at a time: stalled past its
// limit, answered with an error status, cut short, or dropped. Each fetch ends in its own outcome
// and record, the retry happens where there is one, and nothing throws or hangs.
#include "support/context_support.hpp"

#include <zorv/acp/context/canvas.hpp>
#include <zorv/acp/context/conversation_context.hpp>
#include <zorv/acp/context/core_memory.hpp>
#include <zorv/acp/context/goal_fetch.hpp>
#include <zorv/acp/context/huddle.hpp>
#include <zorv/acp/context/projects.hpp>
#include <zorv/acp/context/roster.hpp>
#include <zorv/acp/context/turn_metrics.hpp>

#include <zorv/platform/async.hpp>

#include <atomic>
#include <functional>

namespace zorv::acp::test {
namespace {

using testing::FailAt;
using Level = platform::log::Level;

// Drives a thread session's whole context fetch against a fake relay and makes its requests fail
// one at a time, in each of four ways. Each time it checks that only the failed fetch changes and
// that exactly the expected log record appears. SessionRun seeds a relay and runs the fetches one
// after another, filling a SessionContext. failures() gives, for the Nth request, the outcome and
// record to expect, and untouched() checks every other field. The order of the fetches in
// fetch_all must match the table's row order, because FailAt counts requests from 1. All runs
// share one CaptureSink, so records are told apart by channel and relay URL.
struct SessionContext {
    std::optional<ChannelInfo> info;
    std::optional<std::vector<json::value>> projects;
    std::optional<std::vector<json::value>> repositories;
    std::optional<std::string> core_memory;
    // Set instead of core_memory when the 3 s limit in fetch_all runs out, so a stalled core fetch
    // can be told apart from one that came back empty.
    bool core_memory_timed_out = false;
    std::optional<std::string> huddle;
    std::optional<std::string> canvas;
    // Not optional: the roster fetch always gives a value, and partial failures show in its text
    // and complete flag.
    ChannelRoster roster;
    std::optional<core::GoalTree> goals;
    std::optional<ConversationContext> context;
};

// One relay holding a thread session's channel, and the fetches of that session in their order.
struct SessionRun {
    // Built from the run number, so records from runs in the same wave can be filtered apart by
    // channel.
    platform::Uuid channel;
    // Hex id of the thread root event; it becomes the thread target of the conversation-context
    // request.
    std::string root;
    std::unique_ptr<FakeRelay> relay;
    CoreMemoryNote note;
    // Read by client(), which fetch_all calls at its start, so it must be set before fetch_all
    // runs. True switches to bearer-token credentials.
    bool token_mode = false;

    // Starts a fresh fake relay and stores every event the fetches read. A run with no failure
    // then gets, for each field untouched() checks, the normal value.
    explicit SessionRun(int n) {
        char text[40];
        // The run number fills the first group of digits, which gives each run its own channel.
        std::snprintf(text, sizeof text, "f%07d-0000-4000-8000-000000000000", n);
        channel = uuid_of(text);
        relay = FakeRelay::start({});
        const std::string ch = channel.to_string();
        const auto owner = owner_key();
        // Relay-signed channel information; its name is the one untouched() compares.
        relay->add_event(relay->sign_as_relay(39000, 10, {{"d", ch}, {"name", "Ops"}}));
        // One project and one repository announcement tagged with the channel. They account for
        // the size-1 checks on projects and repositories.
        relay->add_event(make_event(30621, 10, {{"zorv-channel", ch}, {"d", "site"}}, "", owner));
        relay->add_event(make_event(30617, 10, {{"zorv-channel", ch}, {"d", "web"}}, "", owner));
        // The engram text that the core memory section wraps in its tags.
        relay->add_event(core_engram("me", 10));
        // Huddle instructions from the owner; untouched() expects this text back verbatim.
        relay->add_event(make_event(kHuddleKind, 10, {{"h", ch}}, "Be brief.", owner));
        relay->add_event(make_event(kCanvasKind, 10, {{"h", ch}}, "# Plan"));
        // Relay-signed lists for the roster lookups: the first names the bot and the owner, and
        // the second marks the owner with a role.
        relay->add_event(relay->sign_as_relay(39002, 10, {{"d", ch}, {"p", bot_hex(), "bot"}, {"p", owner_hex()}}));
        relay->add_event(relay->sign_as_relay(39001, 10, {{"d", ch}, {"p", owner_hex(), "owner"}}));
        // Owner's profile. When the profile lookup fails, the roster shows the owner as unnamed,
        // which is what the roster profiles row checks.
        relay->add_event(make_event(0, 10, {}, R"({"name":"Olga"})", owner));
        // A one-node goal tree, so the goal fetch has a tree to return.
        relay->add_event(make_event(kGoalTreeKind, 10, {{"h", ch}},
                                    R"({"v":1,"nodes":[{"id":"g1","parent":null,"title":"Top","status":"open","order":0}]})"));
        // A thread root plus three replies at later times. The conversation context counts 1 + 3 =
        // 4, the total that untouched() expects for both thread rows.
        auto thread_root = make_event(9, 20, {{"h", ch}}, "root");
        root = thread_root.id.to_hex();
        relay->add_event(thread_root);
        for (int i = 0; i < 3; ++i) relay->add_event(make_event(9, 21 + i, {{"h", ch}, {"e", root, "", "root"}}, "reply"));
    }

    // Builds a client for this relay on each call. Its credentials follow token_mode as it is at
    // the time of the call.
    RelayHttpClient client() const {
        platform::HttpClientOptions o;
        o.connect_timeout = 5s;
        o.request_timeout = 60s;
        auto credentials = token_mode ? token_credentials("tok") : key_credentials();
        return RelayHttpClient{relay_http_base_url(relay->ws_url() + "/"),
                               std::nullopt,
                               credentials.token,
                               credentials.identity,
                               *platform::HttpClient::create(o),
                               std::make_shared<RelayKeyCell>(),
                               nullptr,
                               &platform::system_clock()};
    }

    // Runs every fetch in turn, in table order, and stores each result before the next fetch
    // starts. A failure can therefore only empty or mark its own field. The usage report goes out
    // last, and its result is not stored; it shows only in the relay's stored events and in the
    // logs.
    boost::asio::awaitable<SessionContext> fetch_all() {
        const auto c = client();
        const auto owner = owner_key().public_key();
        SessionContext out;
        out.info = co_await fetch_channel_info(c, channel);
        out.projects = co_await fetch_project_home(c, project_announcement_filter(30621, channel), channel);
        out.repositories = co_await fetch_project_home(c, project_announcement_filter(30617, channel), channel);
        // The core fetch is bounded here by 3 s. An empty result from with_timeout means the limit
        // passed; that is recorded in core_memory_timed_out rather than logged.
        auto core = co_await platform::with_timeout(platform::system_clock(), std::chrono::seconds(3),
                                                    fetch_core_memory_section(c, c.identity, owner, note));
        if (core) out.core_memory = std::move(*core);
        else out.core_memory_timed_out = true;
        out.huddle = co_await fetch_huddle_instructions(c, channel, owner);
        out.canvas = co_await fetch_channel_canvas(c, channel);
        out.roster = co_await fetch_channel_roster(c, channel, bot_hex());
        out.goals = co_await fetch_goal_tree(c, channel);
        ContextFetchRequest request{channel, ContextTarget::thread(root), 2, ContextHistoryMode::Recent, false, {},
                                    bot_key().public_key()};
        out.context = co_await fetch_conversation_context(c, std::move(request));
        TurnUsageSample sample;
        sample.session_id = "s";
        // Metrics are published under the owner's key. The publish is awaited but its result is
        // not checked, so a failed publish shows only as a log record.
        const TurnMetricsSettings settings{"wenlo", c, owner};
        auto publisher = relay_turn_metrics(settings);
        co_await publisher->publish_turn_metrics(std::move(sample), "s", channel.to_string(), channel,
                                                 core::TurnStopReason::end_turn);
        co_return out;
    }

    // The records of this run: those naming its channel, and the core-memory warning naming its URL;
    // the note of a canvas section that went in is left out.
    std::vector<platform::log::Record> records(const platform::log::CaptureSink& sink) const {
        // Relay-side records and Info records are skipped first. A remaining record belongs to
        // this run if its message holds this relay's HTTP URL or if any of its fields equals the
        // channel string.
        const std::string ch = channel.to_string();
        std::vector<platform::log::Record> out;
        for (auto& r : sink.records()) {
            if (r.target == kRelayTarget || r.level == Level::Info) continue;
            bool mine = r.message.find(relay->http_url()) != std::string::npos;
            for (const auto& f : r.fields) mine = mine || f.value == ch;
            if (mine) out.push_back(r);
        }
        return out;
    }
};

// What failing a request does: the fetch's outcome, and its record (level, target, message start).
struct Failure {
    // Compared with the names used in untouched(), so the spellings in both places must agree.
    std::string_view fetch;
    // Holds when the fetch's field shows the result this row expects. For fetches that recover,
    // such as the retried thread context, that is the normal value.
    std::function<bool(const SessionContext&)> outcome;
    // Level and target that exactly one of the run's records must have.
    Level level;
    std::string_view target;
    std::string stalled;  // the record of a stall past the limit (empty: none)
    std::string failed;   // the start of the record of any other failure
};

// Every outcome but the failed fetch's is as without failures (the roster's three lookups make
// one outcome).
bool untouched(const SessionContext& s, std::string_view except) {
    // ok() passes a check when it is the excepted fetch, when both the check and the exception are
    // roster lookups, or when the value is normal. With an empty except, every check must hold.
    auto ok = [&](std::string_view name, bool v) {
        return name == except || (name.starts_with("roster") && except.starts_with("roster")) || v;
    };
    // The expected values follow from the seeded relay: one project and one repository from the
    // two announcements, and a total of 4 from the thread root plus three replies.
    return ok("channel information", s.info && s.info->name == "Ops") && ok("projects", s.projects && s.projects->size() == 1) &&
           ok("repositories", s.repositories && s.repositories->size() == 1) &&
           ok("core memory", s.core_memory == "<core-memory>\nme\n</core-memory>") && ok("huddle", s.huddle == "Be brief.") &&
           ok("canvas", s.canvas.has_value()) &&
           ok("roster members", s.roster.text && s.roster.complete) && ok("roster admins", s.roster.text && s.roster.complete) &&
           ok("roster profiles", s.roster.text && s.roster.complete) && ok("goal tree", s.goals.has_value()) &&
           ok("thread context", s.context && s.context->total == 4) && ok("reply count", s.context && s.context->total == 4);
}

// Built once. Row i describes failing request i + 1, because fetch_all makes one request per row
// in this order, as the clean run asserts.
const std::vector<Failure>& failures() {
    static const std::vector<Failure> table{
        {"channel information", [](const SessionContext& s) { return !s.info; }, Level::Debug, kPoolTarget,
         "channel info fetch timed out", "channel info fetch failed: "},
        {"projects", [](const SessionContext& s) { return !s.projects; }, Level::Debug, kPoolTarget,
         "project home fetch timed out \u2014 will retry", "project home fetch failed: "},
        {"repositories", [](const SessionContext& s) { return !s.repositories; }, Level::Debug, kPoolTarget,
         "project home fetch timed out \u2014 will retry", "project home fetch failed: "},
        // The core fetch's limit is its caller's, which records the time-out itself.
        {"core memory",
         [](const SessionContext& s) { return !s.core_memory; }, Level::Warn, kEngramCoreTarget, "",
         "core fetch failed: relay query failed: "},
        {"huddle", [](const SessionContext& s) { return !s.huddle; }, Level::Warn, kPoolTarget,
         "huddle instructions query timed out", "huddle instructions query failed: "},
        {"canvas", [](const SessionContext& s) { return !s.canvas; }, Level::Warn, kCanvasTarget,
         "canvas fetch timed out \u2014 emitting no section", "canvas query failed: "},
        {"roster members", [](const SessionContext& s) { return !s.roster.text; }, Level::Debug, kDispatcherTarget,
         "roster members lookup timed out", "roster members lookup failed: "},
        {"roster admins", [](const SessionContext& s) { return s.roster.text && !s.roster.complete; }, Level::Debug,
         kDispatcherTarget, "roster admins lookup unavailable \u2014 rendering without roles",
         "roster admins lookup unavailable \u2014 rendering without roles"},
        {"roster profiles",
         [](const SessionContext& s) {
             // A failed profile lookup still renders the roster, but it is incomplete and shows
             // the owner unnamed.
             return s.roster.text && !s.roster.complete && s.roster.text->find("(unnamed) (owner") != std::string::npos;
         },
         Level::Debug, kDispatcherTarget, "roster profile lookup unavailable \u2014 rendering without names",
         "roster profile lookup unavailable \u2014 rendering without names"},
        {"goal tree", [](const SessionContext& s) { return !s.goals; }, Level::Warn, kGoalsFetchTarget,
         "goal tree fetch timed out after 2s; this turn has no goal context", "goal tree query failed: "},
        // One retry, which succeeds.
        {"thread context", [](const SessionContext& s) { return s.context && s.context->total == 4; }, Level::Warn,
         kPoolTarget, "thread context fetch timed out \u2014 will retry", "thread context fetch failed: "},
        // The parsed total stays.
        {"reply count", [](const SessionContext& s) { return s.context && s.context->total == 4; }, Level::Debug,
         kPoolTarget, "thread context count timed out; using sentinel minimum",
         "thread context count failed; using sentinel minimum: "},
        {"metrics", [](const SessionContext& s) { return untouched(s, ""); }, Level::Warn, kMetricsTarget,
         "NIP-AM: publish timed out", "NIP-AM: publish failed: "},
    };
    return table;
}

// The runtime runs the spawned fetches. logs collects records from every run, so each run's
// records are picked out through SessionRun::records.
class SessionFailureLoop : public ::testing::Test {
public:
    platform::Runtime rt{3};
    platform::log::CaptureSink logs;
};

TEST_F(SessionFailureLoop, EveryRequestFailedInTurn) {
    // Without failures: one request per fetch, in the table's order, and every outcome normal.
    {
        // Run 0 is the baseline; the failing runs are numbered from 1, so their channels differ
        // from it.
        SessionRun clean(0);
        auto got = rt.block_on(clean.fetch_all());
        EXPECT_TRUE(untouched(got, ""));
        // One relay step per table row. This ties the row order to the request numbers that FailAt
        // counts.
        ASSERT_EQ(clean.relay->steps(), failures().size());
        // The usage report is the last request, so its event is the last one stored.
        ASSERT_EQ(clean.relay->stored_events().back().kind, kTurnMetricsKind);
        EXPECT_TRUE(clean.records(logs).empty());
    }

    // Each kind is applied to every request number in turn.
    const FailAt::Kind kinds[] = {FailAt::Kind::Stall, FailAt::Kind::ErrorStatus, FailAt::Kind::CutBody,
                                  FailAt::Kind::Drop};
    // A few runs side by side, each on a relay of its own: enough to wait out the stalls together,
    // few enough that a busy machine answers every other request well within its limit.
    constexpr std::size_t kSideBySide = 4;
    int n = 1;
    for (auto kind : kinds) {
        // Waves of four. With the table's 13 rows, the steps go 1–4, 5–8, 9–12, and then 13 alone,
        // since last is capped at the table size.
        for (std::size_t first = 1; first <= failures().size(); first += kSideBySide) {
            // A port of a wave before may come again: its records go first.
            logs.clear();
            std::vector<std::unique_ptr<SessionRun>> runs;
            std::vector<platform::JoinHandle<std::expected<SessionContext, platform::TimedOut>>> jobs;
            const std::size_t last = std::min(first + kSideBySide - 1, failures().size());
            for (std::size_t step = first; step <= last; ++step) {
                runs.push_back(std::make_unique<SessionRun>(n++));
                // Only request number step fails on this relay; the others are answered normally.
                runs.back()->relay->fail_at(FailAt{step, kind});
                // The 120 s outer limit turns a hang into an empty expected instead of blocking
                // the test.
                jobs.push_back(platform::spawn(
                    rt.executor(), platform::with_timeout(platform::system_clock(), std::chrono::seconds(120),
                                                          runs.back()->fetch_all())));
            }
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                // Job i of this wave failed step first + i, which is table row first - 1 + i.
                const auto& f = failures()[first - 1 + i];
                SCOPED_TRACE(std::string(f.fetch) + " failed by kind " + std::to_string(static_cast<int>(kind)));
                // The outer result is empty if the job threw; the inner expected is empty if the
                // 120 s limit passed.
                auto joined = jobs[i].join_blocking();
                ASSERT_TRUE(joined) << "threw";
                ASSERT_TRUE(*joined) << "did not end";
                const SessionContext& got = **joined;
                // The failed fetch's field shows the row's outcome, and every other field stays as
                // it is with no failures.
                EXPECT_TRUE(f.outcome(got));
                EXPECT_TRUE(untouched(got, f.fetch));
                const bool stalled = kind == FailAt::Kind::Stall;
                // A stalled core fetch logs nothing, so the flag set in fetch_all is the only sign
                // of the stall.
                if (f.fetch == "core memory" && stalled) {
                    EXPECT_TRUE(got.core_memory_timed_out);
                }
                // A stall expects the time-out record, and every other kind expects the failure
                // record's prefix. An empty text means no record at all.
                const std::string expected = stalled ? f.stalled : f.failed;
                auto mine = runs[i]->records(logs);
                std::size_t matching = 0;
                for (const auto& r : mine)
                    if (r.target == f.target && r.level == f.level && !expected.empty() && r.message.starts_with(expected))
                        ++matching;
                // Exactly one matching record, or none when the row expects silence.
                EXPECT_EQ(matching, expected.empty() ? 0u : 1u);
                // The failure is the run's only record.
                EXPECT_EQ(mine.size(), matching) << (mine.empty() ? "" : mine.front().message);
            }
        }
    }
}

// Under a bot token every read goes the same way with bearer authorization; core memory and the
// usage report are key-mode only and stay silent but for the one note.
TEST_F(SessionFailureLoop, TokenModeReadsTheSameContext) {
    SessionRun run(999);
    // Set before fetch_all, because client() reads it when the fetch starts.
    run.token_mode = true;
    auto got = rt.block_on(run.fetch_all());
    // Every read except core memory gives the same result as under key credentials.
    EXPECT_TRUE(untouched(got, "core memory"));
    EXPECT_FALSE(got.core_memory);
    // Skipping core memory is not a stall, so the time-out flag stays clear.
    EXPECT_FALSE(got.core_memory_timed_out);
    const auto sent = run.relay->http_requests();
    // Core memory and the usage report send no request in token mode, so two fewer requests than
    // table rows.
    EXPECT_EQ(sent.size(), failures().size() - 2);
    for (const auto& r : sent) {
        EXPECT_EQ(r.header("Authorization"), std::optional<std::string_view>("Bearer tok")) << r.target;
        EXPECT_NE(r.target, "/events");
    }
    // The single note is the core memory skip; the skipped usage report leaves no record.
    auto noted = logs.find(kEngramCoreTarget, "core memory skipped: unavailable with a bot token");
    EXPECT_EQ(noted.size(), 1u);
}

}  // namespace
}  // namespace zorv::acp::test
