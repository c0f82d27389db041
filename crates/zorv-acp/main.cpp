// zorv_acp: the bot harness. The program name picks a git helper; otherwise the environment steps
// run, then the `run` subcommand, or the service and the agent query subcommands (run_bridge).
#include <zorv/acp/config/cli.hpp>
#include <zorv/acp/config/start_env.hpp>
#include <zorv/acp/lib.hpp>
#include <zorv/acp/run/run_task.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/process.hpp>
#include <zorv/platform/secret.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The argument copies may hold the secret key or the bot token: wiped once parsed, and on every
// return.
void wipe_all(std::vector<std::string>& texts) {
    for (auto& t : texts) zorv::platform::wipe(t);
}
struct WipedArgs {
    std::vector<std::string>& texts;
    ~WipedArgs() { wipe_all(texts); }
};

// The run ends the process itself: tasks still alive (a reader stuck on standard input, broker
// servers) are abandoned rather than joined.
[[noreturn]] void run_subcommand(std::vector<std::string> run_args) {
    int code = 1;
    {
        zorv::platform::Runtime rt;
        try {
            zorv::acp::RunEntryDeps deps;
            deps.become_subreaper = true;
            code = rt.block_on(zorv::acp::run_task_entry(std::move(run_args), std::move(deps)));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zorv-acp run: %s\n", e.what());
        }
        rt.stop();
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(code);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zorv::acp;
    // Git starts the harness under the helpers' names: nothing else of the entry runs for them.
    if (auto helper = git_helper_for(program_name(argc > 0 ? argv[0] : nullptr)))
        return run_git_helper(*helper, std::vector<std::string>(argv + std::min(argc, 1), argv + argc));

    // Before any thread exists, so that no signal of the run ever ends the process by default.
    const bool run_mode = argc >= 2 && std::string_view(argv[1]) == "run";
    if (run_mode) hold_run_signals();
    std::vector<std::string> args(argv, argv + argc);
    const WipedArgs args_wiped{args};
    wipe_secret_arguments(argc, argv);

    zorv::platform::ignore_sigpipe();
    apply_env_aliases();
    take_goal_env();

    if (first_argument_is(args, "run")) {
        std::vector<std::string> run_args(args.begin() + 1, args.end());
        wipe_all(args);
        run_subcommand(std::move(run_args));
    }
    run_service_entry(std::move(args));
}
