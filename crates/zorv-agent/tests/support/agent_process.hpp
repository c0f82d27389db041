// The zorv_agent programs and the environment their tests start them with, on the shared process
// driver.
#pragma once

#include <zorv/testing/process_driver.hpp>

#include <string>

namespace zorv::agent::testing {

using AgentProcess = zorv::testing::ProcessDriver;
using zorv::testing::Env;
using zorv::testing::Stdin;

inline std::string agent_binary() { return std::string(ZORV_BINARY_DIR) + "/crates/zorv-agent/zorv_agent"; }
inline std::string testhost_binary() { return std::string(ZORV_BINARY_DIR) + "/crates/zorv-agent/zorv_agent_testhost"; }

inline Env base_env() {
    return {{"ZORV_AGENT_PROVIDER", "openrouter"}, {"OPENROUTER_API_KEY", "k"}, {"OPENROUTER_MODEL", "m"},
            {"PATH", "/usr/bin:/bin"}};
}

}  // namespace zorv::agent::testing
