// The task file of `run` (strict parse, size and time limits) and its result record.
#include <zorv/acp/run/run_task.hpp>

#include <zorv/platform/json.hpp>
#include <zorv/platform/select.hpp>
#include <zorv/platform/unicode.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

namespace zorv::acp {

namespace pf = platform;
namespace json = platform::json;
namespace uni = platform::unicode;

namespace {

// Error codes are returned as plain strings inside the task result.
const std::string kInvalidJson = "invalid_task_json";
const std::string kBadFields = "invalid_task_fields";

// Accepts any non-negative JSON integer. For example, 5 stored as int64 gives 5, while -1, 1.5, a
// string or null give nullopt.
std::optional<std::uint64_t> unsigned_of(const json::value& v) {
    if (v.is_uint64()) return v.get_uint64();
    if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
    return std::nullopt;
}

// The scan works on decoded code points, not bytes. It flags C0 controls, DEL and C1 controls, so
// "a\tb" (tab, 0x09) is true and "é" is false.
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto d = uni::decode_utf8(text, i);
        i += d.length;
        if (d.code_point < 0x20 || (d.code_point >= 0x7f && d.code_point <= 0x9f)) return true;
    }
    return false;
}

// Uppercase digits are rejected: the length must be exactly 64 and every character must be in 0-9
// or a-f.
bool is_lower_hex64(std::string_view text) {
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A single process-wide mutex. `write_task_result` holds it so two result lines cannot interleave
// on the same descriptor.
std::mutex& stdout_lock() {
    static std::mutex m;
    return m;
}

// `bytes` is empty when the reader finished without sending anything. `read_task_input` reports
// that case as "task_read_failed".
struct ReadDone {
    std::optional<pf::Result<std::string>> bytes;
};
struct Interrupt {
    std::optional<std::int32_t> code;
};
struct LimitPassed {};

// A blocking read of at most `max` bytes on its own thread, abandoned when the caller stops waiting
// (standard input may be a regular file, which the event loop cannot poll).
pf::OneShot<pf::Result<std::string>>::Receiver start_read(std::string path, int stdin_fd, std::size_t max) {
    // The buffer is sized to `max` up front and shrunk to what was read. The loop stops at EOF or
    // once `max` bytes arrive, and retries on EINTR. A read error throws away any partial data.
    // Callers pass kMaxTaskBytes + 1, so input that is exactly one byte too long is still noticed.
    auto [tx, rx] = pf::OneShot<pf::Result<std::string>>::make();
    std::thread([path = std::move(path), stdin_fd, max, tx = std::move(tx)]() mutable {
        int fd = stdin_fd;
        // "-" selects the given standard input descriptor. Any other path is opened here and is
        // the only descriptor this thread closes.
        if (path != "-") {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                tx.send(pf::fail(path + ": " + std::strerror(errno)));
                return;
            }
        }
        std::string out;
        out.resize(max);
        std::size_t got = 0;
        pf::Result<std::string> result;
        while (got < max) {
            const ssize_t n = ::read(fd, out.data() + got, max - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                result = pf::fail(std::string("reading the task: ") + std::strerror(errno));
                break;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (fd != stdin_fd) ::close(fd);
        if (result) {
            out.resize(got);
            result = std::move(out);
        }
        tx.send(std::move(result));
    }).detach();
    return std::move(rx);
}

}  // namespace

// The object must have exactly the five known keys, so an extra or missing key gives
// "invalid_task_json". Checks come in three tiers: wrong types give invalid JSON, version ≠ 1
// gives "unsupported_task_version", and then the field rules apply. For example, version 256 gives
// invalid JSON and version 2 gives unsupported.
std::expected<Task, std::string> parse_task(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed || !parsed->is_object()) return std::unexpected(kInvalidJson);
    const auto& o = parsed->as_object();
    if (o.size() != 5) return std::unexpected(kInvalidJson);
    const json::value* version = o.if_contains("version");
    const json::value* task_id = o.if_contains("taskId");
    const json::value* pubkey = o.if_contains("agentPubkey");
    const json::value* prompt = o.if_contains("prompt");
    const json::value* max_ms = o.if_contains("maxDurationMs");
    if (!version || !task_id || !pubkey || !prompt || !max_ms) return std::unexpected(kInvalidJson);
    const auto v = unsigned_of(*version);
    const auto ms = unsigned_of(*max_ms);
    // The `*v > 255` test comes before the uint8 cast below; without it, 256 would wrap to 0.
    if (!v || *v > 255 || !ms || !task_id->is_string() || !pubkey->is_string() || !prompt->is_string())
        return std::unexpected(kInvalidJson);

    Task t;
    t.version = static_cast<std::uint8_t>(*v);
    t.task_id = std::string(task_id->as_string());
    t.agent_pubkey = std::string(pubkey->as_string());
    t.prompt = std::string(prompt->as_string());
    t.max_duration_ms = *ms;
    if (t.version != 1) return std::unexpected("unsupported_task_version");
    // Length is counted in bytes (1 to 256). The prompt only has to be non-blank: it has no length
    // or control-character check.
    if (t.task_id.empty() || t.task_id.size() > 256) return std::unexpected(kBadFields);
    if (has_control(t.task_id)) return std::unexpected(kBadFields);
    if (uni::trim(t.task_id).empty()) return std::unexpected(kBadFields);
    if (uni::trim(t.prompt).empty()) return std::unexpected(kBadFields);
    if (t.max_duration_ms == 0) return std::unexpected(kBadFields);
    if (!is_lower_hex64(t.agent_pubkey)) return std::unexpected(kBadFields);
    return t;
}

// Builds one newline-terminated line. `taskId` becomes null when absent, while `stopReason` and
// `error` are left out entirely. Example: {"version":1,"taskId":null,"status":"failed"}.
std::string render_task_result(const TaskResult& r) {
    std::string out = "{\"version\":1,\"taskId\":";
    if (r.task_id) json::write_string(*r.task_id, out);
    else out += "null";
    out += ",\"status\":";
    json::write_string(r.status, out);
    if (r.stop_reason) {
        out += ",\"stopReason\":";
        json::write_string(*r.stop_reason, out);
    }
    if (r.error) {
        out += ",\"error\":";
        json::write_string(*r.error, out);
    }
    out += "}\n";
    return out;
}

// Partial writes are continued and EINTR is retried. The caller's code is returned only if the
// whole line was written; a failed or zero-byte write returns 1.
int write_task_result(TaskResult result, int code, int fd) {
    const std::string line = render_task_result(result);
    std::lock_guard lock(stdout_lock());
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 1;
        done += static_cast<std::size_t>(n);
    }
    return code;
}

// Has no interrupt or deadline. A reader that drops without sending becomes "the task reader
// stopped".
asio::awaitable<pf::Result<std::string>> read_task_bytes(std::string path, int stdin_fd) {
    auto rx = start_read(std::move(path), stdin_fd, kMaxTaskBytes + 1);
    auto r = co_await rx.recv();
    if (!r) co_return pf::fail("the task reader stopped");
    co_return std::move(*r);
}

// An interrupt that is already pending wins before any read starts, and paths containing "://" are
// refused. After that, the interrupt, the read and the deadline race. On interrupt or timeout the
// reader thread is abandoned, still blocked.
asio::awaitable<TaskInput> read_task_input(std::string path, InterruptReceiver& interrupt, pf::Clock& clock,
                                           pf::Clock::duration limit, int stdin_fd) {
    if (auto code = interrupt.recv_branch().try_take()) co_return TaskInterrupted{*code};
    if (path.find("://") != std::string::npos) co_return TaskInputError{"remote_task_not_supported"};
    auto rx = start_read(std::move(path), stdin_fd, kMaxTaskBytes + 1);
    auto ev = co_await pf::select(pf::tagged<Interrupt>(interrupt.recv_branch()), pf::tagged<ReadDone>(rx.recv_branch()),
                                  pf::tagged<LimitPassed>(pf::deadline_after(clock, limit)));
    if (auto* i = std::get_if<Interrupt>(&ev)) co_return TaskInterrupted{i->code};
    if (std::holds_alternative<LimitPassed>(ev)) co_return TaskInputError{"task_input_timeout"};
    auto& done = std::get<ReadDone>(ev);
    // Both a missing value and a read error map to "task_read_failed", and the underlying error
    // text is dropped.
    if (!done.bytes || !*done.bytes) co_return TaskInputError{"task_read_failed"};
    const std::string& bytes = **done.bytes;
    // Because the reader asks for kMaxTaskBytes + 1 bytes, getting more than the limit means the
    // input really was oversized.
    if (bytes.size() > kMaxTaskBytes) co_return TaskInputError{"task_too_large"};
    auto task = parse_task(bytes);
    if (!task) co_return TaskInputError{std::move(task.error())};
    co_return std::move(*task);
}

// Takes the smaller of the turn limit and the task limit. If multiplying the seconds by 1000 would
// overflow, only the task limit counts. Example: 600 s and 90000 ms give 90000 ms, which is 90 s
// plus 0 ns; 1500 ms gives 1 s plus 500,000,000 ns.
std::chrono::nanoseconds run_time_limit(std::uint64_t max_turn_duration_secs, std::uint64_t max_duration_ms) {
    std::uint64_t ms = max_duration_ms;
    if (max_turn_duration_secs <= std::numeric_limits<std::uint64_t>::max() / 1000)
        ms = std::min(max_turn_duration_secs * 1000, max_duration_ms);
    // Far beyond any run; kept below the clock's range so a deadline can still be taken.
    constexpr std::uint64_t kCapMs = std::uint64_t{1} << 42;
    ms = std::min(ms, kCapMs);
    return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1'000'000);
}

}  // namespace zorv::acp
