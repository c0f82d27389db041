/*
 * Builds and classifies the agent's JSON-RPC traffic: wire names for stop reasons and errors,
 * error codes, running token usage, session notifications, permission requests and serialisation
 * with sorted keys. A usage count has three states (absent, known and invalid), so a run that
 * reported nothing or overflowed stays distinct from a zero. UsageTotals adds its counts field by
 * field, and build_usage_update writes only the fields that have a value. A request id that must
 * be echoed exactly is held by verbatim_number as a one-member object under a reserved key, and
 * serialize_sorted writes it back as raw text.
 */
#include <zorv/agent/protocol/wire.hpp>

#include <algorithm>
#include <vector>

#include <boost/json.hpp>

#include <zorv/platform/json.hpp>

namespace zorv::agent {

namespace json = boost::json;

std::string_view to_string(StopReason r) {
    switch (r) {
    case StopReason::EndTurn: return "end_turn";
    case StopReason::Cancelled: return "cancelled";
    case StopReason::MaxTokens: return "max_tokens";
    case StopReason::MaxTurnRequests: return "max_turn_requests";
    case StopReason::Refusal: return "refusal";
    }
    // Reached only for a value outside the listed enumerators, which is then reported as end_turn.
    return "end_turn";
}

// Each kind prefixes its message with a label, except Cancelled, which drops the message entirely.
std::string fmt_agent_error(const AgentError& e) {
    using K = AgentError::Kind;
    switch (e.kind) {
    case K::InvalidParams: return "invalid params: " + e.message;
    case K::Llm: return "llm: " + e.message;
    case K::LlmAuth: return "llm auth: " + e.message;
    case K::LlmModelNotFound: return "llm model not found: " + e.message;
    case K::LlmContextExceeded: return "llm context exceeded: " + e.message;
    case K::UnsupportedImageInput: return "llm image input unsupported: " + e.message;
    case K::LlmUnsupportedEffort: return "llm reasoning effort rejected: " + e.message;
    case K::Mcp: return "mcp: " + e.message;
    case K::Cancelled: return "cancelled";
    }
    return e.message;
}

// Only three kinds get their own codes; every other kind, Cancelled and plain Llm included,
// becomes the generic server error.
std::int32_t agent_error_code(const AgentError& e) {
    using K = AgentError::Kind;
    switch (e.kind) {
    case K::InvalidParams: return jsonrpc::kInvalidParams;
    case K::LlmAuth: return kCredentialRejected;
    case K::LlmModelNotFound: return kModelNotFound;
    default: return jsonrpc::kServerError;
    }
}

std::string_view agent_error_kind_name(AgentError::Kind k) {
    using K = AgentError::Kind;
    switch (k) {
    case K::InvalidParams: return "invalid-params";
    case K::Llm: return "llm";
    case K::LlmAuth: return "auth";
    case K::LlmModelNotFound: return "model-not-found";
    case K::LlmContextExceeded: return "context-exceeded";
    case K::UnsupportedImageInput: return "unsupported-image";
    case K::LlmUnsupportedEffort: return "unsupported-effort";
    case K::Mcp: return "mcp";
    case K::Cancelled: return "cancelled";
    }
    // Values outside the listed enumerators are named "llm".
    return "llm";
}

// Invalid absorbs everything: an invalid sum stays invalid, and adding an invalid run makes the
// sum invalid. Adding an absent run changes nothing, and a known run added to an absent sum takes
// the run's value. Two known values are checked for overflow first: a sum at UINT64_MAX-5 plus a
// run of 10 fails the check, since 10 > 5, and becomes invalid rather than wrapping.
void UsageCount::add(const UsageCount& run) {
    if (state_ == State::Invalid) return;
    switch (run.state_) {
    case State::Invalid: *this = invalid(); return;
    case State::Absent: return;
    case State::Known:
        if (state_ == State::Absent) {
            *this = run;
        } else if (value_ > UINT64_MAX - run.value_) {
            *this = invalid();
        } else {
            value_ += run.value_;
        }
        return;
    }
}

// A reported count is known even when it is 0, which sets it apart from a count that was never
// reported.
void UsageCount::add_reported(std::uint64_t n) { add(known(n)); }

// The five counters are summed independently, so one can become invalid while the others stay
// known.
void UsageTotals::add(const UsageTotals& run) {
    input.add(run.input);
    output.add(run.output);
    cached_input.add(run.cached_input);
    cache_write.add(run.cache_write);
    total.add(run.total);
}

json::value build_result_response(const json::value& id, json::value result) {
    return jsonrpc::result_response(id, std::move(result));
}

json::value build_error_response(const json::value& id, std::int32_t code, std::string_view message) {
    return jsonrpc::error_response(id, code, message);
}

json::value build_session_update(std::string_view session_id, json::value update) {
    // The update is sent as a notification, with no id, and is nested under "update" beside the
    // session id.
    return jsonrpc::notification("session/update", json::object{{"sessionId", session_id}, {"update", std::move(update)}});
}

json::value build_session_update_with_meta(std::string_view session_id, json::value update, json::value meta) {
    // An update that isn't an object is replaced by an empty one, losing its value, so that
    // "_meta" has an object to go into; meta is nested one level down under "wenlo".
    if (!update.is_object()) update = json::object{};
    update.get_object()["_meta"] = json::object{{"wenlo", std::move(meta)}};
    return build_session_update(session_id, std::move(update));
}

json::value build_extension_session_update(std::string_view session_id, json::value update) {
    // Same envelope as build_session_update, sent under the extension method name.
    return jsonrpc::notification("_wenlo/unstable/session/update",
                                 json::object{{"sessionId", session_id}, {"update", std::move(update)}});
}

json::value build_usage_update(const UsageTotals& t, std::string_view model, const std::optional<PricingIdentity>& pricing) {
    const std::uint64_t in = t.input.value().value_or(0);
    const std::uint64_t out = t.output.value().value_or(0);
    // Counts without a value are treated as 0, and the sum is clamped at UINT64_MAX instead of
    // wrapping.
    const std::uint64_t used = in > UINT64_MAX - out ? UINT64_MAX : in + out;
    // "contextLimit" is always written as 0 here.
    json::object o{{"sessionUpdate", "usage_update"}, {"used", used}, {"contextLimit", 0}, {"model", model}};
    // A field is written only when the count has a value, so a count that was never reported
    // leaves its key out instead of writing 0.
    auto put = [&o](const char* key, const UsageCount& c) {
        if (auto v = c.value()) o[key] = *v;
    };
    put("accumulatedInputTokens", t.input);
    put("accumulatedOutputTokens", t.output);
    put("accumulatedCachedInputTokens", t.cached_input);
    put("accumulatedCacheWriteTokens", t.cache_write);
    put("accumulatedTotalTokens", t.total);
    // "pricingIdentity" appears only when pricing is given, and "cacheClass" inside it only when
    // set.
    if (pricing) {
        json::object p{{"authority", pricing->authority}, {"model", pricing->model}};
        if (pricing->cache_class) p["cacheClass"] = *pricing->cache_class;
        o["pricingIdentity"] = std::move(p);
    }
    return o;
}

json::value build_permission_request(std::uint32_t protocol_version, std::string_view session_id,
                                     std::string_view tool_call_id, std::string_view title,
                                     const json::value& raw_input) {
    json::array options{
        json::object{{"optionId", "allow_once"}, {"name", "Allow"}, {"kind", "allow_once"}},
        json::object{{"optionId", "reject_once"}, {"name", "Deny"}, {"kind", "reject_once"}},
    };
    // Protocol versions below 2 get the older shape, with the tool call at the top level and a
    // fixed kind "other". Version 2 and above puts the title at the top and the tool call under a
    // "subject" of type "tool_call". Both shapes offer the same two options.
    if (protocol_version < 2) {
        return json::object{
            {"sessionId", session_id},
            {"toolCall",
             json::object{{"toolCallId", tool_call_id}, {"title", title}, {"kind", "other"}, {"rawInput", raw_input}}},
            {"options", std::move(options)}};
    }
    return json::object{
        {"sessionId", session_id},
        {"title", title},
        {"subject",
         json::object{{"type", "tool_call"},
                      {"toolCall", json::object{{"toolCallId", tool_call_id}, {"title", title}, {"rawInput", raw_input}}}}},
        {"options", std::move(options)}};
}

json::value permission_request_envelope(const json::value& id, json::value params) {
    return jsonrpc::request(id, "session/request_permission", std::move(params));
}

// Maps the generic JSON-RPC classification onto the agent's message types. Requests and
// notifications keep their method and params.
IncomingMessage classify_message(const json::value& v) {
    jsonrpc::Message m = jsonrpc::classify(v);
    if (auto* r = std::get_if<jsonrpc::Request>(&m))
        return IncomingRequest{std::move(r->method), std::move(r->id), std::move(r->params)};
    if (auto* n = std::get_if<jsonrpc::Notification>(&m)) return IncomingNotification{std::move(n->method), std::move(n->params)};
    if (auto* r = std::get_if<jsonrpc::Response>(&m)) {
        // An error response carries null as its result, and the error value itself is not passed
        // on.
        json::value result = r->kind == jsonrpc::ResponseKind::Result ? std::move(r->value) : json::value(nullptr);
        return IncomingResponse{std::move(r->id), std::move(result)};
    }
    // Whatever matched none of the kinds above is the Invalid alternative, whose code, message and
    // any id are kept.
    auto& bad = std::get<jsonrpc::Invalid>(m);
    return IncomingInvalid{bad.code, std::move(bad.message), std::move(bad.id)};
}

namespace {
// No text the reader accepts holds this byte, so no client's id can pass for a verbatim number.
constexpr std::string_view kVerbatimKey = "\xff";
}  // namespace

// Holds number text as a one-member object under the reserved key, so it travels as an ordinary
// JSON value until serialize_sorted writes it out.
json::value verbatim_number(std::string_view text) { return json::object{{kVerbatimKey, text}}; }

std::optional<std::string_view> verbatim_number_text(const json::value& v) {
    const auto* o = v.if_object();
    // Recognised only when the object has exactly one member, under the reserved key, with a
    // string value; any other object is an ordinary value.
    if (!o || o->size() != 1) return std::nullopt;
    const auto* text = o->if_contains(kVerbatimKey);
    if (!text || !text->is_string()) return std::nullopt;
    return std::string_view(text->get_string());
}

// Without a verbatim top-level "id", the message goes to write_sorted unchanged.
std::string serialize_sorted(const json::value& v) {
    const auto* o = v.if_object();
    const auto* id = o ? o->if_contains("id") : nullptr;
    const auto verbatim = id ? verbatim_number_text(*id) : std::nullopt;
    if (!verbatim) return platform::json::write_sorted(v);
    // Otherwise the top-level object is written by hand with its keys sorted. The id's text is
    // appended raw, without quotes, and every other value goes through write_sorted. For example,
    // {"method":"m","id":verbatim("123")} is written as {"id":123,"method":"m"}.
    std::vector<const json::key_value_pair*> members;
    for (const auto& m : *o) members.push_back(&m);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
    std::string out = "{";
    for (const auto* m : members) {
        if (out.size() > 1) out.push_back(',');
        platform::json::write_string(m->key(), out);
        out.push_back(':');
        if (m->key() == "id") out.append(*verbatim);
        else platform::json::write_sorted(m->value(), out);
    }
    out.push_back('}');
    return out;
}

}  // namespace zorv::agent
