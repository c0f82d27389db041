// The agent's shared state (sessions, outbound queue, negotiated version), the request dispatcher and
// the `session/new` and `session/prompt` handlers. The tasks, what each owns and the locks:
// docs/architecture.md.
#pragma once

#include <zorv/agent/config/config.hpp>
#include <zorv/agent/llm/records.hpp>
#include <zorv/agent/models/databricks_models.hpp>
#include <zorv/agent/protocol/types.hpp>
#include <zorv/agent/protocol/wire.hpp>
#include <zorv/platform/channel.hpp>
#include <zorv/platform/clock.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace zorv::agent {

namespace asio = boost::asio;

using OutboundChannel = platform::Channel<boost::json::value>;
using OutboundSender = OutboundChannel::Sender;
using OutboundReceiver = OutboundChannel::Receiver;
inline constexpr std::size_t kOutboundCapacity = 64;

using SteerPrompt = std::vector<ContentBlock>;
using SteerChannel = platform::Channel<SteerPrompt>;
using CancelFlag = platform::Watch<bool>;

struct ProviderClient;
struct PermissionBroker;
struct McpManager;
struct ChatGptModel;

struct Skill {
    std::string name;
    std::string description;
    std::string path;                // its SKILL.md, as found
    std::vector<std::string> files;  // supporting files, full paths in path order
};

// What a session hands to its run when the run opens and takes back when it ends, whatever the
// run's outcome; the turn loop may change all of it.
struct Conversation {
    std::vector<ChatMessage> history;
    std::optional<std::string> first_prompt_text;
    std::uint64_t handoff_count = 0;
    // The context projection figures: the input tokens the provider last reported and the
    // history size estimate at that moment.
    std::optional<std::uint64_t> reported_input_tokens;
    std::optional<std::uint64_t> history_bytes_at_report;
};

struct Session {
    std::string id;
    std::shared_ptr<const std::string> system_prompt;
    std::vector<Skill> skills;
    std::shared_ptr<McpManager> mcp;
    std::vector<ToolDefinition> tools;  // the MCP tools accepted at start-up
    std::optional<CancelFlag::Sender> cancel;
    bool run_in_flight = false;
    std::optional<std::string> active_run_id;
    std::optional<SteerChannel::Sender> steering;
    std::optional<std::string> model_override;
    Conversation conversation;  // empty while a run holds it
    UsageTotals usage;
    // When a run last opened or closed (or the session was made): the idle stop of its MCP servers
    // counts from here.
    platform::Clock::time_point last_active{};
    // The store's use count when `session/new` stored the session or a prompt last opened a run on
    // it: the recency bound on live MCP servers ranks sessions by it.
    std::uint64_t last_use = 0;
    // A cancel that arrived while a read `session/prompt` had not yet opened its run.
    std::uint64_t prompts_pending = 0;
    bool cancel_pending = false;
};

// Every Session field is read and written only under `mutex`; nobody holds it across an await, and
// refusals found under it are queued after unlocking.
struct SessionStore {
    std::mutex mutex;
    std::unordered_map<std::string, Session> sessions;
    std::uint64_t uses = 0;  // a count, not a time: uses at one clock reading still have an order
};

struct TurnContext;
using RunOutcome = std::expected<StopReason, AgentError>;
using RunTurn = std::function<asio::awaitable<RunOutcome>(std::vector<ContentBlock> prompt, TurnContext& ctx)>;

// The turn loop's two model calls: one round (the history and the round's tools; abandoned when
// dropped) and the summary of a context handoff (instructions and one input text). The provider
// client's by default; tests put scripted ones here.
using CallModel = std::function<asio::awaitable<std::expected<LlmResponse, AgentError>>(
    TurnContext& ctx, const std::vector<ChatMessage>& history, const std::vector<ToolDefinition>& tools)>;
using Summarize = std::function<asio::awaitable<std::expected<std::string, AgentError>>(
    TurnContext& ctx, std::string_view instructions, std::string_view input)>;

// Model list discovery for the providers that have a catalog. `serve_stdio` fills them with the
// real catalogs; unset hooks count as an unavailable catalog.
struct ModelCatalogHooks {
    // ChatGPT subscription: the listed catalog, or the failure text for the warning.
    std::function<asio::awaitable<std::expected<boost::json::array, std::string>>()> chatgpt_models;
    // Databricks and DatabricksV2: one discovery pass (with its own credential retry).
    std::function<asio::awaitable<std::expected<std::vector<CatalogModel>, AgentError>>()> discover_databricks_models;
    // The display label of a Databricks model id from the capability manifest.
    std::function<std::optional<std::string>(std::string_view)> databricks_registry_label;
};

// What `session/new` calls for project hints and skills; it runs on the blocking pool.
using DiscoverSkills = std::function<std::pair<std::string, std::vector<Skill>>(const std::string& cwd)>;

struct AgentHooks {
    RunTurn run_turn;
    CallModel call_model;
    Summarize summarize;
    ModelCatalogHooks catalogs;
    DiscoverSkills discover_skills;
};

// The discovered-model cell: empty until the first successful discovery, then filled for the
// life of the process. One caller at a time holds the permit to discover.
class DatabricksModelCache {
public:
    std::optional<std::vector<CatalogModel>> get() const;
    // Runs `discover` unless the cache is filled; concurrent callers wait for the running discovery
    // and take its list, or, when it failed, one of them runs the next.
    asio::awaitable<std::expected<std::vector<CatalogModel>, AgentError>> get_or_discover(
        const std::function<asio::awaitable<std::expected<std::vector<CatalogModel>, AgentError>>()>& discover);

private:
    mutable std::mutex mutex_;
    std::optional<std::vector<CatalogModel>> models_;
    bool running_ = false;
    std::vector<std::shared_ptr<platform::Signal>> waiters_;
};

// Created once by the serve loop, shared by the reader and every request task.
struct AgentState {
    AgentConfig config;
    std::shared_ptr<ProviderClient> provider;
    std::shared_ptr<PermissionBroker> permissions;
    SessionStore store;
    DatabricksModelCache databricks_cache;
    std::atomic<std::uint32_t> protocol_version{2};
    AgentHooks hooks;
    boost::asio::any_io_executor executor;  // where request tasks run
    platform::Clock* clock = &platform::system_clock();  // monotonic and wall time
};

// The pricing identity of a turn: unset, set to the identity of every round so far, or withdrawn
// for the rest of the turn once a round had none or another.
class PricingSlot {
public:
    // One round's identity (none: the round had no served model or no recognised host).
    void observe(const std::optional<PricingIdentity>& round);
    void set(PricingIdentity identity) { state_ = State::Set, identity_ = std::move(identity); }
    void reset() { state_ = State::Unset, identity_.reset(); }
    // Only while set.
    std::optional<PricingIdentity> identity() const {
        return state_ == State::Set ? identity_ : std::nullopt;
    }
    bool withdrawn() const { return state_ == State::Withdrawn; }

private:
    enum class State { Unset, Set, Withdrawn };
    State state_ = State::Unset;
    std::optional<PricingIdentity> identity_;
};

// What a run receives besides its prompt.
struct TurnContext {
    std::shared_ptr<AgentState> state;
    std::string session_id;
    std::uint32_t protocol_version = 2;
    std::string model;
    std::shared_ptr<const std::string> system_prompt;
    std::vector<Skill> skills;
    std::shared_ptr<McpManager> mcp;
    std::vector<ToolDefinition> tools;
    OutboundSender outbound;
    std::optional<CancelFlag::Receiver> cancel;
    SteerChannel::Receiver steering;
    std::string run_id;
    Conversation conversation;
    UsageTotals usage_at_open;
    UsageTotals run_usage;
    PricingSlot pricing;

    bool cancelled();
    // Every steering prompt waiting now, oldest first.
    std::vector<SteerPrompt> take_steering();
    // Closes the steering queue under the session store lock, so that a steer arriving later is
    // refused (and redelivered by the client) rather than lost; returns what was still waiting.
    std::vector<SteerPrompt> close_steering();
};

// "<16 lower-case hex digits>" from the OS random source, or "rng: getrandom failed: <error>".
std::expected<std::string, std::string> random_hex_id();

// Waits for room; a message sent after the writer ended is dropped silently.
asio::awaitable<void> send_outbound_message(OutboundSender& tx, boost::json::value message);
asio::awaitable<void> send_error_response(OutboundSender& tx, const boost::json::value& id, std::int32_t code,
                                          std::string_view message);

asio::awaitable<void> dispatch_request(std::string method, boost::json::value id, boost::json::value params,
                                       const std::shared_ptr<AgentState>& state, OutboundSender& tx);
asio::awaitable<void> cancel_session(const boost::json::value& params, AgentState& state);
// The end of service: every session's cancel flag raised, every permission exchange still waiting
// failed.
void finish_serving(AgentState& state);

// The idle stop of sessions' MCP servers, so that the servers running follow the sessions in use
// rather than every session ever opened: every tenth of `config.mcp_idle_stop` (at most a minute),
// the sessions without a run or a pending prompt for that long lose their running servers. Runs
// until cancelled; returns at once when the limit is zero.
asio::awaitable<void> run_mcp_idle_stop(std::shared_ptr<AgentState> state);
// One look of it; how many servers it stopped.
std::size_t stop_idle_sessions_servers(AgentState& state);

// How many sessions keep their MCP servers running between prompts: only the most recently used
// ones do (docs/architecture.md says why 6).
inline constexpr std::size_t kRecentMcpSessions = 6;
// The recency bound, after a session is stored or a prompt opens its run: every session with MCP
// servers outside the `kRecentMcpSessions` most recently used loses its running servers as the idle
// stop takes them, unless a run is in flight or a prompt pending on it. How many servers it stopped.
std::size_t stop_least_recent_sessions_servers(AgentState& state);

// `registered`: the dispatcher counted this prompt as pending on its session.
asio::awaitable<void> handle_session_prompt(std::shared_ptr<AgentState> state, OutboundSender tx,
                                            boost::json::value id, boost::json::value params, bool registered);
asio::awaitable<void> handle_session_new(std::shared_ptr<AgentState> state, OutboundSender tx, boost::json::value id,
                                         boost::json::value params);

// The stage of `session/new` that fixes the session's system prompt; the error is the -32602 text.
std::expected<std::string, std::string> build_combined_system_prompt(const std::optional<std::string>& request_prompt,
                                                                     const AgentConfig& config,
                                                                     std::string_view additional_instructions);
inline constexpr std::size_t kMaxSystemPromptBytes = 524288;
extern const std::string_view kReplyDeliverySection;

// The `availableModels` list of a new session, or the LlmAuth refusal.
asio::awaitable<std::expected<boost::json::array, AgentError>> resolve_session_models(AgentState& state);

// The listed models: [{"modelId", "name"}, ...] in list order, texts as they are.
boost::json::array models_to_json(const std::vector<CatalogModel>& models);
boost::json::array chatgpt_models_to_json(const std::vector<ChatGptModel>& models);

// The turn loop: one `session/prompt` run, from the prompt to its stop reason or error.
asio::awaitable<RunOutcome> run_turn(std::vector<ContentBlock> prompt, TurnContext& ctx);

}  // namespace zorv::agent
