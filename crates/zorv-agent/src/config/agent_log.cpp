/*
 * Sets up the agent's log output and the fatal start-up exit.
 */
#include "agent_log.hpp"

#include <cstdio>
#include <cstdlib>

namespace zorv::agent::detail {

void install_agent_log_output() {
    namespace log = platform::log;
    (void)log::install(log::OutputOptions{log::Filter::at_most(log::LevelFilter::Info), false});
}

}  // namespace zorv::agent::detail

namespace zorv::agent {

void fatal_exit(std::string_view message) {
    detail::log_record(detail::Level::Error, "zorv_agent", message);
    std::fflush(stderr);
    std::fflush(stdout);
    // _Exit runs no destructors or atexit handlers and need not flush stdio, hence the explicit
    // flushes above.
    std::_Exit(2);
}

}  // namespace zorv::agent
