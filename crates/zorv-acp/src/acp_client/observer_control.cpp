// Builders of the owner's control results.
#include <zorv/acp/acp_client/observer_control.hpp>

namespace zorv::acp {

namespace json = platform::json;

namespace {

json::value text_or_null(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return json::value(*text);
}

}  // namespace

json::object compact_session_result(std::string_view status, const std::optional<std::string>& request_id,
                                    const std::optional<std::string>& thread_root) {
    // Inserted in ascending byte order of the keys, which is the order they are written in.
    json::object out;
    out["requestId"] = text_or_null(request_id);
    out["status"] = json::string(status);
    out["threadRootEventId"] = text_or_null(thread_root);
    out["type"] = "compact_session";
    return out;
}

}  // namespace zorv::acp
