/*
 * Builds AcpError values and turns them into display text. Each factory sets the kind plus only
 * the field that kind's message reads: the I/O error, the text, the duration, the count, or the
 * code and text. Durations are shown in the largest of s, ms and µs that fits, with trailing
 * fraction zeros dropped. JSON-RPC error objects from the agent become AgentReported errors.
 */
#include <zorv/acp/acp_client/acp_error.hpp>

#include <fmt/format.h>

#include <utility>

namespace zorv::acp {

namespace {

// `whole` units and a fraction of `scale` sub-units, trailing zeros dropped.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
    // The fraction is zero-padded to digits places, then its trailing zeros are dropped. Example:
    // whole 1 and fraction 500000000 with 9 digits gives "500000000", then "5", so "1.5s"; a zero
    // fraction gives just "1s".
    std::string out = std::to_string(whole);
    if (fraction != 0) {
        std::string f = fmt::format("{:0{}}", fraction, digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += "." + f;
    }
    out += unit;
    return out;
}

AcpError make(AcpErrorKind kind) {
    AcpError e;
    e.kind = kind;
    return e;
}

AcpError with_duration(AcpErrorKind kind, Duration d) {
    AcpError e = make(kind);
    e.duration = d;
    return e;
}

}  // namespace

std::string format_duration(Duration d) {
    // A negative duration counts as zero and shows "0ns". Example: 1'234'000 ns is at least
    // 1'000'000, so it splits into 1 and 234000, padded to 6 digits as "234000", trimmed to "234",
    // giving "1.234ms"; 999 ns shows "999ns".
    const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
    return std::to_string(ns) + "ns";
}

AcpError AcpError::from_io(IoErrorKind kind, std::string text) {
    AcpError e = make(AcpErrorKind::Io);
    e.io = IoError{kind, std::move(text)};
    return e;
}
AcpError AcpError::json_error(std::string text) {
    AcpError e = make(AcpErrorKind::Json);
    e.text = std::move(text);
    return e;
}
AcpError AcpError::agent_exited() { return make(AcpErrorKind::AgentExited); }
AcpError AcpError::idle_timeout(Duration d) { return with_duration(AcpErrorKind::IdleTimeout, d); }
AcpError AcpError::hard_timeout(Duration d) { return with_duration(AcpErrorKind::HardTimeout, d); }
AcpError AcpError::check_in_limit(std::uint32_t count) {
    AcpError e = make(AcpErrorKind::CheckInLimit);
    e.count = count;
    return e;
}
AcpError AcpError::cancel_timeout(Duration d) { return with_duration(AcpErrorKind::CancelTimeout, d); }
AcpError AcpError::request_timeout(Duration d) { return with_duration(AcpErrorKind::RequestTimeout, d); }
AcpError AcpError::write_timeout(Duration d) { return with_duration(AcpErrorKind::WriteTimeout, d); }
AcpError AcpError::protocol(std::string text) {
    AcpError e = make(AcpErrorKind::Protocol);
    e.text = std::move(text);
    return e;
}
AcpError AcpError::agent_reported(std::int64_t code, std::string message) {
    AcpError e = make(AcpErrorKind::AgentReported);
    e.code = code;
    e.text = std::move(message);
    return e;
}

std::string acp_error_display(const AcpError& e) {
    switch (e.kind) {
    case AcpErrorKind::Io: return "IO error: " + e.io.text;
    case AcpErrorKind::Json: return "JSON error: " + e.text;
    case AcpErrorKind::AgentExited: return "Agent process exited unexpectedly";
    case AcpErrorKind::IdleTimeout: return "Idle timeout — no agent activity for " + format_duration(e.duration);
    case AcpErrorKind::HardTimeout: return "Hard turn timeout exceeded (silence " + format_duration(e.duration) + ")";
    case AcpErrorKind::CheckInLimit: return "Turn still running after " + std::to_string(e.count) + " check-ins";
    case AcpErrorKind::CancelTimeout:
        return "Agent did not stop within " + format_duration(e.duration) + " after cancellation";
    case AcpErrorKind::RequestTimeout:
        return "Request timeout — agent did not respond within " + format_duration(e.duration);
    case AcpErrorKind::WriteTimeout:
        return "Write timeout — agent stopped reading stdin (blocked for " + format_duration(e.duration) + ")";
    case AcpErrorKind::Protocol: return "Protocol error: " + e.text;
    case AcpErrorKind::AgentReported:
        return "Agent reported error (code " + std::to_string(e.code) + "): " + e.text;
    }
    // Reached only for a kind value outside the enumerators handled above.
    return "unknown ACP error";
}

// The code stays -32000 when the error is not an object, has no "code", or its code is not a
// signed 64-bit integer. The message is the text "message" when present, else the whole error
// serialized with sorted keys. Example: {"code":-32601} gives code -32601 with text
// {"code":-32601}.
AcpError agent_error_from_json(const json::value& error) {
    std::int64_t code = -32000;
    std::string message;
    bool have_message = false;
    if (const auto* o = error.if_object()) {
        if (const auto* c = o->if_contains("code")) {
            if (const auto* i = c->if_int64()) code = *i;
            // A uint64 is only ever above the signed range here: such codes fall back.
        }
        if (const auto* m = o->if_contains("message"); m && m->is_string()) {
            message.assign(m->get_string().data(), m->get_string().size());
            have_message = true;
        }
    }
    if (!have_message) message = json::write_sorted(error);
    return AcpError::agent_reported(code, std::move(message));
}

}  // namespace zorv::acp
