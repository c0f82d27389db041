// The MCP operations session creation needs: start a server, initialise it, list its tools.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zorv/platform/mcp.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace zorv::agent {

namespace detail {

struct McpLaunch {
    std::string command;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // the whole environment
    std::string cwd;
};

struct McpFailure {
    bool timed_out = false;
    std::string message;
};

struct McpTool {
    std::string name;
    std::optional<std::string> description;
    boost::json::value input_schema;
};

}  // namespace detail

struct McpConnection {
    static boost::asio::awaitable<std::expected<std::shared_ptr<McpConnection>, std::string>> start(
        const detail::McpLaunch& launch, platform::Clock& clock);

    boost::asio::awaitable<std::expected<void, detail::McpFailure>> initialize(std::chrono::seconds timeout);
    boost::asio::awaitable<std::expected<std::vector<detail::McpTool>, detail::McpFailure>> list_tools(
        std::chrono::seconds timeout);
    std::optional<int> pid() const;

    // The MCP client of the server, for tool calls.
    std::shared_ptr<platform::mcp::Client> client;
};

}  // namespace zorv::agent
