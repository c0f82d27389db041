// A relay's frames on arbitrary bytes, every one of the six types. Whatever reads is written back
// in the relay's own form and must read again to the same message; an event also goes out through
// the client's EVENT frame, whose object is the event again, keys in byte order.
#include <zorv/acp/relay/relay.hpp>
#include <zorv/platform/json.hpp>

#include "fuzz_support.hpp"
#include "relay/relay_internal.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

using namespace zorv::acp;
namespace json = zorv::platform::json;
namespace nostr = zorv::platform::nostr;

namespace {

using zorv::fuzz::check;

// Starts every frame with its type string, so each branch of relay_form appends only its own
// fields after it.
json::array frame_of(std::string_view type) {
    json::array a;
    a.emplace_back(json::string(type));
    return a;
}

// The relay's form of a message read.
std::string relay_form(const RelayMessage& message) {
    json::array a;
    // The last branch reads Auth with std::get without testing, so any message that reaches it
    // must hold Auth.
    if (const auto* m = std::get_if<relay_msg::Event>(&message)) {
        a = frame_of("EVENT");
        a.emplace_back(json::string(m->subscription_id));
        // The event is written by nostr::to_json and parsed back, so the frame carries it as a
        // JSON object rather than as a quoted string; the dereference relies on that output always
        // parsing.
        a.emplace_back(*json::parse(nostr::to_json(m->event)));
    } else if (const auto* m = std::get_if<relay_msg::Ok>(&message)) {
        a = frame_of("OK");
        a.emplace_back(json::string(m->event_id));
        a.emplace_back(m->accepted);
        a.emplace_back(json::string(m->message));
    } else if (const auto* m = std::get_if<relay_msg::Eose>(&message)) {
        a = frame_of("EOSE");
        a.emplace_back(json::string(m->subscription_id));
    } else if (const auto* m = std::get_if<relay_msg::Closed>(&message)) {
        a = frame_of("CLOSED");
        a.emplace_back(json::string(m->subscription_id));
        a.emplace_back(json::string(m->message));
    } else if (const auto* m = std::get_if<relay_msg::Notice>(&message)) {
        a = frame_of("NOTICE");
        a.emplace_back(json::string(m->message));
    } else {
        a = frame_of("AUTH");
        a.emplace_back(json::string(std::get<relay_msg::Auth>(message).challenge));
    }
    // Compact output has one spelling per value, which lets the caller require that writing the
    // reparsed message gives these exact bytes again.
    return json::write_compact(a);
}

bool same(const RelayMessage& a, const RelayMessage& b) {
    // Checking the alternative index first lets every later branch call std::get on b without it
    // holding a different type.
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<relay_msg::Event>(&a)) {
        const auto& y = std::get<relay_msg::Event>(b);
        return x->subscription_id == y.subscription_id && x->event == y.event;
    }
    if (const auto* x = std::get_if<relay_msg::Ok>(&a)) {
        const auto& y = std::get<relay_msg::Ok>(b);
        return x->event_id == y.event_id && x->accepted == y.accepted && x->message == y.message;
    }
    if (const auto* x = std::get_if<relay_msg::Eose>(&a)) return x->subscription_id == std::get<relay_msg::Eose>(b).subscription_id;
    if (const auto* x = std::get_if<relay_msg::Closed>(&a)) {
        const auto& y = std::get<relay_msg::Closed>(b);
        return x->subscription_id == y.subscription_id && x->message == y.message;
    }
    if (const auto* x = std::get_if<relay_msg::Notice>(&a)) return x->message == std::get<relay_msg::Notice>(b).message;
    return std::get<relay_msg::Auth>(a).challenge == std::get<relay_msg::Auth>(b).challenge;
}

void event_out(const nostr::Event& event) {
    const std::string frame = relay_detail::event_frame(event);
    auto parsed = json::parse(frame);
    // The client's frame has two elements, type and event, with no subscription id, unlike the
    // three-element EVENT frame that relay_form writes.
    check(parsed && parsed->is_array() && parsed->get_array().size() == 2 && parsed->get_array()[0] == "EVENT");
    const std::string object = json::write_compact(parsed->get_array()[1]);
    // Sorted and compact writing agree only when the object's keys already come in byte order, so
    // this is how the key order is checked.
    check(json::write_sorted(parsed->get_array()[1]) == object);
    auto again = nostr::parse_event(object);
    check(again && *again == event);
    // The event must also agree on whether its id matches its content, both before and after the
    // round trip.
    check(event.id_matches() == again->id_matches());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zorv::fuzz::as_text(data, size);
    // A failed read must carry one of two error kinds and a non-empty display text.
    auto message = parse_relay_message(text);
    if (!message) {
        const auto kind = message.error().kind;
        check(kind == RelayError::Kind::Json || kind == RelayError::Kind::UnexpectedMessage);
        check(!relay_error_display(message.error()).empty());
        return 0;
    }
    const std::string written = relay_form(*message);
    auto again = parse_relay_message(written);
    // The written form must read back to an equal message, and writing that one again must give
    // the same bytes, so one pass through relay_form reaches a fixed point.
    check(again && same(*again, *message));
    check(relay_form(*again) == written);

    if (const auto* event = std::get_if<relay_msg::Event>(&*message)) {
        event_out(event->event);
        // Only subscription ids that name a channel are checked: building the id from that channel
        // and reading it again must give back the same channel.
        if (auto channel = relay_detail::channel_from_subscription_id(event->subscription_id))
            check(relay_detail::channel_from_subscription_id(relay_detail::channel_subscription_id(*channel)) == channel);
    } else if (const auto* closed = std::get_if<relay_msg::Closed>(&*message)) {
        // A retry time read from a CLOSED message must appear in its text, so a message holding
        // "retry in 30" that yields 30 passes the first test.
        if (auto secs = parse_retry_in_secs(closed->message))
            check(closed->message.find("retry in " + std::to_string(*secs)) != std::string::npos ||
                  closed->message.find("retry in 0") != std::string::npos);
    }
    return 0;
}
