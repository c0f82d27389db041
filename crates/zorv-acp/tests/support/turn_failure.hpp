// A turn starter whose turn tasks end the two ways a turn task can fail: an exception escapes it
// (its text becomes the panic message), or it waits until the test aborts it. Either way the agent
// it was handed ends with its frame, as a real turn's would.
#pragma once

#include <zorv/acp/queue/dispatch.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/clock.hpp>

#include <chrono>
#include <stdexcept>
#include <string>

namespace zorv::acp::testing {

enum class TurnTaskFailure { Throw, AwaitAbort };

// The turn's body: the launch (with its agent) lives in the frame until the task ends.
inline boost::asio::awaitable<void> failing_turn(TurnLaunch launch, TurnTaskFailure how, platform::Clock& clock,
                                                 std::string message) {
    TurnLaunch held = std::move(launch);
    if (how == TurnTaskFailure::Throw) throw std::runtime_error(message);
    co_await platform::sleep_for(clock, std::chrono::hours(24 * 365));
}

inline TurnStarter failing_turn_starter(TurnTaskFailure how, platform::Clock& clock,
                                        std::string message = "turn task broke") {
    return [how, &clock, message](TurnLaunch launch) { return failing_turn(std::move(launch), how, clock, message); };
}

}  // namespace zorv::acp::testing
