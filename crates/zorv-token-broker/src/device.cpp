/*
 * Gets the device tag for a helper event from the device broker. device_tagger_from_env picks a
 * broker tagger from the environment, broker_fetch_device_tag posts the event's JSON and checks
 * the tag that comes back, and tag_helper_event appends that tag or returns the event unchanged
 * together with the error. The request goes through detail::exchange, and the reply is wiped once
 * it is parsed.
 */
#include <zorv/token_broker/device.hpp>

#include "broker_socket.hpp"

#include <zorv/platform/json.hpp>

namespace zorv::token_broker {

namespace pf = platform;
namespace json = platform::json;
namespace nostr = platform::nostr;

std::string to_string(const DeviceTagError& e) {
    return (e.kind == DeviceTagError::Kind::Key ? "device key: " : "device broker: ") + e.detail;
}

// Only a set, non-blank value other than "0", after trimming, counts: " 0 " and "" read as not
// disabled, while "00" and "yes" read as disabled.
bool stored_session_disabled(const pf::EnvLookup& env) {
    auto v = env_value(env, "ZORV_DISABLE_STORED_SESSION");
    return v && v->expose() != "0";
}

TaggerChoice device_tagger_from_env(const pf::EnvLookup& env) {
    // A device key of this machine is not read here yet: no key, and so no reason to warn about.
    TaggerChoice out;
    // The device broker is used only while stored sessions are disabled and both URL and secret
    // are present; the URL is kept as trimmed text and is validated only when a tag is fetched.
    if (stored_session_disabled(env)) {
        auto url = env_value(env, "ZORV_DEVICE_BROKER_URL");
        auto secret = env_value(env, "ZORV_DEVICE_BROKER_SECRET");
        if (url && secret) out.tagger = BrokerTagger{std::string(url->expose()), std::move(*secret)};
    }
    return out;
}

BrokerResult<std::vector<std::string>> broker_fetch_device_tag(std::string_view url, const pf::SecretString& secret,
                                                               const nostr::UnsignedEvent& event,
                                                               std::chrono::milliseconds limit) {
    auto address = parse_broker_url(url);
    if (!address) return std::unexpected(address.error());
    const std::string body = nostr::to_json(event);
    // The event body is held to the same size cap as replies and is refused before any connection
    // is made.
    if (body.size() > kMaxBrokerReply)
        return std::unexpected(TokenBrokerError::invalid_response("event too large for the device broker"));
    std::string request = "POST /device-tag HTTP/1.1\r\nHost: " + address->host + "\r\nAuthorization: Bearer ";
    request.append(secret.expose());
    request += "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    // 512 is the starting reply capacity; exchange moves to a cap-sized buffer if the reply is
    // larger.
    auto reply = detail::exchange(*address, request, limit, 512);
    if (!reply) return std::unexpected(reply.error());
    // Wipes the reply on every return below, since reply_body is a view into it.
    struct WipeReply {
        std::string& r;
        ~WipeReply() { pf::wipe(r); }
    } wipe_reply{*reply};
    auto reply_body = parse_broker_reply(*reply);
    if (!reply_body) return std::unexpected(reply_body.error());

    const auto refused = std::unexpected(TokenBrokerError::invalid_response("body is not a device tag"));
    auto parsed = json::parse(*reply_body);
    if (!parsed || !parsed->is_object()) return refused;
    const auto* tag = parsed->get_object().if_contains("tag");
    // The tag must be exactly three strings whose first is literally "device", case included; the
    // key and signature themselves are not checked.
    if (!tag || !tag->is_array() || tag->get_array().size() != 3) return refused;
    std::vector<std::string> out;
    for (const auto& item : tag->get_array()) {
        if (!item.is_string()) return refused;
        out.emplace_back(item.get_string());
    }
    if (out[0] != "device") return refused;
    return out;
}

TaggedEvent tag_helper_event(const std::optional<DeviceTagger>& tagger, nostr::UnsignedEvent event) {
    if (!tagger) return {std::move(event), std::nullopt};
    const auto& broker = std::get<BrokerTagger>(*tagger);
    auto tag = broker_fetch_device_tag(broker.url, broker.secret, event, kBrokerLimit);
    // The broker error is kept as its display text under Kind::Broker, so to_string gives, for
    // example, "device broker: token broker returned HTTP 401".
    if (!tag) return {std::move(event), DeviceTagError{DeviceTagError::Kind::Broker, to_string(tag.error())}};
    // Appended as the last tag. No retry is made for any failure, unlike the token fetch.
    event.tags.push_back(std::move(*tag));
    return {std::move(event), std::nullopt};
}

}  // namespace zorv::token_broker
