// Setup-listener mode: in place of the service while the agent lacks set-up. It keeps the bot on
// the relay without any agent and answers each admitted mention with one "nudge" that lists what
// must be set up and carries a copy of the payload.
#pragma once

#include <zorv/acp/admission/admit.hpp>
#include <zorv/acp/config/config.hpp>
#include <zorv/acp/config/token_refresh.hpp>
#include <zorv/acp/presence/setup_payload.hpp>
#include <zorv/acp/relay/relay.hpp>
#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/acp/rules/subscription_rules.hpp>
#include <zorv/core/sign.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/env.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace zorv::acp {

// The pause before the stream is looked at again after a delivered reconnect request.
inline constexpr auto kSetupStreamPauseFirst = std::chrono::seconds(1);
inline constexpr auto kSetupStreamPauseMax = std::chrono::seconds(30);

// The operations of other subsystems that setup mode calls.
struct SetupModeDeps {
    // Token mode: keeps the bot token fresh (started once, never stopped by the mode).
    std::function<boost::asio::awaitable<void>(std::string relay_http_base, TokenCellPair token, RelayCommandSender commands)>
        run_token_refresh;
    // Admission's author gate and edit routing; unset steps are the real ones over the mode's state.
    AdmissionSteps admission_steps;
    platform::EnvLookup env = platform::process_env();
    RelayEnvironment relay = {};
    platform::Clock* clock = &platform::system_clock();
};

// Runs until the relay connection task is gone (success); a failed connect, membership
// subscription or channel discovery is the error.
boost::asio::awaitable<platform::Result<void>> run_setup_mode(Config config, SetupPayload payload, SetupModeDeps deps);

// The event loop: hands every inbound event to `on_event`, one at a time; when the stream has ended
// it asks the connection task to reconnect and looks again after a pause (1 s, doubling up to 30 s,
// back to 1 s once an event arrives). Ends when the task is gone.
boost::asio::awaitable<void> setup_mode_event_loop(
    platform::Channel<RelayEventItem>::Receiver& events, RelayCommandSender commands, platform::Clock& clock,
    std::function<boost::asio::awaitable<void>(const InboundRelayEvent&)> on_event);

// The rules of `--subscribe config` (falling back, with a warning, when they cannot be loaded), else
// the one rule "setup-mentions".
std::vector<SubscriptionRule> setup_mode_subscription_rules(const Config& config);
// The rule "setup-mentions": every channel, the given kinds, a mention required.
SubscriptionRule setup_mentions_rule(std::vector<std::uint32_t> kinds);
// A kind 9, 40003 or 46010 message, not by the bot, with a `p` tag naming the bot.
bool mentions_agent(const platform::nostr::Event& event, std::string_view bot_pubkey_hex);
// Whether to answer: a rule matched and the id was not answered before (it is recorded now).
bool should_nudge(const platform::nostr::EventId& event_id, bool rule_matched, std::set<platform::nostr::EventId>& nudged);
// The nudge replying to `event` (anchored at its thread root, else the edited message's, else
// itself; none for an edit whose original is missing), mentioning `author_hex`.
platform::Result<platform::nostr::Event> build_setup_nudge(const core::SigningIdentity& identity,
                                                           const platform::Uuid& channel,
                                                           const platform::nostr::Event& event,
                                                           const std::optional<EditRoute>& edited,
                                                           std::string_view author_hex, const SetupPayload& payload,
                                                           platform::Clock& clock = platform::system_clock());

}  // namespace zorv::acp
