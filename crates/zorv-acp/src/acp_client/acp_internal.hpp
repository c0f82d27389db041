// Helpers the ACP client's files share.
#pragma once

#include <zorv/acp/acp_client/acp.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zorv::acp {

// An "acp_read", "acp_write" or "acp_parse_error" record: only with a feed and outside a drain.
void emit_transport_record(AgentProcess& conn, std::string_view kind, const json::value& payload);
// DEBUG on `acp::wire`: `prefix` and the message's sorted compact text, secrets redacted.
void log_outgoing(std::string_view prefix, const json::value& message);
// The queue item's line with its permits given back, or the read error it carries.
AcpResult<std::string> open_line(AgentProcess& conn, AgentLine item);
// The message as a response: an "id" and no "method".
std::optional<platform::jsonrpc::Response> as_response(const json::value& message);
// The response's result (null when it has none), or the agent's error.
AcpResult<json::value> response_outcome(platform::jsonrpc::Response r);

// The member of an object, when the value is one and has it (null included).
inline const json::value* member(const json::value& v, std::string_view key) {
    const auto* o = v.if_object();
    return o ? o->if_contains(key) : nullptr;
}
// A text member, when it is one.
inline std::optional<std::string_view> text_member(const json::value& v, std::string_view key) {
    const auto* m = member(v, key);
    if (!m || !m->is_string()) return std::nullopt;
    return std::string_view(m->get_string().data(), m->get_string().size());
}
// A JSON integer from 0 to 2^64 - 1.
inline std::optional<std::uint64_t> unsigned_of(const json::value* v) {
    if (!v) return std::nullopt;
    if (const auto* u = v->if_uint64()) return *u;
    if (const auto* i = v->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
}

}  // namespace zorv::acp
