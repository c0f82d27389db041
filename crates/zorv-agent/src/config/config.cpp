/*
 * Builds the agent's configuration from environment variables and checks it, and holds the rules
 * that adjust thinking effort, recognise provider hosts and match model-name globs.
 * config_from_env reads through a Reader, which treats unset and non-UTF-8 values alike as absent.
 * It works in fixed steps: provider and its required key; model, key, base URL and API style;
 * system prompt; numeric limits; list and word settings; then validate_config. Each step returns
 * the first error as a "config:" message rather than throwing, so nothing after a failure is
 * checked.
 */
#include <zorv/agent/config/config.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/url/parse.hpp>

#include <zorv/platform/unicode.hpp>

#include "agent_log.hpp"
#include "text_util.hpp"

namespace zorv::agent {

namespace {

using detail::Level;
using detail::log_record;

// Indexed by the Effort enumerator's integer value, so this order must match the enum's.
// effort_word and parse_effort_word both convert by position, and nearest_supported_effort uses
// that position as a rank.
constexpr std::string_view kEffortWords[] = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};

using platform::unicode::ascii_lower;

// Unset and white-space-only both count as blank: is_blank(" ") is true, while is_blank("x") is
// false.
bool is_blank(const std::optional<std::string>& v) { return !v || trim_unicode(*v).empty(); }

// Any whole number of units up to the largest u64. What a clock duration cannot hold is kept at
// its largest, a limit too far to reach, which every wait treats as none.
template <class Duration>
Duration saturated(std::uint64_t count) {
    // Converting the clock's maximum into Duration gives the cap. A count above it, such as
    // UINT64_MAX seconds, comes back as that cap instead of wrapping.
    constexpr auto kMost = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::duration::max());
    return Duration(std::min(count, static_cast<std::uint64_t>(kMost.count())));
}

class Reader {
public:
    explicit Reader(const EnvLookup& env) : env_(env) {}

    // Set and valid UTF-8, else absent.
    std::optional<std::string> text(const std::string& name) const {
        // A value with invalid UTF-8 is dropped silently, so it behaves as if unset and any
        // default applies.
        auto v = env_(name);
        if (!v || !detail::valid_utf8(*v)) return std::nullopt;
        return v;
    }
    std::string text_or(const std::string& name, std::string_view dflt) const {
        auto v = text(name);
        return v ? *v : std::string(dflt);
    }

    // An absent variable yields the default. A present one must parse completely, so an empty
    // string or " 5" is an error, not the default.
    template <class T>
    std::expected<T, std::string> number(const std::string& name, T dflt) const {
        auto v = text(name);
        if (!v) return dflt;
        auto r = parse_unsigned<T>(*v);
        if (!r) return std::unexpected("config: " + name + ": " + r.error());
        return *r;
    }

    // Any value that parses as a u8 becomes a boolean by being non-zero. "0" is false and "1" or
    // "255" is true; "256" fails as too large and "true" fails as not a digit.
    std::expected<bool, std::string> flag(const std::string& name, std::uint8_t dflt) const {
        auto n = number<std::uint8_t>(name, dflt);
        if (!n) return std::unexpected(n.error());
        return *n != 0;
    }

    // Splits on commas, trims each piece and drops empty ones: " a, ,b," gives {a, b}. A value
    // made only of commas or spaces gives an empty list.
    static std::vector<std::string> list(std::string_view value) {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (true) {
            auto comma = value.find(',', start);
            auto piece = trim_unicode(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
            if (!piece.empty()) out.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        return out;
    }

    // Accepts an optional leading '+' followed by ASCII digits only. A minus sign, a space or a
    // lone '+' is rejected.
    template <class T>
    static std::expected<T, std::string> parse_unsigned(std::string_view s) {
        if (s.empty()) return std::unexpected("cannot parse integer from empty string");
        std::size_t i = 0;
        if (s[0] == '+') {
            i = 1;
            if (s.size() == 1) return std::unexpected("invalid digit found in string");
        }
        std::uint64_t acc = 0;
        const std::uint64_t max = std::numeric_limits<T>::max();
        for (; i < s.size(); ++i) {
            char c = s[i];
            if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
            std::uint64_t d = static_cast<std::uint64_t>(c - '0');
            // Checks before multiplying, so acc never exceeds max. For u8 (max 255), "255" passes
            // because at acc 25 the bound (255-5)/10 is 25. For "256" the bound (255-6)/10 is 24 <
            // 25, so it is refused.
            if (acc > (max - d) / 10) return std::unexpected("number too large to fit in target type");
            acc = acc * 10 + d;
        }
        return static_cast<T>(acc);
    }

private:
    // A reference, so the EnvLookup given to the constructor must outlive the Reader.
    const EnvLookup& env_;
};

// Takes the value of an expected or returns its error from the enclosing function, which must
// itself return a std::expected.
#define ZORV_TRY_ASSIGN(lhs, expr)                           \
    do {                                                     \
        auto _r = (expr);                                    \
        if (!_r) return std::unexpected(std::move(_r).error()); \
        lhs = *_r;                                           \
    } while (0)

// Presence alone is enough here. Every provider that calls this has already had a blank key
// refused in the provider step.
std::expected<platform::SecretString, std::string> required_key(const Reader& r, const std::string& name) {
    auto v = r.text(name);
    if (!v) return std::unexpected("config: " + name + " required");
    return platform::SecretString(std::move(*v));
}

}  // namespace

// e must be one of the seven enumerators, whose values index kEffortWords.
std::string_view effort_word(Effort e) { return kEffortWords[static_cast<int>(e)]; }

// Exact, case-sensitive match; step 9 trims and lower-cases the word before calling.
std::optional<Effort> parse_effort_word(std::string_view word) {
    for (int i = 0; i < 7; ++i)
        if (kEffortWords[i] == word) return static_cast<Effort>(i);
    return std::nullopt;
}

std::string_view trim_unicode(std::string_view s) { return detail::trim_white_space(s); }

std::expected<AgentConfig, std::string> config_from_env() { return config_from_env(process_env()); }

std::expected<AgentConfig, std::string> config_from_env(const EnvLookup& env) {
    Reader r(env);
    AgentConfig cfg;

    // 1. Provider selection.
    auto databricks_host = r.text("DATABRICKS_HOST");
    auto databricks_model = r.text("DATABRICKS_MODEL");
    auto provider_raw = r.text("ZORV_AGENT_PROVIDER");
    auto anthropic_key = r.text("ANTHROPIC_API_KEY");
    auto openai_key = r.text("OPENAI_COMPAT_API_KEY");
    auto openrouter_key = r.text("OPENROUTER_API_KEY");
    // An unset, non-UTF-8 or blank provider is refused before any other variable is checked.
    if (is_blank(provider_raw))
        return std::unexpected(
            "config: ZORV_AGENT_PROVIDER is required — set it to your provider (e.g. anthropic, openai, databricks)");
    // The name is trimmed and then lower-cased, so " Anthropic " selects Anthropic; the error
    // message keeps the trimmed original spelling.
    const std::string provider_trimmed(trim_unicode(*provider_raw));
    const std::string name = ascii_lower(provider_trimmed);
    if (name == "anthropic") {
        // Keys are checked for blankness here, ahead of the model, so a missing key is reported
        // before a missing model.
        if (is_blank(anthropic_key)) return std::unexpected("config: ANTHROPIC_API_KEY required");
        cfg.provider = Provider::Anthropic;
    } else if (name == "openai" || name == "openai-compat") {
        if (is_blank(openai_key)) return std::unexpected("config: OPENAI_COMPAT_API_KEY required");
        cfg.provider = Provider::OpenAi;
    } else if (name == "openai-subscription") {
        // The subscription and both Databricks providers need no key at this step.
        cfg.provider = Provider::OpenAiSubscription;
    } else if (name == "databricks") {
        cfg.provider = Provider::Databricks;
    } else if (name == "databricks_v2" || name == "databricks-v2") {
        cfg.provider = Provider::DatabricksV2;
    } else if (name == "openrouter") {
        if (is_blank(openrouter_key)) return std::unexpected("config: OPENROUTER_API_KEY required");
        cfg.provider = Provider::OpenRouter;
    } else {
        return std::unexpected("config: ZORV_AGENT_PROVIDER=" + provider_trimmed + " not supported");
    }

    // 2. Model, key, base URL and API choice.
    auto model_override = r.text("ZORV_AGENT_MODEL");
    // ZORV_AGENT_MODEL, when set (even to an empty string), wins over every provider-specific
    // model variable; otherwise the provider's own variable must be set.
    auto model_from = [&](const char* var, const char* err) -> std::expected<std::string, std::string> {
        if (model_override) return *model_override;
        auto v = r.text(var);
        if (!v) return std::unexpected(std::string(err));
        return *v;
    };
    switch (cfg.provider) {
    case Provider::Anthropic:
        ZORV_TRY_ASSIGN(cfg.model, model_from("ANTHROPIC_MODEL", "config: ANTHROPIC_MODEL required"));
        ZORV_TRY_ASSIGN(cfg.api_key, required_key(r, "ANTHROPIC_API_KEY"));
        cfg.base_url = r.text_or("ANTHROPIC_BASE_URL", "https://api.anthropic.com");
        cfg.openai_api = OpenAiApi::Auto;
        break;
    case Provider::OpenAi: {
        ZORV_TRY_ASSIGN(cfg.model, model_from("OPENAI_COMPAT_MODEL", "config: OPENAI_COMPAT_MODEL required"));
        ZORV_TRY_ASSIGN(cfg.api_key, required_key(r, "OPENAI_COMPAT_API_KEY"));
        cfg.base_url = r.text_or("OPENAI_COMPAT_BASE_URL", "https://api.openai.com/v1");
        // The API word is trimmed and lower-cased, with "auto" used when unset; the error message
        // shows the normalised word.
        const std::string api = ascii_lower(trim_unicode(r.text_or("OPENAI_COMPAT_API", "auto")));
        if (api == "chat" || api == "chat-completions" || api == "chat_completions")
            cfg.openai_api = OpenAiApi::Chat;
        else if (api == "responses")
            cfg.openai_api = OpenAiApi::Responses;
        else if (api == "auto")
            cfg.openai_api = OpenAiApi::Auto;
        else
            return std::unexpected("config: OPENAI_COMPAT_API=" + api + " not supported (use auto|chat|responses)");
        break;
    }
    case Provider::OpenAiSubscription:
        ZORV_TRY_ASSIGN(cfg.model,
                        model_from("OPENAI_COMPAT_MODEL", "config: model required for ChatGPT subscription"));
        // This provider carries an empty key and a fixed base URL; no variable changes either.
        cfg.api_key.clear();
        cfg.base_url = "https://api.openai.com/v1";
        cfg.openai_api = OpenAiApi::Responses;
        break;
    case Provider::Databricks:
    case Provider::DatabricksV2:
        // ZORV_AGENT_MODEL still wins. DATABRICKS_MODEL was read in step 1 and, unlike the
        // provider keys, is not checked for blankness.
        if (model_override)
            cfg.model = *model_override;
        else if (databricks_model)
            cfg.model = *databricks_model;
        else
            return std::unexpected("config: DATABRICKS_MODEL required");
        // A missing token gives an empty secret rather than an error. The host is tested only
        // after the model, so a missing model is reported first.
        cfg.api_key = platform::SecretString(r.text_or("DATABRICKS_TOKEN", ""));
        if (!databricks_host) return std::unexpected("config: DATABRICKS_HOST required");
        cfg.base_url = *databricks_host;
        cfg.openai_api = OpenAiApi::Chat;
        break;
    case Provider::OpenRouter:
        ZORV_TRY_ASSIGN(cfg.model, model_from("OPENROUTER_MODEL", "config: OPENROUTER_MODEL required"));
        ZORV_TRY_ASSIGN(cfg.api_key, required_key(r, "OPENROUTER_API_KEY"));
        cfg.base_url = r.text_or("OPENROUTER_BASE_URL", "https://openrouter.ai/api/v1");
        cfg.openai_api = OpenAiApi::Chat;
        break;
    }

    // 3. System prompt.
    auto prompt = r.text("ZORV_AGENT_SYSTEM_PROMPT");
    auto prompt_file = r.text("ZORV_AGENT_SYSTEM_PROMPT_FILE");
    // Both set is an error even if one is empty, because presence, not content, is tested.
    if (prompt && prompt_file)
        return std::unexpected(
            "config: ZORV_AGENT_SYSTEM_PROMPT and ZORV_AGENT_SYSTEM_PROMPT_FILE are mutually exclusive");
    if (prompt) {
        cfg.system_prompt = *prompt;
    } else if (prompt_file) {
        // Binary mode avoids newline translation, and the file's whole content, trailing newline
        // included, becomes the prompt.
        std::ifstream in(*prompt_file, std::ios::binary);
        if (!in) return std::unexpected("config: read " + *prompt_file + ": " + std::strerror(errno));
        std::ostringstream ss;
        ss << in.rdbuf();
        // Only badbit on the input is tested. An empty file sets failbit on the output stream, not
        // badbit here, so it yields an empty prompt.
        if (in.bad()) return std::unexpected("config: read " + *prompt_file + ": " + std::strerror(errno));
        std::string content = ss.str();
        if (!detail::valid_utf8(content))
            return std::unexpected("config: read " + *prompt_file + ": stream did not contain valid UTF-8");
        cfg.system_prompt = std::move(content);
    }

    // 4.
    cfg.anthropic_version = r.text_or("ANTHROPIC_API_VERSION", "2023-06-01");

    // 5. Numbers.
    std::uint64_t secs = 0, ms = 0;
    // Unset variables take the default shown, while a set but unparsable one fails. A max_rounds
    // of 0 passes both here and in validate_config.
    ZORV_TRY_ASSIGN(cfg.max_rounds, r.number<std::uint32_t>("ZORV_AGENT_MAX_ROUNDS", 0));
    ZORV_TRY_ASSIGN(cfg.max_output_tokens, r.number<std::uint32_t>("ZORV_AGENT_MAX_OUTPUT_TOKENS", 65536));
    ZORV_TRY_ASSIGN(cfg.max_token_recoveries, r.number<std::uint32_t>("ZORV_AGENT_MAX_TOKEN_RECOVERIES", 3));
    ZORV_TRY_ASSIGN(secs, r.number<std::uint64_t>("ZORV_AGENT_LLM_TIMEOUT_SECS", 240));
    // saturated caps the seconds, so a value as large as 18446744073709551615 becomes the clock's
    // longest span instead of overflowing.
    cfg.llm_timeout = saturated<std::chrono::seconds>(secs);
    ZORV_TRY_ASSIGN(secs, r.number<std::uint64_t>("ZORV_AGENT_TOOL_TIMEOUT_SECS", 1260));
    cfg.tool_timeout = saturated<std::chrono::seconds>(secs);
    ZORV_TRY_ASSIGN(secs, r.number<std::uint64_t>("ZORV_AGENT_MCP_INIT_TIMEOUT_SECS", 30));
    cfg.mcp_init_timeout = saturated<std::chrono::seconds>(secs);
    ZORV_TRY_ASSIGN(cfg.mcp_restart_max_attempts, r.number<std::uint32_t>("ZORV_AGENT_MCP_RESTART_MAX_ATTEMPTS", 3));
    ZORV_TRY_ASSIGN(cfg.mcp_restart_base_ms, r.number<std::uint64_t>("ZORV_AGENT_MCP_RESTART_BASE_MS", 500));
    ZORV_TRY_ASSIGN(cfg.mcp_restart_max_ms, r.number<std::uint64_t>("ZORV_AGENT_MCP_RESTART_MAX_MS", 30000));
    // Defaults to the largest u64, and validate_config sets no bound on it.
    ZORV_TRY_ASSIGN(cfg.max_sessions, r.number<std::uint64_t>("ZORV_AGENT_MAX_SESSIONS", UINT64_MAX));
    ZORV_TRY_ASSIGN(cfg.max_line_bytes, r.number<std::uint64_t>("ZORV_AGENT_MAX_LINE_BYTES", 4194304));
    ZORV_TRY_ASSIGN(cfg.max_history_bytes, r.number<std::uint64_t>("ZORV_AGENT_MAX_HISTORY_BYTES", 16777216));
    ZORV_TRY_ASSIGN(cfg.max_tool_result_text_bytes,
                    r.number<std::uint64_t>("ZORV_AGENT_MAX_TOOL_RESULT_TEXT_BYTES", 51200));
    ZORV_TRY_ASSIGN(cfg.max_context_tokens, r.number<std::uint64_t>("ZORV_AGENT_MAX_CONTEXT_TOKENS", 200000));
    ZORV_TRY_ASSIGN(cfg.max_handoffs, r.number<std::uint64_t>("ZORV_AGENT_MAX_HANDOFFS", 10));
    ZORV_TRY_ASSIGN(cfg.max_parallel_tools, r.number<std::uint64_t>("ZORV_AGENT_MAX_PARALLEL_TOOLS", 8));
    ZORV_TRY_ASSIGN(cfg.max_pending_permissions, r.number<std::uint64_t>("ZORV_AGENT_MAX_PENDING_PERMISSIONS", 32));
    ZORV_TRY_ASSIGN(secs, r.number<std::uint64_t>("ZORV_AGENT_PERMISSION_TIMEOUT_SECS", 330));
    cfg.permission_timeout = saturated<std::chrono::seconds>(secs);
    // The hook timeout alone is in milliseconds: the default 2500 is 2.5 seconds.
    ZORV_TRY_ASSIGN(ms, r.number<std::uint64_t>("ZORV_AGENT_HOOK_TIMEOUT_MS", 2500));
    cfg.hook_timeout = saturated<std::chrono::milliseconds>(ms);
    ZORV_TRY_ASSIGN(cfg.stop_max_rejections, r.number<std::uint32_t>("ZORV_AGENT_STOP_MAX_REJECTIONS", 3));
    ZORV_TRY_ASSIGN(cfg.require_reply, r.flag("ZORV_AGENT_REQUIRE_REPLY", 0));

    // 6. Hook servers.
    if (auto hooks = r.text("MCP_HOOK_SERVERS")) {
        // "*" alone selects all servers. A "*" among other names stays a literal list entry. A
        // value with no nonblank piece leaves the field unchanged.
        auto names = Reader::list(*hooks);
        if (names.size() == 1 && names[0] == "*")
            cfg.mcp_hook_servers = {HookServers::Kind::All, {}};
        else if (!names.empty())
            cfg.mcp_hook_servers = {HookServers::Kind::List, std::move(names)};
    }

    // 7. Databricks model filter.
    if (auto filter = r.text("DATABRICKS_MODEL_FILTER"); filter && !trim_unicode(*filter).empty()) {
        // A nonblank value with no pieces, such as ",,", is an error here, unlike
        // MCP_HOOK_SERVERS, where it is ignored.
        auto patterns = Reader::list(*filter);
        if (patterns.empty())
            return std::unexpected("config: DATABRICKS_MODEL_FILTER must contain at least one nonblank pattern");
        cfg.databricks_model_filter = std::move(patterns);
    }

    // 8.
    bool no_hints = false;
    // The variable is negated: unset or 0 leaves hints on.
    ZORV_TRY_ASSIGN(no_hints, r.flag("ZORV_AGENT_NO_HINTS", 0));
    cfg.hints_enabled = !no_hints;

    // 9.
    if (auto effort = r.text("ZORV_AGENT_THINKING_EFFORT"); effort && !trim_unicode(*effort).empty()) {
        // Blank counts as unset. Any other word is trimmed and lower-cased, so " High " gives
        // Effort::High, subject to the Anthropic rule in validate_config.
        const std::string word = ascii_lower(trim_unicode(*effort));
        auto level = parse_effort_word(word);
        if (!level)
            return std::unexpected("config: ZORV_AGENT_THINKING_EFFORT=" + word +
                                   " not supported (use none|minimal|low|medium|high|xhigh|max)");
        cfg.thinking_effort = *level;
    }

    // 10.
    if (auto summary = r.text("ZORV_AGENT_THINKING_SUMMARY"); summary && !trim_unicode(*summary).empty()) {
        // Normalised the same way as the effort word; only the three listed words are accepted.
        const std::string word = ascii_lower(trim_unicode(*summary));
        if (word == "auto")
            cfg.thinking_summary = ThinkingSummary::Auto;
        else if (word == "concise")
            cfg.thinking_summary = ThinkingSummary::Concise;
        else if (word == "detailed")
            cfg.thinking_summary = ThinkingSummary::Detailed;
        else
            return std::unexpected("config: ZORV_AGENT_THINKING_SUMMARY=" + word +
                                   " not supported (use auto|concise|detailed)");
    }

    // 11.
    ZORV_TRY_ASSIGN(cfg.prompt_caching, r.flag("ZORV_AGENT_PROMPT_CACHING", 1));

    // 12.
    if (auto v = validate_config(cfg); !v) return std::unexpected(v.error());
    return cfg;
}

// Checks the rules in a fixed order and reports only the first one broken; it works on any
// AgentConfig, not only one read from the environment.
std::expected<void, std::string> validate_config(const AgentConfig& c) {
    auto fail = [](std::string s) { return std::unexpected(std::move(s)); };
    if (c.max_output_tokens < 1) return fail("config: ZORV_AGENT_MAX_OUTPUT_TOKENS must be >= 1");
    // With the defaults, 200000 context tokens against 65536 output tokens leaves 134464 for
    // input; equal values fail.
    if (c.max_context_tokens <= c.max_output_tokens)
        return fail("config: ZORV_AGENT_MAX_CONTEXT_TOKENS (" + std::to_string(c.max_context_tokens) +
                    ") must be > ZORV_AGENT_MAX_OUTPUT_TOKENS (" + std::to_string(c.max_output_tokens) +
                    ") — the context window must leave room for the response");
    if (c.max_history_bytes < 4096) return fail("config: ZORV_AGENT_MAX_HISTORY_BYTES must be >= 4096");
    if (c.max_history_bytes < MAX_PROMPT_BYTES)
        return fail("config: ZORV_AGENT_MAX_HISTORY_BYTES (" + std::to_string(c.max_history_bytes) +
                    ") must be >= MAX_PROMPT_BYTES (" + std::to_string(MAX_PROMPT_BYTES) + ")");
    if (c.max_line_bytes < 1024) return fail("config: ZORV_AGENT_MAX_LINE_BYTES must be >= 1024");
    // Both ends are inclusive; the default 51200 lies inside the range.
    if (c.max_tool_result_text_bytes < 1024 || c.max_tool_result_text_bytes > 8388608)
        return fail("config: ZORV_AGENT_MAX_TOOL_RESULT_TEXT_BYTES must be in 1024..=8388608");
    // These durations hold whole seconds, so a count of 0 is the only value that fails here.
    if (c.llm_timeout.count() < 1) return fail("config: ZORV_AGENT_LLM_TIMEOUT_SECS must be >= 1");
    if (c.tool_timeout.count() < 1) return fail("config: ZORV_AGENT_TOOL_TIMEOUT_SECS must be >= 1");
    if (c.mcp_init_timeout.count() < 1) return fail("config: ZORV_AGENT_MCP_INIT_TIMEOUT_SECS must be >= 1");
    if (c.max_parallel_tools < 1) return fail("config: ZORV_AGENT_MAX_PARALLEL_TOOLS must be >= 1");
    if (c.max_pending_permissions < 1) return fail("config: ZORV_AGENT_MAX_PENDING_PERMISSIONS must be >= 1");
    if (c.permission_timeout.count() < 1) return fail("config: ZORV_AGENT_PERMISSION_TIMEOUT_SECS must be >= 1");
    if (c.mcp_restart_max_attempts < 1) return fail("config: ZORV_AGENT_MCP_RESTART_MAX_ATTEMPTS must be >= 1");
    if (c.mcp_restart_base_ms < 1) return fail("config: ZORV_AGENT_MCP_RESTART_BASE_MS must be >= 1");
    // With the defaults, base 500 and max 30000 pass; a base of 0, or a max below the base, fails.
    if (c.mcp_restart_max_ms < c.mcp_restart_base_ms)
        return fail("config: ZORV_AGENT_MCP_RESTART_MAX_MS must be >= ZORV_AGENT_MCP_RESTART_BASE_MS");
    // Only the Anthropic provider rejects none and minimal at this point; other providers keep
    // them.
    if (c.provider == Provider::Anthropic && c.thinking_effort &&
        (*c.thinking_effort == Effort::None || *c.thinking_effort == Effort::Minimal))
        return fail("config: ZORV_AGENT_THINKING_EFFORT=" + std::string(effort_word(*c.thinking_effort)) +
                    " is not valid for Anthropic providers (allowed: low|medium|high|xhigh|max)");
    return {};
}

// ---- effort rules ----

Effort nearest_supported_effort(std::string_view model, Effort requested, const std::vector<Effort>& supported) {
    // A supported request comes back unchanged without a warning. An empty list also returns the
    // request, and also without logging.
    if (std::find(supported.begin(), supported.end(), requested) != supported.end()) return requested;
    if (supported.empty()) return requested;  // the shipped manifest has no empty list
    auto has = [&](Effort e) { return std::find(supported.begin(), supported.end(), e) != supported.end(); };
    std::optional<Effort> pick;
    // None and Minimal stand in for each other before any distance rule applies.
    if (requested == Effort::Minimal && has(Effort::None)) pick = Effort::None;
    else if (requested == Effort::None && has(Effort::Minimal)) pick = Effort::Minimal;
    // Otherwise the closest rank wins and a tie goes to the higher level. Requesting medium (rank
    // 3) with {low, high} gives high, since both are one step away.
    if (!pick) {
        const int req = static_cast<int>(requested);
        // 100 exceeds any distance between the seven ranks, so the first supported entry always
        // sets pick.
        int best_dist = 100;
        bool best_above = false;
        for (Effort e : supported) {
            const int rank = static_cast<int>(e);
            const int dist = rank > req ? rank - req : req - rank;
            const bool above = rank > req;
            if (dist < best_dist || (dist == best_dist && above && !best_above)) {
                best_dist = dist;
                best_above = above;
                pick = e;
            }
        }
    }
    // Every substitution logs a warning naming the model and the requested and resolved levels.
    log_record(Level::Warn, "zorv_agent::config",
               "ZORV_AGENT_THINKING_EFFORT=" + std::string(effort_word(requested)) +
                   " is not supported by this OpenAI model; using nearest supported level",
               {{"model", std::string(model)},
                {"requested", std::string(effort_word(requested))},
                {"resolved", std::string(effort_word(*pick))}});
    return *pick;
}

// Only None and Minimal are dropped, with a warning; an empty request or any other level passes
// through unchanged.
std::optional<Effort> drop_unsupported_low_effort(std::optional<Effort> requested) {
    if (!requested || (*requested != Effort::None && *requested != Effort::Minimal)) return requested;
    const std::string word(effort_word(*requested));
    log_record(Level::Warn, "zorv_agent::config",
               "ZORV_AGENT_THINKING_EFFORT=" + word +
                   " is not expressible as an Anthropic thinking level; omitting thinking fields (provider default; "
                   "default-on/always-on adaptive models may still think)",
               {{"requested", word}});
    return std::nullopt;
}

// ---- hosts ----

bool is_openai_host(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("https://"))
        rest = url.substr(8);
    else if (url.starts_with("http://"))
        rest = url.substr(7);
    else
        return false;
    auto host = rest.substr(0, rest.find_first_of(":/"));
    if (host.empty()) return false;
    if (host == kOpenAiApiHost) return true;
    // A subdomain matches only across a dot. With domain d, "a.d" matches, but "ad" and ".d" do
    // not.
    return host.size() > kOpenAiDomain.size() + 1 && host.ends_with(kOpenAiDomain) &&
           host[host.size() - kOpenAiDomain.size() - 1] == '.';
}

// Stricter than is_openai_host. It needs https, no userinfo, query or fragment, and no port other
// than 443. The host is lower-cased, and trailing slashes are stripped from the path, so "/v1/"
// and "/v1" compare equal. The lower-cased host is returned.
std::optional<std::string> known_provider_host(std::string_view base_url) {
    auto parsed = boost::urls::parse_absolute_uri(base_url);
    if (!parsed) return std::nullopt;
    const auto& u = *parsed;
    if (u.scheme() != "https") return std::nullopt;
    if (u.has_userinfo() || u.has_query() || u.has_fragment()) return std::nullopt;
    if (u.has_port() && u.port() != "443") return std::nullopt;
    if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
    std::string host = ascii_lower(u.encoded_host());
    std::string path(u.encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    if ((host == kAnthropicApiHost && path.empty()) || (host == kOpenAiApiHost && path == "/v1") ||
        (host == kOpenRouterHost && path == "/api/v1"))
        return host;
    return std::nullopt;
}

// Matches each pattern over code points: '?' takes any one code point, '*' takes any run including
// none, and anything else must be equal. The result is true as soon as one pattern matches; an
// empty list matches nothing.
bool matches_any_glob(const std::vector<std::string>& patterns, std::string_view name) {
    const auto n = detail::code_points(name);
    for (const auto& pattern : patterns) {
        const auto p = detail::code_points(pattern);
        std::size_t pi = 0, ni = 0;
        std::optional<std::size_t> star;
        std::size_t star_n = 0;
        bool ok = true;
        while (ni < n.size()) {
            if (pi < p.size() && (p[pi] == U'?' || (p[pi] != U'*' && p[pi] == n[ni]))) {
                ++pi;
                ++ni;
            } else if (pi < p.size() && p[pi] == U'*') {
                star = pi++;
                star_n = ni;
            } else if (star) {
                pi = *star + 1;
                ni = ++star_n;
            } else {
                ok = false;
                break;
            }
        }
        if (!ok) continue;
        while (pi < p.size() && p[pi] == U'*') ++pi;
        if (pi == p.size()) return true;
    }
    return false;
}

}  // namespace zorv::agent
