// Token usage of a turn: each response's counts added to the turn's accumulators, the pricing
// identity the turn was billed under, and the usage update the client gets after every round.
#pragma once

#include <zorv/agent/server/agent.hpp>
#include <zorv/agent/llm/records.hpp>

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

namespace zorv::agent {

// Present only when the response names its served model and the base URL is a recognised host.
std::optional<PricingIdentity> round_identity(const LlmResponse& response, std::string_view base_url);

// Adds one response's counts to `turn`, moves the pricing slot and records the reported input
// count with the history's size at that moment; call before anything of the response enters the
// history. True when the response reported usage.
bool account_response(const LlmResponse& response, UsageTotals& turn, PricingSlot& pricing, Conversation& conversation,
                      std::string_view base_url);

// The session's totals before the turn combined with the turn's so far (neither is changed), as
// the `_wenlo/unstable/session/update` notification.
boost::json::value usage_update_notification(std::string_view session_id, const UsageTotals& before,
                                             const UsageTotals& turn, std::string_view model,
                                             const PricingSlot& pricing);

}  // namespace zorv::agent
