// What the runtime's executor wraps, for the async unit's own use.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace zorv::platform::detail {

// The io_context under `ex` (through strands and the runtime's counting executor), when it is one.
boost::asio::io_context* io_context_of(const boost::asio::any_io_executor& ex);

}  // namespace zorv::platform::detail
