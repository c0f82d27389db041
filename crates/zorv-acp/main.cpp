// zorv_acp: the bot harness. Only the command lines and the configuration stand yet; the service,
// the `run` path and the agent queries end with a note once their arguments are parsed.
#include <zorv/acp/cli.hpp>
#include <zorv/acp/config.hpp>
#include <zorv/acp/start_env.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace {

int not_built(const char* what) {
    std::fprintf(stderr, "zorv-acp: %s is not built yet\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zorv::acp;
    const std::vector<std::string> args(argv, argv + argc);

    apply_env_aliases();
    take_goal_env();

    if (first_argument_is(args, "run")) {
        const std::vector<std::string> run_args(args.begin() + 1, args.end());
        auto parsed = parse_run_args(run_args, process_env());
        if (!parsed) {
            if (parsed.error().is_help()) exit_with(parsed.error());
            // The result record of an invalid run belongs to the run path; until then the message.
            std::fputs(parsed.error().text.c_str(), stderr);
            return 2;
        }
        return not_built("the run subcommand");
    }

    const auto rest = args_without_subcommand(args);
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
