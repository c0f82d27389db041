// One request and its whole reply over a fresh loopback connection, shared by both broker clients.
#pragma once

#include <zorv/token_broker/lib.hpp>

#include <chrono>
#include <cstddef>
#include <string>

namespace zorv::token_broker::detail {

// Connects within `limit`, writes `request` (then wipes it), and reads until the peer closes, each
// read and write within `limit`. The reply holds secrets: the caller wipes it.
BrokerResult<std::string> exchange(const BrokerAddress& address, std::string& request, std::chrono::milliseconds limit,
                                   std::size_t initial_capacity);

}  // namespace zorv::token_broker::detail
