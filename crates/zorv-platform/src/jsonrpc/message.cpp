/*
 * Builds JSON-RPC 2.0 messages (requests, notifications, result and error responses) as JSON
 * objects, and sorts an incoming value into a Request, Notification, Response or Invalid. Each
 * builder starts from the same envelope carrying the version, then adds only the members its kind
 * needs. classify has a copying overload and a consuming overload that share one template; the
 * consuming one moves params, result and error out of the input instead of copying them.
 */
#include <zorv/platform/jsonrpc.hpp>

namespace zorv::platform::jsonrpc {

namespace {

json::object envelope() {
    json::object o;
    o["jsonrpc"] = "2.0";
    return o;
}

}  // namespace

json::value request(const json::value& id, std::string_view method, json::value params) {
    json::object o = envelope();
    o["id"] = id;
    o["method"] = method;
    o["params"] = std::move(params);
    return o;
}

json::value request(const json::value& id, std::string_view method) {
    json::object o = envelope();
    o["id"] = id;
    o["method"] = method;
    return o;
}

json::value notification(std::string_view method, json::value params) {
    json::object o = envelope();
    o["method"] = method;
    o["params"] = std::move(params);
    return o;
}

json::value notification(std::string_view method) {
    json::object o = envelope();
    o["method"] = method;
    return o;
}

json::value result_response(const json::value& id, json::value result) {
    json::object o = envelope();
    o["id"] = id;
    o["result"] = std::move(result);
    return o;
}

json::value error_response(const json::value& id, std::int64_t code, std::string_view message) {
    json::object error;
    error["code"] = code;
    error["message"] = message;
    json::object o = envelope();
    o["id"] = id;
    o["error"] = std::move(error);
    return o;
}

namespace {

// A member's value, moved out when the message is ours to take apart (large answers travel here).
template <bool Take>
json::value member(const json::value* m) {
    // With Take, the const is cast away and the member is left moved-from, so the caller's value
    // must be one it owns, as the rvalue classify overload provides.
    if constexpr (Take) return std::move(*const_cast<json::value*>(m));
    else return *m;
}

template <bool Take>
Message classify_message(const json::value& v, const ClassifyOptions& options) {
    const json::object* o = v.if_object();
    // A non-object input carries a null id, since there is no member to take one from.
    if (!o) return Invalid{kInvalidRequest, "jsonrpc: missing or invalid version", nullptr};
    // The id is looked up before the version check so that a version failure can still echo the
    // sender's id. An id member counts as present whatever its value.
    const json::value* id = o->if_contains("id");
    if (options.require_version) {
        const json::value* version = o->if_contains("jsonrpc");
        if (!version || !version->is_string() || version->get_string() != "2.0")
            return Invalid{kInvalidRequest, "jsonrpc: missing or invalid version", id ? *id : json::value(nullptr)};
    }
    const json::value* method = o->if_contains("method");
    const json::value* params = o->if_contains("params");
    // A string method makes a request or a notification, whatever result or error members exist.
    // The name is copied before params is taken. For example, {"method":"x","id":1} is a Request
    // and {"method":"x"} is a Notification.
    if (method && method->is_string()) {
        std::string name(method->get_string());
        json::value p = params ? member<Take>(params) : json::value(nullptr);
        if (id) return Request{std::move(name), *id, std::move(p)};
        return Notification{std::move(name), std::move(p)};
    }
    // What remains can only be a response, and a response needs an id.
    if (!id) return Invalid{kInvalidRequest, "jsonrpc: missing method and id", nullptr};
    Response r{*id, ResponseKind::Empty, nullptr};
    // error is tested before result, so a message holding both is read as an Error; with neither,
    // the kind stays Empty. A non-string method with an id, such as {"id":1,"method":5}, is
    // Malformed.
    if (method) {
        r.kind = ResponseKind::Malformed;
    } else if (const json::value* error = o->if_contains("error")) {
        r.kind = ResponseKind::Error;
        r.value = member<Take>(error);
    } else if (const json::value* result = o->if_contains("result")) {
        r.kind = ResponseKind::Result;
        r.value = member<Take>(result);
    }
    return r;
}

}  // namespace

Message classify(const json::value& v, const ClassifyOptions& options) { return classify_message<false>(v, options); }

Message classify(json::value&& v, const ClassifyOptions& options) { return classify_message<true>(v, options); }

}  // namespace zorv::platform::jsonrpc
