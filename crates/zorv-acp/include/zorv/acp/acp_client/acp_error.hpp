// The one error of the ACP client and of one agent turn, with its display texts, and the reading
// of a JSON-RPC error object into it.
#pragma once

#include <zorv/platform/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::acp {

namespace json = platform::json;

using Duration = std::chrono::nanoseconds;

// "30s", "1.5s", "250ms", "12µs", "0ns".
std::string format_duration(Duration d);

enum class IoErrorKind { BrokenPipe, WriteZero, InvalidData, Other };
struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string text;
    friend bool operator==(const IoError&, const IoError&) = default;
};

// In the variants' fixed order; callers match on it.
enum class AcpErrorKind {
    Io,
    Json,
    AgentExited,
    IdleTimeout,
    HardTimeout,
    CheckInLimit,
    CancelTimeout,
    RequestTimeout,
    WriteTimeout,
    Protocol,
    AgentReported,
};

struct AcpError {
    AcpErrorKind kind = AcpErrorKind::AgentExited;
    IoError io;              // Io
    std::string text;        // Json, Protocol; the message of AgentReported
    Duration duration{};     // IdleTimeout, HardTimeout, CancelTimeout, RequestTimeout, WriteTimeout
    std::uint32_t count = 0; // CheckInLimit
    std::int64_t code = 0;   // AgentReported

    static AcpError from_io(IoErrorKind kind, std::string text);
    static AcpError json_error(std::string text);
    static AcpError agent_exited();
    static AcpError idle_timeout(Duration d);
    static AcpError hard_timeout(Duration d);
    static AcpError check_in_limit(std::uint32_t count);
    static AcpError cancel_timeout(Duration d);
    static AcpError request_timeout(Duration d);
    static AcpError write_timeout(Duration d);
    static AcpError protocol(std::string text);
    static AcpError agent_reported(std::int64_t code, std::string message);

    friend bool operator==(const AcpError&, const AcpError&) = default;
};

// The display text users see in logs, notices and results.
std::string acp_error_display(const AcpError& e);
inline std::string to_string(const AcpError& e) { return acp_error_display(e); }

// The "error" member of a response, whatever its JSON type, as `AgentReported`.
AcpError agent_error_from_json(const json::value& error);

}  // namespace zorv::acp
