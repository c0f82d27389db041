// The tool step of a turn: announces a model response's tool calls, runs `load_skill` itself,
// runs the MCP calls concurrently (each through a permission request) and appends one tool
// result per call to the history in the model's order. Also the three `tool_call_update` senders.
#pragma once

#include <zorv/agent/server/agent.hpp>
#include <zorv/agent/llm/records.hpp>
#include <zorv/platform/async_waker.hpp>
#include <zorv/platform/clock.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zorv::agent {

enum class ToolStepOutcome { Continue, Cancelled };

// The per-call budget beside the text budget: text and images of one result together.
inline constexpr std::uint64_t kToolResultTotalBudget = 8388608;
// How long MCP calls may still finish after a cancellation.
inline constexpr std::chrono::seconds kCancelDrain{5};

// What the step reads besides the calls and the history; a copy per step.
struct ToolStepInput {
    std::string session_id;
    std::uint32_t protocol_version = 2;
    std::uint64_t max_parallel_tools = 8;
    std::chrono::seconds tool_timeout{1260};
    std::uint64_t max_tool_result_text_bytes = 51200;
    std::shared_ptr<McpManager> mcp;  // null: no MCP tools
    std::vector<Skill> skills;
    OutboundSender outbound;
    std::shared_ptr<PermissionBroker> permissions;
    std::optional<CancelFlag::Receiver> cancel;  // none: the turn cannot be cancelled
    platform::Clock* clock = &platform::system_clock();
    boost::asio::any_io_executor executor;  // where the MCP calls run; none: the step's own
};

// The step's inputs as a turn holds them.
ToolStepInput tool_step_input(TurnContext& ctx);

// Appends exactly one Tool message per call to `history` before returning, whatever the outcome.
boost::asio::awaitable<ToolStepOutcome> run_tool_step(ToolStepInput input, std::vector<ToolCall> calls,
                                                      std::vector<ChatMessage>& history);

// The outcome of one MCP call's task: the tool's result, or an error text.
using ToolOutcome = std::variant<ToolResult, std::string>;

// One text part, is_error set; `tool_call_id` empty when none is given.
ToolResult error_tool_result(std::string text, std::string tool_call_id = {});
ToolResult tool_outcome_result(const ToolCall& call, ToolOutcome outcome);
// One Tool message per call, in call order; an empty slot becomes "internal error: missing result".
// Error results get the reflection hint appended as a further text part.
void append_tool_results(std::vector<ChatMessage>& history, const std::vector<ToolCall>& calls,
                         std::vector<std::optional<ToolResult>>& slots);
inline constexpr std::string_view kReflectionHint =
    "\n\n[Reflect] Before retrying, identify the cause and change your approach.";

// Caps the MCP calls of one step that run at once; closed when the turn is cancelled, so that
// calls still waiting never start.
class ToolLimiter : public std::enable_shared_from_this<ToolLimiter> {
public:
    class Permit {
    public:
        explicit Permit(std::shared_ptr<ToolLimiter> owner) : owner_(std::move(owner)) {}
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&&) noexcept = default;
        ~Permit();

    private:
        std::shared_ptr<ToolLimiter> owner_;
    };
    explicit ToolLimiter(std::uint64_t permits) : permits_(permits < 1 ? 1 : permits) {}
    // A permit, or nothing once the limiter is closed.
    boost::asio::awaitable<std::optional<Permit>> acquire();
    void close();

private:
    std::optional<std::optional<Permit>> try_acquire();
    std::mutex mutex_;
    std::uint64_t permits_;
    bool closed_ = false;
    platform::WaiterList waiters_;
};

// What one MCP call's task needs; copies and shared handles only.
struct ToolCallTask {
    explicit ToolCallTask(CancelFlag::Receiver c) : cancel(std::move(c)) {}
    std::string session_id;
    ToolCall call;
    std::size_t index = 0;
    std::chrono::seconds tool_timeout{1260};
    std::uint64_t text_budget = 51200;
    std::uint64_t total_budget = kToolResultTotalBudget;
    std::shared_ptr<ToolLimiter> limiter;
    OutboundSender outbound;
    std::shared_ptr<PermissionBroker> permissions;
    CancelFlag::Receiver cancel;
    std::shared_ptr<McpManager> mcp;
    std::uint32_t protocol_version = 2;
    platform::Clock* clock = &platform::system_clock();
};

// Permit, permission, then the call under the tool timeout; sends the call's own updates.
boost::asio::awaitable<ToolOutcome> authorize_and_call_tool(ToolCallTask task);

// `tool_call_update` notifications; a send after the writer ended is dropped.
boost::asio::awaitable<void> send_tool_call_in_progress(OutboundSender& tx, std::string_view session_id,
                                                        std::string_view tool_call_id);
boost::asio::awaitable<void> send_tool_call_completed(OutboundSender& tx, std::string_view session_id,
                                                      std::string_view tool_call_id, const ToolResult& result);
boost::asio::awaitable<void> send_tool_call_failed(OutboundSender& tx, std::string_view session_id,
                                                   std::string_view tool_call_id, std::string_view error);

}  // namespace zorv::agent
