// What every request handler of the agent starts with and refuses with.
#pragma once

#include <zorv/agent/server/agent.hpp>

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace zorv::agent::detail {

// The -32602 refusal of a request.
inline asio::awaitable<void> refuse(OutboundSender& tx, const boost::json::value& id, std::string_view message) {
    return send_error_response(tx, id, jsonrpc::kInvalidParams, message);
}

// The handlers' common prologue: the request's params as the method's record, or nothing once the
// refusal "<method>: <fault>" has been queued.
template <class P>
asio::awaitable<std::optional<P>> read_params(const boost::json::value& params, std::string_view method,
                                              const boost::json::value& id, OutboundSender& tx) {
    auto p = decode_params<P>(params, method);
    if (!p) {
        co_await refuse(tx, id, p.error());
        co_return std::nullopt;
    }
    co_return std::move(*p);
}

}  // namespace zorv::agent::detail
