// The fake model provider as a program, for process-level tests of zorv_agent. Prints its base URL
// on one line of standard output, serves until standard input closes, then exits 0.
//
// Options:
//   --script FILE        answers to queue, one JSON object a line:
//                        {"path": "/v1/messages",            required
//                         "status": 200, "reason": "OK", "headers": [["Retry-After", "2"]],
//                         "body": "<text>" | "json": <value> | "sse": [{"data": <text or value>, "event": "x"}],
//                         "crlf": false, "framing": "length" | "chunked" | "close",
//                         "content_length": N, "splits": [N, ...], "delay_ms": N, "piece_delay_ms": N,
//                         "close_without_answer": true, "stall_after": N}
//   --respond FILE       rules for requests that find no queued answer (see ChatRule), one JSON
//                        object: {"path": "/chat/completions", "rules": [{"round": 0,
//                         "captures": [{"name": "THREAD", "from": "user", "patterns": ["..."]}],
//                         "each_event": {"id": "...", "answered": "...", "answered_ok": "..."},
//                         "delay_ms": N, "json": <answer with %THREAD%, %EVENT% and %SEQ%>}, ...]}
//   --record FILE        each request appended as one JSON line {method, target, headers, body, at_us}
//                        (at_us: wall time of its arrival in microseconds)
//   --fail-at N:KIND     fail step N: drop, stall, or an HTTP status such as 503 or 429
//   --tls-ca-out FILE    serve https with fresh test certificates; the CA's PEM is written here
#include <zorv/platform/json.hpp>
#include <zorv/testing/fake_provider.hpp>

#include <charconv>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace json = boost::json;
using namespace zorv::testing;

namespace {

[[noreturn]] void usage_error(const std::string& what) {
    std::cerr << "fake_provider: " << what << "\n";
    std::exit(2);
}

std::uint64_t number(const json::object& o, std::string_view key, std::uint64_t fallback) {
    const auto* v = o.if_contains(key);
    if (!v) return fallback;
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    if (v->is_uint64()) return v->get_uint64();
    usage_error("script: " + std::string(key) + " must be a non-negative integer");
}

std::string text(const json::value& v) {
    if (v.is_string()) return std::string(v.get_string());
    return zorv::platform::json::write_compact(v);
}

std::pair<std::string, ScriptedAnswer> read_answer(const json::object& o) {
    const auto* path = o.if_contains("path");
    if (!path || !path->is_string()) usage_error("script: every answer needs a \"path\" string");
    ScriptedAnswer a;
    if (const auto* sse = o.if_contains("sse")) {
        std::vector<SseEvent> events;
        for (const auto& e : sse->as_array()) {
            const auto& eo = e.as_object();
            events.push_back(SseEvent{text(eo.at("data")), eo.contains("event") ? text(eo.at("event")) : std::string()});
        }
        SseOptions options;
        options.crlf = o.contains("crlf") && o.at("crlf").as_bool();
        a = sse_answer(events, options);
    } else if (const auto* body = o.if_contains("json")) {
        a = json_answer(200, *body);
    } else if (const auto* body_text = o.if_contains("body")) {
        a.body = text(*body_text);
    }
    a.status = static_cast<unsigned>(number(o, "status", 200));
    if (const auto* r = o.if_contains("reason")) a.reason = text(*r);
    if (const auto* hs = o.if_contains("headers"))
        for (const auto& h : hs->as_array()) a.headers.emplace_back(text(h.as_array().at(0)), text(h.as_array().at(1)));
    if (const auto* f = o.if_contains("framing")) {
        const auto word = text(*f);
        if (word == "length") a.framing = ScriptedAnswer::Framing::Length;
        else if (word == "chunked") a.framing = ScriptedAnswer::Framing::Chunked;
        else if (word == "close") a.framing = ScriptedAnswer::Framing::UntilClose;
        else usage_error("script: unknown framing " + word);
    }
    if (o.contains("content_length")) a.content_length = number(o, "content_length", 0);
    if (const auto* s = o.if_contains("splits")) {
        a.splits.clear();
        for (const auto& cut : s->as_array()) a.splits.push_back(static_cast<std::size_t>(cut.to_number<std::uint64_t>()));
    }
    a.delay_before_head = std::chrono::milliseconds(number(o, "delay_ms", 0));
    a.delay_between_pieces = std::chrono::milliseconds(number(o, "piece_delay_ms", 0));
    a.close_without_answer = o.contains("close_without_answer") && o.at("close_without_answer").as_bool();
    if (o.contains("stall_after")) a.stall_after_bytes = number(o, "stall_after", 0);
    return {std::string(path->get_string()), std::move(a)};
}

std::pair<std::string, std::vector<ChatRule>> read_rules(const std::string& file) {
    std::ifstream in(file);
    if (!in) usage_error("cannot open " + file);
    const std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto rules = read_chat_rules(document);
    if (!rules) usage_error("respond: " + rules.error());
    return std::move(*rules);
}

FailAt read_fail_at(std::string_view spec) {
    const auto colon = spec.find(':');
    if (colon == std::string_view::npos) usage_error("--fail-at wants STEP:KIND");
    FailAt f;
    std::from_chars(spec.data(), spec.data() + colon, f.step);
    const auto kind = spec.substr(colon + 1);
    if (kind == "drop") {
        f.kind = FailAt::Kind::Drop;
    } else if (kind == "stall") {
        f.kind = FailAt::Kind::Stall;
    } else {
        f.kind = FailAt::Kind::Status;
        if (std::from_chars(kind.data(), kind.data() + kind.size(), f.status).ec != std::errc())
            usage_error("--fail-at: unknown kind " + std::string(kind));
    }
    if (f.step == 0) usage_error("--fail-at: steps count from 1");
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    FakeProviderOptions options;
    std::vector<std::pair<std::string, ScriptedAnswer>> answers;
    std::optional<FailAt> failure;
    std::vector<std::pair<std::string, std::vector<ChatRule>>> rules;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage_error("option " + arg + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--script") {
            std::ifstream in(value);
            if (!in) usage_error("cannot open " + value);
            std::string line;
            while (std::getline(in, line)) {
                if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
                auto parsed = zorv::platform::json::parse(line);
                if (!parsed || !parsed->is_object()) usage_error("script: not a JSON object: " + line);
                answers.push_back(read_answer(parsed->get_object()));
            }
        } else if (arg == "--respond") {
            rules.push_back(read_rules(value));
        } else if (arg == "--record") {
            options.record_file = value;
        } else if (arg == "--fail-at") {
            failure = read_fail_at(value);
        } else if (arg == "--tls-ca-out") {
            options.tls = make_test_certificates();
            std::ofstream(value) << options.tls->ca_pem;
        } else {
            usage_error("unknown option " + arg);
        }
    }
    auto fake = FakeProvider::start(std::move(options));
    for (auto& [path, answer] : answers) fake->script(path, std::move(answer));
    for (auto& [path, list] : rules) fake->respond(path, std::move(list));
    if (failure) fake->fail_at(*failure);
    std::cout << fake->base_url() << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    fake->stop();
    return 0;
}
