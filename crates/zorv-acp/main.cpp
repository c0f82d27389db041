// zorv_acp: the bot harness. The command lines, the configuration and the `run` subcommand stand;
// the service and the agent queries end with a note once their arguments are parsed.
#include <zorv/acp/config/cli.hpp>
#include <zorv/acp/config/config.hpp>
#include <zorv/acp/run/run_task.hpp>
#include <zorv/acp/config/start_env.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/process.hpp>
#include <zorv/platform/secret.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

int not_built(const char* what) {
    std::fprintf(stderr, "zorv-acp: %s is not built yet\n", what);
    return 1;
}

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

    auto rest = args_without_subcommand(args);
    const WipedArgs rest_wiped{rest};
    if (first_argument_is(args, "models")) {
        (void)parse_models_args(rest);
        return not_built("the models subcommand");
    }
    if (first_argument_is(args, "auth-methods")) {
        (void)parse_auth_methods_args(rest);
        return not_built("the auth-methods subcommand");
    }
    if (first_argument_is(args, "authenticate")) {
        (void)parse_authenticate_args(rest);
        return not_built("the authenticate subcommand");
    }

    CliArgs cli = parse_cli_args(args);
    wipe_all(args);
    wipe_all(rest);
    install_config_logging();
    warn_rejected_goal_env();
    auto config = Config::from_cli(std::move(cli), std::nullopt);
    if (!config) {
        const std::string text = format_config_error(config.error());
        std::fprintf(stderr, "Error: %s\n", text.c_str());
        return 1;
    }
    return not_built("the relay service");
}
