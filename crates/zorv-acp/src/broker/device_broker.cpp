/*
 * Serves a loopback HTTP endpoint that adds a device tag to an unsigned event of the bot for a
 * local client holding a registered secret. answer_device_tag_request parses the raw request,
 * checks method and path, then the secret. It reads the body as an event and checks kind, author,
 * time window, absence of a device tag and target origin. The signer then attaches a tag on a
 * blocking worker, and only that tag goes back as JSON. launch_device_broker binds the listener,
 * builds the broker and spawns the accept loop, whose handler serves one request per connection.
 * start_device_broker keeps a single broker per process.
 */
#include <zorv/acp/broker/device_broker.hpp>

#include "broker/broker_io.hpp"

#include <zorv/core/verify.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

namespace zorv::acp {

namespace pf = platform;
namespace asio = boost::asio;
namespace json = platform::json;
namespace nostr = platform::nostr;
using broker_io::tcp;

namespace {

constexpr std::string_view kDeviceTarget = "zorv_acp::device";

// An unsigned decimal number of 64 bits with at most one "+" before it; nothing else.
std::optional<std::uint64_t> content_length(std::string_view value) {
    // Examples: "+42" gives 42; "", "+", "-1", " 42" and "4 2" give nothing;
    // "18446744073709551616" overflows, from_chars fails and nothing is returned.
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return n;
}

// A JSON integer that fits 64 bits unsigned; a negative number, a fraction or an exponent is none.
std::optional<std::uint64_t> unsigned_member(const json::object& event, std::string_view name) {
    const auto* v = event.if_contains(name);
    if (!v) return std::nullopt;
    // A JSON 5 is accepted whether stored as unsigned or signed. -1 and 1.0 give nothing.
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
}

std::optional<std::string> text_of(const json::object& event, std::string_view name) {
    const auto* v = event.if_contains(name);
    // A member that is present but not a string is treated as missing.
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

// The first tag with at least two strings whose first is `name`: its second.
std::optional<std::string_view> target_of(const nostr::UnsignedEvent& event, std::string_view name) {
    for (const auto& tag : event.tags)
        if (tag.size() >= 2 && tag[0] == name) return tag[1];
    return std::nullopt;
}

std::string tag_reply(const nostr::Tag& tag) {
    json::array strings;
    for (const auto& s : tag) strings.emplace_back(json::string(s));
    // Only the device tag is returned, as {"tag":[…]}. Content-Length is the body's byte count,
    // and the connection is closed after the reply.
    const std::string body = json::write_compact(json::object{{"tag", std::move(strings)}});
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

broker_io::ReadStep judge_device_request(std::string_view bytes) {
    // The size check comes first, so an oversized buffer is TooLong even if it holds a complete
    // request. A buffer not yet complete is More.
    if (bytes.size() > kDeviceRequestLimit) return broker_io::ReadStep::TooLong;
    return broker_serve_request(bytes) ? broker_io::ReadStep::Complete : broker_io::ReadStep::More;
}

// The tagged copy from the worker pool, or the reply for a failed signing.
asio::awaitable<std::string> sign_and_reply(std::shared_ptr<const DeviceTagSigner> key, nostr::UnsignedEvent event) {
    std::optional<pf::Result<nostr::UnsignedEvent>> signed_event;
    std::string failure;
    try {
        // The event moves into the job, and the shared key pointer keeps the signer alive while
        // the job runs on the worker pool.
        auto job = [key, event = std::move(event)]() { return key->attach_device_tag(event); };
        // A throw from the blocking task becomes the failure text and leaves `signed_event` empty,
        // which gets a 500.
        signed_event.emplace(co_await pf::spawn_blocking(std::move(job)));
    } catch (...) {
        failure = pf::exception_message(std::current_exception());
    }
    if (!signed_event) {
        ZORV_WARN(kDeviceTarget, "device broker signing task failed: " + failure);
        co_return status_reply(500, "Internal Server Error");
    }
    if (!*signed_event) {
        ZORV_WARN(kDeviceTarget, "device broker signing failed: " + signed_event->error().message);
        co_return status_reply(500, "Internal Server Error");
    }
    // A signed copy without any device tag also gets a 500, so a reply always carries a device
    // tag.
    for (const auto& tag : (*signed_event)->tags)
        if (!tag.empty() && tag[0] == "device") co_return tag_reply(tag);
    co_return status_reply(500, "Internal Server Error");
}

}  // namespace

std::string_view refusal_name(DeviceTagRefusal refusal) {
    switch (refusal) {
    case DeviceTagRefusal::Malformed: return "Malformed";
    case DeviceTagRefusal::Kind: return "Kind";
    case DeviceTagRefusal::Author: return "Author";
    case DeviceTagRefusal::Stale: return "Stale";
    case DeviceTagRefusal::AlreadyTagged: return "AlreadyTagged";
    case DeviceTagRefusal::Origin: return "Origin";
    }
    // Reached only for a value outside the enumerators, which is then named as Malformed.
    return "Malformed";
}

std::optional<DeviceBrokerCredentials> issue_device_broker_credentials(const std::shared_ptr<DeviceBroker>& broker) {
    // Registers a fresh secret with the broker's shared secrets, naming the broker by its listener
    // address.
    return register_broker_secret(broker->shared_secrets(), "ZORV_DEVICE_BROKER_URL", "ZORV_DEVICE_BROKER_SECRET",
                                  broker->address());
}

std::optional<BrokerLease> DeviceBroker::issue_lease() {
    auto credentials = issue_device_broker_credentials(shared_from_this());
    // A failed registration means no lease.
    if (!credentials) return std::nullopt;
    return lease_of(std::move(*credentials));
}

std::optional<DeviceBrokerRequest> broker_serve_request(std::string_view bytes) {
    // The head ends at the first blank line. Without one nothing is returned, which the judge
    // reads as More.
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view head = bytes.substr(0, end);
    // Only the head is checked for UTF-8. The body is checked when it is read as an event.
    if (!pf::unicode::is_valid_utf8(head)) return std::nullopt;
    const auto line = parse_request_line(head);
    if (!line) return std::nullopt;
    DeviceBrokerRequest request{line->method, line->path, std::nullopt, {}};
    std::uint64_t length = 0;
    for (auto text : header_lines(head)) {
        auto header = split_header(text);
        // Header lines that do not split into a name and a value are skipped rather than rejected.
        if (!header) continue;
        const std::string name = pf::unicode::ascii_lower(header->first);
        // Names are matched case-insensitively. A later Content-Length or Authorization replaces
        // an earlier one, but any invalid Content-Length rejects the whole request.
        if (name == "content-length") {
            auto n = content_length(header->second);
            if (!n) return std::nullopt;
            length = *n;
        } else if (name == "authorization") {
            request.authorization = header->second;
        }
    }
    const std::string_view rest = bytes.substr(end + 4);
    // For example, Content-Length 10 with 6 bytes after the head is incomplete and gives nothing.
    // Bytes beyond the length are ignored.
    if (rest.size() < length) return std::nullopt;
    // The cast cannot truncate, because the length was just checked against the size of `rest`.
    request.body = rest.substr(0, static_cast<std::size_t>(length));
    return request;
}

SecretRegistry::Verdict authorize_device_broker_client(DeviceBroker& broker, std::optional<std::string_view> authorization) {
    return broker.secrets().authorize(authorization);
}

std::variant<nostr::UnsignedEvent, DeviceTagRefusal> read_device_tag_event(std::string_view body) {
    if (!pf::unicode::is_valid_utf8(body)) return DeviceTagRefusal::Malformed;
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return DeviceTagRefusal::Malformed;
    const auto& object = parsed->get_object();
    nostr::UnsignedEvent event;
    const auto pubkey = text_of(object, "pubkey");
    // A missing pubkey becomes a failed parse, so a missing key and an invalid one share the
    // Malformed path.
    auto key = pubkey ? nostr::PublicKey::from_hex(*pubkey) : pf::Result<nostr::PublicKey>(pf::fail("missing"));
    if (!key) return DeviceTagRefusal::Malformed;
    event.pubkey = *key;
    const auto created = unsigned_member(object, "created_at");
    if (!created) return DeviceTagRefusal::Malformed;
    // A time past the signed range lies far outside any clock's window: held at the largest signed
    // value it is refused as Stale all the same, and never signed.
    event.created_at = static_cast<std::int64_t>(std::min<std::uint64_t>(*created, std::numeric_limits<std::int64_t>::max()));
    // An id is optional but must be a string when present. Its value is not used.
    if (const auto* id = object.if_contains("id"); id && !id->is_string()) return DeviceTagRefusal::Malformed;
    const auto* tags = object.if_contains("tags");
    if (!tags || !tags->is_array()) return DeviceTagRefusal::Malformed;
    for (const auto& tag : tags->get_array()) {
        // Tags must be an array of arrays of strings. Any other element refuses the whole event.
        if (!tag.is_array()) return DeviceTagRefusal::Malformed;
        nostr::Tag strings;
        for (const auto& s : tag.get_array()) {
            if (!s.is_string()) return DeviceTagRefusal::Malformed;
            strings.emplace_back(s.get_string());
        }
        event.tags.push_back(std::move(strings));
    }
    auto content = text_of(object, "content");
    if (!content) return DeviceTagRefusal::Malformed;
    event.content = std::move(*content);
    // An event kind is 16 bits: a wider number is no event at all.
    const auto kind = unsigned_member(object, "kind");
    // For example, a kind of 70000 is Malformed rather than truncated to 16 bits.
    if (!kind || *kind > std::numeric_limits<std::uint16_t>::max()) return DeviceTagRefusal::Malformed;
    event.kind = static_cast<std::uint16_t>(*kind);
    return event;
}

std::optional<DeviceTagRefusal> check_device_tag_event(const DeviceBroker& broker, const nostr::UnsignedEvent& event,
                                                       std::int64_t now) {
    // Refusals follow this order: kind, author, time window, existing device tag, then origin.
    if (std::ranges::find(kDeviceTagKinds, event.kind) == kDeviceTagKinds.end()) return DeviceTagRefusal::Kind;
    if (event.pubkey != broker.bot_public_key()) return DeviceTagRefusal::Author;
    // A 128-bit difference cannot overflow, even when created_at was held at the largest 64-bit
    // value.
    const __int128 drift = static_cast<__int128>(event.created_at) - now;
    // The window is inclusive, so a drift exactly equal to kDeviceEventWindowSecs is accepted.
    if (drift > kDeviceEventWindowSecs || drift < -kDeviceEventWindowSecs) return DeviceTagRefusal::Stale;
    for (const auto& tag : event.tags)
        if (!tag.empty() && tag[0] == "device") return DeviceTagRefusal::AlreadyTagged;
    std::string target;
    // Kinds 22242 and 27235 take the host from their relay and u tags. Every other listed kind
    // takes it from a server tag. A missing tag leaves the target empty, which is refused as
    // Origin.
    if (event.kind == 22242) {
        if (auto relay = target_of(event, "relay")) target = core::url_host_key(*relay);
    } else if (event.kind == 27235) {
        if (auto url = target_of(event, "u")) target = core::url_host_key(*url);
    } else if (auto server = target_of(event, "server")) {
        target = core::normalize_host_key(*server);
    }
    // The origin key was derived from the relay URL when the broker was launched.
    if (target.empty() || target != broker.origin_key()) return DeviceTagRefusal::Origin;
    return std::nullopt;
}

asio::awaitable<std::string> answer_device_tag_request(std::shared_ptr<DeviceBroker> broker, std::string_view bytes) {
    const auto request = broker_serve_request(bytes);
    if (!request) co_return status_reply(400, "Bad Request");
    // Method and path are checked before the secret, so a wrong route gets 404 whatever the
    // authorization.
    if (request->method != "POST" || request->path != "/device-tag") co_return status_reply(404, "Not Found");
    switch (authorize_device_broker_client(*broker, request->authorization)) {
    case SecretRegistry::Verdict::Unauthorized: co_return status_reply(401, "Unauthorized");
    case SecretRegistry::Verdict::TooManyRequests: co_return status_reply(429, "Too Many Requests");
    case SecretRegistry::Verdict::Granted: break;
    }
    auto read = read_device_tag_event(request->body);
    std::optional<DeviceTagRefusal> refusal;
    if (auto* refused = std::get_if<DeviceTagRefusal>(&read)) {
        refusal = *refused;
    } else {
        // A clock before the Unix epoch is treated as 0.
        const std::int64_t now = std::max<std::int64_t>(0, pf::unix_seconds(broker->clock()));
        refusal = check_device_tag_event(*broker, std::get<nostr::UnsignedEvent>(read), now);
    }
    if (refusal) {
        // Only the log names the refusal. The client gets a plain 403.
        ZORV_WARN(kDeviceTarget, "device broker refused an event", {"refusal", refusal_name(*refusal)});
        co_return status_reply(403, "Forbidden");
    }
    co_return co_await sign_and_reply(broker->key(), std::move(std::get<nostr::UnsignedEvent>(read)));
}

asio::awaitable<pf::Result<std::shared_ptr<DeviceBroker>>> launch_device_broker(nostr::PublicKey bot,
                                                                                std::shared_ptr<const DeviceTagSigner> key,
                                                                                std::string relay_url, pf::Clock& clock) {
    auto executor = co_await asio::this_coro::executor;
    auto listener = broker_io::bind_loopback(executor);
    if (!listener) co_return std::unexpected(std::move(listener.error()));
    auto broker =
        std::make_shared<DeviceBroker>(core::url_host_key(relay_url), listener->address, std::move(key), bot, clock);
    broker_io::ConnectionHandler handler = [broker](tcp::socket socket,
                                                    broker_io::Permits::Permit permit) -> asio::awaitable<void> {
        // Holding the permit in the handler's frame keeps the place taken until serve_connection
        // returns.
        [[maybe_unused]] auto held = std::move(permit);
        broker_io::Responder respond = [broker](std::string_view request) { return answer_device_tag_request(broker, request); };
        // A read can overshoot the limit by at most one chunk before the judge says TooLong, so
        // reserving limit plus chunk avoids any regrowth of the request buffer.
        co_await broker_io::serve_connection(std::move(socket), broker->clock(), kDeviceRequestLimit + kBrokerReadChunk,
                                             judge_device_request, std::move(respond));
    };
    // The accept loop runs detached. Its handler captures the broker, which keeps the broker alive
    // as long as the loop.
    pf::spawn(executor, broker_io::run_accept_loop(std::move(listener->acceptor), kBrokerHandlerLimit, std::move(handler),
                                                   clock, kDeviceTarget, "device broker accept failed: "));
    co_return broker;
}

asio::awaitable<pf::Result<std::shared_ptr<DeviceBroker>>> start_device_broker(nostr::PublicKey bot,
                                                                               std::shared_ptr<const DeviceTagSigner> key,
                                                                               std::string relay_url, pf::Clock& clock) {
    // A broker already registered for the process is returned, and the new arguments are ignored.
    if (auto running = std::dynamic_pointer_cast<DeviceBroker>(process_device_broker())) co_return running;
    auto launched = co_await launch_device_broker(bot, std::move(key), std::move(relay_url), clock);
    if (!launched) co_return launched;
    set_process_device_broker(*launched);
    // Returns whatever broker the process registry holds after registration, and falls back to the
    // launched one if the lookup yields no DeviceBroker.
    if (auto running = std::dynamic_pointer_cast<DeviceBroker>(process_device_broker())) co_return running;
    co_return launched;
}

}  // namespace zorv::acp
