// zorv_agent's configuration, read once from the environment, and the effort and host rules the
// provider side applies to it.
#pragma once

#include <zorv/platform/env.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zorv/platform/secret.hpp>

namespace zorv::agent {

enum class Provider { Anthropic, OpenAi, OpenAiSubscription, Databricks, DatabricksV2, OpenRouter };
enum class OpenAiApi { Chat, Responses, Auto };
enum class ThinkingSummary { Auto, Concise, Detailed };

// Ordered: the enumerator's value is the level's rank.
enum class Effort { None = 0, Minimal, Low, Medium, High, XHigh, Max };

std::string_view effort_word(Effort e);
std::optional<Effort> parse_effort_word(std::string_view word);  // the seven lower-case words only

struct HookServers {
    enum class Kind { NotSet, All, List } kind = Kind::NotSet;
    std::vector<std::string> names;
    friend bool operator==(const HookServers&, const HookServers&) = default;
};

inline constexpr std::uint64_t MAX_PROMPT_BYTES = 1048576;
inline constexpr std::string_view kDefaultSystemPrompt =
    "You are zorv-agent. Use the provided tools to act. Tool calls are your only output.";

inline constexpr std::string_view kAnthropicApiHost = "api.anthropic.com";
inline constexpr std::string_view kOpenAiApiHost = "api.openai.com";
inline constexpr std::string_view kOpenAiDomain = "openai.com";
inline constexpr std::string_view kOpenRouterHost = "openrouter.ai";

struct AgentConfig {
    Provider provider = Provider::Anthropic;
    std::string model;
    platform::SecretString api_key;
    std::string base_url;
    OpenAiApi openai_api = OpenAiApi::Auto;
    std::string system_prompt{kDefaultSystemPrompt};
    std::string anthropic_version = "2023-06-01";
    std::uint32_t max_rounds = 0;
    std::uint32_t max_output_tokens = 65536;
    std::uint32_t max_token_recoveries = 3;
    std::chrono::seconds llm_timeout{240};
    std::chrono::seconds tool_timeout{1260};
    std::chrono::seconds mcp_init_timeout{30};
    std::uint32_t mcp_restart_max_attempts = 3;
    std::uint64_t mcp_restart_base_ms = 500;
    std::uint64_t mcp_restart_max_ms = 30000;
    std::uint64_t max_sessions = UINT64_MAX;
    // A session that has had no prompt for this long stops its MCP servers; its next prompt starts
    // them again (the session itself is kept). Zero keeps them running. Not read from the
    // environment.
    std::chrono::seconds mcp_idle_stop{600};
    std::uint64_t max_line_bytes = 4194304;
    std::uint64_t max_history_bytes = 16777216;
    std::uint64_t max_tool_result_text_bytes = 51200;
    std::uint64_t max_context_tokens = 200000;
    std::uint64_t max_handoffs = 10;
    std::uint64_t max_parallel_tools = 8;
    std::uint64_t max_pending_permissions = 32;
    std::chrono::seconds permission_timeout{330};
    std::chrono::milliseconds hook_timeout{2500};
    std::uint32_t stop_max_rejections = 3;
    bool require_reply = false;
    HookServers mcp_hook_servers;
    std::optional<std::vector<std::string>> databricks_model_filter;
    bool hints_enabled = true;
    std::optional<Effort> thinking_effort;
    ThinkingSummary thinking_summary = ThinkingSummary::Auto;
    bool prompt_caching = true;
};

using platform::EnvLookup;
using platform::process_env;

// The error is the full operator-facing text, always starting with "config: ".
std::expected<AgentConfig, std::string> config_from_env(const EnvLookup& env);
std::expected<AgentConfig, std::string> config_from_env();
std::expected<void, std::string> validate_config(const AgentConfig& cfg);

// Effort fitting (warnings go to the log under zorv_agent::config).
struct CapabilityProfile;  // model_capabilities.hpp
// The capability manifest's lookup: `resolve` (model_capabilities.hpp), or a stand-in in tests.
using CapabilityResolver = std::function<CapabilityProfile(std::string_view provider, std::string_view model)>;

Effort nearest_supported_effort(std::string_view model, Effort requested, const std::vector<Effort>& supported);
std::optional<Effort> drop_unsupported_low_effort(std::optional<Effort> requested);

bool is_openai_host(std::string_view base_url);
std::optional<std::string> known_provider_host(std::string_view base_url);
bool matches_any_glob(const std::vector<std::string>& patterns, std::string_view name);

// Unicode White_Space trim at both ends (input assumed valid UTF-8).
std::string_view trim_unicode(std::string_view s);

}  // namespace zorv::agent
