// What spawned agents receive of the bot's credentials, read from the fake agent's own record of its
// environment, with the real token broker: the broker's address and a secret of each agent's own
// (refused once the agent is gone), never the token or the key; without a broker, the inherited
// broker variables removed; the 257th live secret refused.
#include "support/acp_fixture.hpp"

#include <zorv/acp/acp_client/acp.hpp>
#include <zorv/acp/broker/device_broker.hpp>
#include <zorv/acp/broker/token_broker.hpp>

#include <zorv/testing/async_test.hpp>
#include <zorv/testing/raw_tcp.hpp>

#include <cstdlib>

namespace zorv::acp {
namespace {

using namespace testing;

// The harness's own environment holds every credential an agent must not inherit.
class InheritedCredentials {
public:
    // setenv with overwrite 1 changes the real process environment that spawn passes through
    // pf::process_env(), so these values reach each agent's parent environment.
    InheritedCredentials() {
        for (const auto& [name, value] : kVars) ::setenv(name, value, 1);
    }
    // unsetenv removes the names outright, so any value they held before the fixture is not
    // restored.
    ~InheritedCredentials() {
        for (const auto& [name, value] : kVars) ::unsetenv(name);
    }

private:
    // The inherited broker URLs differ from the live broker's address, so the checks below tell a
    // replaced value from an inherited one.
    static constexpr std::pair<const char*, const char*> kVars[] = {
        {"ZORV_BOT_TOKEN", "zbt_inherited"},
        {"ZORV_ACCESS_TOKEN", "access"},
        {"ZORV_PRIVATE_KEY", "0000000000000000000000000000000000000000000000000000000000000001"},
        {"ZORV_TOKEN_BROKER_URL", "http://127.0.0.1:1"},
        {"ZORV_TOKEN_BROKER_SECRET", "inherited-secret"},
        {"ZORV_DEVICE_BROKER_URL", "http://127.0.0.1:2"},
        {"ZORV_DEVICE_BROKER_SECRET", "inherited-device-secret"}};
};

// Members are initialised in declaration order: the clock and runtime exist before the broker
// launched on them, and the inherited credentials are set before any spawn. The broker launch is
// awaited for at most 30s.
class AgentTokenEnv : public ::testing::Test {
protected:
    pf::ManualClock clock;
    pf::Runtime rt{2};
    TempDir dir;
    InheritedCredentials inherited;
    // The cell's token differs from the inherited "zbt_inherited", so a leaked token can be told
    // apart from the broker's own.
    TokenCellPair cell = new_bot_token_cell(pf::SecretString(std::string_view("zbt_current")), 1'700'000'000);
    std::shared_ptr<TokenBroker> broker = *zorv::testing::run_within(rt, launch_token_broker(cell, clock), 30s);

    // Every agent runs the fake agent with an empty scenario and logs to its own file. Its parent
    // environment is the test process's, so the inherited credentials must be filtered by the
    // spawn.
    AcpResult<AgentProcess> spawn(const std::string& name, LeaseBroker* token_broker, LeaseBroker* device_broker = nullptr) {
        const auto launch = fake_agent_launch(kFakeAgent, dir.file("scenario.json", "{}"), log(name));
        return spawn_agent_process_with(rt.executor(), launch, pf::process_env(), token_broker, device_broker, clock);
    }
    std::string log(const std::string& name) const { return (dir.path() / (name + ".log")).string(); }
    // The environment the agent `name` recorded at its start.
    json::object env_of(const std::string& name) const {
        std::optional<json::object> env;
        zorv::testing::eventually([&] {
            for (const auto& r : read_log(log(name)))
                if (r.at("event") == "start") env = r.at("env").as_object();
            return env.has_value();
        });
        return env.value_or(json::object());
    }
    std::string fetch(std::string_view secret) {
        const std::string port = broker->address().substr(broker->address().rfind(':') + 1);
        return zorv::testing::raw_exchange(static_cast<std::uint16_t>(std::stoi(port)),
                                           "GET /token HTTP/1.1\r\nAuthorization: Bearer " + std::string(secret) + "\r\n\r\n")
            .value_or("");
    }
};

// Each secret is 64 lowercase hex characters and differs per agent. Killing agent a revokes only
// its secret (401), while b's still gets 200. After both kills the broker has no live secrets.
TEST_F(AgentTokenEnv, EachAgentGetsTheBrokerAndASecretOfItsOwnAndNeverTheTokenOrKey) {
    auto a = spawn("a", broker.get());
    auto b = spawn("b", broker.get());
    ASSERT_TRUE(a && b);
    const auto env_a = env_of("a"), env_b = env_of("b");
    std::vector<std::string> secrets;
    for (const auto* env : {&env_a, &env_b}) {
        EXPECT_EQ(env->at("ZORV_TOKEN_BROKER_URL"), json::value("http://" + broker->address()));
        EXPECT_TRUE(broker->address().starts_with("127.0.0.1:"));
        const std::string secret(env->at("ZORV_TOKEN_BROKER_SECRET").as_string());
        EXPECT_EQ(secret.size(), 64u);
        EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
        secrets.push_back(secret);
        EXPECT_EQ(env->at("ZORV_DISABLE_STORED_SESSION"), json::value("1"));
        for (const char* name : {"ZORV_BOT_TOKEN", "ZORV_ACCESS_TOKEN", "ZORV_PRIVATE_KEY"}) EXPECT_FALSE(env->contains(name)) << name;
    }
    EXPECT_NE(secrets[0], secrets[1]);
    EXPECT_TRUE(fetch(secrets[0]).starts_with("HTTP/1.1 200 OK\r\n"));
    // A torn-down agent's secret is refused; the other agent's stays good.
    zorv::testing::run_within(rt, kill_agent_process(*a), 60s);
    EXPECT_TRUE(fetch(secrets[0]).starts_with("HTTP/1.1 401 Unauthorized\r\n"));
    EXPECT_TRUE(fetch(secrets[1]).starts_with("HTTP/1.1 200 OK\r\n"));
    zorv::testing::run_within(rt, kill_agent_process(*b), 60s);
    EXPECT_EQ(broker->secrets().live(), 0u);
}

// Without a broker, the inherited broker variables and the token names are removed, but the
// private key passes through, matching the compose rule for launches without a broker.
TEST_F(AgentTokenEnv, WithoutABrokerTheInheritedBrokerVariablesGoAndTheKeyStays) {
    auto a = spawn("a", nullptr);
    ASSERT_TRUE(a);
    const auto env = env_of("a");
    for (const char* name : {"ZORV_TOKEN_BROKER_URL", "ZORV_TOKEN_BROKER_SECRET", "ZORV_DEVICE_BROKER_URL",
                             "ZORV_DEVICE_BROKER_SECRET"})
        EXPECT_FALSE(env.contains(name)) << name;
    EXPECT_FALSE(env.contains("ZORV_BOT_TOKEN"));
    EXPECT_FALSE(env.contains("ZORV_ACCESS_TOKEN"));
    EXPECT_EQ(env.at("ZORV_DISABLE_STORED_SESSION"), json::value("1"));
    EXPECT_TRUE(env.contains("ZORV_PRIVATE_KEY"));
    zorv::testing::run_within(rt, kill_agent_process(*a), 60s);
}

// The 255 leases held here plus one spawn make 256 live leases. The next spawn is refused and
// leaves the count at 256. Killing "last" frees one lease, so "again" succeeds. The held leases
// stay live until the vector is destroyed at the test's end.
TEST_F(AgentTokenEnv, The257thLiveSecretRefusesTheSpawnUntilOneIsReleased) {
    std::vector<BrokerLease> held;
    // Moving each lease into the vector keeps it live; dropping it would release it.
    for (int i = 0; i < 255; ++i) held.push_back(std::move(*broker->issue_lease()));
    auto last = spawn("last", broker.get());
    ASSERT_TRUE(last);
    auto refused = spawn("refused", broker.get());
    ASSERT_FALSE(refused);
    EXPECT_NE(acp_error_display(refused.error()).find(kBrokerRefusal), std::string::npos) << acp_error_display(refused.error());
    EXPECT_EQ(broker->secrets().live(), 256u);
    zorv::testing::run_within(rt, kill_agent_process(*last), 60s);
    auto again = spawn("again", broker.get());
    ASSERT_TRUE(again);
    zorv::testing::run_within(rt, kill_agent_process(*again), 60s);
}

// Key mode with the device broker: each agent its own device secret, good until the agent goes.
TEST_F(AgentTokenEnv, EachAgentGetsTheDeviceBrokerAndASecretOfItsOwn) {
    // The device broker is given a signer that always fails; this test only checks leases and
    // never signs.
    struct NoSigning final : DeviceTagSigner {
        pf::Result<pf::nostr::UnsignedEvent> attach_device_tag(const pf::nostr::UnsignedEvent&) const override {
            return pf::fail("not signing here");
        }
    };
    auto device = *zorv::testing::run_within(
        rt, launch_device_broker(pf::nostr::PublicKey{}, std::make_shared<NoSigning>(), "ws://127.0.0.1:3000", clock), 30s);
    auto a = spawn("a", nullptr, device.get());
    auto b = spawn("b", nullptr, device.get());
    ASSERT_TRUE(a && b);
    const auto env_a = env_of("a"), env_b = env_of("b");
    for (const auto* env : {&env_a, &env_b}) {
        EXPECT_EQ(env->at("ZORV_DEVICE_BROKER_URL"), json::value("http://" + device->address()));
        EXPECT_EQ(env->at("ZORV_DEVICE_BROKER_SECRET").as_string().size(), 64u);
        // Only the device broker was passed, so no token broker variable is set.
        EXPECT_FALSE(env->contains("ZORV_TOKEN_BROKER_URL"));
    }
    EXPECT_NE(env_a.at("ZORV_DEVICE_BROKER_SECRET"), env_b.at("ZORV_DEVICE_BROKER_SECRET"));
    // One live device secret per running agent.
    EXPECT_EQ(device->secrets().live(), 2u);
    zorv::testing::run_within(rt, kill_agent_process(*a), 60s);
    zorv::testing::run_within(rt, kill_agent_process(*b), 60s);
    EXPECT_EQ(device->secrets().live(), 0u);
}

}  // namespace
}  // namespace zorv::acp
