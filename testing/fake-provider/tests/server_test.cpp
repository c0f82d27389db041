// The fake provider over loopback, driven by the platform HTTP client: routes and scripts, streams
// under any split, lying lengths, stalls, the failure knob, TLS, and the program form.
#include <gtest/gtest.h>

#include <zorv/platform/async.hpp>
#include <zorv/platform/http.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/process.hpp>
#include <zorv/testing/async_test.hpp>
#include <zorv/testing/fake_provider.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace zorv::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = boost::json;

// A status of 0 means no response head arrived.
struct Exchange {
    unsigned status = 0;
    platform::HttpHeaders headers;
    std::string body;
    std::optional<std::string> error;  // the first failure, after what arrived
};

class FakeProviderTest : public AsyncTest {
protected:
    // One timeout serves as both the request limit and the read limit. A CA replaces the system
    // trust store entirely. The create result is dereferenced directly, so these options are
    // expected to be valid.
    platform::HttpClient client(std::chrono::milliseconds timeout = 5s, std::optional<std::string> ca = {}) {
        platform::HttpClientOptions o;
        o.request_timeout = timeout;
        o.read_timeout = timeout;
        if (ca) {
            platform::TlsSettings tls = platform::default_tls_settings();
            tls.use_system_trust_store = false;
            tls.extra_ca_pem.push_back(*ca);
            o.tls = tls;
        }
        return *platform::HttpClient::create(o);
    }

    static platform::HttpRequest post(std::string url, std::string body = "{}") {
        platform::HttpRequest r;
        r.method = "POST";
        r.url = std::move(url);
        r.headers.add("content-type", "application/json");
        r.body = std::move(body);
        return r;
    }

    // On failure only the error message is kept; a partial body is not.
    Exchange send(platform::HttpClient c, platform::HttpRequest req) {
        auto r = run(c.send(std::move(req)));
        if (!r) return Exchange{0, {}, {}, r.error().message};
        return Exchange{r->status, r->headers, r->body, std::nullopt};
    }

    // Reads a response piece by piece, keeping what arrived before a failure.
    Exchange stream(platform::HttpClient c, platform::HttpRequest req) {
        // The lambda takes the client and request by value, so they live in the coroutine frame
        // until the stream ends.
        return run([](platform::HttpClient c, platform::HttpRequest req) -> asio::awaitable<Exchange> {
            Exchange out;
            auto s = co_await c.open_stream(std::move(req));
            if (!s) {
                out.error = s.error().message;
                co_return out;
            }
            out.status = s->status();
            out.headers = s->headers();
            for (;;) {
                auto piece = co_await s->next_chunk();
                if (!piece) {
                    out.error = piece.error().message;
                    co_return out;
                }
                // An empty inner value is the normal end of the body. Only an outer error counts
                // as a failure.
                if (!*piece) co_return out;
                out.body += **piece;
            }
        }(std::move(c), std::move(req)));
    }
};

TEST_F(FakeProviderTest, EveryRouteAnswersItsScriptAndRecordsRequestsExactly) {
    auto fake = FakeProvider::start();
    const std::vector<std::string> routes = {
        "/v1/messages",      "/chat/completions",
        "/api/v1/chat/completions", "/ai-gateway/mlflow/v1/chat/completions",
        "/responses",        "/ai-gateway/openai/v1/responses",
        "/ai-gateway/anthropic/v1/messages", "/serving-endpoints/m1/invocations",
        "/v1/responses"};
    // Each route gets one answer with status 201 and a body naming the route, so a wrong route
    // shows in the body.
    for (const auto& route : routes) fake->script(route, text_answer(201, "answer of " + route));

    auto c = client();
    // The explicit length keeps the embedded NUL byte, so the body holds 17 bytes including
    // non-ASCII ones.
    const std::string body("{\"k\":\"\xc3\xa9\"}\x00\xff tail", 17);
    for (const auto& route : routes) {
        SCOPED_TRACE(route);
        auto req = post(fake->base_url() + route + "?q=1", body);
        // Added in this order and with mixed case, to check that arrival order and spelling are
        // kept.
        req.headers.add("X-Second", "2");
        req.headers.add("x-first", "1");
        auto r = send(c, std::move(req));
        ASSERT_FALSE(r.error) << *r.error;
        EXPECT_EQ(r.status, 201u);
        EXPECT_EQ(r.body, "answer of " + route);
    }
    const auto recorded = fake->requests();
    ASSERT_EQ(recorded.size(), routes.size());
    for (std::size_t i = 0; i < routes.size(); ++i) {
        EXPECT_EQ(recorded[i].method, "POST");
        EXPECT_EQ(recorded[i].target, routes[i] + "?q=1");
        EXPECT_EQ(recorded[i].path(), routes[i]);
        EXPECT_EQ(recorded[i].body, body);
        // Looked up in upper case to show that lookup ignores case.
        EXPECT_EQ(recorded[i].header("X-SECOND"), "2");
        // Headers keep their arrival order and spelling.
        std::vector<std::string> names;
        for (const auto& [name, value] : recorded[i].headers) names.push_back(name);
        auto second = std::find(names.begin(), names.end(), "X-Second");
        auto first = std::find(names.begin(), names.end(), "x-first");
        EXPECT_LT(second, first);
        EXPECT_NE(first, names.end());
    }
    // Each route's single scripted answer was consumed.
    for (const auto& route : routes) EXPECT_EQ(fake->answers_left(route), 0u);
}

TEST_F(FakeProviderTest, UnscriptedRoutesGiveCannedAnswersOfTheirFormat) {
    auto fake = FakeProvider::start();
    auto c = client();
    struct Case {
        std::string path;
        std::string member;  // a member the canned answer of that format has
    };
    // The paths cover the anthropic suffix, a chat suffix behind a prefix, the serving-endpoints
    // form and the exact responses path.
    for (const auto& k : {Case{"/v1/messages", "stop_reason"}, Case{"/api/v1/chat/completions", "choices"},
                          Case{"/serving-endpoints/m/invocations", "choices"}, Case{"/v1/responses", "output"}}) {
        auto r = send(c, post(fake->base_url() + k.path));
        ASSERT_EQ(r.status, 200u) << k.path;
        auto v = platform::json::parse(r.body);
        ASSERT_TRUE(v) << r.body;
        EXPECT_TRUE(v->as_object().contains(k.member)) << k.path;
    }
    auto req = post(fake->base_url() + "/v1/responses");
    // The same exact path with this Accept header selects the streamed default instead of JSON.
    req.headers.add("Accept", "text/event-stream");
    auto events = stream(c, std::move(req));
    EXPECT_EQ(events.headers.get("content-type"), "text/event-stream");
    EXPECT_NE(events.body.find("\"type\":\"response.completed\""), std::string::npos) << events.body;

    // No rule matches this path, so the answer is 404.
    auto unknown = send(c, post(fake->base_url() + "/v2/other"));
    EXPECT_EQ(unknown.status, 404u);
}

TEST_F(FakeProviderTest, StreamArrivesIntactWhateverTheSplit) {
    // The plain data event spans two lines, to test multi-line data under splitting.
    const std::vector<SseEvent> events = {
        sse_json(canned::event_output_item_done(0, canned::responses_message("hello"))),
        SseEvent{"line one\nline two", "note"},
        sse_json(canned::event_completed(canned::responses_answer({}))),
        sse_done(),
    };
    auto fake = FakeProvider::start();
    auto c = client();
    for (const bool crlf : {false, true}) {
        const std::string whole = sse_text(events, crlf);
        // Each text uses only one line ending: no bare blank-line "\n\n" in CRLF form, and no '\r'
        // in LF form.
        EXPECT_EQ(whole.find(crlf ? "\n\n" : "\r"), std::string::npos);
        // The cases are: no cuts, three one-byte leading pieces, a halfway cut, a cut before the
        // last byte, and below a cut at every byte.
        std::vector<std::vector<std::size_t>> splits = {{}, {1, 2, 3}, {whole.size() / 2}, {whole.size() - 1}};
        std::vector<std::size_t> every_byte;
        for (std::size_t i = 1; i < whole.size(); ++i) every_byte.push_back(i);
        splits.push_back(every_byte);
        for (const auto framing : {ScriptedAnswer::Framing::Chunked, ScriptedAnswer::Framing::UntilClose,
                                   ScriptedAnswer::Framing::Length}) {
            for (const auto& cut : splits) {
                SCOPED_TRACE(::testing::Message() << "crlf " << crlf << " framing " << int(framing) << " pieces " << cut.size());
                // Scripted afresh each round because every request takes the answer from the
                // queue.
                fake->script("/v1/responses", sse_answer(events, SseOptions{crlf, cut, framing}));
                const auto before = fake->steps();
                auto r = stream(c, post(fake->base_url() + "/v1/responses"));
                ASSERT_FALSE(r.error) << *r.error;
                EXPECT_EQ(r.status, 200u);
                EXPECT_EQ(r.body, whole);
                // One step for the head and one per piece.
                EXPECT_EQ(fake->steps() - before, 1 + (cut.empty() ? events.size() : cut.size() + 1));
            }
        }
    }
}

TEST_F(FakeProviderTest, LyingLengthsStallsDelaysAndCloses) {
    auto fake = FakeProvider::start();
    const std::string url = fake->base_url() + "/chat/completions";

    ScriptedAnswer longer = text_answer(200, "short");
    // Declares 50 bytes but sends 5. The client waits for more, and the server closes the
    // connection, so the client reports an error.
    longer.content_length = 50;
    fake->script("/chat/completions", longer);
    auto r = send(client(), post(url));
    ASSERT_TRUE(r.error);

    ScriptedAnswer shorter = text_answer(200, "0123456789");
    // Declares 4 of 10 bytes. The client stops at "0123", and the server closes afterwards.
    shorter.content_length = 4;
    fake->script("/chat/completions", shorter);
    r = send(client(), post(url));
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.body, "0123");

    ScriptedAnswer stalled = text_answer(200, "0123456789");
    stalled.framing = ScriptedAnswer::Framing::Chunked;
    // Six bytes arrive as one chunk and then nothing more. The 300 ms read limit turns the wait
    // into a timeout error that keeps "012345".
    stalled.stall_after_bytes = 6;
    fake->script("/chat/completions", stalled);
    auto s = stream(client(300ms), post(url));
    ASSERT_TRUE(s.error);
    EXPECT_NE(s.error->find("timed out"), std::string::npos) << *s.error;
    EXPECT_EQ(s.body, "012345");

    ScriptedAnswer delayed = text_answer(200, "late");
    // Delays the head by 150 ms and carries an extra Retry-After, to check both the delay and
    // header passthrough.
    delayed.delay_before_head = 150ms;
    delayed.headers.emplace_back("Retry-After", "7");
    fake->script("/chat/completions", delayed);
    const auto start = std::chrono::steady_clock::now();
    r = send(client(), post(url));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_EQ(r.body, "late");
    EXPECT_EQ(r.headers.get("retry-after"), "7");

    ScriptedAnswer head_delay = delayed;
    // A 2 s head delay against a 200 ms client limit makes the client give up first.
    head_delay.delay_before_head = 2s;
    fake->script("/chat/completions", head_delay);
    r = send(client(200ms), post(url));
    ASSERT_TRUE(r.error);

    ScriptedAnswer closed;
    closed.close_without_answer = true;
    fake->script("/chat/completions", closed);
    r = send(client(), post(url));
    ASSERT_TRUE(r.error);
    // All six requests were recorded, including those that failed, because recording comes before
    // answering.
    EXPECT_EQ(fake->requests().size(), 6u);
}

// A gated answer is written only once the test opens its gate; a failure struck at its head goes
// first and leaves it queued for the next request.
TEST_F(FakeProviderTest, AGatedAnswerWaitsForItsGate) {
    auto fake = FakeProvider::start();
    const std::string url = fake->base_url() + "/chat/completions";
    ScriptedAnswer gated = text_answer(200, "through");
    gated.gate = "g";
    fake->script("/chat/completions", gated);
    // A Status failure at step 1, the first request's head, sends 503 without touching the gated
    // answer.
    fake->fail_at(FailAt{1, FailAt::Kind::Status, 503, std::nullopt});
    EXPECT_EQ(send(client(), post(url)).status, 503u);

    auto c = client();
    // Sent in the background so the test can watch it wait at the gate.
    auto pending = platform::spawn(ex(), c.send(post(url)));
    // The second request is recorded before its answer blocks on the gate.
    ASSERT_TRUE(eventually([&] { return fake->requests().size() == 2; }));
    EXPECT_FALSE(pending.finished());
    // Opening the gate lets the waiting answer through within one poll.
    fake->open_gate("g");
    auto answered = pending.join_blocking();
    ASSERT_TRUE(answered.has_value());
    ASSERT_TRUE(*answered) << answered->error().message;
    EXPECT_EQ((*answered)->body, "through");
    EXPECT_EQ(fake->answers_left("/chat/completions"), 0u);
}

TEST_F(FakeProviderTest, FailAtEveryStepOfAStream) {
    const std::vector<SseEvent> events = {
        sse_json(canned::event_output_item_done(0, canned::responses_message("a"))),
        sse_json(canned::event_output_item_done(1, canned::responses_message("b"))),
        sse_json(canned::event_completed(canned::responses_answer({}))),
    };
    // The whole stream as the client should see it when nothing fails.
    const std::string whole = sse_text(events);
    auto fake = FakeProvider::start();
    const std::string url = fake->base_url() + "/v1/responses";
    fake->script("/v1/responses", sse_answer(events));
    ASSERT_EQ(stream(client(), post(url)).body, whole);
    const std::size_t total = fake->steps();
    // One head plus one piece per event.
    ASSERT_EQ(total, 4u);

    // A fresh server per case restarts step numbering at 1, so n aims at the same exchange each
    // time.
    for (const auto kind : {FailAt::Kind::Drop, FailAt::Kind::Stall, FailAt::Kind::Status}) {
        for (std::size_t n = 1; n <= total; ++n) {
            SCOPED_TRACE(::testing::Message() << "kind " << int(kind) << " step " << n);
            auto server = FakeProvider::start();
            server->script("/v1/responses", sse_answer(events));
            server->fail_at(FailAt{n, kind, 429, "3"});
            // Only a stall needs the client to give up, and only at the step it stalls on: a short
            // limit anywhere else could run out on a busy machine before the server took the answer.
            platform::HttpClientOptions limits;
            limits.request_timeout = kind == FailAt::Kind::Stall && n == 1 ? 300ms : 30s;
            limits.read_timeout = kind == FailAt::Kind::Stall ? 300ms : 30s;
            auto r = stream(*platform::HttpClient::create(limits), post(server->base_url() + "/v1/responses"));
            // Only a Status failure at the head produces a response. At later steps the head has
            // already gone out, so Status becomes a drop.
            if (n == 1 && kind == FailAt::Kind::Status) {
                // The injected status; the scripted stream waits for the retry.
                EXPECT_EQ(r.status, 429u);
                EXPECT_EQ(r.headers.get("Retry-After"), "3");
                EXPECT_EQ(server->answers_left("/v1/responses"), 1u);
                auto retry = stream(client(), post(server->base_url() + "/v1/responses"));
                EXPECT_EQ(retry.body, whole);
                continue;
            }
            // A cut stream is never a complete one: chunked framing ends in an error.
            ASSERT_TRUE(r.error) << r.body;
            EXPECT_LT(r.body.size(), whole.size());
            EXPECT_TRUE(whole.starts_with(r.body));
            // A failure at the head returns before the answer is taken, so it stays queued. Later
            // steps strike after it was consumed.
            EXPECT_EQ(server->answers_left("/v1/responses"), n == 1 ? 1u : 0u);
        }
    }
}

TEST_F(FakeProviderTest, PagedCatalogAnswersByTokenAndAgainAfterAFailure) {
    auto fake = FakeProvider::start();
    const std::string path(canned::kModelServicesPath);
    // The first page names the token that leads to the second page. The second page names none.
    const std::vector<json::value> pages = {
        canned::catalog_page("model_services", {canned::model_service("a.b.c")}, "t 1/2"),
        canned::catalog_page("model_services", {canned::model_service("d.e.f", std::vector<std::string>{"x"})}),
    };
    // Each page is cut after its fifth byte, so it is written in two pieces.
    fake->serve_pages(path, pages, {5});
    // A queued answer goes first.
    fake->script(path, text_answer(503, "busy"));
    auto get = [&](std::string query) {
        platform::HttpRequest r;
        r.url = fake->base_url() + path + query;
        return stream(client(), std::move(r));
    };
    EXPECT_EQ(get("?page_size=100").status, 503u);
    const struct {
        std::string query;
        unsigned status;
        std::string body;
    } cases[] = {
        {"?page_size=100", 200, platform::json::write_compact(pages[0])},
        {"?page_size=100&page_token=t%201%2F2", 200, platform::json::write_compact(pages[1])},
        {"?page_token=t+1/2", 200, platform::json::write_compact(pages[1])},
        {"?page_token=unknown", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = get(c.query);
        EXPECT_EQ(r.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        }
    }

    // The knob cuts the first page after its first piece; the page is answered whole again.
    const std::size_t before = fake->steps();
    FailAt cut_second_piece;
    cut_second_piece.step = before + 3;
    fake->fail_at(cut_second_piece);
    // Setting the knob clears any earlier hit.
    EXPECT_FALSE(fake->failure_hit());
    auto cut = get("?page_size=100");
    EXPECT_TRUE(cut.error);
    EXPECT_EQ(cut.body, platform::json::write_compact(pages[0]).substr(0, 5));
    const auto hit = fake->failure_hit();
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->step, before + 3);
    EXPECT_EQ(hit->target, path + "?page_size=100");
    // The hit is on a body piece, not the head.
    EXPECT_FALSE(hit->head);
    // Pages are not consumed, so the same request is answered in full again.
    EXPECT_EQ(get("?page_size=100").body, platform::json::write_compact(pages[0]));
}

TEST_F(FakeProviderTest, ServesHttpsWithTestCertificates) {
    FakeProviderOptions options;
    options.tls = make_test_certificates();
    auto fake = FakeProvider::start(options);
    ASSERT_TRUE(fake->base_url().starts_with("https://127.0.0.1:"));
    fake->script("/v1/messages", json_answer(200, canned::anthropic_answer({canned::anthropic_text("secure")})));
    // The client trusts only the test CA that signed the server's certificate.
    auto r = send(client(5s, options.tls->ca_pem), post(fake->base_url() + "/v1/messages", "{\"a\":1}"));
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_NE(r.body.find("secure"), std::string::npos);
    // The recorded body is the decrypted request.
    EXPECT_EQ(fake->requests().at(0).body, "{\"a\":1}");
    // An untrusting client is refused and nothing is answered.
    EXPECT_TRUE(send(client(5s, make_test_certificates().ca_pem), post(fake->base_url() + "/v1/messages")).error);
}

TEST_F(FakeProviderTest, ProgramServesItsScriptAndRecordsToAFile) {
    // The process id in the directory name keeps concurrent runs of this test apart.
    const auto dir = std::filesystem::path(ZORV_BINARY_DIR) / "testing" / "fake-provider" /
                     ("program_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto script = dir / "script.jsonl";
    const auto record = dir / "record.jsonl";
    // Clears a record left by an earlier run, since the server only appends to it.
    std::filesystem::remove(record);
    std::ofstream(script) << R"({"path":"/chat/completions","status":429,"headers":[["Retry-After","2"]],"body":"busy"})" "\n"
                          << R"({"path":"/chat/completions","json":{"ok":true}})" "\n"
                          << R"({"path":"/v1/responses","sse":[{"data":{"type":"response.completed"}},{"data":"[DONE]"}],"crlf":true})" "\n";

    platform::SpawnOptions spawn;
    spawn.program = std::string(ZORV_BINARY_DIR) + "/testing/fake-provider/fake_provider";
    // Step 5 is the first stream's head, because the two earlier exchanges take two steps each.
    spawn.args = {"--script", script.string(), "--record", record.string(), "--fail-at", "5:drop"};
    auto child = platform::Child::spawn(ex(), spawn);
    ASSERT_TRUE(child) << child.error().message;
    // The test reads the base URL from the program's first line of output.
    auto line = run(child->stdout_pipe->read_line());
    ASSERT_TRUE(line && *line) << "no base URL";
    const std::string base = **line;
    ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;

    auto c = client();
    auto busy = send(c, post(base + "/chat/completions", "first"));
    EXPECT_EQ(busy.status, 429u);
    EXPECT_EQ(busy.headers.get("Retry-After"), "2");
    EXPECT_EQ(busy.body, "busy");
    auto ok = send(c, post(base + "/chat/completions", "second"));
    EXPECT_EQ(ok.body, R"({"ok":true})");
    // Steps so far: 2 heads and 2 bodies; the stream's head is step 5 and is dropped.
    EXPECT_TRUE(stream(c, post(base + "/v1/responses")).error);
    // The dropped head left the stream's script queued, so this request gets it, with CRLF line
    // endings as scripted.
    auto events = stream(c, post(base + "/v1/responses"));
    EXPECT_EQ(events.body, "data: {\"type\":\"response.completed\"}\r\n\r\ndata: [DONE]\r\n\r\n");

    // The test expects the program to exit with status 0 once its stdin closes.
    child->stdin_pipe->close();
    auto status = run(child->wait());
    EXPECT_EQ(status.code, 0);

    std::ifstream in(record);
    std::vector<json::value> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(*platform::json::parse(l));
    // Four lines, because the dropped request is recorded too.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].at("body"), "first");
    EXPECT_EQ(lines[1].at("target"), "/chat/completions");
    EXPECT_EQ(lines[1].at("method"), "POST");
    std::filesystem::remove_all(dir);
}

// Rule answers: the round picks the rule, a capture that finds nothing passes to the next rule, and
// captured texts arrive escaped for JSON.
TEST(FakeProviderRules, RoundAndCapturesPickTheAnswer) {
    auto rules = read_chat_rules(R"js({"path": "/chat/completions", "rules": [
        {"round": 0, "captures": [{"name": "ID", "patterns": ["id=([0-9]+)"]}], "json": {"said": "first %ID% #%SEQ%"}},
        {"round": 0, "json": {"said": "no id"}},
        {"round": 1, "captures": [{"name": "OUT", "from": "tool", "patterns": ["out: (.*)"]}], "json": {"said": "%OUT%"}}]})js");
    // A parsed result pairs the path with its rules.
    ASSERT_TRUE(rules) << rules.error();
    EXPECT_EQ(rules->first, "/chat/completions");
    auto answer = [&](json::array messages) {
        RecordedRequest r;
        r.body = platform::json::write_compact(json::object{{"messages", std::move(messages)}});
        // The 4 passed here is what %SEQ% shows in the answer.
        auto a = chat_rule_answer(rules->second, r, 4);
        return a ? platform::json::parse(a->body)->at("said").as_string() : json::string("<none>");
    };
    const json::object user_a{{"role", "user"}, {"content", "id=1 then id=22"}};
    const json::object user_b{{"role", "user"}, {"content", json::array{json::object{{"type", "text"}, {"text", "plain"}}}}};
    const json::object assistant{{"role", "assistant"}, {"content", ""}};
    const json::object tool{{"role", "tool"}, {"content", "out: say \"hi\""}};
    // The cases expect the last match of a capture, so "id=1 then id=22" gives 22.
    EXPECT_EQ(answer({user_a}), "first 22 #4");
    EXPECT_EQ(answer({user_b}), "no id");
    // The tool output holds quotes. The answer still parses as JSON because the captured text is
    // escaped.
    EXPECT_EQ(answer({user_a, assistant, tool}), "say \"hi\"");
    // The cases expect no rule when the round does not match any rule.
    EXPECT_EQ(answer({user_a, assistant, tool, assistant, tool}), "<none>");
    // A new user message brings the round back to 0, and user_b has no id, so the second rule
    // answers.
    EXPECT_EQ(answer({user_a, assistant, tool, user_b}), "no id");
    // A rules document without a path is rejected.
    EXPECT_FALSE(read_chat_rules(R"({"rules": []})"));
}

// Each event of the history is answered once, oldest first, whichever user message showed it; a
// call whose result failed does not count as its answer.
TEST(FakeProviderRules, EachEventAnswersTheOldestEventNotYetAnswered) {
    auto rules = read_chat_rules(R"js({"path": "/chat/completions", "rules": [
        {"each_event": {"id": "Event ID: ([0-9a-f]+)", "answered": "re:([0-9a-f]+)", "answered_ok": "exit 0"},
         "captures": [{"name": "ROOT", "from": "event", "patterns": ["root=([0-9a-f]+)", "Event ID: ([0-9a-f]+)"]}],
         "delay_ms": 25, "json": {"said": "%EVENT% in %ROOT%"}},
        {"json": {"said": "done"}}]})js");
    ASSERT_TRUE(rules) << rules.error();
    auto user = [](std::string text) { return json::object{{"role", "user"}, {"content", std::move(text)}}; };
    auto call = [](std::string id, std::string event) {
        return json::object{{"role", "assistant"}, {"content", ""},
                            {"tool_calls", json::array{json::object{{"id", id}, {"type", "function"},
                                                                    {"function", json::object{{"name", "shell"}, {"arguments", "send re:" + event}}}}}}};
    };
    auto result = [](std::string id, std::string text) {
        return json::object{{"role", "tool"}, {"tool_call_id", std::move(id)}, {"content", std::move(text)}};
    };
    // Event aa has root ff. Event bb has no root line, so its ROOT falls to the second pattern and
    // becomes bb.
    const auto prompt = user("<zorv-events>\nEvent ID: aa\nParsed: root=ff\n\nEvent ID: bb\nKind: 9\n</zorv-events>");
    const auto steer = user("<new-message-arrived-while-you-were-working>\n</new-message-arrived-while-you-were-working>\n\n"
                            "<zorv-event>\nEvent ID: cc\n</zorv-event>");
    const auto parked = user("<what-you-were-working-on>\nEvent ID: aa\n</what-you-were-working-on>");
    struct Case {
        std::string name;
        json::array messages;
        std::string said;
    };
    const Case cases[] = {
        {"the oldest first, its root from its own lines", {prompt}, "aa in ff"},
        {"the next once the first is sent", {prompt, call("1", "aa"), result("1", "exit 0")}, "bb in bb"},
        {"a failed send is no answer", {prompt, call("1", "aa"), result("1", "exit 1")}, "aa in ff"},
        {"a steer's event after the prompt's",
         {prompt, call("1", "aa"), result("1", "exit 0"), call("2", "bb"), result("2", "exit 0"), steer}, "cc in cc"},
        {"all answered, shown again as parked work",
         {prompt, call("1", "aa"), result("1", "exit 0"), call("2", "bb"), result("2", "exit 0"), parked}, "done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedRequest r;
        r.body = platform::json::write_compact(json::object{{"messages", c.messages}});
        auto a = chat_rule_answer(rules->second, r, 1);
        ASSERT_TRUE(a);
        EXPECT_EQ(platform::json::parse(a->body)->at("said").as_string(), c.said);
        // Only the each_event rule carries the 25 ms delay; the "done" rule has none.
        EXPECT_EQ(a->delay_before_head, std::chrono::milliseconds(c.said == "done" ? 0 : 25));
    }
}

// With a group, one answer takes every event not answered of the oldest one's thread; an event
// without the group's mark is a thread of its own.
TEST(FakeProviderRules, EachEventWithAGroupAnswersAWholeThreadAtOnce) {
    auto rules = read_chat_rules(R"js({"path": "/chat/completions", "rules": [
        {"each_event": {"id": "Event ID: ([0-9a-f]+)", "answered": "re:([0-9a-f]+)", "group": "root=([0-9a-f]+)", "join": " re:"},
         "json": {"said": "re:%EVENTS%"}},
        {"json": {"said": "done"}}]})js");
    ASSERT_TRUE(rules) << rules.error();
    auto user = [](std::string text) { return json::object{{"role", "user"}, {"content", std::move(text)}}; };
    auto call = [](std::string id, std::string arguments) {
        return json::object{{"role", "assistant"}, {"content", ""},
                            {"tool_calls", json::array{json::object{{"id", id}, {"type", "function"},
                                                                    {"function", json::object{{"name", "shell"}, {"arguments", arguments}}}}}}};
    };
    // Events aa and cc share root ff, bb has no group mark, and dd has root ee.
    const auto prompt = user("Event ID: aa\nParsed: root=ff\n\nEvent ID: bb\n\nEvent ID: cc\nParsed: root=ff\n\n"
                             "Event ID: dd\nParsed: root=ee\n");
    const std::pair<json::array, std::string> cases[] = {
        {{prompt}, "re:aa re:cc"},
        {{prompt, call("1", "re:aa re:cc")}, "re:bb"},
        {{prompt, call("1", "re:aa re:cc"), call("2", "re:bb")}, "re:dd"},
        {{prompt, call("1", "re:aa re:cc"), call("2", "re:bb"), call("3", "re:dd")}, "done"},
    };
    for (const auto& [messages, said] : cases) {
        SCOPED_TRACE(said);
        RecordedRequest r;
        r.body = platform::json::write_compact(json::object{{"messages", messages}});
        auto a = chat_rule_answer(rules->second, r, 1);
        ASSERT_TRUE(a);
        EXPECT_EQ(platform::json::parse(a->body)->at("said").as_string(), said);
    }
}

}  // namespace
}  // namespace zorv::testing
