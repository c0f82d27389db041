// Steering requests: the choice between the Wenlo steer (naming the run the agent last reported)
// and `_session/steering` (when the agent advertised it), and their parameters.
#include "acp_internal.hpp"

namespace zorv::acp {

std::optional<SteerMessage> build_steer_request(const AgentProcess& conn, const std::string& session_id,
                                                const std::vector<std::string>& texts) {
    json::object params;
    params["sessionId"] = session_id;
    params["prompt"] = text_prompt_items(texts);
    SteerMessage m;
    if (conn.active_run_id) {
        // Sent as stored, the empty text included.
        params["expectedRunId"] = *conn.active_run_id;
        m.method = "_wenlo/unstable/session/steer";
        m.kind = SteerKind::WenloSteer;
    } else if (conn.steering_supported) {
        m.method = "_session/steering";
        m.kind = SteerKind::SessionSteering;
    } else {
        return std::nullopt;
    }
    m.params = std::move(params);
    return m;
}

}  // namespace zorv::acp
