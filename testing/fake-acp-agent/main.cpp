// fake_acp_agent: a scriptable ACP agent on stdin/stdout for tests of the harness's ACP client.
//
// FAKE_ACP_SCENARIO names a JSON scenario file, FAKE_ACP_LOG a file that receives one JSON record
// per line: the start (pid, argv, cwd, environment), a started grandchild's pid with the pid of the
// agent that started it (so a test can wait for one agent's own grandchild), every line read
// from stdin byte for byte, and the client's answers to the agent's own requests.
//
// Scenario (every member optional):
//   "agentName": the agentInfo name (default: from argv[0], so that a symlink named after an
//       adapter — wenlo, codex-acp, claude-agent-acp, pelto-pi-acp, zorv-agent — poses as it)
//   "initialize": an answer script (below) for `initialize`; its default result names the agent
//   "methods": {"<method>": answer script, or a list used in turn (the last one repeats)}
//   "prompts": a list of answer scripts for `session/prompt`, used in turn (the last one repeats)
//   "promptsByText": a list of answer scripts, each with "contains": text; a prompt whose text items
//       hold that text take the first such script (every time) instead of the next of "prompts"
//   "startup": steps emitted at once on start
//   "between": steps emitted while no prompt runs (after "startup"); there "waitFile" and "sleepMs"
//       pause them without blocking the input, and a permission request waits for its answer
//   "grandchild": {"setsid": bool, "holdStdout": bool, "seconds": n} starts a sleeping grandchild;
//       with "daemon": true it double-forks in a session of its own, so its parent is gone at once
//   "ignoreEof": true keeps the agent running after its input ends
//   "pipeSize": n shrinks the stdin pipe (F_SETPIPE_SZ)
//   "stopReadingAfter": n stops reading stdin after n lines
//   "perStart": {"counter": path, "scenarios": [...]}: the k-th start of any agent sharing the
//       counter file (which each start lengthens by one byte) runs scenarios[k] instead (the last
//       one repeats), so the agents of one pool can each follow their own script
//   "failAt": {"step": n, "action": "exit" | "close_stdout" | "stall" | "garbage"}: at the n-th
//       message (each line read and each line written counts, from 1) exit with code 17, close
//       stdout, stop writing for good, or write an invalid UTF-8 line in place of that message.
//
// Answer script: "result" (or, for a prompt, "stopReason" and "usage"), "error" (any JSON, null
// included), "id" (answer under this id instead), "delayMs", "silent", "exit" (a code),
// "closeStdout", "steps" (emitted first), "stopReading". A prompt also takes "hold" (answer only
// when cancelled, or once the file "releaseFile" names exists, then answered as usual), "afterTurn"
// (steps added to the "between" steps once the answer is written or queued) and "onCancel": "cancelled" (default), "end_turn", "ignore" or "exit" (code 21), with
// "cancelDelayMs" delaying the answer to a cancel.
//
// Steps: {"update": {...}} a session/update of the prompt's session; {"wenloUpdate": {...}} or
// {"wenloParams": any} the usage extension; {"notify": m, "params": p}; {"request": m, "params": p,
// "id": i}; {"permission": [options], "id": i} a permission request, waiting for its answer;
// {"respond": message} any message as is; {"raw": text, "newline": bool}; {"rawHex": "c3 28"};
// {"lineOf": n} a notification line of exactly n bytes; {"burst": n} n keepalive updates;
// {"sleepMs": n}; {"waitFile": path} waits until the file exists; {"exit": code}; {"closeStdout": true}.
#include <zorv/platform/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace json = zorv::platform::json;
using Clock = std::chrono::steady_clock;

namespace {

std::string g_log_path;
json::value g_scenario = json::object();
std::string g_agent_name = "fake-acp-agent";

void log_record(const json::object& rec) {
    if (g_log_path.empty()) return;
    // One write per record on an appending descriptor: agents of one pool share the log, and a
    // stream's buffered writes of a long line would interleave with theirs.
    const std::string line = json::write_compact(rec) + '\n';
    const int fd = ::open(g_log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

const json::value* get(const json::value& v, std::string_view key) {
    const auto* o = v.if_object();
    return o ? o->if_contains(key) : nullptr;
}

std::int64_t int_of(const json::value* v, std::int64_t fallback) {
    if (!v) return fallback;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
    return fallback;
}

bool flag(const json::value& v, std::string_view key) {
    const auto* f = get(v, key);
    return f && f->is_bool() && f->get_bool();
}

std::string name_for_program(std::string base) {
    if (base == "claude-agent-acp") return "@agentclientprotocol/claude-agent-acp";
    if (base == "zorv_agent") return "zorv-agent";
    for (const char* known : {"wenlo", "codex-acp", "codex", "pelto-pi-acp", "zorv-agent", "claude-code-acp"})
        if (base == known) return base;
    return "fake-acp-agent";
}

struct Prompt {
    json::value id;
    std::string session_id;
    json::value script;
    std::vector<json::value> steps;
    std::size_t next = 0;
    Clock::time_point next_at{};
    std::optional<json::value> waiting_for;  // a permission request's id
    bool holding = false;
};

// The steps written between turns, and where they stand.
struct Between {
    std::vector<json::value> steps;
    std::size_t next = 0;
    Clock::time_point next_at{};
    std::optional<json::value> waiting_for;  // a permission request's id
    bool active() const { return next < steps.size() && !waiting_for; }
};

struct Delayed {
    Clock::time_point at;
    std::string line;
};

class Agent {
public:
    void run();

private:
    // Output.
    void write_raw(std::string bytes);
    void write_message(const json::value& msg) { write_raw(json::write_compact(msg)); }
    bool count_step();  // false when the failure knob swallowed this message
    void answer(const json::value& id, const json::value& script, const json::value& default_result);
    void answer_now(const json::value& id, const json::value& script, const json::value& default_result);

    // Input.
    void on_line(const std::string& line);
    void on_request(const std::string& method, const json::value& id, const json::value& msg);
    void on_cancel(const json::value& msg);
    const json::value& next_spec(std::string_view method);
    json::value default_result(const std::string& method, const json::value& msg);

    // Prompt scripts.
    void start_prompt(const json::value& id, const json::value& msg);
    const json::value* by_prompt_text(const json::value* items) const;
    void advance();
    void advance_between();
    bool released() const;
    bool run_step(const json::value& step);
    void finish_prompt(std::string_view stop_reason);
    json::value session_update(std::string_view method, json::value update);

    bool stdout_closed_ = false;
    bool stalled_ = false;
    bool reading_ = true;
    std::size_t lines_read_ = 0;
    std::uint64_t step_ = 0;
    std::uint64_t sessions_ = 0;
    std::uint64_t agent_requests_ = 0;
    std::size_t prompt_count_ = 0;
    std::map<std::string, std::size_t> method_uses_;
    std::optional<Prompt> prompt_;
    Between between_;
    bool in_between_ = false;
    std::string last_session_ = "sess-0";
    std::deque<Delayed> delayed_;
    std::string inbuf_;
};

bool Agent::count_step() {
    ++step_;
    const auto* fail = get(g_scenario, "failAt");
    if (!fail || int_of(get(*fail, "step"), 0) != static_cast<std::int64_t>(step_)) return true;
    const auto* action = get(*fail, "action");
    const std::string what = action && action->is_string() ? std::string(action->get_string()) : "exit";
    if (what == "exit") {
        log_record({{"event", "fail"}, {"action", what}, {"step", step_}});
        ::_exit(17);
    }
    log_record({{"event", "fail"}, {"action", what}, {"step", step_}});
    if (what == "close_stdout") {
        ::close(1);
        stdout_closed_ = true;
        return false;
    }
    if (what == "stall") {
        stalled_ = true;
        return false;
    }
    // garbage: a line no client can read.
    if (!stdout_closed_) {
        const char bad[] = "\xff\xfe garbage\n";
        [[maybe_unused]] auto n = ::write(1, bad, sizeof bad - 1);
    }
    return false;
}

void Agent::write_raw(std::string bytes) {
    if (!count_step() || stdout_closed_ || stalled_) return;
    bytes.push_back('\n');
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = ::write(1, rest.data(), rest.size());
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            stdout_closed_ = true;
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Agent::answer(const json::value& id, const json::value& script, const json::value& default_result) {
    if (flag(script, "silent")) return;
    if (const auto* code = get(script, "exit")) {
        log_record({{"event", "exit"}, {"code", *code}});
        ::_exit(static_cast<int>(int_of(code, 0)));
    }
    if (flag(script, "closeStdout")) {
        ::close(1);
        stdout_closed_ = true;
        return;
    }
    const auto delay = int_of(get(script, "delayMs"), 0);
    if (delay > 0) {
        json::object msg;
        // Built now, written later.
        msg["jsonrpc"] = "2.0";
        msg["id"] = get(script, "id") ? *get(script, "id") : id;
        if (const auto* e = get(script, "error")) msg["error"] = *e;
        else msg["result"] = get(script, "result") ? *get(script, "result") : default_result;
        delayed_.push_back(Delayed{Clock::now() + std::chrono::milliseconds(delay), json::write_compact(msg)});
        return;
    }
    answer_now(id, script, default_result);
}

void Agent::answer_now(const json::value& id, const json::value& script, const json::value& default_result) {
    json::object msg;
    msg["jsonrpc"] = "2.0";
    msg["id"] = get(script, "id") ? *get(script, "id") : id;
    if (const auto* e = get(script, "error")) msg["error"] = *e;
    else msg["result"] = get(script, "result") ? *get(script, "result") : default_result;
    write_message(msg);
    if (flag(script, "stopReading")) reading_ = false;
}

const json::value& Agent::next_spec(std::string_view method) {
    static const json::value empty = json::object();
    const json::value* script = nullptr;
    if (method == "initialize") script = get(g_scenario, "initialize");
    if (!script) {
        const auto* methods = get(g_scenario, "methods");
        script = methods ? get(*methods, method) : nullptr;
    }
    if (!script) return empty;
    if (const auto* list = script->if_array()) {
        if (list->empty()) return empty;
        auto& used = method_uses_[std::string(method)];
        const auto& s = (*list)[std::min(used, list->size() - 1)];
        ++used;
        return s;
    }
    return *script;
}

json::value Agent::default_result(const std::string& method, const json::value& msg) {
    if (method == "initialize") {
        json::object info{{"name", g_agent_name}, {"version", "0.0.1"}};
        return json::object{{"protocolVersion", 2}, {"agentInfo", info}, {"agentCapabilities", json::object()},
                            {"authMethods", json::array()}};
    }
    if (method == "session/new") return json::object{{"sessionId", "sess-" + std::to_string(++sessions_)}};
    if (method == "_session/steering") return json::object{{"outcome", "injected"}};
    (void)msg;
    return json::object();
}

json::value Agent::session_update(std::string_view method, json::value update) {
    const std::string sid = prompt_ ? prompt_->session_id : in_between_ ? last_session_ : "sess-0";
    json::object params{{"sessionId", sid}, {"update", std::move(update)}};
    return json::object{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

bool Agent::run_step(const json::value& step) {
    if (const auto* u = get(step, "update")) {
        write_message(session_update("session/update", *u));
    } else if (const auto* w = get(step, "wenloUpdate")) {
        write_message(session_update("_wenlo/unstable/session/update", *w));
    } else if (const auto* p = get(step, "wenloParams")) {
        write_message(json::object{{"jsonrpc", "2.0"}, {"method", "_wenlo/unstable/session/update"}, {"params", *p}});
    } else if (const auto* m = get(step, "notify")) {
        json::object msg{{"jsonrpc", "2.0"}, {"method", *m}};
        if (const auto* params = get(step, "params")) msg["params"] = *params;
        write_message(msg);
    } else if (const auto* r = get(step, "request")) {
        json::object msg{{"jsonrpc", "2.0"}, {"method", *r}};
        msg["id"] = get(step, "id") ? *get(step, "id") : json::value("agent-" + std::to_string(++agent_requests_));
        if (const auto* params = get(step, "params")) msg["params"] = *params;
        write_message(msg);
    } else if (const auto* options = get(step, "permission")) {
        const json::value id =
            get(step, "id") ? *get(step, "id") : json::value("perm-" + std::to_string(++agent_requests_));
        json::object params{{"sessionId", prompt_ ? prompt_->session_id : in_between_ ? last_session_ : "sess-0"},
                            {"toolCall", json::object{{"toolCallId", "tc-perm"}, {"title", "run something"}}},
                            {"options", *options}};
        write_message(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", "session/request_permission"},
                                   {"params", std::move(params)}});
        if (prompt_ && !flag(step, "noWait")) {
            prompt_->waiting_for = id;
            return false;
        }
        if (in_between_ && !flag(step, "noWait")) between_.waiting_for = id;
    } else if (const auto* msg = get(step, "respond")) {
        write_message(*msg);
    } else if (const auto* raw = get(step, "raw")) {
        std::string text(raw->get_string());
        if (const auto* nl = get(step, "newline"); nl && nl->is_bool() && !nl->get_bool()) {
            if (count_step() && !stdout_closed_ && !stalled_) {
                [[maybe_unused]] auto n = ::write(1, text.data(), text.size());
            }
        } else {
            write_raw(std::move(text));
        }
    } else if (const auto* hex = get(step, "rawHex")) {
        std::string bytes;
        std::string_view h(hex->get_string());
        for (std::size_t i = 0; i + 1 < h.size();) {
            if (h[i] == ' ') {
                ++i;
                continue;
            }
            bytes.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
            i += 2;
        }
        write_raw(std::move(bytes));
    } else if (const auto* n = get(step, "lineOf")) {
        const std::string head = R"({"jsonrpc":"2.0","method":"fake/padding","params":")";
        const std::string tail = R"("})";
        const auto total = static_cast<std::size_t>(int_of(n, 0));
        std::string line = head;
        if (total > head.size() + tail.size()) line.append(total - head.size() - tail.size(), 'a');
        line += tail;
        write_raw(std::move(line));
    } else if (const auto* b = get(step, "burst")) {
        for (std::int64_t i = 0; i < int_of(b, 0); ++i)
            write_message(session_update("session/update", json::object{{"sessionUpdate", "keepalive"}}));
    } else if (const auto* w = get(step, "waitFile")) {
        const std::string path = w->is_string() ? std::string(w->get_string()) : "";
        if (!std::filesystem::exists(path)) {
            if (!prompt_) {
                while (!std::filesystem::exists(path)) ::usleep(20'000);
                return true;
            }
            --prompt_->next;  // looked at again after the pause
            prompt_->next_at = Clock::now() + std::chrono::milliseconds(20);
            return false;
        }
    } else if (const auto* s = get(step, "sleepMs")) {
        if (prompt_) prompt_->next_at = Clock::now() + std::chrono::milliseconds(int_of(s, 0));
        else ::usleep(static_cast<useconds_t>(int_of(s, 0) * 1000));
        return false;
    } else if (const auto* code = get(step, "exit")) {
        log_record({{"event", "exit"}, {"code", *code}});
        ::_exit(static_cast<int>(int_of(code, 0)));
    } else if (flag(step, "closeStdout")) {
        ::close(1);
        stdout_closed_ = true;
    }
    return true;
}

void Agent::start_prompt(const json::value& id, const json::value& msg) {
    static const json::value empty = json::object();
    const auto* prompts = get(g_scenario, "prompts");
    const json::value* script = &empty;
    const auto* params = get(msg, "params");
    const json::value* by_text = by_prompt_text(params ? get(*params, "prompt") : nullptr);
    if (by_text) {
        script = by_text;
    } else {
        if (prompts && prompts->is_array() && !prompts->get_array().empty()) {
            const auto& list = prompts->get_array();
            script = &list[std::min(prompt_count_, list.size() - 1)];
        }
        ++prompt_count_;
    }
    Prompt p;
    p.id = id;
    const auto* sid = params ? get(*params, "sessionId") : nullptr;
    p.session_id = sid && sid->is_string() ? std::string(sid->get_string()) : "";
    if (!p.session_id.empty()) last_session_ = p.session_id;
    p.script = *script;
    if (const auto* steps = get(*script, "steps"); steps && steps->is_array())
        p.steps.assign(steps->get_array().begin(), steps->get_array().end());
    p.next_at = Clock::now();
    prompt_ = std::move(p);
}

const json::value* Agent::by_prompt_text(const json::value* items) const {
    const auto* specs = get(g_scenario, "promptsByText");
    if (!specs || !specs->is_array() || !items || !items->is_array()) return nullptr;
    std::string text;
    for (const auto& item : items->get_array())
        if (const auto* t = get(item, "text"); t && t->is_string()) text += std::string(t->get_string()) + "\n";
    for (const auto& script : specs->get_array())
        if (const auto* c = get(script, "contains"); c && c->is_string() && text.find(c->get_string()) != std::string::npos)
            return &script;
    return nullptr;
}

void Agent::finish_prompt(std::string_view stop_reason) {
    Prompt p = std::move(*prompt_);
    prompt_.reset();
    json::object result{{"stopReason", stop_reason}};
    if (const auto* usage = get(p.script, "usage")) result["usage"] = *usage;
    answer(p.id, p.script, result);
    if (const auto* after = get(p.script, "afterTurn"); after && after->is_array())
        between_.steps.insert(between_.steps.end(), after->get_array().begin(), after->get_array().end());
}

bool Agent::released() const {
    const auto* file = get(prompt_->script, "releaseFile");
    return file && file->is_string() && std::filesystem::exists(std::string(file->get_string()));
}

void Agent::advance_between() {
    while (!prompt_ && between_.active() && Clock::now() >= between_.next_at) {
        const json::value step = between_.steps[between_.next];
        if (const auto* w = get(step, "waitFile")) {
            if (!w->is_string() || !std::filesystem::exists(std::string(w->get_string()))) {
                between_.next_at = Clock::now() + std::chrono::milliseconds(20);
                return;
            }
            ++between_.next;
            continue;
        }
        ++between_.next;
        if (const auto* ms = get(step, "sleepMs")) {
            between_.next_at = Clock::now() + std::chrono::milliseconds(int_of(ms, 0));
            continue;
        }
        in_between_ = true;
        run_step(step);
        in_between_ = false;
    }
}

void Agent::advance() {
    if (prompt_ && prompt_->holding && released()) prompt_->holding = false;
    while (prompt_ && !prompt_->waiting_for && !prompt_->holding && Clock::now() >= prompt_->next_at) {
        if (prompt_->next < prompt_->steps.size()) {
            const json::value step = prompt_->steps[prompt_->next++];
            run_step(step);
            continue;
        }
        if (flag(prompt_->script, "hold") && !released()) {
            prompt_->holding = true;
            break;
        }
        const auto* reason = get(prompt_->script, "stopReason");
        finish_prompt(reason && reason->is_string() ? std::string_view(reason->get_string()) : "end_turn");
    }
}

void Agent::on_cancel(const json::value& msg) {
    if (!prompt_) return;
    const auto* on = get(prompt_->script, "onCancel");
    const std::string mode = on && on->is_string() ? std::string(on->get_string()) : "cancelled";
    if (mode == "ignore") return;
    (void)msg;
    if (mode == "exit") {
        log_record({{"event", "exit"}, {"code", 21}});
        ::_exit(21);
    }
    if (const auto* delay = get(prompt_->script, "cancelDelayMs")) {
        json::object script = prompt_->script.as_object();
        script["delayMs"] = *delay;
        prompt_->script = std::move(script);
    }
    finish_prompt(mode);
}

void Agent::on_request(const std::string& method, const json::value& id, const json::value& msg) {
    if (method == "session/prompt") {
        start_prompt(id, msg);
        return;
    }
    const json::value& script = next_spec(method);
    const bool known = method == "initialize" || method == "authenticate" || method.starts_with("session/") ||
                       method == "_wenlo/unstable/session/steer" || method == "_session/steering" ||
                       method == "_wenlo/unstable/session/system-prompt/set";
    const auto* methods = get(g_scenario, "methods");
    if (!known && !(methods && get(*methods, method))) {
        json::object error{{"code", -32601}, {"message", "Method not found: " + method}};
        write_message(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}});
        return;
    }
    if (const auto* steps = get(script, "steps"); steps && steps->is_array())
        for (const auto& s : steps->get_array()) run_step(s);
    answer(id, script, default_result(method, msg));
}

void Agent::on_line(const std::string& line) {
    log_record({{"event", "recv"}, {"line", line}});
    if (!count_step()) return;
    auto parsed = json::parse(line);
    if (!parsed) return;
    const json::value& msg = *parsed;
    const auto* method = get(msg, "method");
    const auto* id = get(msg, "id");
    if (!method) {
        // An answer to one of our requests.
        log_record({{"event", "answer"}, {"id", id ? *id : json::value()}, {"message", msg}});
        if (prompt_ && prompt_->waiting_for && id && *id == *prompt_->waiting_for) prompt_->waiting_for.reset();
        if (between_.waiting_for && id && *id == *between_.waiting_for) between_.waiting_for.reset();
        return;
    }
    if (!method->is_string()) return;
    const std::string name(method->get_string());
    if (name == "session/cancel") {
        on_cancel(msg);
        return;
    }
    if (id) on_request(name, *id, msg);
}

void Agent::run() {
    if (const auto* startup = get(g_scenario, "startup"); startup && startup->is_array())
        for (const auto& s : startup->get_array()) run_step(s);
    if (const auto* between = get(g_scenario, "between"); between && between->is_array())
        between_.steps.assign(between->get_array().begin(), between->get_array().end());
    const auto stop_after = int_of(get(g_scenario, "stopReadingAfter"), -1);
    for (;;) {
        advance();
        advance_between();
        auto now = Clock::now();
        while (!delayed_.empty() && delayed_.front().at <= now) {
            write_raw(std::move(delayed_.front().line));
            delayed_.pop_front();
        }
        int timeout = -1;
        auto consider = [&](Clock::time_point at) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
            const int t = static_cast<int>(std::max<std::int64_t>(ms, 0));
            timeout = timeout < 0 ? t : std::min(timeout, t);
        };
        if (!delayed_.empty()) consider(delayed_.front().at);
        if (prompt_ && !prompt_->waiting_for && !prompt_->holding) consider(prompt_->next_at);
        if (prompt_ && prompt_->holding && get(prompt_->script, "releaseFile")) consider(now + std::chrono::milliseconds(20));
        if (!prompt_ && between_.active()) consider(between_.next_at);
        pollfd fd{0, POLLIN, 0};
        const int n = ::poll(&fd, reading_ ? 1 : 0, timeout);
        if (n <= 0 || !reading_) continue;
        char buf[65536];
        const ssize_t got = ::read(0, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            log_record({{"event", "eof"}});
            if (flag(g_scenario, "ignoreEof")) {
                reading_ = false;
                continue;
            }
            return;
        }
        inbuf_.append(buf, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t nl; (nl = inbuf_.find('\n', start)) != std::string::npos; start = nl + 1) {
            on_line(inbuf_.substr(start, nl - start));
            ++lines_read_;
            if (stop_after >= 0 && lines_read_ >= static_cast<std::size_t>(stop_after)) reading_ = false;
            if (!reading_) break;
        }
        inbuf_.erase(0, start);
    }
}

void start_grandchild(const json::value& script) {
    const bool own_session = flag(script, "setsid");
    const bool hold_stdout = flag(script, "holdStdout");
    const bool daemon = flag(script, "daemon");
    const auto seconds = int_of(get(script, "seconds"), 120);
    const pid_t agent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (own_session || daemon) ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        if (!hold_stdout) ::dup2(null, 1);
        if (daemon) {
            // The middle process logs the daemon and leaves it without a parent.
            const pid_t d = ::fork();
            if (d > 0) {
                log_record({{"event", "grandchild"}, {"pid", d}, {"agent", agent}});
                ::_exit(0);
            }
            if (d < 0) ::_exit(1);
        }
        ::sleep(static_cast<unsigned>(seconds));
        ::_exit(0);
    }
    if (pid > 0 && !daemon) log_record({{"event", "grandchild"}, {"pid", pid}, {"agent", agent}});
    if (pid > 0 && daemon) ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGCHLD, SIG_IGN);  // grandchildren are not waited for
    if (const char* log = std::getenv("FAKE_ACP_LOG")) g_log_path = log;
    if (const char* path = std::getenv("FAKE_ACP_SCENARIO")) {
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto parsed = json::parse(text);
        if (!parsed) {
            std::fprintf(stderr, "fake_acp_agent: bad scenario %s: %s\n", path, parsed.error().message.c_str());
            return 2;
        }
        g_scenario = std::move(*parsed);
    }
    if (const auto* per_start = get(g_scenario, "perStart")) {
        const auto* counter = get(*per_start, "counter");
        const auto* list = get(*per_start, "scenarios");
        if (!counter || !counter->is_string() || !list || !list->is_array() || list->get_array().empty()) {
            std::fprintf(stderr, "fake_acp_agent: perStart needs a counter path and scenarios\n");
            return 2;
        }
        // One byte per start, appended atomically: the file's length after the write numbers this start.
        const int fd = ::open(std::string(counter->get_string()).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, "x", 1) != 1) return 2;
        const off_t length = ::lseek(fd, 0, SEEK_END);
        ::close(fd);
        const auto& scenarios = list->get_array();
        const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(length - 1), scenarios.size() - 1);
        json::value chosen = scenarios[k];
        g_scenario = std::move(chosen);
    }
    g_agent_name = name_for_program(std::filesystem::path(argv[0]).filename().string());
    if (const auto* name = get(g_scenario, "agentName"); name && name->is_string()) g_agent_name = name->get_string();

    json::array args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    json::object env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        const auto eq = kv.find('=');
        if (eq != std::string_view::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    std::error_code ec;
    log_record({{"event", "start"}, {"pid", ::getpid()}, {"pgid", ::getpgrp()}, {"argv", args},
                {"cwd", std::filesystem::current_path(ec).string()}, {"env", env}});
    if (const auto* size = get(g_scenario, "pipeSize")) ::fcntl(0, F_SETPIPE_SZ, static_cast<int>(int_of(size, 4096)));
    if (const auto* g = get(g_scenario, "grandchild")) start_grandchild(*g);

    Agent agent;
    agent.run();
    return 0;
}
