// zorv_agent as a real process: exact lines on stdout, log records on stderr, exit codes.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <boost/json.hpp>

#include "support/agent_process.hpp"

namespace zorv::agent::testing {
namespace {

namespace json = boost::json;

// The exact reply to an initialize with a null id and protocol version 1. The expected lines in
// this file list object keys in byte order, so replies are compared byte for byte rather than
// parsed.
constexpr const char* kInitializeReply =
    R"({"id":null,"jsonrpc":"2.0","result":{"agentCapabilities":{"loadSession":false,"mcpCapabilities":{"http":false,"sse":false},"promptCapabilities":{"audio":false,"embeddedContext":false,"image":false}},"agentInfo":{"name":"zorv-agent","version":"0.1.0"},"protocolVersion":1}})";

// Opens a session with cwd /tmp under the given request id and returns its sessionId. It returns
// an empty string when no line arrives. An error reply has no result member, so at throws and the
// test fails at that point.
std::string new_session(AgentProcess& p, int id = 1) {
    p.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"session/new","params":{"cwd":"/tmp"}})");
    auto line = p.read_line();
    if (!line) return {};
    auto v = json::parse(*line);
    return std::string(v.at("result").at("sessionId").as_string());
}

// Built as a json::object and serialized so the script text is escaped. A multi-line script such
// as "chunk hi\nusage ..." therefore arrives as one frame, with \n escapes in place of line feeds.
std::string prompt_request(int id, const std::string& session, const std::string& script) {
    json::object msg{{"jsonrpc", "2.0"},
                     {"id", id},
                     {"method", "session/prompt"},
                     {"params", json::object{{"sessionId", session},
                                             {"prompt", json::array{json::object{{"type", "text"}, {"text", script}}}}}}};
    return json::serialize(msg);
}

// Takes the run id from the session_info_update notification that each prompt emits first, found
// at params.update._meta.wenlo.activeRunId.
std::string run_id_of(const std::string& info_line) {
    auto v = json::parse(info_line);
    return std::string(v.at("params").at("update").at("_meta").at("wenlo").at("activeRunId").as_string());
}

// Counts line feeds only, so a trailing fragment without one is not counted. The start-up test
// uses it to check that stderr holds exactly one log record.
std::size_t count_lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// ---- start-up and exit codes ----

TEST(AgentProcessTest, InvalidConfigurationExitsTwoWithOneRecordAndNoOutput) {
    struct Case {
        Env env;
        std::string message;
    };
    // One case per start-up check. The first has no provider at all. The second is a provider that
    // is reported trimmed of its surrounding spaces but otherwise as given. The third is a round
    // limit of 4294967296, one past the u32 range. The last is an output limit equal to the
    // context limit, refused because the context must be strictly larger; its message shows that
    // base_env gives a context limit of 200000.
    const Case cases[] = {
        {{}, "config: ZORV_AGENT_PROVIDER is required — set it to your provider (e.g. anthropic, openai, databricks)"},
        {{{"ZORV_AGENT_PROVIDER", " OpenAI-Foo "}}, "config: ZORV_AGENT_PROVIDER=OpenAI-Foo not supported"},
        {[] {
             auto e = base_env();
             e["ZORV_AGENT_MAX_ROUNDS"] = "4294967296";
             return e;
         }(),
         "config: ZORV_AGENT_MAX_ROUNDS: number too large to fit in target type"},
        {[] {
             auto e = base_env();
             e["ZORV_AGENT_MAX_OUTPUT_TOKENS"] = "200000";
             return e;
         }(),
         "config: ZORV_AGENT_MAX_CONTEXT_TOKENS (200000) must be > ZORV_AGENT_MAX_OUTPUT_TOKENS (200000) — the context "
         "window must leave room for the response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        AgentProcess p(agent_binary(), c.env);
        // Stdin is closed at once, so a process that did get past its configuration would end on
        // end of input instead of blocking the test.
        p.close_stdin();
        // Exit code 2 marks a configuration error. Nothing may reach stdout, and stderr must be a
        // single line carrying the ERROR level and the message after the "zorv_agent: " prefix.
        EXPECT_EQ(p.wait_exit(), 2);
        EXPECT_TRUE(p.drain().empty());
        const std::string err = p.stderr_text();
        EXPECT_EQ(count_lines(err), 1u) << err;
        EXPECT_NE(err.find("ERROR"), std::string::npos) << err;
        EXPECT_NE(err.find("zorv_agent: " + c.message), std::string::npos) << err;
    }
}

// Only the exact first argument "auth" selects sign-in. With an empty environment and no provider
// word after it, the agent exits 1 with one fixed stderr line.
TEST(AgentProcessTest, AuthWordSelectsSignInOnlyWhenExact) {
    {
        AgentProcess p(agent_binary(), {}, {"auth"});
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_EQ(p.stderr_text(), "Error: auth: provider required (try: zorv-agent auth databricks)\n");
    }
    // Near misses (a change of case, an extra suffix, or a flag) are not sign-in. With a valid
    // environment and stdin on /dev/null, the agent runs the normal service, meets end of input
    // and exits 0 with nothing on stdout.
    for (std::string word : {"AUTH", "auth2", "--help"}) {
        SCOPED_TRACE(word);
        AgentProcess p(agent_binary(), base_env(), {word}, Stdin::DevNull);
        EXPECT_EQ(p.wait_exit(), 0);
        EXPECT_TRUE(p.drain().empty());
    }
}

// Three ways for input to end: /dev/null, a pipe the test closes, and a regular file. Each must
// end with exit 0 and an empty stderr.
TEST(AgentProcessTest, EndOfInputExitsZeroSilentlyForEveryKindOfStdin) {
    {
        AgentProcess p(agent_binary(), base_env(), {}, Stdin::DevNull);
        EXPECT_EQ(p.wait_exit(), 0);
        EXPECT_TRUE(p.drain().empty());
        EXPECT_EQ(p.stderr_text(), "");
    }
    {
        AgentProcess p(agent_binary(), base_env());
        p.close_stdin();
        EXPECT_EQ(p.wait_exit(), 0);
        EXPECT_EQ(p.stderr_text(), "");
    }
    {
        const std::string path = ::testing::TempDir() + "/agent_stdin.jsonl";
        // The temporary ofstream is destroyed at the end of this statement, which flushes and
        // closes the file before the process is started on it.
        std::ofstream(path) << R"({"jsonrpc":"2.0","id":null,"method":"initialize","params":{"protocolVersion":1}})"
                            << "\n";
        AgentProcess p(agent_binary(), base_env(), {}, Stdin::File, path);
        // The one line in the file is still answered before the agent exits on end of input.
        EXPECT_EQ(p.read_line(), kInitializeReply);
        EXPECT_EQ(p.wait_exit(), 0);
        EXPECT_EQ(p.stderr_text(), "");
    }
}

// ---- framing and the dispatcher ----

TEST(AgentProcessTest, RepliesAreExactLines) {
    struct Case {
        std::string request;
        std::string reply;
    };
    // Each request is answered on the same connection, and its reply must be the very next stdout
    // line. A requested version 7 is answered with 2. A batch array is an invalid request with a
    // null id. session/cancel on an unknown session still gets a null result. A blank modelId or
    // an empty steer prompt is refused before the session is looked up.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":null,"method":"initialize","params":{"protocolVersion":1}})", kInitializeReply},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":7}})",
         R"({"id":1,"jsonrpc":"2.0","result":{"agentCapabilities":{"loadSession":false,"mcpCapabilities":{"http":false,"sse":false},"promptCapabilities":{"audio":false,"embeddedContext":false,"image":false}},"agentInfo":{"name":"zorv-agent","version":"0.1.0"},"protocolVersion":2}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":4294967296}})",
         R"({"error":{"code":-32602,"message":"initialize: invalid value: integer `4294967296`, expected u32"},"id":1,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"1.0","id":7,"method":"initialize"})",
         R"({"error":{"code":-32600,"message":"jsonrpc: missing or invalid version"},"id":7,"jsonrpc":"2.0"})"},
        {R"([{"jsonrpc":"2.0","id":1,"method":"initialize"}])",
         R"({"error":{"code":-32600,"message":"jsonrpc: missing or invalid version"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0"})",
         R"({"error":{"code":-32600,"message":"jsonrpc: missing method and id"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":"a","method":"session/load","params":{}})",
         R"({"error":{"code":-32601,"message":"jsonrpc: method not found: session/load"},"id":"a","jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"session/new"})",
         R"({"error":{"code":-32602,"message":"session/new: invalid type: null, expected struct SessionNewParams"},"id":2,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"session/new","params":{"cwd":"/w","mcpServers":[{"name":"a","type":"http","url":"u"}]}})",
         R"({"error":{"code":-32602,"message":"session/new: missing field `command`"},"id":3,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"session/new","params":{"cwd":"rel/dir"}})",
         R"({"error":{"code":-32602,"message":"session/new: cwd must be an absolute path"},"id":4,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":5,"method":"session/prompt","params":["s"]})",
         R"({"error":{"code":-32602,"message":"session/prompt: invalid length 1, expected struct SessionPromptParams with 2 elements"},"id":5,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":6,"method":"session/prompt","params":["s",[],1]})",
         R"({"error":{"code":-32602,"message":"session/prompt: invalid length 3, expected fewer elements in array"},"id":6,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":7,"method":"session/prompt","params":{"sessionId":"nope","prompt":[]}})",
         R"({"error":{"code":-32602,"message":"session/prompt: unknown session"},"id":7,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":8,"method":"session/cancel","params":{"sessionId":"nope"}})",
         R"({"id":8,"jsonrpc":"2.0","result":null})"},
        {R"({"jsonrpc":"2.0","id":9,"method":"session/set_model","params":{"sessionId":"nope","modelId":" \t "}})",
         R"({"error":{"code":-32602,"message":"session/set_model: modelId must not be empty"},"id":9,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":10,"method":"session/set_model","params":{"sessionId":"nope","modelId":"x"}})",
         R"({"error":{"code":-32602,"message":"session/set_model: unknown session"},"id":10,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":11,"method":"_wenlo/unstable/session/steer","params":{"sessionId":"s","expectedRunId":"","prompt":[]}})",
         R"({"error":{"code":-32602,"message":"steer: prompt must not be empty"},"id":11,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":12,"method":"_wenlo/unstable/session/steer","params":{"sessionId":"s","expectedRunId":"r","prompt":[{"type":"text","text":"x"}]}})",
         R"({"error":{"code":-32602,"message":"steer: unknown session"},"id":12,"jsonrpc":"2.0"})"},
    };
    // One process serves all cases, so a stray extra line from any case would shift every later
    // comparison.
    AgentProcess p(agent_binary(), base_env());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        p.send(c.request);
        EXPECT_EQ(p.read_line(), c.reply);
    }
    // Lines that get no reply, then one that does: nothing came in between.
    p.send("");
    p.send("   \t");
    p.send(R"({"jsonrpc":"2.0","method":"no/such/notification"})");
    p.send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"nope"}})");
    p.send(R"({"jsonrpc":"2.0","id":"perm-3","result":{}})");
    p.send("{");
    auto parse_error = p.read_line();
    ASSERT_TRUE(parse_error);
    // Only the code, the message prefix and the null id are pinned; the parser's own wording in
    // between is left free.
    EXPECT_TRUE(parse_error->starts_with(R"({"error":{"code":-32700,"message":"jsonrpc: parse: )")) << *parse_error;
    EXPECT_TRUE(parse_error->ends_with(R"("},"id":null,"jsonrpc":"2.0"})")) << *parse_error;
    // session/cancel with an id but no params still answers with a null result, unlike
    // session/new, which refuses missing params.
    p.send(R"({"jsonrpc":"2.0","id":13,"method":"session/cancel"})");
    EXPECT_EQ(p.read_line(), R"({"id":13,"jsonrpc":"2.0","result":null})");
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(AgentProcessTest, NumberIdsComeBackAsTheyCameAndNonFiniteNumbersAreRefused) {
    // Ids are echoed in the same text as sent, not re-rendered. Digits beyond 64 bits, the
    // exponent letter's case, -0, the trailing zero of "1.50" and a value that underflows a double
    // all come back unchanged.
    const std::string_view echoed[] = {
        "18446744073709551616",  // beyond 64 bits
        "123456789012345678901234567890",
        "18446744073709551615",
        "-9223372036854775809",
        "1.111111111111111e38",
        "1.7976931348623157e308",
        "0.30000000000000004",
        "1E2",
        "1e2",
        "-0",
        "1.50",
        "2.5e-400",  // below the smallest double
        "5e-324",
        "7",
        "-1.5",
    };
    AgentProcess p(agent_binary(), base_env());
    for (const auto id : echoed) {
        SCOPED_TRACE(id);
        p.send(R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"session/cancel","params":{"sessionId":"nope"}})");
        EXPECT_EQ(p.read_line(), R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":null})");
    }
    // A number no double holds is not JSON the agent can read: refused, never answered as null.
    struct Refused {
        std::string frame;
        std::string message;
    };
    // A number that overflows a double is refused with -32700 and a null id wherever it sits,
    // params included. The column is one past the number's last character. In the first frame the
    // id value starts after 22 characters, so "1e309" ends at 27 and the column is 28; the minus
    // sign in the second frame makes it 29.
    const Refused refused[] = {
        {R"({"jsonrpc":"2.0","id":1e309,"method":"session/cancel"})", "jsonrpc: parse: non-finite float at line 1 column 28"},
        {R"({"jsonrpc":"2.0","id":-1e400,"method":"session/cancel"})", "jsonrpc: parse: non-finite float at line 1 column 29"},
        {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":1e999}})",
         "jsonrpc: parse: non-finite float at line 1 column 80"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.frame);
        p.send(r.frame);
        EXPECT_EQ(p.read_line(), R"({"error":{"code":-32700,"message":")" + r.message + R"("},"id":null,"jsonrpc":"2.0"})");
    }
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(AgentProcessTest, SessionNewAndSetModel) {
    AgentProcess p(agent_binary(), base_env());
    p.send(R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/tmp"}})");
    auto line = p.read_line();
    ASSERT_TRUE(line);
    std::smatch m;
    // The session id is "ses_" followed by 16 lowercase hex digits, and the model list offers only
    // "m".
    ASSERT_TRUE(std::regex_match(
        *line, m,
        std::regex(R"x(\{"id":1,"jsonrpc":"2.0","result":\{"models":\{"availableModels":\[\{"modelId":"m","name":"m"\}\],"currentModelId":"m"\},"sessionId":"(ses_[0-9a-f]{16})"\}\})x")))
        << *line;
    const std::string session = m[1];
    // A second session on the same process must get a different id.
    const std::string other = new_session(p, 2);
    EXPECT_NE(session, other);

    // A modelId with spaces around it is accepted and echoed untrimmed; only a blank one is
    // refused, as in the cases above.
    p.send(R"({"jsonrpc":"2.0","id":3,"method":"session/set_model","params":{"sessionId":")" + session +
           R"(","modelId":" big "}})");
    EXPECT_EQ(p.read_line(), R"({"id":3,"jsonrpc":"2.0","result":{"modelId":" big ","sessionId":")" + session + R"("}})");
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(), 0);
    // The override is logged on stderr, which is read only after the process has exited.
    EXPECT_NE(p.stderr_text().find("session/set_model: model overridden"), std::string::npos);
}

TEST(AgentProcessTest, SessionLimitAndSystemPromptLimit) {
    auto env = base_env();
    // With a limit of one session, the first successful session/new fills the only slot.
    env["ZORV_AGENT_MAX_SESSIONS"] = "1";
    env["ZORV_AGENT_REQUIRE_REPLY"] = "1";
    AgentProcess p(agent_binary(), env);
    // 523,700 bytes of base prompt plus "\n\n" and the 586-byte section is exactly the limit.
    const std::string ok(523700, 'a');
    p.send(R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/tmp","systemPrompt":")" + ok + R"("}})");
    auto first = p.read_line();
    ASSERT_TRUE(first);
    EXPECT_NE(first->find(R"("sessionId":"ses_)"), std::string::npos) << first->substr(0, 200);
    // A relative cwd is reported as such even though the slot is already taken, so cwd is checked
    // before the session count.
    p.send(R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"relative"}})");
    EXPECT_EQ(p.read_line(),
              R"({"error":{"code":-32602,"message":"session/new: cwd must be an absolute path"},"id":2,"jsonrpc":"2.0"})");
    p.send(R"({"jsonrpc":"2.0","id":3,"method":"session/new","params":{"cwd":"/tmp"}})");
    EXPECT_EQ(p.read_line(),
              R"({"error":{"code":-32602,"message":"session/new: max sessions reached"},"id":3,"jsonrpc":"2.0"})");
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(), 0);

    // A fresh process, so the full slot cannot mask the size check. The one extra byte gives
    // 524289, one over the limit.
    AgentProcess q(agent_binary(), env);
    q.send(R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/tmp","systemPrompt":")" + ok +
           R"(a"}})");
    EXPECT_EQ(q.read_line(),
              R"x({"error":{"code":-32602,"message":"session/new: combined system prompt exceeds 512KB limit (524289 bytes)"},"id":1,"jsonrpc":"2.0"})x");
}

TEST(AgentProcessTest, LineLimitCrLfAndUnterminatedFrame) {
    auto env = base_env();
    env["ZORV_AGENT_MAX_LINE_BYTES"] = "1024";
    {
        AgentProcess p(agent_binary(), env);
        // A 1024-byte frame (LF included) with CRLF is read.
        std::string request = R"({"jsonrpc":"2.0","id":1,"method":"session/cancel","params":{"sessionId":")";
        const std::string tail = R"("}})";
        // Pads with 'x' so that the body, closing braces, CR and LF total exactly 1024 bytes; the
        // CR counts toward the limit.
        request += std::string(1024 - request.size() - tail.size() - 2, 'x') + tail + "\r\n";
        ASSERT_EQ(request.size(), 1024u);
        p.write_raw(request);
        EXPECT_EQ(p.read_line(), R"({"id":1,"jsonrpc":"2.0","result":null})");
        // 1025 bytes without any line feed already exceed the limit. The reader fails without
        // waiting for the end of the line, and the agent exits 0 on its own while stdin stays
        // open.
        p.write_raw(std::string(1025, ' '));
        EXPECT_EQ(p.wait_exit(), 0);
        EXPECT_NE(p.stderr_text().find("ERROR zorv_agent: io: reader: io: line exceeds max (1024 bytes)"),
                  std::string::npos)
            << p.stderr_text();
    }
    {
        AgentProcess p(agent_binary(), env);
        // This frame is 50 bytes with no line feed. At end of input it is dropped and logged,
        // never dispatched, so stdout stays empty.
        p.write_raw(R"({"jsonrpc":"2.0","id":1,"method":"session/cancel"})");
        p.close_stdin();
        EXPECT_EQ(p.wait_exit(), 0);
        EXPECT_TRUE(p.drain().empty());
        EXPECT_NE(p.stderr_text().find("zorv_agent::wire: io: unterminated frame at EOF (50 bytes dropped)"),
                  std::string::npos)
            << p.stderr_text();
    }
    {
        AgentProcess p(agent_binary(), env);
        // A 0xFF byte inside a string is reported as invalid UTF-8. The reader stops and the agent
        // exits 0 with the error logged.
        p.write_raw("{\"a\":\"\xff\"}\n");
        EXPECT_EQ(p.wait_exit(), 0);
        EXPECT_NE(p.stderr_text().find("io: reader: io: frame contains invalid UTF-8"), std::string::npos);
    }
}

// ---- prompts (the program's own turn loop) ----

TEST(AgentProcessTest, ProgramRunTurnRefusesUnsupportedBlocks) {
    // The real agent binary opens a run and announces its run id before the image block is refused
    // as invalid params.
    AgentProcess p(agent_binary(), base_env());
    const std::string s = new_session(p);
    p.send(R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":")" + s +
           R"(","prompt":[{"type":"image","data":"AA==","mimeType":"image/png"}]}})");
    auto info = p.read_line();
    ASSERT_TRUE(info);
    EXPECT_TRUE(std::regex_match(
        *info, std::regex(R"(\{"jsonrpc":"2.0","method":"session/update","params":\{"sessionId":")" + s +
                          R"(","update":\{"_meta":\{"wenlo":\{"activeRunId":"run_[0-9a-f]{16}"\}\},"sessionUpdate":"session_info_update"\}\}\})")))
        << *info;
    EXPECT_EQ(p.read_line(),
              R"x({"error":{"code":-32602,"message":"invalid params: prompt: unsupported content block (only text and resource_link are advertised)"},"id":2,"jsonrpc":"2.0"})x");
}

// ---- prompts (scripted run_turn) ----

TEST(AgentProcessTest, PromptStreamsUsageThenResponds) {
    // testhost_binary runs a scripted turn in which each line of the prompt text is a command, as
    // the expected output below shows.
    AgentProcess p(testhost_binary(), base_env());
    const std::string s = new_session(p);
    // Usage words are, in order: input, output, cached input, cache write and total, with "-" for
    // none. This run reports input at the u64 maximum 18446744073709551615, output 1 and total 9,
    // and its pricing words become authority and model.
    p.send(prompt_request(2, s, "chunk hi\nusage 18446744073709551615 1 - - 9\npricing anthropic m1"));
    auto info = p.read_line();
    ASSERT_TRUE(info);
    const std::string run = run_id_of(*info);
    // The first chunk's message id is the run id with "-message-1" appended.
    EXPECT_EQ(p.read_line(), R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")" + s +
                                 R"(","update":{"content":{"text":"hi","type":"text"},"messageId":")" + run +
                                 R"(-message-1","sessionUpdate":"agent_message_chunk"}}})");
    EXPECT_EQ(p.read_line(),
              R"({"jsonrpc":"2.0","method":"_wenlo/unstable/session/update","params":{"sessionId":")" + s +
                  R"(","update":{"accumulatedInputTokens":18446744073709551615,"accumulatedOutputTokens":1,"accumulatedTotalTokens":9,"contextLimit":0,"model":"m","pricingIdentity":{"authority":"anthropic","model":"m1"},"sessionUpdate":"usage_update","used":18446744073709551615}}})");
    EXPECT_EQ(p.read_line(), R"({"id":2,"jsonrpc":"2.0","result":{"stopReason":"end_turn"}})");

    // The input total overflows now and stays out; a run without input/output counts sends no usage.
    p.send(prompt_request(3, s, "usage 1 2 3 4 5\npricing a b c"));
    auto info2 = p.read_line();
    ASSERT_TRUE(info2);
    // Each prompt opens a run with a new id.
    EXPECT_NE(run_id_of(*info2), run);
    EXPECT_EQ(p.read_line(),
              R"({"jsonrpc":"2.0","method":"_wenlo/unstable/session/update","params":{"sessionId":")" + s +
                  R"(","update":{"accumulatedCacheWriteTokens":4,"accumulatedCachedInputTokens":3,"accumulatedOutputTokens":3,"accumulatedTotalTokens":14,"contextLimit":0,"model":"m","pricingIdentity":{"authority":"a","cacheClass":"c","model":"b"},"sessionUpdate":"usage_update","used":3}}})");
    EXPECT_EQ(p.read_line(), R"({"id":3,"jsonrpc":"2.0","result":{"stopReason":"end_turn"}})");
    // Only cached input is given, so no usage update comes between the run id line and the error.
    p.send(prompt_request(4, s, "usage - - 5 - -\nerror llm_auth token expired"));
    ASSERT_TRUE(p.read_line());
    // An llm_auth failure is reported with code -32001, and "llm auth: " is put before its text.
    EXPECT_EQ(p.read_line(), R"({"error":{"code":-32001,"message":"llm auth: token expired"},"id":4,"jsonrpc":"2.0"})");
    p.send(prompt_request(5, s, "error cancelled"));
    ASSERT_TRUE(p.read_line());
    // A run that fails with "cancelled" is an error with code -32000. A client cancel, by
    // contrast, ends with stopReason cancelled.
    EXPECT_EQ(p.read_line(), R"({"error":{"code":-32000,"message":"cancelled"},"id":5,"jsonrpc":"2.0"})");
}

TEST(AgentProcessTest, SecondPromptRefusedThenCancelEndsTheRun) {
    AgentProcess p(testhost_binary(), base_env());
    const std::string s = new_session(p);
    p.send(prompt_request(2, s, "wait_cancel"));
    // wait_cancel keeps the run open until a cancel arrives.
    ASSERT_TRUE(p.read_until("activeRunId"));
    // While a prompt is in flight, the same session refuses another.
    p.send(prompt_request(3, s, "chunk never"));
    EXPECT_EQ(p.read_line(),
              R"({"error":{"code":-32602,"message":"session/prompt: prompt already in flight"},"id":3,"jsonrpc":"2.0"})");
    // The cancel is a notification, so its only visible effect is the reply to the first prompt.
    p.send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":")" + s + R"("}})");
    EXPECT_EQ(p.read_line(), R"({"id":2,"jsonrpc":"2.0","result":{"stopReason":"cancelled"}})");
    // The next prompt gets a fresh cancel flag.
    p.send(prompt_request(4, s, "chunk again"));
    ASSERT_TRUE(p.read_until("activeRunId"));
    ASSERT_TRUE(p.read_until("agent_message_chunk"));
    // The new run ends with end_turn rather than cancelled.
    EXPECT_EQ(p.read_line(), R"({"id":4,"jsonrpc":"2.0","result":{"stopReason":"end_turn"}})");
}

TEST(AgentProcessTest, CancelRightAfterPromptStillCancelsTheRun) {
    AgentProcess p(testhost_binary(), base_env());
    const std::string s = new_session(p);
    // Both lines in one write: the cancel is usually handled before the prompt task opens its run.
    p.write_raw(prompt_request(2, s, "sleep 50\nwait_cancel") + "\n" +
                R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":")" + s + "\"}}\n");
    ASSERT_TRUE(p.read_until("activeRunId"));
    EXPECT_EQ(p.read_line(), R"({"id":2,"jsonrpc":"2.0","result":{"stopReason":"cancelled"}})");
}

TEST(AgentProcessTest, SteerIsQueuedIntoTheOpenRun) {
    AgentProcess p(testhost_binary(), base_env());
    const std::string s = new_session(p);
    // Builds a steer request for this session, naming the run id the client expects to be active.
    auto steer = [&](int id, const std::string& run, const std::string& text) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"method":"_wenlo/unstable/session/steer","params":{"sessionId":")" + s + R"(","expectedRunId":")" +
               run + R"(","prompt":[{"type":"text","text":")" + text + R"("}]}})";
    };
    // No prompt is running yet, so the steer is refused.
    p.send(steer(2, "run_0", "x"));
    EXPECT_EQ(p.read_line(),
              R"({"error":{"code":-32602,"message":"steer: no active run to steer"},"id":2,"jsonrpc":"2.0"})");

    // The script waits for one steer, then closes its steer queue, then waits for cancel.
    p.send(prompt_request(3, s, "wait_steer\nclose_steer\nwait_cancel"));
    auto info = p.read_line();
    ASSERT_TRUE(info);
    const std::string run = run_id_of(*info);
    // A steer naming a stale run id is refused, and the message gives both the expected and the
    // actual id.
    p.send(steer(4, "run_old", "x"));
    EXPECT_EQ(p.read_line(), R"({"error":{"code":-32602,"message":"steer: expected active run id `run_old` but found `)" +
                                 run + R"(`"},"id":4,"jsonrpc":"2.0"})");
    p.send(steer(5, run, "look here"));
    // The run takes the steer at once, so its echo may come before, between or after the two
    // messages of the acknowledgement; those two keep their order.
    std::vector<std::string> lines;
    // Four lines are read: the result, the queuedSteer update, the run's echo of the steer text
    // and its "left: 0". value_or("") keeps the count at four even if stdout ends, and a missing
    // line then fails the index checks.
    for (int i = 0; i < 4; ++i) lines.push_back(p.read_line().value_or(""));
    auto index_of = [&](const std::string& needle) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
        return -1;
    };
    const int result_at = index_of(R"("id":5)");
    const int update_at = index_of("queuedSteer");
    const int echo_at = index_of(R"("text":"steer: look here")");
    const int left_at = index_of(R"("text":"left: 0")");
    // update_at and left_at need no check of their own, because a -1 there makes the EXPECT_LT
    // below fail.
    ASSERT_GE(result_at, 0);
    ASSERT_GE(echo_at, 0);
    EXPECT_LT(result_at, update_at);
    EXPECT_LT(echo_at, left_at);
    std::smatch m;
    // The accepted steer gets a message id of "steer_" followed by 16 hex digits, plus the run it
    // was queued to.
    ASSERT_TRUE(std::regex_match(lines[result_at], m,
                                 std::regex(R"x(\{"id":5,"jsonrpc":"2.0","result":\{"messageId":"(steer_[0-9a-f]{16})","runId":")x" +
                                            run + R"("\}\})")))
        << lines[result_at];
    const std::string message_id = m[1];
    EXPECT_EQ(lines[update_at], R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")" + s +
                                    R"(","update":{"_meta":{"wenlo":{"queuedSteer":{"messageId":")" + message_id +
                                    R"(","runId":")" + run + R"("}}},"sessionUpdate":"session_info_update"}}})");
    // Once the run has closed its queue, a steer is refused (so the client redelivers it).
    p.send(steer(6, run, "late"));
    EXPECT_EQ(p.read_line(),
              R"({"error":{"code":-32602,"message":"steer: no active run to steer"},"id":6,"jsonrpc":"2.0"})");
    p.send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":")" + s + R"("}})");
    EXPECT_EQ(p.read_line(), R"({"id":3,"jsonrpc":"2.0","result":{"stopReason":"cancelled"}})");
}

TEST(AgentProcessTest, PermissionRequestShapesAndAnswers) {
    AgentProcess p(testhost_binary(), base_env());
    // Protocol version 1 selects the first permission request shape.
    p.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})");
    ASSERT_TRUE(p.read_line());
    const std::string s = new_session(p, 2);
    p.send(prompt_request(3, s, "permission call_1 fs__read"));
    ASSERT_TRUE(p.read_until("activeRunId"));
    // Request ids are "perm-" plus a counter. The version-1 shape puts toolCall, with kind
    // "other", directly in params.
    EXPECT_EQ(p.read_line(),
              R"({"id":"perm-0","jsonrpc":"2.0","method":"session/request_permission","params":{"options":[{"kind":"allow_once","name":"Allow","optionId":"allow_once"},{"kind":"reject_once","name":"Deny","optionId":"reject_once"}],"sessionId":")" +
                  s + R"(","toolCall":{"kind":"other","rawInput":{"path":"/tmp/x"},"title":"fs__read","toolCallId":"call_1"}}})");
    p.send(R"({"jsonrpc":"2.0","id":"perm-0","result":{"outcome":{"outcome":"selected","optionId":"allow_once"}}})");
    // The run reports the outcome of the permission as a text chunk.
    EXPECT_NE(p.read_line().value_or("").find(R"("text":"allowed")"), std::string::npos);
    ASSERT_TRUE(p.read_until(R"("id":3)"));

    // Initializing again with version 2 switches the shape for the same session, even though it
    // was created under version 1.
    p.send(R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":2}})");
    ASSERT_TRUE(p.read_line());
    p.send(prompt_request(5, s, "permission call_2 fs__write"));
    ASSERT_TRUE(p.read_until("activeRunId"));
    // The version-2 shape moves the tool call under subject with type tool_call, drops kind and
    // adds a top-level title. The counter has moved on to perm-1.
    EXPECT_EQ(p.read_line(),
              R"({"id":"perm-1","jsonrpc":"2.0","method":"session/request_permission","params":{"options":[{"kind":"allow_once","name":"Allow","optionId":"allow_once"},{"kind":"reject_once","name":"Deny","optionId":"reject_once"}],"sessionId":")" +
                  s + R"(","subject":{"toolCall":{"rawInput":{"path":"/tmp/x"},"title":"fs__write","toolCallId":"call_2"},"type":"tool_call"},"title":"fs__write"}})");
    // Allowing result plus an error member: denied.
    p.send(R"({"jsonrpc":"2.0","id":"perm-1","result":{"outcome":{"outcome":"selected","optionId":"allow_once"}},"error":{"code":1,"message":"x"}})");
    EXPECT_NE(p.read_line().value_or("").find(R"("text":"denied")"), std::string::npos);
}

TEST(AgentProcessTest, InputEndDuringARunStillWritesItsCancelledResponse) {
    AgentProcess p(testhost_binary(), base_env());
    const std::string s = new_session(p);
    p.send(prompt_request(2, s, "wait_cancel"));
    ASSERT_TRUE(p.read_until("activeRunId"));
    // Closing stdin while the run waits ends it as cancelled. That reply is still written before
    // exit 0, and nothing is logged.
    p.close_stdin();
    EXPECT_EQ(p.read_line(), R"({"id":2,"jsonrpc":"2.0","result":{"stopReason":"cancelled"}})");
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(p.stderr_text(), "");
}

TEST(AgentProcessTest, ClosedStdoutEndsTheService) {
    AgentProcess p(testhost_binary(), base_env());
    const std::string s = new_session(p);
    p.send(prompt_request(2, s, "wait_cancel"));
    ASSERT_TRUE(p.read_until("activeRunId"));
    // The test closes its read end of the agent's stdout.
    p.close_stdout();
    // The next message the agent writes finds stdout closed.
    p.send(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":1}})");
    EXPECT_EQ(p.wait_exit(), 0);
    const std::string err = p.stderr_text();
    // The failing write is logged and the agent still exits 0; the stderr text must carry no ANSI
    // escape sequence.
    EXPECT_NE(err.find("ERROR zorv_agent: io: writer exited (stdout closed); shutting down connection"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace zorv::agent::testing
