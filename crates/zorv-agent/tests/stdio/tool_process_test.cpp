// Tools through zorv_agent as a real process over pipes, with the fake model provider on loopback
// and the fake MCP server as the session's server: permission requests as the client sees them
// (ids across sessions, both shapes, the answers), the tool timeout, and hints and skills from a
// real folder tree reaching the model, hostile trees included (FIFOs, device links, huge files,
// links that lead out of a skill).
#include <gtest/gtest.h>

#include <zorv/platform/nostr.hpp>
#include <zorv/testing/fake_provider.hpp>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "support/agent_process.hpp"
#include "support/mcp_fixtures.hpp"

namespace zorv::agent::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace canned = zorv::testing::canned;
using zorv::testing::FakeProvider;
using zorv::testing::json_answer;

// The path on the fake provider that the tests script and whose requests they inspect.
constexpr std::string_view kChatPath = "/chat/completions";

// Runs the agent against a fake provider and reads its stdout as parsed JSON messages. The
// provider must exist first, because env() puts its base URL into the agent's environment.
class ToolProcess {
public:
    // fake_ is declared before agent_, so it is built first and fake_->base_url() is valid while
    // agent_ starts.
    explicit ToolProcess(Env extra = {}) : fake_(FakeProvider::start()), agent_(agent_binary(), env(extra)) {}

    // Uses the fixed request id 100 and consumes every line up to its response.
    void initialize(int version) {
        send({{"jsonrpc", "2.0"}, {"id", 100}, {"method", "initialize"}, {"params", {{"protocolVersion", version}}}});
        until_response(100);
    }
    // Uses the fixed id 101. The session id comes from the last message read, which is the
    // response. An error reply has no result member, so at throws.
    std::string new_session(const std::string& cwd, json::array mcp_servers) {
        send({{"jsonrpc", "2.0"},
              {"id", 101},
              {"method", "session/new"},
              {"params", {{"cwd", cwd}, {"mcpServers", std::move(mcp_servers)}}}});
        const auto msgs = until_response(101);
        return std::string(msgs.back().at("result").at("sessionId").as_string());
    }
    // Sends without reading anything, so each caller chooses what to wait for.
    void prompt(const std::string& session, int id, const std::string& text) {
        json::object block{{"type", "text"}, {"text", text}};
        send({{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "session/prompt"},
              {"params", {{"sessionId", session}, {"prompt", json::array{block}}}}});
    }
    // Answers a request the agent sent, reusing its id, which may be a string such as "perm-0".
    void answer_permission(const json::value& id, const json::value& result) {
        send({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
    }
    // Queues one canned chat answer. The tests queue one per chat request they expect, in the
    // order those requests are made.
    void script(const json::value& body) { fake_->script(std::string(kChatPath), json_answer(200, body)); }
    void respond(const std::string& path, std::vector<zorv::testing::ChatRule> rules) { fake_->respond(path, std::move(rules)); }
    // Reads and parses lines until last accepts one or stdout ends. Each line must be a JSON
    // object, because as_object throws otherwise.
    std::vector<json::value> until(const std::function<bool(const json::object&)>& last) {
        std::vector<json::value> out;
        while (auto line = agent_.read_line()) {
            out.push_back(json::parse(*line));
            if (last(out.back().as_object())) break;
        }
        return out;
    }
    // A response has an id but no method, which sets it apart from the agent's own requests, such
    // as permission requests.
    std::vector<json::value> until_response(int id) {
        return until([id](const json::object& o) { return o.contains("id") && !o.contains("method") && o.at("id") == id; });
    }
    std::vector<json::value> until_permission_request() {
        return until([](const json::object& o) { return o.contains("method") && o.at("method") == "session/request_permission"; });
    }
    // Keeps only requests on the chat path, in the order the provider recorded them, with their
    // bodies parsed.
    std::vector<json::value> chat_requests() const {
        std::vector<json::value> out;
        for (const auto& r : fake_->requests())
            if (r.path() == kChatPath) out.push_back(json::parse(r.body));
        return out;
    }
    AgentProcess& agent() { return agent_; }

private:
    void send(const json::value& v) { agent_.send(json::serialize(v)); }
    // Extra entries are applied last, so they can replace base values, as PATH does in the shell
    // test.
    Env env(const Env& extra) {
        Env e = base_env();
        e["OPENROUTER_BASE_URL"] = fake_->base_url();
        for (const auto& [k, v] : extra) e[k] = v;
        return e;
    }
    std::unique_ptr<FakeProvider> fake_;
    AgentProcess agent_;
};

// One server named "s" running the fake MCP server. Its tools reach the model as "s__" plus the
// tool name, for example s__echo.
json::array echo_server(std::vector<std::string> args = {"--tools", "echo"}) {
    json::array a;
    for (auto& s : args) a.push_back(json::value(s));
    return json::array{json::object{{"name", "s"}, {"command", fake_mcp_server()}, {"args", a}, {"env", json::array{}}}};
}

// The statuses of the tool_call_update notifications for `id`, in order.
std::vector<std::string> statuses(const std::vector<json::value>& msgs, std::string_view id) {
    // Skips messages without params.update, such as responses.
    std::vector<std::string> out;
    for (const auto& m : msgs) {
        const auto* params = m.as_object().if_contains("params");
        if (!params || !params->as_object().contains("update")) continue;
        const auto& u = params->at("update").as_object();
        if (u.at("sessionUpdate") == "tool_call_update" && u.at("toolCallId").as_string() == id)
            out.push_back(std::string(u.at("status").as_string()));
    }
    return out;
}

json::value allow() { return json::parse(R"({"outcome":{"outcome":"selected","optionId":"allow_once"}})"); }
json::value reject() { return json::parse(R"({"outcome":{"outcome":"selected","optionId":"reject_once"}})"); }

// The tool message of the last chat request, as the model reads it.
std::string last_tool_text(const json::value& chat) {
    // Walks the messages from the end and returns the content of the last tool message, serialized
    // as JSON. Quotes and newlines in it therefore appear escaped, which the searches for \" and
    // \\n rely on.
    for (auto it = chat.at("messages").as_array().rbegin(); it != chat.at("messages").as_array().rend(); ++it)
        if (it->at("role") == "tool") return json::serialize(it->at("content"));
    return "";
}

// Two sessions share one agent. The four scripted answers are used in order: a tool call and then
// a final answer for each prompt.
TEST(ToolProcessTest, PermissionIdsAcrossSessionsShapesAndAnswers) {
    ToolProcess t;
    t.initialize(1);
    const std::string first = t.new_session("/tmp", echo_server());
    const std::string second = t.new_session("/tmp", echo_server());
    t.script(canned::chat_answer("", "tool_calls", {{"c1", "s__echo", json::object{{"x", 1}}}}));
    t.script(canned::chat_answer("done"));
    t.script(canned::chat_answer("", "tool_calls", {{"c2", "s__echo", json::object{{"x", 2}}}}));
    t.script(canned::chat_answer("done"));

    t.prompt(first, 1, "go");
    auto msgs = t.until_permission_request();
    const auto& req = msgs.back();
    // Permission ids keep counting across sessions: perm-0 here, then perm-1 for the second
    // session.
    EXPECT_EQ(req.at("id"), "perm-0");
    EXPECT_EQ(req.at("params").at("toolCall"),
              json::parse(R"({"toolCallId":"c1","title":"s__echo","kind":"other","rawInput":{"x":1}})"));
    EXPECT_EQ(req.at("params").at("sessionId").as_string(), first);
    t.answer_permission(req.at("id"), allow());
    msgs = t.until_response(1);
    // An allowed call goes through in_progress to completed; the rejected one below reports only
    // failed.
    EXPECT_EQ(statuses(msgs, "c1"), (std::vector<std::string>{"in_progress", "completed"}));
    EXPECT_EQ(msgs.back().at("result"), json::parse(R"({"stopReason":"end_turn"})"));

    t.prompt(second, 2, "go");
    msgs = t.until_permission_request();
    EXPECT_EQ(msgs.back().at("id"), "perm-1");
    t.answer_permission(msgs.back().at("id"), reject());
    msgs = t.until_response(2);
    EXPECT_EQ(statuses(msgs, "c2"), std::vector<std::string>{"failed"});

    const auto chats = t.chat_requests();
    ASSERT_EQ(chats.size(), 4u);
    // After the allowed call the model sees the echoed arguments in the tool result; after the
    // rejected one it sees the denial text.
    EXPECT_NE(last_tool_text(chats[1]).find(R"({\"x\":1})"), std::string::npos);
    EXPECT_NE(last_tool_text(chats[3]).find("permission denied: the tool call was not authorized"), std::string::npos);
}

TEST(ToolProcessTest, VersionTwoShapeAndAToolTimeoutThatKillsTheServer) {
    // No initialize is sent, and the permission request comes in the version-2 shape.
    ToolProcess t(Env{{"ZORV_AGENT_TOOL_TIMEOUT_SECS", "1"}});
    // The hang tool never answers, so the 1-second timeout decides the result.
    const std::string session = t.new_session("/tmp", echo_server({"--tools", "hang"}));
    t.script(canned::chat_answer("", "tool_calls", {{"h", "s__hang", json::object{}}}));
    t.script(canned::chat_answer("done"));
    t.prompt(session, 1, "go");
    auto msgs = t.until_permission_request();
    const auto& params = msgs.back().at("params");
    EXPECT_EQ(params.at("title"), "s__hang");
    EXPECT_EQ(params.at("subject"),
              json::parse(R"({"type":"tool_call","toolCall":{"toolCallId":"h","title":"s__hang","rawInput":{}}})"));
    EXPECT_FALSE(params.as_object().contains("toolCall"));
    t.answer_permission(msgs.back().at("id"), allow());
    msgs = t.until_response(1);
    // The timed-out call is reported as failed, and the model still gets a tool message describing
    // the timeout.
    EXPECT_EQ(statuses(msgs, "h"), (std::vector<std::string>{"in_progress", "failed"}));
    const auto chats = t.chat_requests();
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_NE(last_tool_text(chats[1]).find("tool: timeout after 1s. The command took too long. Try a faster approach."),
              std::string::npos);
}

// Every tool message of a chat request, as the model reads them.
std::vector<std::string> tool_texts(const json::value& chat) {
    std::vector<std::string> out;
    for (const auto& m : chat.at("messages").as_array())
        if (m.at("role") == "tool") out.push_back(json::serialize(m.at("content")));
    return out;
}

// The same test that until_response applies, for predicates that wait on more than one message.
bool is_response(const json::object& o, int id) { return o.contains("id") && !o.contains("method") && o.at("id") == id; }

// The road of a reply as the base prompt teaches it: the model calls the shell tool of the server
// the harness hands over, which runs the `zorv` stand-in, which publishes to the relay. The model is
// the demo's scripted one, so this also shows that the demo's rules hold.
TEST(ToolProcessTest, ShellToolPublishesTheReplyThroughTheZorvStandIn) {
    namespace nostr = zorv::platform::nostr;
    zorv::testing::ServingFake relay(std::string(ZORV_BINARY_DIR) + "/testing/fake-relay/fake_relay", {});
    const auto key = *nostr::SecretKey::generate();
    const std::string examples = std::string(ZORV_SOURCE_DIR) + "/examples";
    // The chat rules come from the example file. read_chat_rules yields the path they answer on
    // together with the rules.
    std::ifstream rules_file(examples + "/lighthouse-service-provider.json");
    const std::string rules_text((std::istreambuf_iterator<char>(rules_file)), std::istreambuf_iterator<char>());
    auto rules = zorv::testing::read_chat_rules(rules_text);
    ASSERT_TRUE(rules) << rules.error();

    const std::string cli_dir = std::string(ZORV_BINARY_DIR) + "/testing/zorv-cli/bin";
    ToolProcess t(Env{{"PATH", cli_dir + ":/usr/bin:/bin"}});
    t.respond(rules->first, std::move(rules->second));
    // The server's environment names the relay and the generated key; the reply's author is later
    // checked against this key.
    json::array env{json::object{{"name", "ZORV_RELAY_URL"}, {"value", relay.url}},
                    json::object{{"name", "ZORV_PRIVATE_KEY"}, {"value", std::string(key.to_nsec().expose())}}};
    json::array servers{json::object{{"name", "zorv_shell"},
                                     {"command", std::string(ZORV_BINARY_DIR) + "/testing/fake-mcp-server/zorv_shell"},
                                     {"args", json::array{}},
                                     {"env", std::move(env)}}};
    const std::string session = t.new_session(examples + "/lighthouse", std::move(servers));

    const std::string channel = "0b6f7c1e-2d3a-4b5c-8d9e-0f1a2b3c4d5e";
    const std::string event_id(64, 'e'), author(64, 'a');
    t.prompt(session, 7,
             "<zorv-events count=\"1\">\n--- Event 1 (mention) ---\nEvent ID: " + event_id + "\nChannel: general (#" + channel +
                 ")\nKind: 9\nFrom: Ana (npub: npub1ana, hex: " + author +
                 ")\nContent: @Keeper on which day was the lamp first lit?\n</zorv-events>");
    std::vector<json::value> msgs;
    // Every permission request is allowed until the prompt's response arrives. An empty batch
    // means stdout ended, and the assertion then stops the test.
    for (;;) {
        auto more = t.until([](const json::object& o) {
            return is_response(o, 7) || (o.contains("method") && o.at("method") == "session/request_permission");
        });
        ASSERT_FALSE(more.empty());
        const auto& last = more.back().as_object();
        if (is_response(last, 7)) break;
        t.answer_permission(last.at("id"), allow());
    }
    // The stand-in prints the event once the relay has taken it; the model reads that in the tool result.
    const auto chats = t.chat_requests();
    // The third chat request is the one that ends with the shell tool's result.
    ASSERT_EQ(chats.size(), 3u);
    const auto& tool_message = chats[2].at("messages").as_array().back();
    ASSERT_EQ(tool_message.at("role"), "tool");
    const std::string tool_text = json::value_to<std::string>(tool_message.at("content"));
    ASSERT_NE(tool_text.find("[exit code: 0]"), std::string::npos) << tool_text;
    // The first line of the tool text must be an event whose signature verifies. Its kind, author
    // and h, e and p tags tie it to the key, the channel, the event and its sender from the
    // prompt.
    auto reply = nostr::parse_and_verify_event(tool_text.substr(0, tool_text.find('\n')));
    ASSERT_TRUE(reply) << tool_text;
    EXPECT_EQ(reply->kind, 9);
    EXPECT_EQ(reply->pubkey, key.public_key());
    EXPECT_NE(reply->content.find("first lit on the 9th of November 1871"), std::string::npos) << reply->content;
    EXPECT_EQ(reply->first_tag_value("h"), std::optional<std::string_view>(channel));
    EXPECT_EQ(reply->first_tag_value("e"), std::optional<std::string_view>(event_id));
    EXPECT_EQ(reply->first_tag_value("p"), std::optional<std::string_view>(author));
}

// A fatal assertion here returns only from this helper; the calling test goes on.
void make_fifo(const fs::path& p) {
    fs::create_directories(p.parent_path());
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
}

void make_link(const fs::path& target, const fs::path& p) {
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
}

TEST(ToolProcessTest, HostileWorkingTreeFilesNeitherStallNorFloodTheAgent) {
    ScratchDir dir;
    const fs::path repo = fs::path(dir.path()) / "repo";
    const fs::path cwd = repo / "a/b";
    const fs::path skills = cwd / ".agents/skills";
    fs::create_directories(repo / ".git");
    fs::create_directories(cwd);
    // The root AGENTS.md is a FIFO and the middle one links to /dev/zero. A plain read would block
    // on the first and never end on the second, and only the file in cwd may reach the hints.
    make_fifo(repo / "AGENTS.md");
    make_link("/dev/zero", repo / "a/AGENTS.md");
    std::ofstream(cwd / "AGENTS.md") << "Use tabs.";
    make_fifo(skills / "fifo/SKILL.md");
    make_link("/dev/zero", skills / "zero/SKILL.md");
    fs::create_directories(skills / "huge");
    std::ofstream(skills / "huge/SKILL.md") << "---\nname: huge\ndescription: big\n---\n";
    // 1 << 40 bytes is 1 TiB, made sparse by truncate. The expected skill list still names huge,
    // so its front matter is read without reading the whole file.
    ASSERT_EQ(::truncate((skills / "huge/SKILL.md").c_str(), off_t(1) << 40), 0);  // sparse
    fs::create_directories(skills / "s/refs");
    std::ofstream(skills / "s/SKILL.md") << "---\nname: s\ndescription: the skill\n---\nSkill body.\n";
    std::ofstream(skills / "s/refs/a.md") << "Ref A.";
    const fs::path elsewhere = fs::path(dir.path()) / "elsewhere";
    // 200 folders, reached only through a link out of skill s.
    for (int i = 0; i < 200; ++i) {
        fs::create_directories(elsewhere / ("d" + std::to_string(i)));
        std::ofstream(elsewhere / ("d" + std::to_string(i)) / "passwd") << "secret";
    }
    make_link(elsewhere, skills / "s/etc");

    ToolProcess t;
    // session/new is sent before initialize, and both replies are awaited in whatever order they
    // come.
    t.agent().send(R"({"jsonrpc":"2.0","id":101,"method":"session/new","params":{"cwd":")" + cwd.string() +
                   R"(","mcpServers":[]}})");
    t.agent().send(R"({"jsonrpc":"2.0","id":100,"method":"initialize","params":{"protocolVersion":1}})");
    bool initialized = false;
    std::string session;
    t.until([&](const json::object& o) {
        initialized |= is_response(o, 100);
        if (is_response(o, 101)) session = std::string(o.at("result").at("sessionId").as_string());
        return initialized && !session.empty();
    });
    ASSERT_TRUE(initialized);
    ASSERT_FALSE(session.empty());

    // The model asks for a file that lies behind the link out of skill s.
    t.script(canned::chat_answer("", "tool_calls", {{"k", "load_skill", json::object{{"name", "s/etc/d0/passwd"}}}}));
    t.script(canned::chat_answer("done"));
    t.prompt(session, 1, "go");
    t.until_response(1);
    const auto chats = t.chat_requests();
    ASSERT_EQ(chats.size(), 2u);
    const std::string system(chats[0].at("messages").at(0).at("content").as_string());
    // Only the plain AGENTS.md becomes a hint, and the FIFO and /dev/zero skills are left out of
    // the list.
    EXPECT_NE(system.find("\n\n# Additional Instructions\n\n## Project Hints\nUse tabs.\n\n"
                          "## Available Skills\n- huge: big\n- s: the skill\n"),
              std::string::npos)
        << system;
    const auto tools = tool_texts(chats[1]);
    ASSERT_EQ(tools.size(), 1u);
    // The expected text is serialized and its outer quotes are cut off, so it matches the escaped
    // form inside the serialized tool content.
    const std::string quoted = json::serialize(
        json::value("load_skill: file etc/d0/passwd not found in skill s. Available: [\"refs/a.md\"]"));
    // The link is not followed: the file is reported as not found, and the list offers only
    // refs/a.md.
    EXPECT_NE(tools[0].find(quoted.substr(1, quoted.size() - 2)), std::string::npos) << tools[0];
    // Nothing of the tree behind the link reaches the model.
    for (const auto& chat : chats) EXPECT_EQ(json::serialize(chat).find("etc/d1"), std::string::npos);
    EXPECT_EQ(t.agent().finish().exit_code, 0);
}

TEST(ToolProcessTest, LoadSkillOnAFifoIsAnsweredAndEndOfInputEndsTheAgent) {
    ScratchDir dir;
    const fs::path cwd = fs::path(dir.path()) / "work";
    fs::create_directories(cwd / ".agents/skills/s");
    std::ofstream(cwd / ".agents/skills/s/SKILL.md") << "---\nname: s\n---\nSkill body.\n";
    // A FIFO inside the skill; opening it to read would wait for a writer.
    make_fifo(cwd / ".agents/skills/s/pipe.md");

    ToolProcess t(Env{{"ZORV_AGENT_TOOL_TIMEOUT_SECS", "3"}});
    const std::string session = t.new_session(cwd.string(), json::array{});
    t.script(canned::chat_answer("", "tool_calls", {{"k", "load_skill", json::object{{"name", "s/pipe.md"}}}}));
    t.script(canned::chat_answer("done"));
    t.prompt(session, 1, "go");
    const auto msgs = t.until_response(1);
    // The call completes rather than failing, because the refusal is an answer the model reads.
    EXPECT_EQ(statuses(msgs, "k"), (std::vector<std::string>{"in_progress", "completed"}));
    const auto chats = t.chat_requests();
    ASSERT_EQ(chats.size(), 2u);
    // The FIFO is refused as not a regular file.
    EXPECT_NE(last_tool_text(chats[1]).find("load_skill: could not read s/pipe.md: not a regular file"), std::string::npos)
        << last_tool_text(chats[1]);
    EXPECT_EQ(t.agent().finish().exit_code, 0);
}

TEST(ToolProcessTest, HintsAndSkillsReachTheModel) {
    ScratchDir dir;
    const fs::path cwd = fs::path(dir.path()) / "repo";
    fs::create_directories(cwd / ".git");
    fs::create_directories(cwd / ".agents/skills/s/refs");
    std::ofstream(cwd / "AGENTS.md") << "Use tabs.";
    std::ofstream(cwd / ".agents/skills/s/SKILL.md") << "---\nname: s\ndescription: the skill\n---\nSkill body.\n";
    std::ofstream(cwd / ".agents/skills/s/refs/a.md") << "Ref A.";

    ToolProcess t;
    const std::string session = t.new_session(cwd.string(), json::array{});
    t.script(canned::chat_answer("", "tool_calls", {{"k", "load_skill", json::object{{"name", "s/refs/a.md"}}}}));
    t.script(canned::chat_answer("done"));
    t.prompt(session, 1, "go");
    const auto msgs = t.until_response(1);
    EXPECT_EQ(statuses(msgs, "k"), (std::vector<std::string>{"in_progress", "completed"}));

    const auto chats = t.chat_requests();
    ASSERT_EQ(chats.size(), 2u);
    const std::string system(chats[0].at("messages").at(0).at("content").as_string());
    EXPECT_NE(system.find("\n\n# Additional Instructions\n\n## Project Hints\nUse tabs.\n\n## Available Skills\n- s: the skill\n"),
              std::string::npos);
    bool offered = false;
    // load_skill is among the tools offered in the first chat request.
    for (const auto& tool : chats[0].at("tools").as_array()) offered |= tool.at("function").at("name") == "load_skill";
    EXPECT_TRUE(offered);
    // The loaded file comes wrapped in a heading that names it and a closing line; \\n matches the
    // escaped newlines of the serialized content.
    EXPECT_NE(last_tool_text(chats[1]).find("# Loaded: s/refs/a.md\\n\\nRef A.\\n\\n---\\nFile loaded into context."),
              std::string::npos);
}

}  // namespace
}  // namespace zorv::agent::testing
