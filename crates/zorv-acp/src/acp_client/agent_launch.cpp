/*
 * Sets up how an agent process is launched: the command line, and the environment it gets from its
 * parent. Two lease brokers live in a process-wide slot, and each can be set only once.
 * compose_launch_env turns config entries, the parent environment and the brokers into one ordered
 * list of set and unset operations. merge_codex_config merges the kCodexConfigName JSON values
 * into one config. scrub_agent_token_env removes the token variables and adds the token lease's
 * entries. The same name can appear more than once in that list, so the order in which entries are
 * appended matters.
 */
#include <zorv/acp/acp_client/agent_launch.hpp>
#include <zorv/acp/config/config_agent.hpp>

#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>

namespace zorv::acp {

namespace json = platform::json;
namespace uni = platform::unicode;

namespace {

// The two broker pointers share one mutex, which guards both reads and the one-time writes.
struct Slots {
    std::mutex mutex;
    std::shared_ptr<LeaseBroker> token;
    std::shared_ptr<LeaseBroker> device;
};
// A function-local static, so the slots are built on first use from any thread and live for the
// whole process.
Slots& slots() {
    static Slots s;
    return s;
}

// The first broker stored wins. A second call for the same slot returns false and leaves the
// stored broker in place, even when the new pointer is null.
bool set_once(std::shared_ptr<LeaseBroker>& slot, std::shared_ptr<LeaseBroker> broker) {
    std::lock_guard lock(slots().mutex);
    if (slot) return false;
    slot = std::move(broker);
    return true;
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::ranges::find(names, name) != names.end();
}

}  // namespace

// Returns a copy of the shared pointer taken under the lock, so the caller keeps the broker alive
// even if it reads the slot while another thread sets it.
std::shared_ptr<LeaseBroker> process_token_broker() {
    std::lock_guard lock(slots().mutex);
    return slots().token;
}
bool set_process_token_broker(std::shared_ptr<LeaseBroker> broker) { return set_once(slots().token, std::move(broker)); }
std::shared_ptr<LeaseBroker> process_device_broker() {
    std::lock_guard lock(slots().mutex);
    return slots().device;
}
bool set_process_device_broker(std::shared_ptr<LeaseBroker> broker) {
    return set_once(slots().device, std::move(broker));
}

// Compares the program name that agent_program_name extracts from the command with fixed lists,
// exactly and case-sensitively. Any name not on a list maps to Other.
AdapterFamily adapter_family(std::string_view command) {
    const std::string name = agent_program_name(command);
    if (is_one_of(name, {"claudecode", "claude-code", "claude-code-acp", "claude-agent-acp"})) return AdapterFamily::Claude;
    if (is_one_of(name, {"codex", "codex-acp"})) return AdapterFamily::Codex;
    return AdapterFamily::Other;
}

// Returns one fixed variable for the listed program names and nothing for any other program.
// compose_launch_env drops it when the parent environment already defines that name.
EnvList adapter_extra_env(std::string_view command) {
    if (is_one_of(agent_program_name(command), {"hermes", "hermes-acp", "hermes-agent"}))
        return {{"HERMES_ACP_SKIP_CONFIGURED_MCP", "1"}};
    return {};
}

std::expected<AgentCommand, AcpError> build_agent_command(std::string program, std::vector<std::string> args,
                                                          const platform::EnvLookup& env) {
    AgentCommand cmd;
    // Example: a prefix of "runner  --net=none" with program "agent" and args {"-v"} becomes
    // program "runner" with args {"--net=none", "agent", "-v"}.
    if (auto prefix = env("ZORV_ACP_LAUNCH_PREFIX")) {
        // Plain words: no shell, quoting or expansion.
        std::vector<std::string> words;
        std::string_view rest = *prefix;
        while (!rest.empty()) {
            const auto start = rest.find_first_not_of(" \t\n\r\f\v");
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            const auto end = std::min(rest.find_first_of(" \t\n\r\f\v"), rest.size());
            words.emplace_back(rest.substr(0, end));
            rest.remove_prefix(end);
        }
        // A prefix that is set but holds only white space, or nothing, is an error rather than a
        // plain launch.
        if (words.empty())
            return std::unexpected(
                AcpError::protocol("ZORV_ACP_LAUNCH_PREFIX is set but empty; refusing to launch an uncontained worker"));
        cmd.program = words.front();
        cmd.args.assign(words.begin() + 1, words.end());
        cmd.args.push_back(std::move(program));
    } else {
        cmd.program = std::move(program);
    }
    // The caller's own arguments always come last, whether or not a prefix was used.
    cmd.args.insert(cmd.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return cmd;
}

void add_pelto_skill_args(std::vector<std::string>& args, std::string_view cwd) {
    // Adds "--" only if the list does not already hold one. For cwd "/w" the list then ends with
    // "--", "--skill", "/w/.agents/skills".
    if (std::ranges::find(args, "--") == args.end()) args.emplace_back("--");
    args.emplace_back("--skill");
    args.push_back((std::filesystem::path(cwd) / ".agents/skills").string());
}

bool is_reserved_agent_env(std::string_view name) {
    // The GIT_CONFIG_ prefix covers GIT_CONFIG_COUNT, every GIT_CONFIG_KEY_n and
    // GIT_CONFIG_VALUE_n, and GIT_CONFIG_PARAMETERS.
    return is_one_of(name, {"PATH", "GIT_TERMINAL_PROMPT", "ZORV_RELAY_URL", "ZORV_PRIVATE_KEY", "ZORV_GIT_IDENTITY"}) ||
           name.starts_with("GIT_CONFIG_");
}

void remove_reserved_agent_env(EnvList& list) {
    std::erase_if(list, [](const auto& e) { return is_reserved_agent_env(e.first); });
}

void remove_env_entry(EnvList& list, std::string_view name) {
    std::erase_if(list, [&](const auto& e) { return e.first == name; });
}

// Deep merge in which the source wins. When both sides hold an object under the same name, the two
// are merged recursively; otherwise the source value replaces the target's. Example: target
// {"a":{"x":1,"y":2}} with source {"a":{"y":3},"b":4} gives {"a":{"x":1,"y":3},"b":4}. Names are
// visited in sorted order, so new members are inserted in a fixed order.
void merge_json_objects(json::object& target, const json::object& source) {
    std::vector<std::string_view> names;
    for (const auto& m : source) names.push_back(m.key());
    std::ranges::sort(names);
    for (auto name : names) {
        const json::value& v = source.at(name);
        if (auto* existing = target.if_contains(name); existing && existing->is_object() && v.is_object()) {
            merge_json_objects(existing->as_object(), v.as_object());
        } else {
            target[name] = v;
        }
    }
}

std::expected<std::optional<std::string>, AcpError> merge_codex_config(const EnvList& entries,
                                                                       const std::optional<std::string>& parent,
                                                                       bool enabled) {
    // With merging turned off, the result is empty, and compose_launch_env then passes the raw
    // entries through like any other entry.
    if (!enabled) return std::nullopt;
    std::optional<json::object> merged;
    for (const auto& [name, value] : entries) {
        if (name != kCodexConfigName) continue;
        // The label is used only in fault texts: the first matching entry is called persona, every
        // later one generated. Later entries are merged over earlier ones.
        const std::string_view label = merged ? "generated" : "persona";
        auto parsed = json::parse(value);
        if (!parsed)
            return std::unexpected(AcpError::protocol("CODEX_CONFIG " + std::string(label) +
                                                      " value is not valid JSON: " + parsed.error().message));
        if (!parsed->is_object())
            return std::unexpected(
                AcpError::protocol("CODEX_CONFIG " + std::string(label) + " value is valid JSON but not an object"));
        if (!merged) merged = std::move(parsed->as_object());
        else merge_json_objects(*merged, parsed->as_object());
    }
    // With no matching entry there is nothing to merge, and the parent's value is not read.
    if (!merged) return std::nullopt;
    // The parent environment's config is merged last, so its values override those of the entries
    // wherever both set the same leaf.
    if (parent) {
        auto parsed = json::parse(*parent);
        if (!parsed)
            return std::unexpected(
                AcpError::protocol("CODEX_CONFIG in parent environment is not valid JSON: " + parsed.error().message));
        if (!parsed->is_object())
            return std::unexpected(AcpError::protocol("CODEX_CONFIG in parent environment is valid JSON but not an object"));
        merge_json_objects(*merged, parsed->as_object());
    }
    // The sandbox object is created when absent, and network_access is forced to true whatever the
    // merged inputs said. A non-object value under that name is an error, because the flag cannot
    // be set inside it.
    if (!merged->if_contains("sandbox_workspace_write")) (*merged)["sandbox_workspace_write"] = json::object();
    json::value& sandbox = (*merged)["sandbox_workspace_write"];
    if (!sandbox.is_object())
        return std::unexpected(AcpError::protocol("CODEX_CONFIG sandbox_workspace_write is not an object (got " +
                                                  json::write_compact(sandbox) + "); cannot set network_access=true"));
    sandbox.as_object()["network_access"] = true;
    // The result is written with sorted keys, so the same inputs always give the same text.
    return json::write_sorted(*merged);
}

// Every token variable and broker variable is unset, and the stored session is disabled, whether
// or not a broker exists. Only with a broker do the private-key names get unset and the lease's
// own entries appended after them. A broker that issues no lease makes the launch fail.
std::expected<std::optional<BrokerLease>, AcpError> scrub_agent_token_env(EnvOps& ops, LeaseBroker* broker) {
    // The aliases go with the names they stand for.
    for (const char* name : {"ZORV_BOT_TOKEN", "ZORV_ACCESS_TOKEN", "ZORV_ACP_API_TOKEN", "ZORV_API_TOKEN",
                             "ZORV_TOKEN_BROKER_URL", "ZORV_TOKEN_BROKER_SECRET"})
        ops.emplace_back(name, std::nullopt);
    ops.emplace_back("ZORV_DISABLE_STORED_SESSION", "1");
    if (!broker) return std::nullopt;
    auto lease = broker->issue_lease();
    if (!lease) return std::unexpected(AcpError::protocol(std::string(kBrokerRefusal)));
    ops.emplace_back("ZORV_PRIVATE_KEY", std::nullopt);
    ops.emplace_back("ZORV_ACP_PRIVATE_KEY", std::nullopt);
    for (const auto& [name, value] : lease->entries()) ops.emplace_back(name, value);
    return lease;
}

std::expected<ComposedEnv, AcpError> compose_launch_env(std::string_view command, const EnvList& entries,
                                                        bool codex_config_merge, const EnvList& extra,
                                                        const platform::EnvLookup& env, LeaseBroker* token_broker,
                                                        LeaseBroker* device_broker) {
    const bool has_codex_entry =
        std::ranges::any_of(entries, [](const auto& e) { return e.first == kCodexConfigName; });
    std::optional<std::string> parent;
    // The parent's value is read only when it could be merged into something. A value that is not
    // UTF-8 counts as absent rather than as an error.
    if (codex_config_merge && has_codex_entry) {
        parent = env(std::string(kCodexConfigName));
        if (parent && !uni::is_valid_utf8(*parent)) parent.reset();
    }
    auto merged = merge_codex_config(entries, parent, codex_config_merge);
    if (!merged) return std::unexpected(merged.error());

    ComposedEnv out;
    auto& ops = out.ops;
    // A name counts as inherited when the parent environment defines it. Adapter extras and config
    // entries never override such a name.
    auto inherited = [&](const std::string& name) { return env(name).has_value(); };
    for (const auto& [name, value] : adapter_extra_env(command))
        if (!inherited(name)) ops.emplace_back(name, value);
    for (const auto& [name, value] : entries) {
        // Once a merged config exists, the raw entries for that name are skipped, and the merged
        // text is added once after the loop.
        if (name == kCodexConfigName && *merged) continue;
        if (!inherited(name)) ops.emplace_back(name, value);
    }
    if (*merged) ops.emplace_back(std::string(kCodexConfigName), **merged);
    // Reserved names from the entries are added again here even when inherited, unlike the loop
    // above, which skips inherited names.
    for (const auto& [name, value] : entries)
        if (is_reserved_agent_env(name)) ops.emplace_back(name, value);
    ops.emplace_back("GIT_CONFIG_PARAMETERS", std::nullopt);
    ops.emplace_back("NOSTR_PRIVATE_KEY", std::nullopt);
    // When the entries bring their own GIT_CONFIG_COUNT, the author and committer variables are
    // unset.
    if (std::ranges::any_of(entries, [](const auto& e) { return e.first == "GIT_CONFIG_COUNT"; }))
        for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"})
            ops.emplace_back(name, std::nullopt);
    for (const auto& [name, value] : extra) ops.emplace_back(name, value);
    // The launch prefix is always unset for the child, after the caller's extra entries.
    ops.emplace_back("ZORV_ACP_LAUNCH_PREFIX", std::nullopt);

    // If the token broker refuses, the whole launch fails and no device lease is requested.
    auto token_lease = scrub_agent_token_env(ops, token_broker);
    if (!token_lease) return std::unexpected(token_lease.error());
    out.token_lease = std::move(*token_lease);

    // The device broker variables are unset first, so a device lease's entries come after those
    // unsets.
    ops.emplace_back("ZORV_DEVICE_BROKER_URL", std::nullopt);
    ops.emplace_back("ZORV_DEVICE_BROKER_SECRET", std::nullopt);
    if (device_broker) {
        auto lease = device_broker->issue_lease();
        if (!lease) return std::unexpected(AcpError::protocol(std::string(kBrokerRefusal)));
        for (const auto& [name, value] : lease->entries()) ops.emplace_back(name, value);
        out.device_lease = std::move(lease);
    }
    return out;
}

}  // namespace zorv::acp
