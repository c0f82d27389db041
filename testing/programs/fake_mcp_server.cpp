// A scripted MCP server on standard input and output (JSON-RPC 2.0, one message a line) for tests.
//
// Options:
//   --tools a,b,c       tools offered by tools/list (default: echo,fail,error,slow,crash,notify,
//                       roundtrip,cancelled,env,state)
//   --page-size N       tools per tools/list page (default: all on one page)
//   --no-init-reply     read initialize but never answer it
//   --exit-on-init N    exit with code N on initialize, without answering
//   --description-bytes N   each tool's description is N bytes of 'd'
//   --fail-at N:MODE    fail at the N-th message received (1 = the first line), instead of handling
//                       it: exit (code 3), close (close stdout, keep reading), stall (answer nothing
//                       more), garbage (answer with a line that is not JSON, then go on)
// FAKE_MCP_TOOLS, when set, replaces the default tool list the same way as --tools.
//
// Tools, by name (any name may be called, listed or not):
//   echo       text: the compact JSON of the arguments
//   fail       result with isError true and the text "failed"
//   error      JSON-RPC error -32000 "tool exploded"
//   slow       answers after arguments.ms milliseconds (never, without ms)
//   crash      the server exits with code 3 without answering
//   notify     sends notifications/message first, then answers "notified"
//   roundtrip  sends a ping request to the client, answers "pong: <result JSON>" once it replies
//   cancelled  text: the request ids of notifications/cancelled seen so far, "id:reason" joined by ","
//   env        text: the value of the variable arguments.name, or "<unset>"
//   state      text: "initialized=<true|false>"
//   big        text: arguments.bytes bytes of 'b' (one long answer line)
//   other      JSON-RPC error -32602 "unknown tool: <name>"
#include <boost/json/src.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace json = boost::json;

namespace {

std::mutex out_mutex;
std::mutex state_mutex;
std::condition_variable state_cv;
bool initialized = false;
std::vector<std::string> cancelled;
std::optional<json::value> ping_reply;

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

json::value text_result(const std::string& text, bool is_error = false) {
    json::object r{{"content", json::array{json::object{{"type", "text"}, {"text", text}}}}};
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

void call_tool(json::value id, std::string name, json::object args) {
    if (name == "echo") return result(id, text_result(json::serialize(args)));
    if (name == "fail") return result(id, text_result("failed", true));
    if (name == "error") return error(id, -32000, "tool exploded");
    if (name == "slow") {
        if (auto* ms = args.if_contains("ms")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms->to_number<long>()));
            return result(id, text_result("slow done"));
        }
        return;  // never answers
    }
    if (name == "crash") std::_Exit(3);
    if (name == "big") {
        const auto n = args.contains("bytes") ? args.at("bytes").to_number<std::size_t>() : 0;
        return result(id, text_result(std::string(n, 'b')));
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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> tools = {"echo", "fail", "error", "slow", "crash", "notify", "roundtrip", "cancelled", "env", "state"};
    if (const char* t = std::getenv("FAKE_MCP_TOOLS")) tools = split(t);
    std::size_t page_size = 0;
    bool no_init_reply = false;
    std::optional<int> exit_on_init;
    std::size_t description_bytes = 0;
    std::size_t fail_at = 0;
    std::string fail_mode;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--tools" && has_value) tools = split(argv[++i]);
        else if (a == "--page-size" && has_value) page_size = std::stoul(argv[++i]);
        else if (a == "--no-init-reply") no_init_reply = true;
        else if (a == "--exit-on-init" && has_value) exit_on_init = std::stoi(argv[++i]);
        else if (a == "--description-bytes" && has_value) description_bytes = std::stoul(argv[++i]);
        else if (a == "--fail-at" && has_value) {
            const std::string v = argv[++i];
            const auto colon = v.find(':');
            fail_at = std::stoul(v.substr(0, colon));
            fail_mode = colon == std::string::npos ? "exit" : v.substr(colon + 1);
        }
    }

    std::string line;
    std::size_t received = 0;
    bool stalled = false;
    while (std::getline(std::cin, line)) {
        if (stalled) continue;
        if (++received == fail_at) {
            if (fail_mode == "exit") std::_Exit(3);
            if (fail_mode == "close") {
                std::lock_guard lock(out_mutex);
                std::cout.flush();
                ::close(1);
                stalled = true;
                continue;
            }
            if (fail_mode == "stall") {
                stalled = true;
                continue;
            }
            if (fail_mode == "garbage") {
                std::lock_guard lock(out_mutex);
                std::cout << "this is not JSON {" << std::endl;
                continue;
            }
        }
        boost::system::error_code ec;
        auto msg = json::parse(line, ec);
        if (ec || !msg.is_object()) continue;
        auto& o = msg.as_object();
        const json::value* id = o.if_contains("id");
        const json::value* method = o.if_contains("method");
        json::object params = o.contains("params") && o.at("params").is_object() ? o.at("params").as_object() : json::object{};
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
                cancelled.push_back(json::serialize(params["requestId"]) + ":" +
                                    (params.contains("reason") ? std::string(params["reason"].as_string()) : ""));
            }
            continue;
        }
        if (m == "initialize") {
            if (exit_on_init) return *exit_on_init;
            if (no_init_reply) continue;
            result(*id, json::object{{"protocolVersion", params.contains("protocolVersion") ? params["protocolVersion"] : "2025-06-18"},
                                     {"capabilities", {{"tools", json::object{}}}},
                                     {"serverInfo", {{"name", "fake-mcp"}, {"version", "1.0.0"}}}});
        } else if (m == "tools/list") {
            std::size_t start = 0;
            if (params.contains("cursor")) start = std::stoul(std::string(params["cursor"].as_string()));
            const std::size_t end = page_size == 0 ? tools.size() : std::min(tools.size(), start + page_size);
            json::array list;
            for (std::size_t i = start; i < end; ++i) {
                json::object t{{"name", tools[i]}, {"inputSchema", {{"type", "object"}}}};
                t["description"] = description_bytes ? std::string(description_bytes, 'd') : tools[i] + " tool";
                list.push_back(std::move(t));
            }
            json::object r{{"tools", std::move(list)}};
            if (end < tools.size()) r["nextCursor"] = std::to_string(end);
            result(*id, std::move(r));
        } else if (m == "tools/call") {
            std::string name = params.contains("name") ? std::string(params["name"].as_string()) : "";
            json::object args = params.contains("arguments") && params["arguments"].is_object() ? params["arguments"].as_object()
                                                                                                  : json::object{};
            if (name == "crash") std::_Exit(3);
            std::thread(call_tool, *id, name, std::move(args)).detach();
        } else if (m == "ping") {
            result(*id, json::object{});
        } else {
            error(*id, -32601, "Method not found");
        }
    }
    return 0;
}
