// The setup payload: what is read and what is refused (with the reader's position), the compact
// copy written back, and the nudge's lines and sentences.
#include <zorv/acp/presence/setup_payload.hpp>

#include <gtest/gtest.h>

namespace zorv::acp::test {
namespace {

// Tests the setup payload end to end. parse_setup_payload accepts the object form and a positional
// array form. write_setup_payload emits a compact object in a fixed member order. Refusals report
// the reader's line and column. read_setup_payload_env reads one environment variable.
// requirement_line, closing_sentence and setup_nudge_content build the user-facing text. kHead and
// with() wrap a requirements list in a fixed payload. The refusal columns below therefore count
// from kHead's 53 characters; for example, `{"key":"K"}` ends at column 53 + 11 = 64, where the
// missing `surface` is reported.
constexpr std::string_view kHead = R"({"agent_name":"A","agent_pubkey":"k","requirements":[)";

// Appends the given comma-joined requirement objects and the closing "]}", so each case reads as a
// whole payload with agent name A and key k.
std::string with(std::string_view requirements) { return std::string(kHead) + std::string(requirements) + "]}"; }

// Parse and write are checked as a pair. Member order in the output is always agent_name,
// agent_pubkey, requirements, and each requirement starts with surface. Availability in map form,
// {"not_installed":null}, comes back as the bare string. Escapes are written back as raw UTF-8
// where they can be, while quote and newline stay escaped. Whitespace around the payload is
// accepted.
TEST(SetupPayload, ReadsEveryFormAndWritesTheCompactCopy) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {R"({"agent_name":"A","agent_pubkey":"","requirements":[]})", R"({"agent_name":"A","agent_pubkey":"","requirements":[]})"},
        // Member order is free; unknown members are skipped and not written back.
        {R"({"requirements":[{"key":"K","version":2,"surface":"env_key"}],"version":1,"agent_pubkey":"k","agent_name":"A"})",
         with(R"({"surface":"env_key","key":"K"})")},
        {with(R"({"surface":"git_bash","note":"x"})"), with(R"({"surface":"git_bash"})")},
        {with(R"({"availability":"cli_missing","setup_copy":"s","probe_args":["p"],"surface":"cli_login"})"),
         with(R"({"surface":"cli_login","probe_args":["p"],"setup_copy":"s","availability":"cli_missing"})")},
        {with(R"({"surface":"cli_login","probe_args":[],"setup_copy":"","availability":{"not_installed":null}})"),
         with(R"({"surface":"cli_login","probe_args":[],"setup_copy":"","availability":"not_installed"})")},
        // Array forms, of the payload and of a requirement.
        {R"(["A","k",[["cli_config_invalid",["tool"],"s","d"],["missing_binary","git"],["normalized_field","model"]]])",
         with(R"({"surface":"cli_config_invalid","probe_args":["tool"],"setup_copy":"s","diagnostic":"d"},)"
              R"({"surface":"missing_binary","command":"git"},{"surface":"normalized_field","field":"model"})")},
        {" \n" + with(R"({"surface":"env_key","key":"\u00e9\"\n"})") + "\r\n\t", with(R"({"surface":"env_key","key":"é\"\n"})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = parse_setup_payload(c.text);
        // ASSERT rather than EXPECT, so a failed parse stops here before *p is dereferenced; the
        // streamed message shows why parsing failed.
        ASSERT_TRUE(p) << p.error().message;
        EXPECT_EQ(write_setup_payload(*p), c.written);
    }
}

TEST(SetupPayload, RefusalsNameTheFaultAndWhereItIs) {
    struct Case {
        std::string text;
        std::string_view message;
    };
    const Case cases[] = {
        {with(R"({"surface":"cli_login","probe_args":[],"setup_copy":"","availability":3})"),
         "invalid type: integer `3`, expected string or map at line 1 column 124"},
        {with(R"({"surface":"cli_login","probe_args":[],"setup_copy":"","availability":"gone"})"),
         "unknown variant `gone`, expected one of `available`, `adapter_missing`, `adapter_outdated`, `cli_missing`, "
         "`not_installed` at line 1 column 129"},
        {with(R"({"surface":"CLI_LOGIN"})"),
         "unknown variant `CLI_LOGIN`, expected one of `normalized_field`, `env_key`, `cli_login`, `cli_config_invalid`, "
         "`git_bash`, `missing_binary` at line 1 column 75"},
        {with(R"({"key":"K"})"), "missing field `surface` at line 1 column 64"},
        {with(R"({"surface":"env_key"})"), "missing field `key` at line 1 column 74"},
        {with(R"({"surface":"env_key","key":5})"), "invalid type: integer `5`, expected a string at line 1 column 81"},
        {R"({"agent_name":"A","agent_name":"B","agent_pubkey":"","requirements":[]})", "duplicate field `agent_name` at line 1 column 30"},
        {R"({"agent_name":"A","requirements":[]})", "missing field `agent_pubkey` at line 1 column 36"},
        {R"(["A","k"])", "invalid length 2, expected struct SetupPayload with 3 elements at line 1 column 9"},
        {R"(["A","k",[],1])", "trailing characters at line 1 column 13"},
        {R"({"agent_name":"A","agent_pubkey":"","requirements":[]} {})", "trailing characters at line 1 column 56"},
        {"{\n  \"agent_name\": 7\n}", "invalid type: integer `7`, expected a string at line 2 column 17"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"3", "invalid type: integer `3`, expected struct SetupPayload at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = parse_setup_payload(c.text);
        // Stops the case before error() is read from a result that might hold a value.
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().message, c.message);
    }
}

TEST(SetupPayload, TheVariableIsReadOnlyWhenItHoldsText) {
    // Builds a lookup that answers only ZORV_ACP_SETUP_PAYLOAD. Every other name reads as unset,
    // so each case controls just that one variable.
    auto env_of = [](std::optional<std::string> v) {
        return platform::EnvLookup([v](const std::string& name) {
            return name == "ZORV_ACP_SETUP_PAYLOAD" ? v : std::optional<std::string>();
        });
    };
    // Unset, empty, and the lone byte 0xff (not valid UTF-8) all count as "no payload". The read
    // succeeds with an empty optional rather than an error.
    for (const auto& none : {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("\xff")}) {
        auto r = read_setup_payload_env(env_of(none));
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
    }
    // A single space is text, so it is parsed and refused. The parser's message gets the variable
    // name prefixed.
    auto bad = read_setup_payload_env(env_of(" "));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "malformed ZORV_ACP_SETUP_PAYLOAD: EOF while parsing a value at line 1 column 1");
}

TEST(SetupPayload, RequirementLinesAndClosingSentences) {
    using namespace requirement;
    struct Line {
        RequirementPayload requirement;
        std::string_view text;
    };
    // For Available, CliLogin uses its setup copy verbatim. Otherwise the first probe argument
    // names the tool, and "the agent" stands in when there are none. CliConfigInvalid builds
    // ~/.<first probe arg>/config.toml, with "the CLI" substituted when the list is empty, and
    // ignores its setup copy.
    const Line lines[] = {
        {NormalizedField{"model"}, "set the **model** field in Edit Agent dropdowns"},
        {EnvKey{"API_KEY"}, "set `API_KEY` in Edit Agent \u2192 Environment variables"},
        {CliLogin{{"claude", "x"}, "run claude login", Availability::Available}, "run claude login"},
        {CliLogin{{"claude"}, "", Availability::AdapterMissing}, "install the claude ACP adapter (open Agent runtimes in Settings to diagnose)"},
        {CliLogin{{"claude"}, "", Availability::AdapterOutdated},
         "reinstall the claude ACP adapter \u2014 the installed version is outdated (open Agent runtimes in Settings to diagnose)"},
        {CliLogin{{"claude"}, "", Availability::CliMissing}, "install claude CLI (open Agent runtimes in Settings to diagnose)"},
        {CliLogin{{}, "", Availability::NotInstalled}, "install the agent (open Agent runtimes in Settings to diagnose)"},
        {CliConfigInvalid{{"tool", "login", "status"}, "copy", "bad key"},
         "~/.tool/config.toml is invalid: bad key \u2014 fix the config and restart the agent"},
        {CliConfigInvalid{{}, "copy", "bad key"}, "~/.the CLI/config.toml is invalid: bad key \u2014 fix the config and restart the agent"},
        {GitBash{}, "install Git for Windows (open Agent runtimes in Settings to diagnose)"},
        {MissingBinary{"git"}, "install `git` or add it to PATH"},
    };
    for (const auto& l : lines) EXPECT_EQ(requirement_line(l.requirement), l.text);

    const RequirementPayload bad_config = CliConfigInvalid{{"t"}, "", "d"}, missing = MissingBinary{"git"},
                             field = NormalizedField{"f"}, git_bash = GitBash{};
    struct Closing {
        std::vector<RequirementPayload> requirements;
        std::string_view sentence;
    };
    // Which sentence closes the list depends on the mix of requirement kinds. Git Bash anywhere in
    // the list picks the runtimes sentence. Missing binaries alone point at PATH, and invalid
    // configs alone say fix and restart. A Zorv-managed field together with an invalid config gets
    // the two-part sentence.
    const Closing closings[] = {
        {{missing, git_bash, bad_config}, "Open Agent runtimes in Settings, install Git for Windows, then re-check and restart the agent."},
        {{missing, missing}, "Install the missing binary or update PATH, then restart Zorv."},
        {{bad_config, bad_config}, "Fix the config file(s) and restart the agent."},
        {{field, missing}, "Open Edit Agent in the Zorv app to set these."},
        {{field, bad_config},
         "Open Edit Agent in the Zorv app for the Zorv-managed fields; fix the external CLI config files manually and restart the agent."},
    };
    for (const auto& c : closings) EXPECT_EQ(closing_sentence(c.requirements), c.sentence);
}

// With no requirements, the text is one sentence and no list. Otherwise a header ending in a
// colon, one "- " line per requirement and the closing sentence come first. Both forms end with a
// fenced zorv:config-nudge block holding the compact written copy.
TEST(SetupPayload, NudgeContentCarriesTheTextAndTheFencedCopy) {
    SetupPayload empty{"A", "", {}};
    EXPECT_EQ(setup_nudge_content(empty),
              "**A** needs configuration before it can respond. Open Edit Agent to configure it.\n\n"
              "```zorv:config-nudge\n{\"agent_name\":\"A\",\"agent_pubkey\":\"\",\"requirements\":[]}\n```");
    SetupPayload two{"A", "k", {requirement::EnvKey{"K"}, requirement::MissingBinary{"git"}}};
    EXPECT_EQ(setup_nudge_content(two),
              "**A** needs configuration before it can respond:\n"
              "- set `K` in Edit Agent \u2192 Environment variables\n"
              "- install `git` or add it to PATH\n\n"
              "Open Edit Agent in the Zorv app to set these.\n\n"
              "```zorv:config-nudge\n"
              R"({"agent_name":"A","agent_pubkey":"k","requirements":[{"surface":"env_key","key":"K"},{"surface":"missing_binary","command":"git"}]})"
              "\n```");
}

}  // namespace
}  // namespace zorv::acp::test
