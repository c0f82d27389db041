#include "agent_log.hpp"

namespace zorv::agent::detail {

void install_agent_log_output() {
    namespace log = platform::log;
    (void)log::install(log::OutputOptions{log::Filter::at_most(log::LevelFilter::Info), false});
}

}  // namespace zorv::agent::detail
