// Test pieces for the launch and the `run` path: environments as maps, configurations built from
// option lists, broker doubles that count live leases, and the environment a composition gives.
#pragma once

#include <zorv/acp/acp_client/agent_launch.hpp>
#include <zorv/acp/config/cli.hpp>
#include <zorv/acp/config/config.hpp>
#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/acp/config/token_refresh.hpp>

#include <zorv/platform/clock.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorv::acp::testing {

using Vars = std::map<std::string, std::string>;

inline constexpr const char* kKey1 = "0000000000000000000000000000000000000000000000000000000000000001";
inline constexpr const char* kPub1 = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

inline platform::EnvLookup lookup(Vars vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// A configuration from service options; key mode with kKey1 unless an identity is given.
inline Config make_config(std::vector<std::string> args, Vars env = {}) {
    bool has_identity = env.contains("ZORV_PRIVATE_KEY") || env.contains("ZORV_BOT_TOKEN");
    for (const auto& a : args) has_identity = has_identity || a.starts_with("--private-key") || a.starts_with("--bot-token");
    if (!has_identity) env["ZORV_PRIVATE_KEY"] = kKey1;
    args.insert(args.begin(), "zorv_acp");
    auto parsed = try_parse_cli_args(args, lookup(std::move(env)));
    if (!parsed) throw std::runtime_error(parsed.error().text);
    static platform::ManualClock clock(platform::ManualClock::wall_time_point(std::chrono::seconds(1'700'000'000)));
    ConfigContext context;
    context.clock = &clock;
    context.taken_goal_env = TakenGoalEnv{};
    auto config = Config::from_cli(std::move(*parsed), std::nullopt, context);
    if (!config) throw std::runtime_error(format_config_error(config.error()));
    return std::move(*config);
}

// The relay HTTP client a configuration gives, with no owner auth tag.
inline RelayHttpClient relay_api_for(const Config& config) {
    auto credentials = bot_credentials(config.identity);
    return RelayHttpClient{relay_http_base_url(config.relay_url), std::nullopt, std::move(credentials.token),
                           std::move(credentials.identity), *platform::HttpClient::create()};
}

// Issues leases with numbered secrets while fewer than `capacity` are live.
class CountingBroker final : public LeaseBroker {
public:
    CountingBroker(std::string url_name, std::string secret_name, std::string address, std::size_t capacity = 256)
        : url_name_(std::move(url_name)), secret_name_(std::move(secret_name)), address_(std::move(address)),
          capacity_(capacity) {}

    std::optional<BrokerLease> issue_lease() override {
        if (live_->load() >= capacity_) return std::nullopt;
        const auto n = ++issued_;
        live_->fetch_add(1);
        EnvList entries{{url_name_, "http://" + address_}, {secret_name_, "secret-" + std::to_string(n)}};
        return BrokerLease(std::move(entries), [live = live_] { live->fetch_sub(1); });
    }
    std::size_t live() const { return live_->load(); }
    std::size_t issued() const { return issued_; }

private:
    std::string url_name_, secret_name_, address_;
    std::size_t capacity_;
    std::shared_ptr<std::atomic<std::size_t>> live_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::size_t issued_ = 0;
};

inline std::shared_ptr<CountingBroker> token_broker_double(std::size_t capacity = 256) {
    return std::make_shared<CountingBroker>("ZORV_TOKEN_BROKER_URL", "ZORV_TOKEN_BROKER_SECRET", "127.0.0.1:4100",
                                            capacity);
}
inline std::shared_ptr<CountingBroker> device_broker_double(std::size_t capacity = 256) {
    return std::make_shared<CountingBroker>("ZORV_DEVICE_BROKER_URL", "ZORV_DEVICE_BROKER_SECRET", "127.0.0.1:4200",
                                            capacity);
}

// The child's environment: the harness's, changed by the composition's steps in order.
inline Vars apply_env_ops(Vars harness, const EnvOps& ops) {
    for (const auto& [name, value] : ops) {
        if (value) harness[name] = *value;
        else harness.erase(name);
    }
    return harness;
}

}  // namespace zorv::acp::testing
