/*
 * Builds the "llm" span's executor: a log context holding the session id, wrapped around the given
 * executor.
 */
#include "turn_span.hpp"

namespace zorv::agent {

boost::asio::any_io_executor llm_span_executor(boost::asio::any_io_executor inner, std::string_view session_id) {
    auto context = std::make_shared<platform::log::Context>();
    context->fields.push_back({"session_id", std::string(session_id), true});
    return LogContextExecutor(std::move(inner), std::move(context));
}

}  // namespace zorv::agent
