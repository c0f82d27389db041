// A scripted MCP server on standard input and output (JSON-RPC 2.0, one message a line) for tests.
//
// Options (a scenario file holds the same settings as JSON, see below):
//   --scenario FILE     read the settings from FILE first; later options override them
//   --tools a,b,c       tools offered by tools/list (default: echo,fail,error,slow,crash,notify,
//                       roundtrip,cancelled,env,state)
//   --page-size N       tools per tools/list page (default: all on one page)
//   --no-init-reply     read initialize but never answer it
//   --exit-on-init N    exit with code N on initialize, without answering
//   --exit-at-start N   exit with code N before reading anything
//   --list-error        answer tools/list with a JSON-RPC error
//   --description-bytes N   each tool's description is N bytes of 'd'
//   --record DIR        write argv, cwd, env and pid to DIR (files of those names, JSON or text) at
//                       start, append every notifications/cancelled as "id:reason" to
//                       DIR/cancelled, and the method of every message received (with the tool
//                       name for tools/call) to DIR/received, one a line
//   --state FILE        count the starts in FILE; start k offers toolsByStart[k-1] (the last entry
//                       once k passes the list)
//   --fail-starts-from K   with --state: the K-th start and every later one exit at once (code 1)
//   --grandchild        start a child of our own that sleeps in our process group; its pid goes to
//                       DIR/grandchild when --record is given
//   --fail-at N:MODE    fail at the N-th message received (1 = the first line), instead of handling
//                       it: exit (code 3), close (close stdout, keep reading), stall (answer nothing
//                       more), garbage (answer with a line that is not JSON, then go on)
// FAKE_MCP_TOOLS, when set, replaces the default tool list the same way as --tools; FAKE_MCP_FAIL_AT
// sets --fail-at (for servers started without arguments). Started under the
// name `zorv_shell` (a link, as the harness starts its MCP command without arguments), the default
// tool list is the shell tool alone.
//
// Scenario file: {"tools": [<name> | {"name", "description", "descriptionBytes", "schemaBytes"}],
//   "toolsByStart": [[...], ...], "pageSize", "init": "reply"|"silent"|"exit", "listError",
//   "failAt": "N:MODE", "record", "state", "failStartsFrom", "grandchild", "descriptionBytes",
//   "behaviors": {"<tool>": {"text", "texts": [...], "content": [...], "delayMs", "isError",
//                            "hang", "exit", "error"} | {"sequence": [<behaviour>, ...]}}}
// A sequence applies its behaviours to the tool's calls in turn, the last one to every later call.
// A tool with `schemaBytes` has an input schema whose compact JSON is exactly that long.
// A behaviour entry decides what a call of that tool does, whatever its name; otherwise the name
// does.
//
// Tools, by name (any name may be called, listed or not):
//   echo       text: the compact JSON of the arguments
//   parts      one text item per string of arguments.texts
//   content    the items of arguments.content, as given (images, audio, resource links, ...)
//   big        text: arguments.bytes bytes of 'b' (one long answer line)
//   fail       result with isError true and the text "failed"
//   error      JSON-RPC error -32000 "tool exploded"
//   slow       answers "slow done" after arguments.ms milliseconds (never, without ms)
//   hang       never answers
//   crash      the server exits with code 3 without answering
//   wrong_type answers with a tools/list result instead of a tool result
//   raw        answers with the bytes of arguments.hex (hexadecimal, any bytes), every "%ID%" in them
//              replaced by the request's id, as one line
//   no_result  answers with neither result nor error
//   notify     sends notifications/message first, then answers "notified"
//   roundtrip  sends a ping request to the client, answers "pong: <result JSON>" once it replies
//   cancelled  text: the notifications/cancelled seen so far, "id:reason" joined by ","
//   env        text: the value of the variable arguments.name, or "<unset>"
//   state      text: "initialized=<true|false>"
//   shell      runs arguments.command with /bin/sh -c in the server's working directory (stdin
//              /dev/null, its own process group), within arguments.timeout_ms (else
//              FAKE_MCP_SHELL_TIMEOUT_MS, else 30000); text: its output (stdout and stderr, at most
//              1 MiB) followed by "[exit code: N]", or "[timed out after N ms]" once the group was
//              killed; isError unless the exit code is 0. With FAKE_MCP_SHELL_STAMPS=FILE, each
//              call appends "<request id> <wall time in ns>" to FILE once its command has started
//   other      JSON-RPC error -32602 "unknown tool: <name>"
#include <boost/json/src.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace json = boost::json;

namespace {

struct ToolSpec {
    std::string name;
    std::optional<std::string> description;
    std::size_t description_bytes = 0;
    std::size_t schema_bytes = 0;
};

struct Options {
    std::vector<ToolSpec> tools;
    std::vector<std::vector<ToolSpec>> tools_by_start;
    std::size_t page_size = 0;
    std::string init = "reply";
    int init_exit_code = 1;
    std::optional<int> exit_at_start;
    bool list_error = false;
    std::size_t description_bytes = 0;
    std::size_t fail_at = 0;
    std::string fail_mode;
    std::map<std::string, json::object> behaviors;
    std::string record_dir;
    std::string state_file;
    std::size_t fail_starts_from = 0;
    bool grandchild = false;
};

std::mutex out_mutex;
std::mutex state_mutex;
std::condition_variable state_cv;
bool initialized = false;
std::vector<std::string> cancelled;
std::optional<json::value> ping_reply;
std::map<std::string, std::size_t> calls_by_tool;
Options opts;

void send(const json::value& v) {
    std::lock_guard lock(out_mutex);
    std::cout << json::serialize(v) << "\n" << std::flush;
}

void result(const json::value& id, json::value r) {
    send(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(r)}});
}

void error(const json::value& id, int code, const std::string& message) {
    send(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

json::object text_item(const std::string& text) { return json::object{{"type", "text"}, {"text", text}}; }

json::value text_result(const std::string& text, bool is_error = false) {
    json::object r{{"content", json::array{text_item(text)}}};
    if (is_error) r["isError"] = true;
    return r;
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

std::vector<ToolSpec> named(const std::vector<std::string>& names) {
    std::vector<ToolSpec> out;
    for (const auto& n : names) out.push_back(ToolSpec{n, std::nullopt, 0, 0});
    return out;
}

std::vector<ToolSpec> tool_specs(const json::array& list) {
    std::vector<ToolSpec> out;
    for (const auto& t : list) {
        ToolSpec spec;
        if (t.is_string()) {
            spec.name = std::string(t.as_string());
        } else {
            const auto& o = t.as_object();
            spec.name = std::string(o.at("name").as_string());
            if (auto* d = o.if_contains("description")) spec.description = std::string(d->as_string());
            if (auto* n = o.if_contains("descriptionBytes")) spec.description_bytes = n->to_number<std::size_t>();
            if (auto* n = o.if_contains("schemaBytes")) spec.schema_bytes = n->to_number<std::size_t>();
        }
        out.push_back(std::move(spec));
    }
    return out;
}

void read_scenario(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    const auto doc = json::parse(ss.str()).as_object();
    if (auto* v = doc.if_contains("tools")) opts.tools = tool_specs(v->as_array());
    if (auto* v = doc.if_contains("toolsByStart")) {
        for (const auto& set : v->as_array()) opts.tools_by_start.push_back(tool_specs(set.as_array()));
    }
    if (auto* v = doc.if_contains("pageSize")) opts.page_size = v->to_number<std::size_t>();
    if (auto* v = doc.if_contains("init")) opts.init = std::string(v->as_string());
    if (auto* v = doc.if_contains("listError")) opts.list_error = v->as_bool();
    if (auto* v = doc.if_contains("descriptionBytes")) opts.description_bytes = v->to_number<std::size_t>();
    if (auto* v = doc.if_contains("record")) opts.record_dir = std::string(v->as_string());
    if (auto* v = doc.if_contains("state")) opts.state_file = std::string(v->as_string());
    if (auto* v = doc.if_contains("grandchild")) opts.grandchild = v->as_bool();
    if (auto* v = doc.if_contains("failStartsFrom")) opts.fail_starts_from = v->to_number<std::size_t>();
    if (auto* v = doc.if_contains("failAt")) {
        const std::string s(v->as_string());
        const auto colon = s.find(':');
        opts.fail_at = std::stoul(s.substr(0, colon));
        opts.fail_mode = colon == std::string::npos ? "exit" : s.substr(colon + 1);
    }
    if (auto* v = doc.if_contains("behaviors")) {
        for (const auto& [name, b] : v->as_object()) opts.behaviors[std::string(name)] = b.as_object();
    }
}

void write_file(const std::string& name, const std::string& text, bool append = false) {
    if (opts.record_dir.empty()) return;
    std::ofstream out(opts.record_dir + "/" + name, append ? std::ios::app : std::ios::trunc);
    out << text;
}

void record_start(int argc, char** argv) {
    json::array args;
    for (int i = 0; i < argc; ++i) args.push_back(json::string(argv[i]));
    write_file("argv", json::serialize(args));
    char cwd[4096];
    write_file("cwd", ::getcwd(cwd, sizeof cwd) ? cwd : "");
    json::object env;
    for (char** e = environ; e && *e; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    write_file("env", json::serialize(env));
    write_file("pid", std::to_string(::getpid()));
}

// The start count from the state file, raised by one and written back.
std::size_t count_start() {
    std::size_t n = 0;
    {
        std::ifstream in(opts.state_file);
        in >> n;
    }
    std::ofstream(opts.state_file, std::ios::trunc) << ++n;
    return n;
}

void start_grandchild() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Holds none of our pipes, so our own end still shows as the end of the output.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        for (;;) ::pause();
    }
    write_file("grandchild", std::to_string(pid));
}

json::object input_schema(const ToolSpec& t) {
    if (t.name == "shell" && t.schema_bytes == 0)
        return json::object{{"type", "object"},
                            {"properties",
                             {{"command", {{"type", "string"}, {"description", "The command line, run with /bin/sh -c"}}},
                              {"timeout_ms", {{"type", "integer"}, {"description", "Time limit in milliseconds"}}}}},
                            {"required", json::array{"command"}}};
    json::object schema{{"type", "object"}};
    if (t.schema_bytes == 0) return schema;
    const std::size_t base = json::serialize(json::object{{"type", "object"}, {"description", ""}}).size();
    schema["description"] = std::string(t.schema_bytes > base ? t.schema_bytes - base : 0, 'x');
    return schema;
}

constexpr std::size_t kShellOutputCap = 1 << 20;

long shell_time_limit_ms(const json::object& args) {
    if (auto* t = args.if_contains("timeout_ms"); t && (t->is_int64() || t->is_uint64()) && t->to_number<long>() > 0)
        return t->to_number<long>();
    if (const char* env = std::getenv("FAKE_MCP_SHELL_TIMEOUT_MS")) {
        const long ms = std::strtol(env, nullptr, 10);
        if (ms > 0) return ms;
    }
    return 30000;
}

// Appends "<id> <wall ns>" to FAKE_MCP_SHELL_STAMPS's file: a benchmark times the road to the
// command without running a clock program inside it, which would add a process start to the road.
void stamp_shell_start(const json::value& id) {
    const char* file = std::getenv("FAKE_MCP_SHELL_STAMPS");
    if (!file || !*file) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    static std::mutex stamps_mutex;
    std::lock_guard lock(stamps_mutex);
    std::ofstream(file, std::ios::app) << json::serialize(id) << ' ' << ns.count() << '\n';
}

// Starts `/bin/sh -c command` writing to `out`; its pid, or -1. vfork: copying this process's page
// tables for a child that execs at once costs more than the rest of a short command. The child only
// makes system calls before exec.
[[gnu::noinline]] pid_t start_shell(const char* command, int out) {
    const pid_t pid = ::vfork();
    if (pid != 0) return pid;
    ::setpgid(0, 0);
    // Its own group keeps a time limit's kill to the command; this keeps a server that is gone from
    // leaving it behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    ::_exit(127);
}

// The command's output and how it ended; the whole process group goes when the limit passes, so a
// command that leaves children behind cannot hold the answer back.
json::value run_shell(const json::value& id, const json::object& args) {
    const auto* command = args.if_contains("command");
    if (!command || !command->is_string()) return text_result("shell: arguments.command must be a string", true);
    const long limit_ms = shell_time_limit_ms(args);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return text_result("shell: cannot make a pipe", true);
    const std::string cmd(command->as_string());
    const pid_t pid = start_shell(cmd.c_str(), out[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return text_result("shell: cannot fork", true);
    }
    ::close(out[1]);
    stamp_shell_start(id);
    // Readable once the child has ended, so the wait below needs no polling interval.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    std::string output;
    bool timed_out = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    auto left_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    };
    for (;;) {
        const auto left = left_ms();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long>(left, 1000))) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        if (output.size() < kShellOutputCap)
            output.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kShellOutputCap - output.size()));
    }
    ::close(out[0]);
    if (timed_out) ::kill(-pid, SIGKILL);
    int status = 0;
    if (!timed_out) {
        // The output closed; the shell itself may still be running (it closed its streams).
        for (;;) {
            if (::waitpid(pid, &status, WNOHANG) != 0) break;
            const auto left = left_ms();
            if (left <= 0) {
                timed_out = true;
                ::kill(-pid, SIGKILL);
                break;
            }
            if (exited >= 0) {
                pollfd p{exited, POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(std::min<long>(left, 1000)));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    if (exited >= 0) ::close(exited);
    if (timed_out) {
        ::waitpid(pid, &status, 0);
        return text_result(output + "[timed out after " + std::to_string(limit_ms) + " ms]", true);
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (!output.empty() && output.back() != '\n') output.push_back('\n');
    return text_result(output + "[exit code: " + std::to_string(code) + "]", code != 0);
}

// `nth`: how many calls of this tool came before this one (counted in arrival order).
void call_behavior(const json::value& id, std::size_t nth, const json::object& spec) {
    const json::object* chosen = &spec;
    if (auto* seq = spec.if_contains("sequence")) {
        const auto& list = seq->as_array();
        chosen = &list[std::min(nth, list.size() - 1)].as_object();
    }
    const json::object& b = *chosen;
    if (auto* ms = b.if_contains("delayMs")) std::this_thread::sleep_for(std::chrono::milliseconds(ms->to_number<long>()));
    if (b.contains("hang") && b.at("hang").as_bool()) return;
    if (b.contains("exit") && b.at("exit").as_bool()) std::_Exit(3);
    if (auto* e = b.if_contains("error")) return error(id, -32000, std::string(e->as_string()));
    json::array content;
    if (auto* t = b.if_contains("text")) content.push_back(text_item(std::string(t->as_string())));
    if (auto* ts = b.if_contains("texts")) {
        for (const auto& t : ts->as_array()) content.push_back(text_item(std::string(t.as_string())));
    }
    if (auto* c = b.if_contains("content")) {
        for (const auto& item : c->as_array()) content.push_back(item);
    }
    json::object r{{"content", std::move(content)}};
    if (b.contains("isError") && b.at("isError").as_bool()) r["isError"] = true;
    result(id, std::move(r));
}

void call_tool(json::value id, std::string name, json::object args, std::size_t nth) {
    if (auto it = opts.behaviors.find(name); it != opts.behaviors.end()) return call_behavior(id, nth, it->second);
    if (name == "echo") return result(id, text_result(json::serialize(args)));
    if (name == "parts") {
        json::array content;
        if (auto* ts = args.if_contains("texts")) {
            for (const auto& t : ts->as_array()) content.push_back(text_item(std::string(t.as_string())));
        }
        return result(id, json::object{{"content", std::move(content)}});
    }
    if (name == "content") {
        json::value items = args.contains("content") ? args.at("content") : json::array{};
        return result(id, json::object{{"content", std::move(items)}});
    }
    if (name == "fail") return result(id, text_result("failed", true));
    if (name == "error") return error(id, -32000, "tool exploded");
    if (name == "slow") {
        if (auto* ms = args.if_contains("ms")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms->to_number<long>()));
            return result(id, text_result("slow done"));
        }
        return;  // never answers
    }
    if (name == "hang") return;
    if (name == "shell") return result(id, run_shell(id, args));
    if (name == "crash") std::_Exit(3);
    if (name == "wrong_type") return result(id, json::object{{"tools", json::array{}}});
    if (name == "no_result") return send(json::object{{"jsonrpc", "2.0"}, {"id", id}});
    if (name == "raw") {
        const std::string hex = args.contains("hex") ? std::string(args.at("hex").as_string()) : "";
        std::string line;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) line.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        const std::string id_text = json::serialize(id);
        for (auto at = line.find("%ID%"); at != std::string::npos; at = line.find("%ID%", at + id_text.size()))
            line.replace(at, 4, id_text);
        line.push_back('\n');
        std::lock_guard lock(out_mutex);
        std::cout.write(line.data(), static_cast<std::streamsize>(line.size())).flush();
        return;
    }
    if (name == "big") {
        // Written directly: building a value of several megabytes first would slow every benchmark
        // that measures the client.
        const auto n = args.contains("bytes") ? args.at("bytes").to_number<std::size_t>() : 0;
        std::string line = R"({"jsonrpc":"2.0","id":)" + json::serialize(id) + R"(,"result":{"content":[{"type":"text","text":")";
        line.append(n, 'b');
        line += "\"}]}}\n";
        std::lock_guard lock(out_mutex);
        std::cout.write(line.data(), static_cast<std::streamsize>(line.size())).flush();
        return;
    }
    if (name == "notify") {
        send(json::object{{"jsonrpc", "2.0"},
                          {"method", "notifications/message"},
                          {"params", {{"level", "info"}, {"data", "hello from the server"}}}});
        return result(id, text_result("notified"));
    }
    if (name == "roundtrip") {
        send(json::object{{"jsonrpc", "2.0"}, {"id", "s1"}, {"method", "ping"}});
        std::unique_lock lock(state_mutex);
        state_cv.wait(lock, [] { return ping_reply.has_value(); });
        auto reply = json::serialize(*ping_reply);
        ping_reply.reset();
        lock.unlock();
        return result(id, text_result("pong: " + reply));
    }
    if (name == "cancelled") {
        std::lock_guard lock(state_mutex);
        std::string joined;
        for (const auto& c : cancelled) joined += (joined.empty() ? "" : ",") + c;
        return result(id, text_result(joined));
    }
    if (name == "env") {
        std::string var = args.contains("name") ? std::string(args.at("name").as_string()) : "";
        const char* v = std::getenv(var.c_str());
        return result(id, text_result(v ? v : "<unset>"));
    }
    if (name == "state") {
        std::lock_guard lock(state_mutex);
        return result(id, text_result(std::string("initialized=") + (initialized ? "true" : "false")));
    }
    error(id, -32602, "unknown tool: " + name);
}

void list_tools(const json::value& id, const json::object& params) {
    if (opts.list_error) return error(id, -32603, "listing broke");
    const auto& tools = opts.tools;
    std::size_t start = 0;
    if (auto* c = params.if_contains("cursor"); c && c->is_string()) start = std::stoul(std::string(c->as_string()));
    const std::size_t end = opts.page_size == 0 ? tools.size() : std::min(tools.size(), start + opts.page_size);
    json::array list;
    for (std::size_t i = start; i < end; ++i) {
        const auto& t = tools[i];
        json::object entry{{"name", t.name}, {"inputSchema", input_schema(t)}};
        const std::size_t bytes = t.description_bytes ? t.description_bytes : opts.description_bytes;
        if (t.description) entry["description"] = *t.description;
        else if (t.name == "shell" && !bytes) entry["description"] = "Runs a command line in the working directory and returns its output and exit code";
        else entry["description"] = bytes ? std::string(bytes, 'd') : t.name + " tool";
        list.push_back(std::move(entry));
    }
    json::object r{{"tools", std::move(list)}};
    if (end < tools.size()) r["nextCursor"] = std::to_string(end);
    result(id, std::move(r));
}

void parse_args(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--scenario" && has_value) read_scenario(argv[++i]);
        else if (a == "--tools" && has_value) opts.tools = named(split(argv[++i]));
        else if (a == "--page-size" && has_value) opts.page_size = std::stoul(argv[++i]);
        else if (a == "--no-init-reply") opts.init = "silent";
        else if (a == "--exit-on-init" && has_value) {
            opts.init = "exit";
            opts.init_exit_code = std::stoi(argv[++i]);
        } else if (a == "--exit-at-start" && has_value) opts.exit_at_start = std::stoi(argv[++i]);
        else if (a == "--list-error") opts.list_error = true;
        else if (a == "--description-bytes" && has_value) opts.description_bytes = std::stoul(argv[++i]);
        else if (a == "--record" && has_value) opts.record_dir = argv[++i];
        else if (a == "--state" && has_value) opts.state_file = argv[++i];
        else if (a == "--fail-starts-from" && has_value) opts.fail_starts_from = std::stoul(argv[++i]);
        else if (a == "--grandchild") opts.grandchild = true;
        else if (a == "--fail-at" && has_value) {
            const std::string v = argv[++i];
            const auto colon = v.find(':');
            opts.fail_at = std::stoul(v.substr(0, colon));
            opts.fail_mode = colon == std::string::npos ? "exit" : v.substr(colon + 1);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    opts.tools = named({"echo", "fail", "error", "slow", "crash", "notify", "roundtrip", "cancelled", "env", "state"});
    const std::string invoked = argv[0];
    if (invoked.substr(invoked.rfind('/') + 1) == "zorv_shell") opts.tools = named({"shell"});
    if (const char* t = std::getenv("FAKE_MCP_TOOLS")) opts.tools = named(split(t));
    if (const char* f = std::getenv("FAKE_MCP_FAIL_AT"); f && *f) {
        const std::string v = f;
        const auto colon = v.find(':');
        opts.fail_at = std::stoul(v.substr(0, colon));
        opts.fail_mode = colon == std::string::npos ? "exit" : v.substr(colon + 1);
    }
    parse_args(argc, argv);
    if (opts.exit_at_start) return *opts.exit_at_start;
    record_start(argc, argv);
    if (!opts.state_file.empty()) {
        const std::size_t start = count_start();
        if (opts.fail_starts_from != 0 && start >= opts.fail_starts_from) return 1;
        if (!opts.tools_by_start.empty()) opts.tools = opts.tools_by_start[std::min(start, opts.tools_by_start.size()) - 1];
    }
    if (opts.grandchild) start_grandchild();

    std::string line;
    std::size_t received = 0;
    bool stalled = false;
    while (std::getline(std::cin, line)) {
        if (stalled) continue;
        boost::system::error_code ec;
        auto msg = json::parse(line, ec);
        const bool usable = !ec && msg.is_object();
        json::object params;
        if (usable) {
            const auto& mo = msg.as_object();
            if (mo.contains("params") && mo.at("params").is_object()) params = mo.at("params").as_object();
            if (auto* method = mo.if_contains("method"); method && method->is_string()) {
                // Recorded before any failure is staged, so a test can tell what arrived.
                std::string seen(method->as_string());
                if (seen == "tools/call" && params.contains("name") && params["name"].is_string())
                    seen += " " + std::string(params["name"].as_string());
                write_file("received", seen + "\n", true);
            }
        }
        if (++received == opts.fail_at) {
            const auto& mode = opts.fail_mode;
            if (mode == "exit") std::_Exit(3);
            if (mode == "close") {
                std::lock_guard lock(out_mutex);
                std::cout.flush();
                ::close(1);
                stalled = true;
                continue;
            }
            if (mode == "stall") {
                stalled = true;
                continue;
            }
            if (mode == "garbage") {
                std::lock_guard lock(out_mutex);
                std::cout << "this is not JSON {" << std::endl;
                continue;
            }
        }
        if (!usable) continue;
        auto& o = msg.as_object();
        const json::value* id = o.if_contains("id");
        const json::value* method = o.if_contains("method");
        if (!method) {
            // A response to our own request.
            if (id && id->is_string() && id->as_string() == "s1") {
                std::lock_guard lock(state_mutex);
                ping_reply = o.contains("result") ? o.at("result") : o.contains("error") ? o.at("error") : json::value();
                state_cv.notify_all();
            }
            continue;
        }
        const std::string m(method->as_string());
        if (!id) {
            std::lock_guard lock(state_mutex);
            if (m == "notifications/initialized") initialized = true;
            if (m == "notifications/cancelled") {
                std::string entry = json::serialize(params["requestId"]) + ":" +
                                    (params.contains("reason") ? std::string(params["reason"].as_string()) : "");
                write_file("cancelled", entry + "\n", true);
                cancelled.push_back(std::move(entry));
            }
            continue;
        }
        if (m == "initialize") {
            if (opts.init == "exit") return opts.init_exit_code;
            if (opts.init == "silent") continue;
            result(*id, json::object{{"protocolVersion", params.contains("protocolVersion") ? params["protocolVersion"] : "2025-06-18"},
                                     {"capabilities", {{"tools", json::object{}}}},
                                     {"serverInfo", {{"name", "fake-mcp"}, {"version", "1.0.0"}}}});
        } else if (m == "tools/list") {
            list_tools(*id, params);
        } else if (m == "tools/call") {
            std::string name = params.contains("name") ? std::string(params["name"].as_string()) : "";
            json::object args = params.contains("arguments") && params["arguments"].is_object() ? params["arguments"].as_object()
                                                                                                  : json::object{};
            if (name == "crash") std::_Exit(3);
            const std::size_t nth = calls_by_tool[name]++;
            std::thread(call_tool, *id, name, std::move(args), nth).detach();
        } else if (m == "ping") {
            result(*id, json::object{});
        } else {
            error(*id, -32601, "Method not found");
        }
    }
    return 0;
}
