// Test pieces for the service: the fake relay on loopback with channels the bot is a member of, the
// fake agent's scenario and log (with the pids of every agent and grandchild it started), service
// configurations and command lines, scripted doubles of the start-up services and hooks, and the main
// loop run as a task.
#pragma once

#include "support/acp_fixture.hpp"
#include "support/run_fixture.hpp"

#include <zorv/acp/config/device.hpp>
#include <zorv/acp/config/token_refresh.hpp>
#include <zorv/acp/service/service.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/select.hpp>
#include <zorv/testing/async_test.hpp>
#include <zorv/testing/fake_relay.hpp>
#include <zorv/testing/process_driver.hpp>
#include <zorv/testing/test_device_key.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>

namespace zorv::acp::testing {

namespace nostr = platform::nostr;
using zorv::testing::eventually;
using zorv::testing::FakeRelay;
using zorv::testing::FakeRelayOptions;
using zorv::testing::ProcessDriver;

inline const std::string kHarnessProgram = std::string(ZORV_BINARY_DIR) + "/crates/zorv-acp/zorv_acp";
inline const platform::Uuid kChannel1 = *platform::Uuid::parse("11111111-0000-4000-8000-000000000001");
inline const platform::Uuid kChannel2 = *platform::Uuid::parse("22222222-0000-4000-8000-000000000002");
inline constexpr std::string_view kIdleAgent = R"({"grandchild": {"seconds": 300}})";

// A relay that asks the bot (kKey1) for NIP-42 authentication.
inline FakeRelayOptions bot_relay_options() {
    FakeRelayOptions o;
    o.auth = zorv::testing::RelayAuth::Nip42;
    o.expected_pubkey = *nostr::PublicKey::from_hex(kPub1);
    return o;
}
// The same, judging NIP-98 times by `clock`: the service signs with the clock it is given.
inline FakeRelayOptions bot_relay_options(platform::Clock& clock) {
    auto o = bot_relay_options();
    o.clock = &clock;
    return o;
}
// A relay of token mode that accepts `tokens` and names the bot (kPub1) on GET /auth/me.
inline FakeRelayOptions token_relay_options(std::set<std::string> tokens) {
    FakeRelayOptions o;
    o.auth = zorv::testing::RelayAuth::Token;
    o.tokens = std::move(tokens);
    o.principal = kPub1;
    return o;
}
// Puts `config` in token mode with `token` (valid far ahead) for the bot (kPub1); the token's cell.
inline TokenCellPair use_bot_token(Config& config, std::string_view token) {
    auto cell = new_bot_token_cell(platform::SecretString(token), 4'000'000'000);
    config.identity = TokenIdentity{cell.cell, cell.generation, nostr::PublicKey::from_hex(kPub1)->bytes};
    return cell;
}

class ServiceRig {
public:
    explicit ServiceRig(std::string_view scenario = kIdleAgent, FakeRelayOptions options = bot_relay_options())
        : relay(FakeRelay::start(std::move(options))), scenario_path(dir.file("scenario.json", scenario)) {}

    TempDir dir;
    std::unique_ptr<FakeRelay> relay;
    std::string scenario_path;
    std::string log_path = (dir.path() / "agent.log").string();

    // Member lists and metadata (signed by the relay) that make the bot a member of each channel.
    void add_channels(const std::vector<platform::Uuid>& channels) {
        for (const auto& c : channels) {
            relay->add_event(relay->sign_as_relay(39002, 1'700'000'000, {{"d", c.to_string()}, {"p", kPub1}}));
            relay->add_event(relay->sign_as_relay(39000, 1'700'000'000, {{"d", c.to_string()}, {"name", "ops"}}));
        }
    }

    // The service options against this relay and the fake agent.
    std::vector<std::string> service_args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{"--relay-url", relay->ws_url(), "--agent-command", kFakeAgent,
                                      "--respond-to", "anyone"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // The configuration of those options (key mode, kKey1), the agents given the scenario and log.
    Config config(std::vector<std::string> extra = {}) const {
        Config c = make_config(service_args(std::move(extra)));
        c.agent_env.emplace_back("FAKE_ACP_SCENARIO", scenario_path);
        c.agent_env.emplace_back("FAKE_ACP_LOG", log_path);
        return c;
    }
    // The environment of the harness as a process.
    zorv::testing::Env process_env(Vars extra = {}) const {
        zorv::testing::Env e{{"PATH", "/usr/bin:/bin"},
                             {"HOME", dir.path().string()},
                             {"TMPDIR", dir.path().string()},
                             {"ZORV_PRIVATE_KEY", kKey1},
                             {"FAKE_ACP_SCENARIO", scenario_path},
                             {"FAKE_ACP_LOG", log_path}};
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }

    std::vector<json::value> agent_records(std::string_view event) const {
        std::vector<json::value> out;
        for (auto& r : read_log(log_path))
            if (r.at("event").as_string() == event) out.push_back(r);
        return out;
    }
    std::size_t agents_started() const { return agent_records("start").size(); }
    // Every agent and grandchild the fake agents recorded.
    std::vector<pid_t> agent_pids() const {
        std::vector<pid_t> out;
        for (const char* event : {"start", "grandchild"})
            for (const auto& r : agent_records(event)) out.push_back(static_cast<pid_t>(r.at("pid").to_number<std::int64_t>()));
        return out;
    }
    // Waits until `n` agents have started, each with its grandchild.
    bool wait_agents(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        return eventually([&] { return agents_started() >= n && agent_records("grandchild").size() >= n; }, limit);
    }
    // Waits for the records of the agent `pid` itself: its start, or its grandchild's. Records by
    // pid, not a count: an agent spawned a moment ago may have written its own before a count is read.
    bool wait_agent(pid_t pid, bool grandchild, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        const std::string_view event = grandchild ? "grandchild" : "start";
        const std::string_view field = grandchild ? "agent" : "pid";
        return eventually(
            [&] {
                for (const auto& r : agent_records(event))
                    if (const auto* p = r.as_object().if_contains(field); p && p->to_number<std::int64_t>() == pid) return true;
                return false;
            },
            limit);
    }
    // One fake agent of this scenario as the pool holds it, once it has started (and its
    // grandchild, when the scenario starts one).
    PooledAgent pooled_agent(platform::Executor ex, platform::Clock& clock, std::size_t index, bool grandchild = true) const {
        auto spawned = spawn_agent_process(ex, fake_agent_launch(kFakeAgent, scenario_path, log_path), clock);
        if (!spawned) throw std::runtime_error("spawn failed: " + acp_error_display(spawned.error()));
        if (!wait_agent(spawned->child->pid(), grandchild)) throw std::runtime_error(grandchild ? "no grandchild" : "no start");
        PooledAgent a(std::move(*spawned));
        a.index = index;
        return a;
    }

    // Events the relay received by kind, from the EVENT frames.
    std::vector<nostr::Event> published(std::uint16_t kind) const {
        std::vector<nostr::Event> out;
        for (const auto& text : relay->texts("EVENT")) {
            auto frame = json::parse(text);
            if (!frame || !frame->is_array() || frame->as_array().size() < 2) continue;
            auto event = nostr::parse_event(json::write_compact(frame->as_array()[1]));
            if (event && event->kind == kind) out.push_back(*event);
        }
        return out;
    }
};

// The start-up services of the bot-token and device-key subsystems, scripted; calls are recorded
// in order.
class ScriptedStartup final : public RunStartupServices {
public:
    bool token_broker_fails = false;
    bool device_key = false;
    bool device_broker_fails = false;

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    boost::asio::awaitable<platform::Result<std::string>> start_token_broker(const TokenIdentity&) override {
        record("token broker");
        if (token_broker_fails) co_return platform::fail("bind failed");
        co_return std::string("127.0.0.1:4100");
    }
    boost::asio::awaitable<std::shared_ptr<const DeviceTagSigner>> open_device_key() override {
        record("device key");
        co_return device_key ? std::make_shared<Tagger>() : nullptr;
    }
    boost::asio::awaitable<platform::Result<std::string>> start_device_broker(std::shared_ptr<const DeviceTagSigner>, std::string,
                                                                              std::string) override {
        record("device broker");
        if (device_broker_fails) co_return platform::fail("address in use");
        co_return std::string("127.0.0.1:4200");
    }

private:
    // A device key of the test's own, whose tag the fake relay verifies.
    struct Tagger final : DeviceTagSigner {
        zorv::testing::TestDeviceKey key;
        platform::Result<nostr::UnsignedEvent> attach_device_tag(const nostr::UnsignedEvent& e) const override {
            return key.tagged(e);
        }
    };
    void record(std::string what) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(what));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The service's hooks, scripted: the principal lookup's answer, a setup payload, the body
// of the token refresh (token mode; it returns at once when unset).
class ScriptedHooks final : public ServiceHooks {
public:
    std::optional<platform::Result<BotPrincipal>> principal;
    std::function<boost::asio::awaitable<void>(RelayCommandSender)> token_refresh;
    std::atomic<int> lookups{0};
    std::optional<std::string> payload;

    boost::asio::awaitable<platform::Result<BotPrincipal>> resolve_bot_principal(std::string,
                                                                                  platform::SecretString) override {
        ++lookups;
        if (principal) co_return *principal;
        co_return platform::fail("not scripted");
    }
    boost::asio::awaitable<void> run_token_refresh(std::string, TokenCellPair, RelayCommandSender commands) override {
        if (token_refresh) co_await token_refresh(std::move(commands));
    }
    platform::Result<std::optional<SetupPayload>> read_setup_payload_env() override {
        if (!payload) return std::optional<SetupPayload>();
        return zorv::acp::read_setup_payload_env([this](const std::string&) { return payload; });
    }
    boost::asio::awaitable<platform::Result<void>> run_setup_mode(Config, SetupPayload p) override {
        co_return platform::fail("setup mode ran with " + write_setup_payload(p));
    }
    boost::asio::awaitable<void> run_observer_publisher(ObserverPublisherSetup) override { co_return; }
};

// A file that collects what the code under test writes to a descriptor.
class CapturedFd {
public:
    explicit CapturedFd(const TempDir& dir, std::string_view name) : path_((dir.path() / name).string()) {
        fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    }
    ~CapturedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Service dependencies for a test in this process: no process-wide installations, the doubles.
inline ServiceDeps test_deps(std::shared_ptr<RunStartupServices> startup, std::shared_ptr<ServiceHooks> hooks,
                             Vars env = {}, platform::Clock* clock = &platform::system_clock()) {
    ServiceDeps deps;
    deps.startup = std::move(startup);
    deps.hooks = std::move(hooks);
    deps.env = lookup(std::move(env));
    deps.clock = clock;
    deps.install_process_globals = false;
    deps.end_process = [](int code) { throw std::runtime_error("process ended with " + std::to_string(code)); };
    return deps;
}

// The main loop as a task, with the stop signal and the start-up one-shot in the test's hands.
struct LoopRun {
    ShutdownSignal::Sender stop;
    LoopStarted::Receiver started;
    platform::JoinHandle<platform::Result<void>> task;

    // True once the loop fired its start-up one-shot; false when it ended without.
    bool wait_started(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        auto r = platform::select_blocking(started.recv_branch(), platform::deadline_after(platform::system_clock(), limit));
        return r.index() == 0 && std::get<0>(r).has_value();
    }
    platform::Result<void> result(std::chrono::milliseconds limit = std::chrono::seconds(90)) {
        auto r = platform::select_blocking(task.join_branch(), platform::deadline_after(platform::system_clock(), limit));
        if (r.index() != 0) throw std::runtime_error("the loop did not end");
        auto& outcome = std::get<0>(r);
        if (!outcome) std::rethrow_exception(outcome.error());
        return *outcome;
    }
    platform::Result<void> stop_and_wait() {
        stop.send(true);
        return result();
    }
    // For a loop on a manual clock: the stop's own limits (a relay that stalls, an agent that does
    // not answer) wait on that clock, so it is moved a second at a time, each step given its
    // effect, for at most ten minutes of the loop's time.
    platform::Result<void> stop_and_wait(platform::ManualClock& clock) {
        stop.send(true);
        for (int second = 0; second < 600 && !task.finished(); ++second) {
            zorv::testing::eventually([&] { return task.finished(); }, std::chrono::milliseconds(50));
            if (!task.finished()) clock.advance(std::chrono::seconds(1));
        }
        return result();
    }
};

inline LoopRun start_loop(platform::Runtime& rt, Config config, ServiceDeps deps) {
    auto [tx, rx] = ShutdownSignal::make(false);
    auto [started_tx, started_rx] = LoopStarted::make();
    auto task = platform::spawn(rt.executor(),
                                run_relay_event_loop(std::move(config), rx, tx, std::move(started_tx), std::move(deps)));
    return LoopRun{tx, std::move(started_rx), std::move(task)};
}

// The messages of the records at `level` of targets beginning with `zorv_acp`, in order.
inline std::vector<std::string> messages(const platform::log::CaptureSink& sink) {
    std::vector<std::string> out;
    for (const auto& r : sink.records())
        if (r.target.starts_with("zorv_acp")) out.push_back(r.message);
    return out;
}
// A manual clock that starts at the present wall time: the fake relay judges NIP-98 and event times
// by the clock the service signs with.
inline platform::ManualClock clock_at_now() {
    return platform::ManualClock{platform::system_clock().wall_now()};
}
// The `session/prompt` request lines the rig's fake agents received, in order.
inline std::vector<std::string> agent_prompts(const ServiceRig& rig) {
    std::vector<std::string> out;
    for (auto& line : received_lines(rig.log_path))
        if (line.find("\"method\":\"session/prompt\"") != std::string::npos) out.push_back(std::move(line));
    return out;
}
inline bool agent_prompted_with(const ServiceRig& rig, std::string_view text) {
    for (const auto& p : agent_prompts(rig))
        if (p.find(text) != std::string::npos) return true;
    return false;
}
// True when `wanted` appear in this order (others may come between).
inline bool in_order(const std::vector<std::string>& seen, const std::vector<std::string>& wanted) {
    std::size_t i = 0;
    for (const auto& m : seen)
        if (i < wanted.size() && m == wanted[i]) ++i;
    return i == wanted.size();
}

}  // namespace zorv::acp::testing
