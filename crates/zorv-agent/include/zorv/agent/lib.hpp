// zorv_agent's entry: the choice between sign-in and the ACP service, the exit codes and the
// sign-in subcommand. The fatal start-up exit (`fatal_exit`) lives with the log output in the config
// room, the sign-in state (the cached token's expiry test, the registry of sign-ins in flight) in
// the auth room: rooms use them, and no room includes the entry.
#pragma once

#include <zorv/agent/auth/auth.hpp>
#include <zorv/agent/stdio/stdio.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zorv::agent {

// `auth` as the first word runs sign-in; anything else serves ACP. Returns the exit code.
int program_main(int argc, char** argv, ServeOptions options = {});

// The sign-in subcommand (`auth databricks`, and its spellings `databricks_v2`, `databricks-v2`):
// a token for DATABRICKS_HOST's workspace, held, refreshed or from a browser sign-in, kept in the
// owner-only token cache. Nothing goes to standard output; the error is printed after "Error: ".
boost::asio::awaitable<std::expected<void, std::string>> run_auth_command(std::vector<std::string> args);

}  // namespace zorv::agent
