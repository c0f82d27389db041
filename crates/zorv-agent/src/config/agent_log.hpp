// The agent's log records go through the platform's structured log; the fatal start-up exit.
#pragma once

#include <zorv/platform/log.hpp>

#include <initializer_list>
#include <string_view>

namespace zorv::agent::detail {

using Level = platform::log::Level;

inline void log_record(Level level, std::string_view target, std::string_view message,
                       std::initializer_list<platform::log::Field> fields = {}) {
    if (platform::log::enabled(level, target)) platform::log::write(level, target, message, fields);
}

// The fixed formatter to standard error, info and above, never coloured, no filter from the
// environment. Installed once by serve_stdio.
void install_agent_log_output();

}  // namespace zorv::agent::detail

namespace zorv::agent {

// Writes one error record (target zorv_agent, the message as given) and ends the process with 2:
// a start-up failure of the service. Any thread may call it; nothing else runs after the record.
[[noreturn]] void fatal_exit(std::string_view message);

}  // namespace zorv::agent
