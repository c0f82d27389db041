/*
 * Checks how agent launch settings are read. A program name is normalised from a command path, and
 * default arguments are chosen from that name. A Codex-only environment entry is derived from the
 * relay URL. Dispatcher and allowlist inputs are parsed into sets of normalised pubkeys. Each test
 * compares results for literal inputs, and where logging is part of the contract a CaptureSink
 * records the messages and their fields.
 */
#include <zorv/acp/config/config_agent.hpp>
#include <zorv/acp/config/config_dispatcher.hpp>

#include <zorv/platform/log.hpp>

#include <gtest/gtest.h>

namespace zorv::acp {
namespace {

namespace log = platform::log;
using Args = std::vector<std::string>;

// The name is trimmed and a trailing slash dropped before the last slash or backslash part is
// taken. It is then lowercased, loses one trailing .exe (any case) or .cmd, and has underscores
// and spaces turned into hyphens. So tool.exe.exe keeps its inner .exe, and an input that is only
// a suffix or a slash gives an empty name.
TEST(AgentProgram, Names) {
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Tools\\Claude_Code.EXE", "claude-code"}, {"npx.cmd", "npx"},
        {"/usr/bin/codex-acp/", "codex-acp"},           {"wenlo", "wenlo"},
        {"  C:\\Program Files\\wenlo\\wenlo.exe  ", "wenlo"}, {"claude agent acp", "claude-agent-acp"},
        {".exe", ""},                                   {"/", ""},
        {"tool.exe.exe", "tool.exe"},                   {"codex.EXE", "codex"},
        {"C:\\x\\Codex-ACP.EXE", "codex-acp"},          {"/opt/codex/", "codex"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(agent_program_name(in), out) << in;
}

// Defaults depend on the normalised program. wenlo with no non-blank argument gets acp. codex-acp
// drops a lone acp whatever its case or padding, but keeps it beside other arguments. Other
// programs only have their arguments trimmed and emptied ones dropped.
TEST(AgentProgram, EffectiveArgs) {
    EXPECT_EQ(effective_agent_args("wenlo", {}), Args{"acp"});
    EXPECT_EQ(effective_agent_args("wenlo", {"  "}), Args{"acp"});
    EXPECT_EQ(effective_agent_args("wenlo", {"ACP"}), Args{"ACP"});
    EXPECT_EQ(effective_agent_args("codex-acp", {"acp"}), Args{});
    EXPECT_EQ(effective_agent_args("codex-acp", {" Acp "}), Args{});
    EXPECT_EQ(effective_agent_args("codex-acp", {"acp", "--x"}), (Args{"acp", "--x"}));
    EXPECT_EQ(effective_agent_args("claude-agent-acp", {}), Args{});
    EXPECT_EQ(effective_agent_args("mytool", {" a ", "", "b"}), (Args{"a", "b"}));
    EXPECT_EQ(effective_agent_args("mytool", {"acp"}), Args{"acp"});
}

// Only names that normalise to codex or codex-acp get the CODEX_CONFIG entry, and the debug record
// carries the parsed host rather than the full URL.
TEST(CodexNetwork, Entry) {
    log::CaptureSink sink;
    auto e = codex_network_env_entry("C:\\bin\\Codex-ACP.EXE", "ws://localhost:3000");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->first, "CODEX_CONFIG");
    EXPECT_EQ(e->second, R"({"sandbox_workspace_write":{"network_access":true}})");
    auto debug = sink.find("zorv_acp::config", "injecting CODEX_CONFIG network_access for relay host");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].field("host"), "localhost");

    sink.clear();
    EXPECT_FALSE(codex_network_env_entry("wenlo", "not a url"));
    EXPECT_FALSE(codex_network_env_entry("claude-agent-acp", "ws://h"));
    // Neither call above logs: a non-Codex program gets no entry and no record, even with a URL
    // that would not parse.
    EXPECT_TRUE(sink.records().empty());

    EXPECT_FALSE(codex_network_env_entry("codex", "not a url"));
    EXPECT_EQ(sink.find("zorv_acp::config", "codex network config: failed to parse relay URL \u2014 skipping injection").size(),
              1u);
    // A data: URL parses but has no host, so it fails with its own message, which carries the raw
    // URL as relay_url.
    EXPECT_FALSE(codex_network_env_entry("codex-acp", "data:text/plain,hi"));
    auto nohost = sink.find("zorv_acp::config", "codex network config: no host in relay URL \u2014 skipping injection");
    ASSERT_EQ(nohost.size(), 1u);
    EXPECT_EQ(nohost[0].field("relay_url"), "data:text/plain,hi");
    EXPECT_TRUE(codex_network_env_entry("/opt/codex/", "wss://relay.example.com"));

    // The relay URL is read as the URL Standard reads it.
    sink.clear();
    // The host is logged after URL Standard host parsing, lowercased and IDNA-encoded, not as it
    // was typed.
    EXPECT_TRUE(codex_network_env_entry("codex", "wss://Bücher.example:443/"));
    EXPECT_EQ(sink.find("zorv_acp::config", "injecting CODEX_CONFIG network_access for relay host").at(0).field("host"),
              "xn--bcher-kva.example");
    EXPECT_FALSE(codex_network_env_entry("codex", "ws://"));
    EXPECT_EQ(sink.find("zorv_acp::config", "codex network config: failed to parse relay URL \u2014 skipping injection").size(),
              1u);
}

// kA is the normalised form of the 64-character keys below, and uppercase or padded copies must
// collapse onto it.
const std::string kA(64, 'a');
const std::string kConfigAgentUuid = "3f2b6c1e-8d4a-4e7b-9c2d-1a2b3c4d5e6f";

TEST(DispatcherConfig, ParsesAndRefuses) {
    auto empty = parse_dispatcher_config("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(dispatcher_policy_for(*empty, kConfigAgentUuid), nullptr);

    const std::string upper_uuid = "3F2B6C1E-8D4A-4E7B-9C2D-1A2B3C4D5E6F";
    // Two keys name one channel, one padded and one uppercase, alongside an uppercase padded
    // pubkey and an unknown field. The map ends up with a single entry that the uppercase id
    // finds, so channel ids are compared trimmed and case-insensitively.
    auto map = parse_dispatcher_config("{\" " + kConfigAgentUuid + "\": {\"humans\": [\"  " + std::string(64, 'A') +
                                       " \", \"" + kA + "\"], \"extra\": 1}, \"" + upper_uuid + "\": {\"ais\": [\"" +
                                       kA + "\"]}}");
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(map->size(), 1u);
    auto p = dispatcher_policy_for(*map, upper_uuid);
    ASSERT_TRUE(p);
    // The lookup sees kA in ais, which only the uppercase entry listed.
    EXPECT_EQ(p->ais, std::set<std::string>{kA});

    // A padded uppercase pubkey lands in humans as kA, and a missing ais list gives an empty set
    // rather than an error.
    auto one = parse_dispatcher_config("{\"" + kConfigAgentUuid + "\": {\"humans\": [\" " + std::string(64, 'A') + "\"]}}");
    ASSERT_TRUE(one);
    EXPECT_EQ(dispatcher_policy_for(*one, kConfigAgentUuid)->humans, std::set<std::string>{kA});
    EXPECT_TRUE(dispatcher_policy_for(*one, kConfigAgentUuid)->ais.empty());

    // Errors are matched by prefix. JSON shape errors share one prefix. A bad channel id is quoted
    // untrimmed, and a bad pubkey names the list it came from.
    const std::pair<std::string, std::string> bad[] = {
        {"[]", "invalid --dispatcher-config JSON: "},
        {"{\"" + kConfigAgentUuid + "\": {\"humans\": \"x\"}}", "invalid --dispatcher-config JSON: "},
        {"{} x", "invalid --dispatcher-config JSON: "},
        {R"({"not-a-uuid ": {}})", "invalid channel id in --dispatcher-config: 'not-a-uuid ' (must be a UUID)"},
        {"{\"" + kConfigAgentUuid + "\": {\"ais\": [\"" + std::string(63, 'a') + "\"]}}",
         "invalid pubkey in --dispatcher-config ais: '" + std::string(63, 'a') + "' (must be exactly 64 hex characters)"},
        {"{\"" + kConfigAgentUuid + "\": {\"humans\": [\"\"]}}",
         "invalid pubkey in --dispatcher-config humans: '' (must be exactly 64 hex characters)"},
    };
    for (const auto& [text, error] : bad) {
        SCOPED_TRACE(text);
        auto r = parse_dispatcher_config(text);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(error)) << r.error();
    }
}

TEST(RespondToAllowlist, Normalises) {
    // Entries are trimmed and lowercased, so the two inputs become one set member.
    auto ok = parse_respond_to_allowlist({" " + std::string(64, 'A') + " ", kA});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, std::set<std::string>{kA});
    // One bad entry rejects the whole list, and the message quotes that entry.
    auto bad = parse_respond_to_allowlist({kA, std::string(65, 'a')});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid pubkey in --respond-to-allowlist: '" + std::string(65, 'a') +
                               "' (must be exactly 64 hex characters)");
    // The length is right but g is not hex, so content is checked as well as length.
    EXPECT_FALSE(parse_respond_to_allowlist({std::string(63, 'a') + "g"}));
}

}  // namespace
}  // namespace zorv::acp
