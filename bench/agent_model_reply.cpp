// One large non-streamed Anthropic answer (about 11.9 MB of JSON) through zorv_agent, from the
// `session/prompt` sent to its answer; the `fake_provider` program serves the body over loopback.
//
// BM_FreshAgentAgainstPython, the figure that counts: each round starts a fresh `zorv_agent`
// process, opens a session, and takes the agent's CPU (utime + stime of /proc/<pid>/stat) from the
// prompt to its answer; then a fresh python process (`agent_model_reply_anchor.py`) reads the same
// body with http.client and json.loads, its CPU taken the same way around that. All of it runs on
// two pinned processors (0 and 1) when there are two. The argument picks the answer's prose: 0
// escaped (quotes, backslashes, tabs, non-ASCII), 1 plain ASCII. Counters, medians over the rounds:
// - `vs_python`: the agent's CPU / python's, per round (aim: at most 1.2).
// - `vs_python_ns`: the same from the threads' scheduler clocks (/proc/<pid>/task/*/schedstat),
//   which are not rounded to clock ticks.
// - `agent_cpu_ms`, `python_cpu_ms`: the two processes' CPU from /proc/<pid>/stat.
// - `agent_fresh_MB`: memory the agent touched for the first time (minor faults, 4 KiB a page).
// ZORV_BENCH_AGENT=<program> measures another build of the agent.
//
// BM_AnthropicReplyToAcpLine: the agent in this process on pipes, round after round. Its memory is
// warm after the first round (the allocator keeps the pages it freed), so it shows the reply path's
// own work without a fresh process's page faults. Counters:
// - `MB_per_cpu_s`: body megabytes per second of this process's processor time (all its threads
//   but the one reading the agent's output, whose reads are the client's work).
// - `copied_per_byte`: bytes that memcpy and memmove moved, per body byte received. Every plain
//   copy of a buffer goes through these two (std::string, Boost.JSON and Beast all call them), so
//   the figure counts copies of the text that nothing transforms; the two passes that must touch
//   every byte, reading the JSON text and writing the ACP line, are loops of their own and are not
//   in it. This file replaces both functions for the whole process to count them.
// - `cpu_ms`: processor time of the exchange as above.
// - `fresh_MB`: memory the exchange touched for the first time (page faults of those threads, at
//   4 KiB a page), which costs more than the copies on a virtual machine.
//
// ZORV_BENCH_REPLY_SCRIPT=<file> writes the answer script there (a `fake_provider --script`
// file), so that other clients can be measured on the same body.
#include "bench_paths.hpp"
#include <benchmark/benchmark.h>

#include <zorv/agent/stdio/stdio.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/testing/fake_provider.hpp>
#include <zorv/testing/process_driver.hpp>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---- the copy counter ----

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_copied{0};

void note_copy(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_copied.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace

extern "C" void* __memcpy_chk(void* dst, const void* src, std::size_t n, std::size_t room) noexcept;
extern "C" void* __memmove_chk(void* dst, const void* src, std::size_t n, std::size_t room) noexcept;

namespace {
// glibc's checked entries reach its own copies; called through a volatile pointer, which the
// compiler cannot fold back into a call of the functions below.
using CheckedCopy = void* (*)(void*, const void*, std::size_t, std::size_t) noexcept;
CheckedCopy volatile g_memcpy_chk = &__memcpy_chk;
CheckedCopy volatile g_memmove_chk = &__memmove_chk;
}  // namespace

extern "C" void* memcpy(void* __restrict dst, const void* __restrict src, std::size_t n) noexcept {
    note_copy(n);
    return g_memcpy_chk(dst, src, n, SIZE_MAX);
}

extern "C" void* memmove(void* dst, const void* src, std::size_t n) noexcept {
    note_copy(n);
    return g_memmove_chk(dst, src, n, SIZE_MAX);
}

// ---- the exchange ----

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace zp = zorv::platform;

constexpr std::size_t kBodyBytes = 11'900'000;

// Escaped: model prose with quotes, a code line with backslashes and tabs, and non-ASCII text, so
// the reader meets the escapes a real answer has. Plain: ASCII prose whose only escapes are the
// line feeds between paragraphs, which a reader goes through fastest; python's json.loads most of
// all, whose cost grows with the number of escapes.
enum class Prose { Escaped, Plain };

std::string reply_text(std::size_t body_bytes, Prose prose) {
    const std::string paragraph =
        prose == Prose::Escaped
            ? "The lighthouse keeper's log, entry 4711: the lamp was lit at dusk and trimmed twice before "
              "midnight. \"Visibility poor,\" he wrote, \"wind from the north-east, force six.\" Café au lait "
              "at four — the last of the tin.\n"
              "    if (path.ends_with(\"\\\\log\")) {\tcount += 1; }\n"
              "Ships sighted: none. Fog signal sounded from 02:10 until 05:45; the mechanism needs oil.\n\n"
            : "The lighthouse keeper wrote in his log that the lamp was lit at dusk and trimmed twice before "
              "midnight. Visibility was poor, the wind came from the north east at force six, and the fog "
              "signal sounded from two until a quarter to six in the morning. Ships sighted: none. The "
              "mechanism needs oil again, and the last of the coffee went at four.\n\n";
    std::string text;
    text.reserve(body_bytes);
    // Escapes make the body up to about 3 % longer than the text.
    while (text.size() + paragraph.size() < body_bytes - body_bytes / 30) text += paragraph;
    return text;
}

struct Answer {
    std::string text;
    std::string script_line;  // {"path": "/v1/messages", "json": <body>}
    std::size_t body_bytes = 0;
};

Answer make_answer(Prose prose) {
    Answer out;
    out.text = reply_text(kBodyBytes, prose);
    namespace canned = zorv::testing::canned;
    const json::value body = canned::anthropic_answer({canned::anthropic_text(out.text)}, "end_turn",
                                                      canned::Usage{1200, 2'900'000, {}, {}, {}});
    out.body_bytes = zp::json::write_compact(body).size();
    out.script_line = zp::json::write_compact(json::object{{"path", "/v1/messages"}, {"json", body}}) + "\n";
    return out;
}

const Answer& answer(Prose prose = Prose::Escaped) {
    static const Answer escaped = make_answer(Prose::Escaped);
    if (prose == Prose::Escaped) return escaped;
    static const Answer plain = make_answer(Prose::Plain);
    return plain;
}

using zorv::bench::build_dir;

double process_cpu_s() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// Pages touched for the first time: where a busy virtual machine spends most of a large reply.
long process_faults() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt + u.ru_majflt;
}

long thread_faults() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt + u.ru_majflt;
}

double thread_cpu_s() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The agent's output lines, read into one buffer that is never moved (so the reading copies
// nothing the counter would see).
class OutputLines {
public:
    // One buffer for the whole run, so that its pages are mapped once.
    explicit OutputLines(int fd) : fd_(fd) {}

    // The next line without its line feed, valid until reset(); nullopt at end of output.
    std::optional<std::string_view> next() {
        for (;;) {
            if (auto* nl = static_cast<char*>(std::memchr(buffer_.data() + scanned_, '\n', filled_ - scanned_))) {
                const std::size_t end = static_cast<std::size_t>(nl - buffer_.data());
                std::string_view line(buffer_.data() + start_, end - start_);
                start_ = scanned_ = end + 1;
                return line;
            }
            scanned_ = filled_;
            if (filled_ == buffer_.size()) return std::nullopt;
            const ssize_t n = ::read(fd_, buffer_.data() + filled_, buffer_.size() - filled_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            filled_ += static_cast<std::size_t>(n);
        }
    }
    // Forgets the lines read so far; the bytes after them stay.
    void reset() {
        if (start_ != filled_) return;
        start_ = scanned_ = filled_ = 0;
    }

private:
    struct Buffer {
        char* data() { return bytes.get(); }
        std::size_t size() const { return kSize; }
        static constexpr std::size_t kSize = std::size_t{64} << 20;
        std::unique_ptr<char[]> bytes{new char[kSize]};
    };
    static Buffer& shared_buffer() {
        static Buffer b;
        return b;
    }
    int fd_;
    Buffer& buffer_ = shared_buffer();
    std::size_t start_ = 0, scanned_ = 0, filled_ = 0;
};

// Reads lines until the answer to request `id`; the longest line seen goes to `longest`.
bool read_until_answer(OutputLines& out, std::string_view id, std::size_t& longest, std::string* answer_line = nullptr) {
    const std::string needle = "\"id\":" + std::string(id) + ",";
    while (auto line = out.next()) {
        longest = std::max(longest, line->size());
        if (line->find(needle) != std::string_view::npos && line->find("\"method\"") == std::string_view::npos) {
            if (answer_line) *answer_line = std::string(*line);
            return true;
        }
    }
    return false;
}

// The one `session/prompt` request of a round (id 3), asking the model to go.
std::string prompt_request(const std::string& session_id) {
    const json::array blocks{json::object{{"type", "text"}, {"text", "go"}}};
    return zp::json::write_compact(json::object{{"jsonrpc", "2.0"},
                                                {"id", 3},
                                                {"method", "session/prompt"},
                                                {"params", json::object{{"sessionId", session_id}, {"prompt", blocks}}}});
}

std::string session_id_of(std::string_view session_answer) {
    auto parsed = zp::json::parse(session_answer);
    if (!parsed || !parsed->is_object()) return {};
    const auto* result = parsed->get_object().if_contains("result");
    const auto* id = result && result->is_object() ? result->get_object().if_contains("sessionId") : nullptr;
    return id && id->is_string() ? std::string(id->get_string()) : std::string();
}

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read = fds[0];
        write = fds[1];
    }
};

bool write_line(int fd, std::string_view line) {
    std::string bytes(line);
    bytes.push_back('\n');
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void BM_AnthropicReplyToAcpLine(benchmark::State& state) {
    const Answer& a = answer();
    const fs::path program = build_dir() / "testing/fake-provider/fake_provider";
    if (!fs::exists(program)) {
        state.SkipWithError("fake_provider not built");
        return;
    }
    fs::path script;
    std::optional<fs::path> scratch;
    if (const char* keep = std::getenv("ZORV_BENCH_REPLY_SCRIPT")) {
        script = keep;
    } else {
        std::string t = (fs::temp_directory_path() / "zorv-bench-reply-XXXXXX").string();
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        scratch = t;
        script = *scratch / "script.jsonl";
    }
    std::ofstream(script) << a.script_line;

    zp::Runtime rt;
    double cpu_s = 0;
    std::uint64_t copied = 0;
    long faults = 0;
    for (auto _ : state) {
        // A fresh provider each round: it serves its scripted answer once.
        zorv::testing::ServingFake provider(program.string(), {"--script", script.string()});
        const std::map<std::string, std::string> env{{"ZORV_AGENT_PROVIDER", "anthropic"},
                                                     {"ANTHROPIC_API_KEY", "k"},
                                                     {"ANTHROPIC_MODEL", "claude-bench"},
                                                     {"ANTHROPIC_BASE_URL", provider.url},
                                                     {"PATH", "/usr/bin:/bin"}};
        Pipe in, out;
        zorv::agent::ServeOptions options;
        options.env = [env](const std::string& name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        options.executor = rt.executor();
        options.input_fd = in.read;
        options.output_fd = out.write;
        auto serving = zp::spawn(rt.executor(), zorv::agent::serve_stdio(std::move(options)));

        OutputLines lines(out.read);
        std::size_t longest = 0;
        std::string session_answer;
        constexpr std::string_view kInitialize =
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})";
        constexpr std::string_view kSessionNew =
            R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/","mcpServers":[]}})";
        const bool opened = write_line(in.write, kInitialize) && read_until_answer(lines, "1", longest) &&
                            write_line(in.write, kSessionNew) && read_until_answer(lines, "2", longest, &session_answer);
        const std::string session_id = opened ? session_id_of(session_answer) : std::string();
        if (session_id.empty()) {
            state.SkipWithError("no session");
            break;
        }
        const std::string prompt = prompt_request(session_id);
        lines.reset();
        longest = 0;

        const double cpu_before = process_cpu_s();
        const double reader_before = thread_cpu_s();
        const long faults_before = process_faults() - thread_faults();
        g_copied.store(0);
        g_counting.store(true);
        const bool answered = write_line(in.write, prompt) && read_until_answer(lines, "3", longest);
        g_counting.store(false);
        cpu_s += (process_cpu_s() - cpu_before) - (thread_cpu_s() - reader_before);
        faults += (process_faults() - thread_faults()) - faults_before;
        copied += g_copied.load();

        ::close(in.write);
        ::close(in.read);
        rt.block_on([&]() -> boost::asio::awaitable<void> { (void)co_await serving.join(); });
        ::close(out.read);
        ::close(out.write);
        if (!answered || longest < a.text.size()) {
            state.SkipWithError("the reply did not reach the output whole");
            break;
        }
    }
    if (scratch) fs::remove_all(*scratch);
    const double rounds = static_cast<double>(state.iterations());
    const double body = static_cast<double>(a.body_bytes);
    state.counters["body_MB"] = body / 1e6;
    state.counters["cpu_ms"] = cpu_s * 1e3 / rounds;
    state.counters["MB_per_cpu_s"] = body * rounds / 1e6 / cpu_s;
    state.counters["copied_per_byte"] = static_cast<double>(copied) / (body * rounds);
    state.counters["fresh_MB"] = static_cast<double>(faults) * 4096 / 1e6 / rounds;
}
BENCHMARK(BM_AnthropicReplyToAcpLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ---- a fresh agent process against python ----

struct ProcessCpu {
    double stat_s = 0;   // utime + stime, counted in clock ticks
    double exact_s = 0;  // the live threads' scheduler clocks
    long faults = 0;     // minor faults
};

ProcessCpu process_cpu(pid_t pid) {
    ProcessCpu out;
    const fs::path dir = "/proc/" + std::to_string(pid);
    std::ifstream in(dir / "stat");
    std::string text;
    std::getline(in, text);
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) return out;
    // Fields from the third (the state) on; minflt is the 10th, utime and stime the 14th and 15th.
    std::vector<std::string> fields;
    std::size_t at = paren + 2;
    while (fields.size() < 13 && at < text.size()) {
        const auto end = std::min(text.find(' ', at), text.size());
        fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() < 13) return out;
    out.faults = std::stol(fields[10 - 3]);
    const double ticks = static_cast<double>(std::stoull(fields[14 - 3]) + std::stoull(fields[15 - 3]));
    out.stat_s = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(dir / "task", ec)) {
        std::ifstream sched(task.path() / "schedstat");
        std::uint64_t ns = 0;
        if (sched >> ns) out.exact_s += static_cast<double>(ns) / 1e9;
    }
    return out;
}

// A program on pipes, its standard error into a file.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
          const fs::path& err_file) {
        Pipe in, out;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in.read, 0);
        posix_spawn_file_actions_adddup2(&actions, out.write, 1);
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<std::string> argv_strings{program};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argv_strings) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_strings = env;
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int failed = ::posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in.read);
        ::close(out.write);
        in_ = in.write;
        out_ = out.read;
        if (failed != 0) {
            pid_ = -1;
            close_input();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        close_input();
        if (pid_ > 0 && !wait_for_exit()) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::close(out_);
    }

    pid_t pid() const { return pid_; }
    int output() const { return out_; }
    bool send(std::string_view line) { return in_ >= 0 && write_line(in_, line); }
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

private:
    // Waits up to ten seconds for the exit that the end of its input asks for.
    bool wait_for_exit() {
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return true;
            ::usleep(10'000);
        }
        return false;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

// Everything this thread starts runs on the first two processors, as the outside measurement
// pins its processes; the former set comes back at the end.
class PinnedToTwo {
public:
    PinnedToTwo() {
        pinned_ = ::sched_getaffinity(0, sizeof before_, &before_) == 0 && CPU_COUNT(&before_) >= 2 &&
                  CPU_ISSET(0, &before_) && CPU_ISSET(1, &before_);
        if (!pinned_) return;
        cpu_set_t two;
        CPU_ZERO(&two);
        CPU_SET(0, &two);
        CPU_SET(1, &two);
        pinned_ = ::sched_setaffinity(0, sizeof two, &two) == 0;
    }
    ~PinnedToTwo() {
        if (pinned_) ::sched_setaffinity(0, sizeof before_, &before_);
    }
    bool pinned() const { return pinned_; }

private:
    cpu_set_t before_{};
    bool pinned_ = false;
};

// The agent's CPU from its prompt to its answer, in a fresh process.
std::optional<std::pair<ProcessCpu, ProcessCpu>> agent_round(const std::string& program, const std::string& url,
                                                             const fs::path& scratch, const Answer& a) {
    const std::vector<std::string> env{"ZORV_AGENT_PROVIDER=anthropic", "ANTHROPIC_API_KEY=k",
                                       "ANTHROPIC_MODEL=claude-bench",  "ANTHROPIC_BASE_URL=" + url,
                                       "PATH=/usr/bin:/bin",            "HOME=" + scratch.string()};
    Child agent(program, {}, env, scratch / "agent.err");
    if (agent.pid() < 0) return std::nullopt;
    OutputLines lines(agent.output());
    std::size_t longest = 0;
    std::string session_answer;
    constexpr std::string_view kInitialize =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})";
    const std::string session_new = zp::json::write_compact(json::object{
        {"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/new"},
        {"params", json::object{{"cwd", scratch.string()}, {"mcpServers", json::array{}}}}});
    if (!agent.send(kInitialize) || !read_until_answer(lines, "1", longest) || !agent.send(session_new) ||
        !read_until_answer(lines, "2", longest, &session_answer))
        return std::nullopt;
    const std::string session_id = session_id_of(session_answer);
    if (session_id.empty()) return std::nullopt;
    const std::string prompt = prompt_request(session_id);
    lines.reset();
    longest = 0;
    const ProcessCpu before = process_cpu(agent.pid());
    const bool answered = agent.send(prompt) && read_until_answer(lines, "3", longest);
    const ProcessCpu after = process_cpu(agent.pid());
    if (!answered || longest < a.text.size()) return std::nullopt;
    return std::pair{before, after};
}

// Python's CPU for one request with http.client and json.loads of its body, in a fresh process.
std::optional<std::pair<ProcessCpu, ProcessCpu>> python_round(const std::string& url, const fs::path& scratch) {
    const std::string address = url.substr(url.find("//") + 2);
    const auto colon = address.rfind(':');
    const std::string anchor = std::string(ZORV_SOURCE_DIR) + "/bench/agent_model_reply_anchor.py";
    Child python("python3", {anchor, address.substr(0, colon), address.substr(colon + 1)}, {"PATH=/usr/bin:/bin"},
                 scratch / "python.err");
    if (python.pid() < 0) return std::nullopt;
    OutputLines lines(python.output());
    auto ready = lines.next();
    if (!ready || *ready != "ready") return std::nullopt;
    lines.reset();
    const ProcessCpu before = process_cpu(python.pid());
    if (!python.send("go")) return std::nullopt;
    auto done = lines.next();
    const ProcessCpu after = process_cpu(python.pid());
    // "done <body bytes> <text characters>"
    if (!done || !done->starts_with("done ") || done->ends_with(" 0")) return std::nullopt;
    return std::pair{before, after};
}

ProcessCpu spent(const std::pair<ProcessCpu, ProcessCpu>& span) {
    return ProcessCpu{span.second.stat_s - span.first.stat_s, span.second.exact_s - span.first.exact_s,
                      span.second.faults - span.first.faults};
}

void BM_FreshAgentAgainstPython(benchmark::State& state) {
    const Answer& a = answer(state.range(0) == 0 ? Prose::Escaped : Prose::Plain);
    const fs::path provider_program = build_dir() / "testing/fake-provider/fake_provider";
    const char* agent_override = std::getenv("ZORV_BENCH_AGENT");
    const std::string agent_program =
        agent_override ? std::string(agent_override) : (build_dir() / "crates/zorv-agent/zorv_agent").string();
    if (!fs::exists(provider_program) || !fs::exists(agent_program)) {
        state.SkipWithError("fake_provider or zorv_agent not built");
        return;
    }
    std::string t = (fs::temp_directory_path() / "zorv-bench-fresh-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    const fs::path scratch = t;
    // One answer for the agent, then one for python.
    const fs::path script = scratch / "script.jsonl";
    std::ofstream(script) << a.script_line << a.script_line;

    const PinnedToTwo pinned;
    std::map<std::string, std::vector<double>> figures;
    for (auto _ : state) {
        zorv::testing::ServingFake provider(provider_program.string(), {"--script", script.string()});
        const auto agent = agent_round(agent_program, provider.url, scratch, a);
        const auto python = agent ? python_round(provider.url, scratch) : std::nullopt;
        if (!agent || !python) {
            state.SkipWithError("a round did not finish whole");
            break;
        }
        const ProcessCpu ours = spent(*agent), theirs = spent(*python);
        figures["agent_cpu_ms"].push_back(ours.stat_s * 1e3);
        figures["python_cpu_ms"].push_back(theirs.stat_s * 1e3);
        figures["vs_python"].push_back(theirs.stat_s > 0 ? ours.stat_s / theirs.stat_s : 0.0);
        figures["vs_python_ns"].push_back(theirs.exact_s > 0 ? ours.exact_s / theirs.exact_s : 0.0);
        figures["agent_fresh_MB"].push_back(static_cast<double>(ours.faults) * 4096 / 1e6);
        figures["python_fresh_MB"].push_back(static_cast<double>(theirs.faults) * 4096 / 1e6);
    }
    fs::remove_all(scratch);
    for (auto& [name, values] : figures) {
        std::sort(values.begin(), values.end());
        state.counters[name] = values[values.size() / 2];
    }
    state.counters["pinned"] = pinned.pinned() ? 1 : 0;
    state.counters["body_MB"] = static_cast<double>(a.body_bytes) / 1e6;
}
// The argument: 0 the escaped prose, 1 the plain.
BENCHMARK(BM_FreshAgentAgainstPython)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

}  // namespace
