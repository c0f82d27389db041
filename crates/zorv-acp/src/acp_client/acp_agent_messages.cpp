// The agent's own messages, dispatched by method: session updates, the Wenlo usage extension,
// permission requests answered at once by the fixed option rule, and unknown requests refused.
#include "acp_internal.hpp"

#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

namespace zorv::acp {

namespace jsonrpc = platform::jsonrpc;

namespace {

// Log target for permission handling, kept apart from the wire target.
constexpr std::string_view kPermission = "acp::permission";

// The first option of `kind`, in array order; options that are not objects or whose kind is not
// that exact text are skipped.
const json::value* first_option(const json::array& options, std::string_view kind) {
    for (const auto& o : options) {
        if (text_member(o, "kind") == kind) return &o;
    }
    return nullptr;
}

// The id is stored as pending and unanswered before the options are checked or the answer is
// written, and it is cleared only once the answer is written. If anything fails in between, the id
// stays pending for cancel_with_cleanup, which answers it "cancelled".
asio::awaitable<AcpResult<bool>> answer_permission(AgentProcess& conn, const json::value& message) {
    const json::value* id = member(message, "id");
    if (!id) co_return std::unexpected(AcpError::protocol("permission request missing id"));
    conn.pending_permission_id = *id;
    conn.permission_answered = false;
    const json::value* params = member(message, "params");
    const json::value* options = params ? member(*params, "options") : nullptr;
    if (!options || !options->is_array()) co_return std::unexpected(AcpError::protocol("permission request missing options"));
    const auto& list = options->get_array();
    const std::string id_text = json::write_sorted(*id);
    ZORV_DEBUG(kPermission, "session/request_permission id=" + id_text + ", " + std::to_string(list.size()) + " options");

    // The first allow_once option wins, and it must carry a text optionId or the request fails.
    // Without one, the first reject_once is used, and its optionId falls back to "reject". With
    // neither kind, it is a protocol error. Example:
    // [{kind:"reject_once",optionId:"r1"},{kind:"allow_once",optionId:"a1"}] picks "a1", since
    // allow_once is searched first whatever the order.
    std::string chosen;
    if (const json::value* allow = first_option(list, "allow_once")) {
        auto option_id = text_member(*allow, "optionId");
        if (!option_id) co_return std::unexpected(AcpError::protocol("allow_once option missing optionId"));
        chosen = std::string(*option_id);
        ZORV_INFO(kPermission, "auto-approving permission id=" + id_text + " with allow_once optionId=" + platform::unicode::debug_quoted(chosen));
    } else {
        ZORV_WARN(kPermission, "no allow_once option found in permission request id=" + id_text +
                                   ", falling back to reject_once");
        const json::value* reject = first_option(list, "reject_once");
        if (!reject) {
            co_return std::unexpected(
                AcpError::protocol("no suitable permission option found (neither allow_once nor reject_once)"));
        }
        chosen = std::string(text_member(*reject, "optionId").value_or("reject"));
    }
    const json::value answer = permission_response(*id, chosen);
    auto written = co_await acp_write(conn, answer);
    if (!written) co_return std::unexpected(std::move(written.error()));
    conn.permission_answered = true;
    conn.pending_permission_id.reset();
    // Returns false, as every branch of handle_agent_message does except session updates, whose
    // result is passed through.
    co_return false;
}

}  // namespace

// Builds the JSON-RPC result {"outcome":{"optionId":…,"outcome":"selected"}} under the request's
// own id.
json::value permission_response(const json::value& id, std::string_view option_id) {
    json::object outcome;
    outcome["optionId"] = option_id;
    outcome["outcome"] = "selected";
    json::object result;
    result["outcome"] = std::move(outcome);
    return jsonrpc::result_response(id, std::move(result));
}

// Same shape with outcome "cancelled" and no optionId; cancel_with_cleanup sends it for a
// permission request still pending.
json::value permission_cancelled_response(const json::value& id) {
    json::object outcome;
    outcome["outcome"] = "cancelled";
    json::object result;
    result["outcome"] = std::move(outcome);
    return jsonrpc::result_response(id, std::move(result));
}

// A message without a text method is ignored with false. Session updates return their handler's
// result, and permission requests are answered before this returns. Any other method that carries
// an id is a request, and it is answered with method-not-found. Without an id it is a
// notification, and it is only logged.
asio::awaitable<AcpResult<bool>> handle_agent_message(AgentProcess& conn, const json::value& message) {
    const auto method = text_member(message, "method");
    if (!method) co_return false;
    if (*method == "session/update") co_return handle_session_update(conn, message);
    if (*method == "session/request_permission") co_return co_await answer_permission(conn, message);
    if (*method == "_wenlo/unstable/session/update") {
        handle_wenlo_session_update(conn, message);
        co_return false;
    }
    if (const json::value* id = member(message, "id")) {
        const json::value answer =
            jsonrpc::error_response(*id, jsonrpc::kMethodNotFound, "Method not found: " + std::string(*method));
        auto written = co_await acp_write(conn, answer);
        if (!written) co_return std::unexpected(std::move(written.error()));
    }
    ZORV_DEBUG(kTargetWire, "ignoring unknown method: " + std::string(*method));
    co_return false;
}

}  // namespace zorv::acp
