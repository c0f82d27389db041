// The turn tests play the main loop: agents started from the fake agent program as real children
// (their clock a manual one), the fake relay on loopback holding events signed by test keys, a
// runtime that reaches it, an observer feed and a log capture; a turn is started as a task, its
// completion read from the channel, its agent put back by hand.
#pragma once

// The relay helpers first: their `testing::` names the fakes' namespace.
#include "support/context_support.hpp"
#include "support/acp_fixture.hpp"

#include <zorv/acp/context/core_memory.hpp>
#include <zorv/acp/context/turn_metrics.hpp>
#include <zorv/acp/pool/pool_startup.hpp>
#include <zorv/acp/pool/pool_reactions.hpp>
#include <zorv/acp/pool/session_ledger.hpp>
#include <zorv/acp/turn/turn_task.hpp>

#include <zorv/platform/nostr_nip44.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace zorv::acp::turn_test {

using namespace std::chrono_literals;
using namespace zorv::acp::test;
using acp::testing::TempDir;
using acp::testing::kFakeAgent;
using acp::testing::fake_adapter;
using acp::testing::read_log;
using acp::testing::received_lines;
using acp::testing::run_moving;
namespace pf = platform;
namespace json = platform::json;
namespace nostr = platform::nostr;

inline const pf::Uuid kChannel = *pf::Uuid::parse("c0ffee00-1111-4222-8333-444455556666");

// The agent's adapter under its program name, and the scenario members it starts with.
struct AgentKind {
    std::string program = kFakeAgent;
    std::string initialize;  // an "initialize" answer script, or empty for the default
};
inline AgentKind generic_agent() { return {}; }
inline AgentKind claude_adapter(bool resume) {
    return {fake_adapter("claude-agent-acp"),
            resume ? R"({"result":{"protocolVersion":1,"agentInfo":{"name":"@agentclientprotocol/claude-agent-acp"},)"
                     R"("agentCapabilities":{"loadSession":true,"sessionCapabilities":{"resume":{}}}}})"
                   : R"({"result":{"protocolVersion":1,"agentInfo":{"name":"@agentclientprotocol/claude-agent-acp"},)"
                     R"("agentCapabilities":{"loadSession":true}}})"};
}
inline AgentKind loading_agent() {
    return {kFakeAgent, R"({"result":{"protocolVersion":2,"agentInfo":{"name":"fake-acp-agent"},)"
                        R"("agentCapabilities":{"loadSession":true}}})"};
}
inline AgentKind old_agent() {
    return {kFakeAgent, R"({"result":{"protocolVersion":1,"agentInfo":{"name":"fake-acp-agent"},"agentCapabilities":{}}})"};
}

// A double of the admission's check: the given authors pass.
class PassingAuthors final : public TurnAuthorCheck {
public:
    explicit PassingAuthors(std::set<std::string> pass) : pass_(std::move(pass)) {}
    boost::asio::awaitable<std::optional<std::string>> check_author_for_turn(std::string author, RelayHttpClient,
                                                                             bool) const override {
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(author);
        }
        if (pass_.contains(author)) co_return author;
        co_return std::nullopt;
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::set<std::string> pass_;
    mutable std::mutex mutex_;
    mutable std::vector<std::string> asked_;
};

struct StartedTurn {
    pf::JoinHandle<void> task;
    std::optional<pf::OneShot<ControlSignal>::Sender> control;
};

class TurnTest : public ::testing::Test {
public:
    void SetUp() override {
        relay = zorv::testing::FakeRelay::start({});
        std::tie(tx, rx) = TurnCompletionChannel::unbounded();
        runtime = make_runtime();
    }

    // A turn's reactions are withdrawn by a task of their own after its completion. Its relay
    // requests wait on the process-wide clock, whose timers must not fire into this test's runtime
    // once it is gone: the test ends only when the relay has been quiet for a while.
    void TearDown() override {
        if (!relay) return;
        std::size_t seen = relay->http_requests().size();
        auto quiet_since = std::chrono::steady_clock::now();
        const auto limit = quiet_since + 30s;
        while (std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(50ms);
            const std::size_t now_seen = relay->http_requests().size();
            if (now_seen != seen) {
                seen = now_seen;
                quiet_since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - quiet_since >= 1500ms) {
                break;
            }
        }
    }

    RelayHttpClient client() const {
        pf::HttpClientOptions o;
        o.connect_timeout = 5s;
        o.request_timeout = 60s;
        auto credentials = key_credentials();
        return RelayHttpClient{relay_http_base_url(relay->ws_url() + "/"),
                               std::nullopt,
                               credentials.token,
                               credentials.identity,
                               *pf::HttpClient::create(o),
                               std::make_shared<RelayKeyCell>(),
                               nullptr,
                               &pf::system_clock()};
    }

    std::shared_ptr<HarnessRuntime> make_runtime() const {
        auto r = std::make_shared<HarnessRuntime>();
        r->cwd = dir.path().string();
        r->agent_program = "fake_acp_agent";
        r->relay_api = client();
        r->channel_state = std::make_shared<const ChannelLookupContext>(attach_shared_caches(client(), std::map<pf::Uuid, ChannelInfo>{}));
        r->owner_pubkey = owner_key().public_key().bytes;
        r->core_memory = relay_core_memory(client());
        r->turn_metrics = relay_turn_metrics(TurnMetricsSettings{"fake_acp_agent", client(), owner_key().public_key()});
        r->idle_timeout = 600s;
        r->max_turn_duration = 3600s;
        r->turn_liveness = 0s;
        r->layer0_goals = empty_layer0_goals();
        r->dedup = DedupMode::Queue;
        return r;
    }

    // An agent of `kind` playing `scenario` (a JSON object's members, without braces), on the manual
    // clock and the observer feed.
    PooledAgent start_agent(std::string_view members = "", const AgentKind& kind = generic_agent(), std::size_t index = 0) {
        std::string scenario = "{";
        if (!kind.initialize.empty()) scenario += R"("initialize":)" + kind.initialize;
        if (!members.empty()) scenario += (kind.initialize.empty() ? "" : ",") + std::string(members);
        scenario += "}";
        const std::string name = "scenario-" + std::to_string(++agents_started_) + ".json";
        AgentLaunch launch;
        launch.agent_command = kind.program;
        launch.agent_env = {{"FAKE_ACP_SCENARIO", dir.file(name, scenario)}, {"FAKE_ACP_LOG", log_path}};
        launch.observer = feed;
        auto started = run_moving(rt, start_slot_agent(rt.executor(), launch, index, clock));
        if (!started) throw std::runtime_error("agent did not start: " + started.error().message);
        return std::move(*started);
    }

    StartedTurn start_turn(PooledAgent agent, std::optional<QueueBatch> batch, std::optional<std::string> prompt_text = std::nullopt,
                           std::string turn_id = "0f0e0d0c-0000-4000-8000-00000000000a", bool with_control = true,
                           std::shared_ptr<const TurnAuthorCheck> authors = no_trusted_authors()) {
        StartedTurn out;
        std::optional<pf::OneShot<ControlSignal>::Receiver> control_rx;
        if (with_control) {
            auto [s, r] = pf::OneShot<ControlSignal>::make();
            out.control = std::move(s);
            control_rx = std::move(r);
        }
        TurnArgs args{std::move(agent), std::move(batch), std::move(prompt_text), runtime, tx, std::move(control_rx),
                      std::move(turn_id), std::move(authors)};
        out.task = pf::spawn(rt.executor(), run_prompt_task(std::move(args)));
        return out;
    }

    // The next completion, waiting (in real time) at most `limit`.
    std::optional<TurnCompletion> completion(std::chrono::milliseconds limit = 60s) {
        std::optional<TurnCompletion> got;
        eventually([&] { return (got = rx.try_recv()).has_value(); }, limit);
        return got;
    }
    // Runs a turn to its completion; the manual clock stays where it is.
    TurnCompletion run_turn(PooledAgent agent, std::optional<QueueBatch> batch,
                            std::optional<std::string> prompt_text = std::nullopt,
                            std::shared_ptr<const TurnAuthorCheck> authors = no_trusted_authors()) {
        auto turn = start_turn(std::move(agent), std::move(batch), std::move(prompt_text),
                               "0f0e0d0c-0000-4000-8000-00000000000a", true, std::move(authors));
        auto done = completion();
        if (!done) throw std::runtime_error("the turn sent no completion");
        turn.task.join_blocking();
        return std::move(*done);
    }

    // ---- events and batches ----
    nostr::Event message(std::int64_t at, nostr::Tags tags, std::string content, const nostr::SecretKey& key = user_key()) {
        tags.insert(tags.begin(), {"h", kChannel.to_string()});
        auto e = make_event(9, at, std::move(tags), std::move(content), key);
        relay->add_event(e);
        return e;
    }
    static QueueBatch batch_of(SessionScope scope, const std::vector<nostr::Event>& events) {
        QueueBatch b{{}, {}, std::move(scope), kChannel, std::nullopt};
        for (const auto& e : events) b.events.push_back(BatchEntry{e, "mention", std::nullopt, {}});
        return b;
    }
    // The channel's metadata, signed by the relay.
    void channel_metadata(std::string name, nostr::Tags extra = {}) {
        nostr::Tags tags{{"d", kChannel.to_string()}, {"name", std::move(name)}};
        for (auto& t : extra) tags.push_back(std::move(t));
        relay->add_event(relay->sign_as_relay(39000, 10, std::move(tags)));
    }

    // ---- what was seen ----
    std::vector<zorv::testing::RelayHttpRequest> requests(std::string_view target) const {
        std::vector<zorv::testing::RelayHttpRequest> out;
        for (auto& r : relay->http_requests())
            if (r.target == target) out.push_back(r);
        return out;
    }
    // The kinds each /query request asked for, in request order ("39002+39001" for one request of
    // two filters, "0" for profiles).
    std::vector<std::string> query_kinds() const {
        std::vector<std::string> out;
        for (const auto& r : requests("/query")) {
            auto body = json::parse(r.body);
            std::string kinds;
            if (body && body->is_array())
                for (const auto& f : body->get_array())
                    if (const auto* k = f.as_object().if_contains("kinds"))
                        for (const auto& n : k->as_array()) kinds += (kinds.empty() ? "" : "+") + json::write_compact(n);
            out.push_back(kinds);
        }
        return out;
    }
    std::vector<nostr::Event> posted(std::uint16_t kind) const {
        std::vector<nostr::Event> out;
        for (const auto& r : requests("/events"))
            if (auto e = nostr::parse_event(r.body); e && e->kind == kind) out.push_back(*e);
        return out;
    }
    // The bot's reactions still visible on `target` at the relay.
    std::vector<nostr::Event> bot_reactions(const std::string& target) const {
        auto f = json::parse(R"({"authors":[")" + bot_hex() + R"("],"kinds":[7],"#e":[")" + target + R"("]})");
        return zorv::testing::query_http_events(relay->stored_events(), {f->as_object()});
    }
    // The metrics frames the owner can read, in the order posted.
    std::vector<json::value> metrics_frames() const {
        std::vector<json::value> out;
        for (const auto& e : posted(44200))
            if (auto text = nostr::nip44::decrypt(e.content, owner_key(), e.pubkey))
                if (auto v = json::parse(*text)) out.push_back(std::move(*v));
        return out;
    }
    // The frames once at least `count` have come: the turn posts its frame beside its completion,
    // so a test that has the completion may still have to wait for the frame.
    std::vector<json::value> metrics_frames(std::size_t count) const {
        eventually([&] { return metrics_frames().size() >= count; }, std::chrono::seconds(30));
        return metrics_frames();
    }
    std::vector<ObserverEvent> observed(std::string_view kind) const {
        std::vector<ObserverEvent> out;
        for (auto& e : take_replay_snapshot(feed))
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    std::vector<std::string> agent_methods() const {
        std::vector<std::string> out;
        for (const auto& line : received_lines(log_path)) {
            auto v = json::parse(line);
            if (!v || !v->is_object()) continue;
            if (const auto* m = v->as_object().if_contains("method"); m && m->is_string()) out.emplace_back(m->get_string());
        }
        return out;
    }
    std::vector<json::value> agent_requests(std::string_view method) const {
        std::vector<json::value> out;
        for (const auto& line : received_lines(log_path)) {
            auto v = json::parse(line);
            if (!v || !v->is_object()) continue;
            if (const auto* m = v->as_object().if_contains("method"); m && m->is_string() && m->get_string() == method)
                out.push_back(std::move(*v));
        }
        return out;
    }
    // The texts of each `session/prompt` the agent received.
    std::vector<std::vector<std::string>> prompts() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& p : agent_requests("session/prompt")) {
            std::vector<std::string> items;
            for (const auto& item : p.at("params").at("prompt").as_array())
                items.emplace_back(item.at("text").as_string());
            out.push_back(std::move(items));
        }
        return out;
    }
    bool log_has(pf::log::Level level, std::string_view target, std::string_view message) const {
        return logs.contains(level, target, message);
    }
    std::vector<std::string> messages(std::string_view target) const {
        std::vector<std::string> out;
        for (const auto& r : logs.records())
            if (r.target == target) out.push_back(r.message);
        return out;
    }
    bool any_message_starting(std::string_view target, std::string_view prefix) const {
        for (const auto& r : logs.records())
            if (r.target == target && r.message.starts_with(prefix)) return true;
        return false;
    }

    // Waits until the agent's log shows `method` received `n` times.
    bool agent_received(std::string_view method, std::size_t n = 1, std::chrono::milliseconds limit = 30s) const {
        return eventually([&] { return agent_requests(method).size() >= n; }, limit);
    }
    // Creates a file the fake agent waits for.
    void release(std::string_view name) const { dir.file(name, "go"); }
    std::string gate(std::string_view name) const { return (dir.path() / name).string(); }

    pf::Runtime rt{3};
    pf::ManualClock clock;
    pf::log::CaptureSink logs;
    TempDir dir;
    std::string log_path = (dir.path() / "agent.log").string();
    ObserverFeed feed = create_observer_feed(clock);
    std::unique_ptr<zorv::testing::FakeRelay> relay;
    std::shared_ptr<HarnessRuntime> runtime;
    TurnCompletionChannel::Sender tx;
    TurnCompletionChannel::Receiver rx;
    int agents_started_ = 0;
};

inline std::string outcome_of(const TurnCompletion& c) { return std::string(outcome_code(c.outcome)); }
// The error's text of a failed turn, else the outcome's code.
inline std::string outcome_detail(const TurnCompletion& c) {
    if (const auto* failed = std::get_if<turn_outcome::Failed>(&c.outcome)) return acp_error_display(failed->error);
    return std::string(outcome_code(c.outcome));
}

}  // namespace zorv::acp::turn_test
