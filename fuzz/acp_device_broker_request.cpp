// What an agent sends the device broker: the request's head and the event in its body. A complete
// request is read where its bytes lie; the body reads to an event or to Malformed, a read event
// writes back to the same event, and only the bot's own fresh, untagged authentication events on the
// relay's origin pass the checks.
#include <zorv/acp/broker/device_broker.hpp>
#include <zorv/core/verify.hpp>
#include <zorv/platform/clock.hpp>

#include "fuzz_support.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>

namespace {

using namespace zorv;
using zorv::fuzz::check;
namespace nostr = platform::nostr;

bool lies_in(std::string_view part, std::string_view whole) {
    return part.empty() || (std::less_equal<>{}(whole.data(), part.data()) &&
                            std::less_equal<>{}(part.data() + part.size(), whole.data() + whole.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static platform::ManualClock clock;
    static const auto broker = std::make_shared<acp::DeviceBroker>(
        core::url_host_key("ws://127.0.0.1:3000"), "127.0.0.1:1", nullptr, fuzz::first_test_key().public_key(), clock);
    const auto bytes = fuzz::as_text(data, size);

    std::string_view body = bytes;
    if (const auto request = acp::broker_serve_request(bytes)) {
        check(lies_in(request->method, bytes) && lies_in(request->path, bytes) && lies_in(request->body, bytes));
        check(!request->authorization || lies_in(*request->authorization, bytes));
        check(bytes.find("\r\n\r\n") != std::string_view::npos);
        body = request->body;
    }
    const auto read = acp::read_device_tag_event(body);
    if (const auto* refusal = std::get_if<acp::DeviceTagRefusal>(&read)) {
        check(*refusal == acp::DeviceTagRefusal::Malformed && !acp::refusal_name(*refusal).empty());
        return 0;
    }
    const auto& event = std::get<nostr::UnsignedEvent>(read);
    check(event.created_at >= 0);
    const auto again = acp::read_device_tag_event(nostr::to_json(event));
    check(std::holds_alternative<nostr::UnsignedEvent>(again) && std::get<nostr::UnsignedEvent>(again) == event);

    const std::int64_t now = platform::unix_seconds(clock);
    if (!acp::check_device_tag_event(*broker, event, now)) {
        check(std::ranges::find(acp::kDeviceTagKinds, event.kind) != acp::kDeviceTagKinds.end());
        check(event.pubkey == broker->bot_public_key());
        check(event.created_at >= now - acp::kDeviceEventWindowSecs && event.created_at <= now + acp::kDeviceEventWindowSecs);
        check(std::ranges::none_of(event.tags, [](const auto& tag) { return !tag.empty() && tag[0] == "device"; }));
    }
    return 0;
}
