// What the MCP tests share: the fake MCP server's path, a scratch folder for its scenario and side
// files, and a look under /proc at whether a process still lives.
#pragma once

#include <zorv/agent/mcp/mcp.hpp>
#include <zorv/platform/clock.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

namespace zorv::agent::testing {

inline std::string fake_mcp_server() { return std::string(ZORV_BINARY_DIR) + "/testing/fake-mcp-server/fake_mcp_server"; }

inline McpServerStdio fake_server(std::string name, std::vector<std::string> args = {}, std::vector<EnvVar> env = {}) {
    return McpServerStdio{std::move(name), fake_mcp_server(), std::move(args), std::move(env)};
}

// A folder of its own under the system's temporary folder, removed with the object.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zorv-mcp-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `text` to `name` and returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(file(name)) << text;
        return file(name);
    }
    std::string read(const std::string& name) const {
        std::ifstream in(file(name));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // A record folder for one server (`--record`), created here.
    std::string record_dir(const std::string& server) const {
        std::filesystem::create_directories(file(server));
        return file(server);
    }

private:
    std::string path_;
};

// The fake server's arguments for a scenario written to `dir`.
inline std::vector<std::string> scenario_args(const ScratchDir& dir, const std::string& name, const boost::json::object& scenario) {
    return {"--scenario", dir.write(name + ".json", boost::json::serialize(scenario))};
}

// How many lines of the file `name` in `dir` equal `line` (a fake server's side file).
inline std::size_t count_lines(const ScratchDir& dir, const std::string& name, const std::string& line) {
    std::stringstream in(dir.read(name));
    std::size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
}

// Waits (in real time) until that count reaches `n`; a test moves its clock only once the server
// has the request, or the request could be cancelled before it is sent.
inline bool wait_for_lines(const ScratchDir& dir, const std::string& name, const std::string& line, std::size_t n,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (count_lines(dir, name, line) < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Alive unless gone from /proc or a zombie waiting to be reaped.
inline bool process_alive(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Waits (in real time) until `pid` is gone.
inline bool gone_within(long pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (process_alive(pid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace zorv::agent::testing
