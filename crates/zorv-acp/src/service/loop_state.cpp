// The loop's record and the small constructors of what the loop builds for itself.
#include <zorv/acp/service/loop_state.hpp>

#include <zorv/core/auth_tag.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>

namespace zorv::acp {

namespace pf = platform;

// Only the clock's address is kept, so the clock must outlive this record; everything else is
// moved in.
LoopState::LoopState(pf::Executor ex, pf::Clock& c, Config cfg, ShutdownSignal::Receiver rx, ShutdownSignal::Sender tx,
                     LoopStarted::Sender started_tx)
    : executor(std::move(ex)),
      clock(&c),
      config(std::move(cfg)),
      shutdown_rx(std::move(rx)),
      shutdown_tx(std::move(tx)),
      started(std::move(started_tx)) {}

// An absent value and a value that is not valid UTF-8 both give an empty string, so bad bytes are
// dropped rather than passed on.
std::string env_text_or_empty(const std::optional<std::string>& value) {
    if (value && pf::unicode::is_valid_utf8(*value)) return *value;
    return {};
}

// No text and a failed build_auth_tag give the same empty result; the cause of a failure is not
// reported.
std::optional<pf::nostr::Tag> owner_attestation_from_text(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    auto tag = core::build_auth_tag(*text);
    if (!tag) return std::nullopt;
    return std::move(*tag);
}

// The runtime is taken by value and moved into a new shared allocation, so callers pass ownership
// here.
std::shared_ptr<HarnessRuntime> share_runtime(HarnessRuntime runtime) {
    return std::make_shared<HarnessRuntime>(std::move(runtime));
}

std::shared_ptr<DispatcherLookupState> enable_dispatcher_mode(bool dispatcher, const Config& config,
                                                              const pf::EnvLookup& env) {
    // A null result means dispatcher mode is off; callers must check for it.
    if (!dispatcher) return nullptr;
    ZORV_INFO("zorv_acp", "dispatcher mode enabled — routing human requests in every non-DM channel",
              {"channel_policies", config.dispatcher_policy.size()});
    // The policies are copied, so the config keeps its own list.
    auto policies = config.dispatcher_policy;
    return new_dispatcher_state(std::move(policies), resolve_agent_owner(config, env));
}

std::optional<pf::JoinHandle<void>> start_token_refresh(pf::Executor ex, const std::optional<TokenCellPair>& token,
                                                        const std::string& relay_url, const RelayHandle& relay,
                                                        ServiceHooks& hooks) {
    // Nothing is spawned without a token pair; the refresh task gets the relay's HTTP base URL and
    // the relay command handle.
    if (!token) return std::nullopt;
    return pf::spawn(ex, hooks.run_token_refresh(relay_http_base_url(relay_url), *token, relay.commands));
}

std::chrono::seconds in_flight_limit_for(std::uint64_t max_turn_duration_secs) {
    // For example, a 60 second turn limit gives 60 × 4 + 100 = 340 seconds.
    return std::chrono::seconds(max_turn_duration_secs * 4 + 100);
}

std::uint64_t startup_watermark(std::int64_t now_unix, std::optional<std::uint64_t> replay_floor) {
    // A clock reading before the epoch counts as zero.
    const std::uint64_t now = now_unix < 0 ? 0 : static_cast<std::uint64_t>(now_unix);
    if (!replay_floor) return now;
    // The replay floor is held inside the last 900 seconds: with now 10000, a floor of 5000 gives
    // 9100, 9500 stays 9500, and 20000 gives 10000.
    const std::uint64_t low = now >= 900 ? now - 900 : 0;
    return std::clamp(*replay_floor, low, now);
}

}  // namespace zorv::acp
