// The agent's log records go through the platform's structured log.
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
