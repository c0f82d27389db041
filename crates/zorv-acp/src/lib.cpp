// The process entry's pieces: the program-name table, the git helpers, and the service path from
// runtime to exit code.
#include <zorv/acp/lib.hpp>

#include <zorv/acp/config/device.hpp>
#include <zorv/acp/config/token_refresh.hpp>
#include <zorv/acp/service/service.hpp>

#include <zorv/git_credential/bot_token_helper.hpp>
#include <zorv/git_credential/git_sign.hpp>
#include <zorv/git_credential/nostr_helper.hpp>

#include <zorv/platform/async.hpp>

#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace zorv::acp {

namespace pf = platform;

std::optional<std::string> program_name(const char* argv0) {
    if (!argv0) return std::nullopt;
    return std::filesystem::path(argv0).stem().string();
}

std::optional<GitHelper> git_helper_for(const std::optional<std::string>& name) {
    if (name == "git-credential-zorv") return GitHelper::CredentialBotToken;
    if (name == "git-credential-nostr") return GitHelper::CredentialNostr;
    if (name == "git-sign-nostr") return GitHelper::Sign;
    return std::nullopt;
}

int run_git_helper(GitHelper helper, std::span<const std::string> args) {
    switch (helper) {
    case GitHelper::Sign: return git_credential::git_sign_main(args);
    case GitHelper::CredentialBotToken: return git_credential::git_credential_bot_token_main(args);
    case GitHelper::CredentialNostr: return git_credential::git_credential_nostr_main(args);
    }
    return 1;
}

int service_exit_code(const pf::Result<void>& result, bool token_exit, bool device_exit, int stderr_fd) {
    if (token_exit) return kTokenReissueExitCode;
    if (device_exit) return 77;
    if (result) return 0;
    const std::string line = "Error: " + result.error().message + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(stderr_fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return 1;
}

// The service mostly waits on sockets and pipes, and its heavy work (verifying relay events) goes to
// the blocking pool: two workers carry it, and every further one only adds cross-thread wake-ups.
constexpr std::size_t kServiceWorkers = 2;

void run_service_entry(std::vector<std::string> args, BridgeEntry bridge) {
    std::optional<pf::Runtime> rt;
    try {
        rt.emplace(kServiceWorkers);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        end_process_now(1);
    }
    pf::Result<void> result;
    try {
        result = bridge ? rt->block_on(bridge(std::move(args))) : rt->block_on(run_bridge(std::move(args)));
    } catch (const std::exception& e) {
        result = pf::fail(e.what());
    }
    // Tasks still running are abandoned here; the agents they held go with the process groups.
    rt->stop();
    end_process_now(service_exit_code(result, token_exit_requested(), device_binding_exit_requested()));
}

}  // namespace zorv::acp
