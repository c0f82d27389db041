// Configuration from the environment, the nearest supported effort, provider hosts and model-name globs.
#include <gtest/gtest.h>

#include <zorv/agent/config/config.hpp>
#include <zorv/platform/log.hpp>

#include <fstream>
#include <map>

namespace zorv::agent {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookup(const Env& env) {
    return [env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

Env with(Env base, const Env& extra) {
    for (const auto& [k, v] : extra) base[k] = v;
    return base;
}

const Env kAnthropic = {{"ZORV_AGENT_PROVIDER", "anthropic"}, {"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_MODEL", "m"}};

TEST(ConfigFromEnv, RefusalTexts) {
    struct Case {
        Env env;
        std::string error;
    };
    const Case cases[] = {
        {{}, "config: ZORV_AGENT_PROVIDER is required — set it to your provider (e.g. anthropic, openai, databricks)"},
        {{{"ZORV_AGENT_PROVIDER", " \t"}},
         "config: ZORV_AGENT_PROVIDER is required — set it to your provider (e.g. anthropic, openai, databricks)"},
        {{{"ZORV_AGENT_PROVIDER", " OpenAI-Foo "}}, "config: ZORV_AGENT_PROVIDER=OpenAI-Foo not supported"},
        {{{"ZORV_AGENT_PROVIDER", "anthropic"}, {"ANTHROPIC_API_KEY", "   "}}, "config: ANTHROPIC_API_KEY required"},
        {{{"ZORV_AGENT_PROVIDER", "openai"}}, "config: OPENAI_COMPAT_API_KEY required"},
        {{{"ZORV_AGENT_PROVIDER", "openrouter"}}, "config: OPENROUTER_API_KEY required"},
        {{{"ZORV_AGENT_PROVIDER", "anthropic"}, {"ANTHROPIC_API_KEY", "k"}}, "config: ANTHROPIC_MODEL required"},
        {{{"ZORV_AGENT_PROVIDER", "openai-subscription"}}, "config: model required for ChatGPT subscription"},
        {{{"ZORV_AGENT_PROVIDER", "databricks"}}, "config: DATABRICKS_MODEL required"},
        {{{"ZORV_AGENT_PROVIDER", "databricks-v2"}, {"DATABRICKS_MODEL", "m"}}, "config: DATABRICKS_HOST required"},
        {{{"ZORV_AGENT_PROVIDER", "openai"}, {"OPENAI_COMPAT_API_KEY", "k"}, {"OPENAI_COMPAT_MODEL", "m"},
          {"OPENAI_COMPAT_API", " Batch "}},
         "config: OPENAI_COMPAT_API=batch not supported (use auto|chat|responses)"},
        {with(kAnthropic, {{"ZORV_AGENT_SYSTEM_PROMPT", "x"}, {"ZORV_AGENT_SYSTEM_PROMPT_FILE", "/no/such/file"}}),
         "config: ZORV_AGENT_SYSTEM_PROMPT and ZORV_AGENT_SYSTEM_PROMPT_FILE are mutually exclusive"},
        {with(kAnthropic, {{"ZORV_AGENT_SYSTEM_PROMPT_FILE", "/no/such/file"}}),
         "config: read /no/such/file: No such file or directory"},
        {with(kAnthropic, {{"ZORV_AGENT_MAX_ROUNDS", ""}}),
         "config: ZORV_AGENT_MAX_ROUNDS: cannot parse integer from empty string"},
        {with(kAnthropic, {{"ZORV_AGENT_MAX_ROUNDS", " 5"}}), "config: ZORV_AGENT_MAX_ROUNDS: invalid digit found in string"},
        {with(kAnthropic, {{"ZORV_AGENT_MAX_ROUNDS", "+"}}), "config: ZORV_AGENT_MAX_ROUNDS: invalid digit found in string"},
        {with(kAnthropic, {{"ZORV_AGENT_MAX_ROUNDS", "-1"}}), "config: ZORV_AGENT_MAX_ROUNDS: invalid digit found in string"},
        {with(kAnthropic, {{"ZORV_AGENT_MAX_ROUNDS", "4294967296"}}),
         "config: ZORV_AGENT_MAX_ROUNDS: number too large to fit in target type"},
        {with(kAnthropic, {{"ZORV_AGENT_REQUIRE_REPLY", "true"}}),
         "config: ZORV_AGENT_REQUIRE_REPLY: invalid digit found in string"},
        {with(kAnthropic, {{"ZORV_AGENT_REQUIRE_REPLY", "256"}}),
         "config: ZORV_AGENT_REQUIRE_REPLY: number too large to fit in target type"},
        {with(kAnthropic, {{"ZORV_AGENT_MAX_OUTPUT_TOKENS", "0"}}), "config: ZORV_AGENT_MAX_OUTPUT_TOKENS must be >= 1"},
        {with(kAnthropic, {{"ZORV_AGENT_MAX_OUTPUT_TOKENS", "200000"}}),
         "config: ZORV_AGENT_MAX_CONTEXT_TOKENS (200000) must be > ZORV_AGENT_MAX_OUTPUT_TOKENS (200000) — the context "
         "window must leave room for the response"},
        {with(kAnthropic, {{"ZORV_AGENT_MAX_HISTORY_BYTES", "1000"}}),
         "config: ZORV_AGENT_MAX_HISTORY_BYTES must be >= 4096"},
        {with(kAnthropic, {{"ZORV_AGENT_MAX_HISTORY_BYTES", "4096"}}),
         "config: ZORV_AGENT_MAX_HISTORY_BYTES (4096) must be >= MAX_PROMPT_BYTES (1048576)"},
        {with(kAnthropic, {{"ZORV_AGENT_MAX_LINE_BYTES", "1023"}}), "config: ZORV_AGENT_MAX_LINE_BYTES must be >= 1024"},
        {with(kAnthropic, {{"ZORV_AGENT_MAX_TOOL_RESULT_TEXT_BYTES", "8388609"}}),
         "config: ZORV_AGENT_MAX_TOOL_RESULT_TEXT_BYTES must be in 1024..=8388608"},
        {with(kAnthropic, {{"ZORV_AGENT_LLM_TIMEOUT_SECS", "0"}}), "config: ZORV_AGENT_LLM_TIMEOUT_SECS must be >= 1"},
        {with(kAnthropic, {{"ZORV_AGENT_PERMISSION_TIMEOUT_SECS", "0"}}),
         "config: ZORV_AGENT_PERMISSION_TIMEOUT_SECS must be >= 1"},
        {with(kAnthropic, {{"ZORV_AGENT_MCP_RESTART_BASE_MS", "600"}, {"ZORV_AGENT_MCP_RESTART_MAX_MS", "500"}}),
         "config: ZORV_AGENT_MCP_RESTART_MAX_MS must be >= ZORV_AGENT_MCP_RESTART_BASE_MS"},
        {with(kAnthropic, {{"DATABRICKS_MODEL_FILTER", " , "}}),
         "config: DATABRICKS_MODEL_FILTER must contain at least one nonblank pattern"},
        {with(kAnthropic, {{"ZORV_AGENT_THINKING_EFFORT", "Huge"}}),
         "config: ZORV_AGENT_THINKING_EFFORT=huge not supported (use none|minimal|low|medium|high|xhigh|max)"},
        {with(kAnthropic, {{"ZORV_AGENT_THINKING_EFFORT", "minimal"}}),
         "config: ZORV_AGENT_THINKING_EFFORT=minimal is not valid for Anthropic providers (allowed: "
         "low|medium|high|xhigh|max)"},
        {with(kAnthropic, {{"ZORV_AGENT_THINKING_SUMMARY", "long"}}),
         "config: ZORV_AGENT_THINKING_SUMMARY=long not supported (use auto|concise|detailed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = config_from_env(lookup(c.env));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(ConfigFromEnv, DefaultsAndAcceptedForms) {
    auto cfg = config_from_env(lookup(kAnthropic));
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->provider, Provider::Anthropic);
    EXPECT_EQ(cfg->base_url, "https://api.anthropic.com");
    EXPECT_EQ(cfg->system_prompt, kDefaultSystemPrompt);
    EXPECT_EQ(cfg->max_sessions, UINT64_MAX);
    EXPECT_EQ(cfg->max_line_bytes, 4194304u);
    EXPECT_EQ(cfg->permission_timeout, std::chrono::seconds(330));
    EXPECT_EQ(cfg->hook_timeout, std::chrono::milliseconds(2500));
    EXPECT_TRUE(cfg->hints_enabled);
    EXPECT_TRUE(cfg->prompt_caching);
    EXPECT_FALSE(cfg->require_reply);
    EXPECT_EQ(cfg->mcp_hook_servers.kind, HookServers::Kind::NotSet);

    auto openai = config_from_env(lookup({{"ZORV_AGENT_PROVIDER", " OpenAI-Compat "},
                                          {"OPENAI_COMPAT_API_KEY", "k"},
                                          {"OPENAI_COMPAT_MODEL", "gpt"},
                                          {"ZORV_AGENT_MODEL", ""},
                                          {"OPENAI_COMPAT_API", "Chat_Completions"},
                                          {"ZORV_AGENT_MAX_ROUNDS", "+5"},
                                          {"ZORV_AGENT_REQUIRE_REPLY", "2"},
                                          {"ZORV_AGENT_NO_HINTS", "1"},
                                          {"MCP_HOOK_SERVERS", " * "},
                                          {"DATABRICKS_MODEL_FILTER", "a*, b?"},
                                          {"ZORV_AGENT_THINKING_EFFORT", " HIGH "},
                                          {"ZORV_AGENT_MAX_HISTORY_BYTES", "1048576"}}));
    ASSERT_TRUE(openai) << openai.error();
    EXPECT_EQ(openai->provider, Provider::OpenAi);
    EXPECT_EQ(openai->model, "");
    EXPECT_EQ(openai->base_url, "https://api.openai.com/v1");
    EXPECT_EQ(openai->openai_api, OpenAiApi::Chat);
    EXPECT_EQ(openai->max_rounds, 5u);
    EXPECT_TRUE(openai->require_reply);
    EXPECT_FALSE(openai->hints_enabled);
    EXPECT_EQ(openai->mcp_hook_servers.kind, HookServers::Kind::All);
    EXPECT_EQ(openai->databricks_model_filter, (std::vector<std::string>{"a*", "b?"}));
    EXPECT_EQ(openai->thinking_effort, Effort::High);

    auto hooks = config_from_env(lookup(with(kAnthropic, {{"MCP_HOOK_SERVERS", "*, fs"}})));
    ASSERT_TRUE(hooks);
    EXPECT_EQ(hooks->mcp_hook_servers, (HookServers{HookServers::Kind::List, {"*", "fs"}}));
    auto no_hooks = config_from_env(lookup(with(kAnthropic, {{"MCP_HOOK_SERVERS", ",,"}})));
    ASSERT_TRUE(no_hooks);
    EXPECT_EQ(no_hooks->mcp_hook_servers.kind, HookServers::Kind::NotSet);

    const std::string path = ::testing::TempDir() + "/zorv_agent_prompt.txt";
    std::ofstream(path) << "from file\n";
    auto file = config_from_env(lookup(with(kAnthropic, {{"ZORV_AGENT_SYSTEM_PROMPT_FILE", path}})));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->system_prompt, "from file\n");

    auto dbx = config_from_env(lookup({{"ZORV_AGENT_PROVIDER", "databricks_v2"},
                                       {"DATABRICKS_HOST", "https://w.example/"},
                                       {"DATABRICKS_MODEL", "m"}}));
    ASSERT_TRUE(dbx);
    EXPECT_EQ(dbx->provider, Provider::DatabricksV2);
    EXPECT_EQ(dbx->api_key.expose(), "");
    EXPECT_EQ(dbx->base_url, "https://w.example/");
    EXPECT_EQ(dbx->openai_api, OpenAiApi::Chat);

    auto effort_ok = config_from_env(lookup({{"ZORV_AGENT_PROVIDER", "openai"},
                                             {"OPENAI_COMPAT_API_KEY", "k"},
                                             {"OPENAI_COMPAT_MODEL", "m"},
                                             {"ZORV_AGENT_THINKING_EFFORT", "minimal"}}));
    ASSERT_TRUE(effort_ok);
    EXPECT_EQ(effort_ok->thinking_effort, Effort::Minimal);
}

TEST(ConfigFromEnv, DurationsTakeEveryValueUpToTheLargestU64) {
    // Past what a clock duration holds the value stays at its largest: a wait that never ends.
    const auto most = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max());
    const std::pair<std::string, std::chrono::seconds> values[] = {
        {"1", std::chrono::seconds(1)},
        {"10000000000", most},
        {"9223372036854775808", most},
        {"18446744073709551615", most},
    };
    for (const char* name : {"ZORV_AGENT_LLM_TIMEOUT_SECS", "ZORV_AGENT_TOOL_TIMEOUT_SECS",
                             "ZORV_AGENT_MCP_INIT_TIMEOUT_SECS", "ZORV_AGENT_PERMISSION_TIMEOUT_SECS"}) {
        for (const auto& [text, expected] : values) {
            SCOPED_TRACE(std::string(name) + "=" + text);
            auto cfg = config_from_env(lookup(with(kAnthropic, {{name, text}})));
            ASSERT_TRUE(cfg) << cfg.error();
            const std::string_view n = name;
            const auto got = n.find("LLM") != n.npos        ? cfg->llm_timeout
                             : n.find("TOOL") != n.npos     ? cfg->tool_timeout
                             : n.find("MCP_INIT") != n.npos ? cfg->mcp_init_timeout
                                                            : cfg->permission_timeout;
            EXPECT_EQ(got, expected);
            // Converting to the clock's unit must not wrap.
            EXPECT_GT(std::chrono::steady_clock::duration(got).count(), 0);
        }
    }
    const auto most_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max());
    const std::pair<std::string, std::chrono::milliseconds> ms_values[] = {
        {"0", std::chrono::milliseconds(0)},
        {"2500", std::chrono::milliseconds(2500)},
        {"9223372036854775808", most_ms},
        {"18446744073709551615", most_ms},
    };
    for (const auto& [text, expected] : ms_values) {
        SCOPED_TRACE("ZORV_AGENT_HOOK_TIMEOUT_MS=" + text);
        auto cfg = config_from_env(lookup(with(kAnthropic, {{"ZORV_AGENT_HOOK_TIMEOUT_MS", text}})));
        ASSERT_TRUE(cfg) << cfg.error();
        EXPECT_EQ(cfg->hook_timeout, expected);
        EXPECT_GE(std::chrono::steady_clock::duration(cfg->hook_timeout).count(), 0);
    }
}

TEST(ConfigFromEnv, InvalidUtf8CountsAsUnset) {
    auto r = config_from_env(lookup(with(kAnthropic, {{"ZORV_AGENT_MAX_ROUNDS", "\xff"}})));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->max_rounds, 0u);
}

// ---- effort ----

TEST(Effort, NearestSupported) {
    using E = Effort;
    struct Case {
        E requested;
        std::vector<E> supported;
        E expected;
    };
    const Case cases[] = {
        {E::High, {E::High}, E::High},
        {E::Minimal, {E::None, E::Low, E::Medium}, E::None},
        {E::Minimal, {E::Low, E::Medium}, E::Low},
        {E::None, {E::Minimal, E::Low, E::Medium, E::High}, E::Minimal},
        {E::Max, {E::None, E::Minimal, E::Low, E::Medium, E::High, E::XHigh}, E::XHigh},
        {E::Medium, {E::Low, E::High}, E::High},
        {E::XHigh, {E::None, E::Minimal, E::Low, E::Medium, E::High}, E::High},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(effort_word(c.requested)));
        EXPECT_EQ(nearest_supported_effort("gpt-x", c.requested, c.supported), c.expected);
    }
    platform::log::CaptureSink sink;
    nearest_supported_effort("gpt-x", E::Max, {E::Low, E::XHigh});
    auto found = sink.find("zorv_agent::config",
                           "ZORV_AGENT_THINKING_EFFORT=max is not supported by this OpenAI model; using nearest supported level");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].field("resolved"), "xhigh");
    EXPECT_EQ(found[0].field("model"), "gpt-x");
    nearest_supported_effort("gpt-x", E::High, {E::High});
    EXPECT_EQ(sink.records().size(), 1u);
}

// ---- hosts and globs ----

TEST(ProviderHosts, IsOpenAiHost) {
    EXPECT_TRUE(is_openai_host("http://api.openai.com/v1/x"));
    EXPECT_TRUE(is_openai_host("https://eu.api.openai.com:8443"));
    EXPECT_FALSE(is_openai_host("https://API.OPENAI.COM/v1"));
    EXPECT_FALSE(is_openai_host("api.openai.com/v1"));
    EXPECT_FALSE(is_openai_host("https:///v1"));
    EXPECT_FALSE(is_openai_host("https://notopenai.com"));
}

TEST(ProviderHosts, KnownProviderHost) {
    EXPECT_EQ(known_provider_host("https://api.openai.com/v1/"), "api.openai.com");
    EXPECT_EQ(known_provider_host("https://API.openai.com:443/v1"), "api.openai.com");
    EXPECT_EQ(known_provider_host("https://api.openai.com/v2"), std::nullopt);
    EXPECT_EQ(known_provider_host("https://api.anthropic.com/"), "api.anthropic.com");
    EXPECT_EQ(known_provider_host("https://api.anthropic.com/v1"), std::nullopt);
    EXPECT_EQ(known_provider_host("https://openrouter.ai/api/v1"), "openrouter.ai");
    EXPECT_EQ(known_provider_host("http://api.anthropic.com"), std::nullopt);
    EXPECT_EQ(known_provider_host("https://api.anthropic.com/?q=1"), std::nullopt);
    EXPECT_EQ(known_provider_host("https://u@api.anthropic.com"), std::nullopt);
    EXPECT_EQ(known_provider_host("not a url"), std::nullopt);
}

TEST(ProviderHosts, Globs) {
    EXPECT_TRUE(matches_any_glob({"*"}, ""));
    EXPECT_TRUE(matches_any_glob({"*"}, "anything"));
    EXPECT_TRUE(matches_any_glob({"a?c"}, "abc"));
    EXPECT_FALSE(matches_any_glob({"a?c"}, "ac"));
    EXPECT_TRUE(matches_any_glob({"*mini*"}, "gpt-4o-mini-2024"));
    EXPECT_FALSE(matches_any_glob({}, "x"));
    EXPECT_TRUE(matches_any_glob({""}, ""));
    EXPECT_TRUE(matches_any_glob({"?"}, "\xc3\xa9"));  // one character, two bytes
    EXPECT_FALSE(matches_any_glob({"Claude*"}, "claude-3"));
    EXPECT_TRUE(matches_any_glob({"x", "*-v?"}, "model-v2"));
    const std::string long_name(2000, 'a');
    EXPECT_FALSE(matches_any_glob({"*a*a*a*a*a*b"}, long_name));
}

}  // namespace
}  // namespace zorv::agent
