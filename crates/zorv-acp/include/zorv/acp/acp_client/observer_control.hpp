// Payloads of the owner's control results recorded on the observer feed.
#pragma once

#include <zorv/platform/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zorv::acp {

// {"requestId", "status", "threadRootEventId", "type": "compact_session"}, keys in ascending byte
// order, absent values as null.
platform::json::object compact_session_result(std::string_view status, const std::optional<std::string>& request_id,
                                              const std::optional<std::string>& thread_root);

}  // namespace zorv::acp
