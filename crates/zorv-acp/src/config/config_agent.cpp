/*
 * Normalizes an agent launch command to a bare, lowercase program name and uses that name to
 * decide which arguments to pass and whether to add one extra environment entry.
 * agent_program_name is the shared step: effective_agent_args and codex_network_env_entry both
 * decide from its output, so any change to its normalization changes which agents both of them
 * recognize.
 */
#include <zorv/acp/config/config_agent.hpp>

#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>
#include <zorv/platform/url.hpp>

#include <algorithm>
#include <array>

namespace zorv::acp {
namespace {

namespace uni = platform::unicode;
using uni::ascii_lower;

}  // namespace

std::string agent_program_name(std::string_view command) {
    std::string s(uni::trim(command));
    // Backslashes become slashes so that Windows-style and POSIX paths reduce the same way, and
    // trailing slashes are dropped so that the basename is not empty.
    std::replace(s.begin(), s.end(), '\\', '/');
    while (!s.empty() && s.back() == '/') s.pop_back();
    // Keeps only the text after the last slash; with no slash the whole string is the name.
    // Example: ` C:\Tools\Foo_Bar.EXE ` becomes `C:/Tools/Foo_Bar.EXE`, then `Foo_Bar.EXE`.
    if (auto slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
    s = ascii_lower(s);
    // The suffix is stripped after lowercasing so that `.EXE` also matches, and the size check
    // keeps substr in range. Continuing the example, `foo_bar.exe` becomes `foo_bar`, and then
    // `foo-bar` below.
    if (s.size() >= 4) {
        const std::string_view tail = std::string_view(s).substr(s.size() - 4);
        if (tail == ".exe" || tail == ".cmd" || tail == ".bat") s.resize(s.size() - 4);
    }
    // Spaces and underscores both map to hyphens, so these spellings compare equal to the
    // hyphenated entries in kKnown.
    std::replace(s.begin(), s.end(), ' ', '-');
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

std::vector<std::string> effective_agent_args(std::string_view command, const std::vector<std::string>& args) {
    std::vector<std::string> cleaned;
    // Each argument is trimmed, and blank or whitespace-only arguments are dropped before any
    // decision is made.
    for (const auto& a : args) {
        const auto t = uni::trim(a);
        if (!t.empty()) cleaned.emplace_back(t);
    }
    static constexpr std::array<std::string_view, 8> kKnown{"wenlo",      "codex",       "codex-acp",       "claudecode",
                                                            "zorv-agent", "claude-code", "claude-code-acp", "claude-agent-acp"};
    const std::string name = agent_program_name(command);
    // Unknown programs get their cleaned arguments unchanged; the defaults below apply only to
    // names in kKnown.
    if (std::find(kKnown.begin(), kKnown.end(), name) == kKnown.end()) return cleaned;
    // With no arguments, `wenlo` gets a default `acp` argument and every other known name runs
    // with none.
    if (cleaned.empty()) {
        if (name == "wenlo") return {"acp"};
        return {};
    }
    // For known names other than `wenlo`, a lone `acp` argument in any case is removed: `ACP`
    // gives {}, but `acp --x` is kept as is.
    if (name != "wenlo" && cleaned.size() == 1 && ascii_lower(cleaned.front()) == "acp") return {};
    return cleaned;
}

std::optional<std::pair<std::string, std::string>> codex_network_env_entry(std::string_view agent_command,
                                                                            std::string_view relay_url) {
    const std::string name = agent_program_name(agent_command);
    // Only the two names checked here get the entry; every other name returns nullopt before the
    // URL is parsed.
    if (name != "codex-acp" && name != "codex") return std::nullopt;
    constexpr std::string_view kTarget = "zorv_acp::config";
    auto url = platform::Url::parse(relay_url);
    // A parse failure, and also a missing or empty host, logs a warning and skips the entry
    // instead of failing the caller.
    if (!url) {
        ZORV_WARN(kTarget, "codex network config: failed to parse relay URL \u2014 skipping injection",
                 {"relay_url", relay_url}, {"error", url.error().message});
        return std::nullopt;
    }
    if (!url->host() || url->host()->empty()) {
        ZORV_WARN(kTarget, "codex network config: no host in relay URL \u2014 skipping injection",
                 {"relay_url", relay_url});
        return std::nullopt;
    }
    const std::string& host = *url->host();
    ZORV_DEBUG(kTarget, "injecting CODEX_CONFIG network_access for relay host",
              {"host", host});
    // The returned name and value come from the fixed constants; the parsed host is only logged
    // and does not shape the entry.
    return std::pair{std::string(kCodexConfigName), std::string(kCodexNetworkConfig)};
}

}  // namespace zorv::acp
