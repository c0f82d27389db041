// zorv_agent's standard input on arbitrary bytes: cut into frames by the input reader, each frame
// read, classified, its parameters decoded for every method, and the client's answers routed to
// waiting permission requests. The frames must be the lines a plain cutter finds; a frame read
// must write back to text that reads as the same value (numbers included), exactly as the
// harness's reader has it; an id must come back unchanged in the answer's envelope; an answer
// must reach the request its id names, and no other.
//
// The input: one byte choosing the longest frame (0: the default), then the bytes of standard input.
// With the byte 255 (the default longest frame) the bytes go through a file and the reader's own
// thread; that costs a few thread hand-offs, so the other inputs are cut by the same splitter
// under the same rules in place.
#include <zorv/agent/config/config.hpp>
#include <zorv/agent/mcp/permission.hpp>
#include <zorv/agent/stdio/stdio.hpp>
#include <zorv/agent/protocol/types.hpp>
#include <zorv/agent/protocol/wire.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/line_framer.hpp>
#include <zorv/platform/unicode.hpp>

#include "fuzz_support.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace zorv::agent;
namespace json = zorv::platform::json;
namespace platform = zorv::platform;

namespace {

using zorv::fuzz::check;

constexpr std::uint64_t kPendingPermissions = 3;

// What the reader should hand over: the lines, then whether an error ended them.
struct Cut {
    std::vector<std::string> frames;
    std::optional<std::string> error;
};

Cut cut_lines(std::string_view input, std::uint64_t max_frame) {
    const std::size_t max_line = static_cast<std::size_t>(max_frame - 1);
    Cut cut;
    while (!input.empty()) {
        const auto end = input.find('\n');
        std::string_view line = input.substr(0, end);
        if (line.size() > max_line) {
            cut.error = "io: line exceeds max (" + std::to_string(max_frame) + " bytes)";
            return cut;
        }
        if (end == std::string_view::npos) return cut;  // dropped at the end of input
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!platform::unicode::is_valid_utf8(line)) {
            cut.error = "io: frame contains invalid UTF-8";
            return cut;
        }
        cut.frames.emplace_back(line);
        input.remove_prefix(end + 1);
    }
    return cut;
}

// The input reader's rules, in place.
Cut split_frames(std::string_view input, std::uint64_t max_frame) {
    platform::LineRules rules;
    rules.max_line = static_cast<std::size_t>(max_frame - 1);
    rules.require_utf8 = true;
    rules.errors_end_stream = true;
    platform::LineFramer framer(rules);
    framer.feed(input);
    Cut cut;
    while (auto frame = framer.next()) {
        if (!*frame) {
            cut.error = frame->error().kind == platform::LineErrorKind::TooLong
                            ? "io: line exceeds max (" + std::to_string(max_frame) + " bytes)"
                            : "io: frame contains invalid UTF-8";
            break;
        }
        cut.frames.push_back(std::move(**frame));
    }
    return cut;
}

Cut read_frames(std::string_view input, std::uint64_t max_frame) {
    const int fd = ::memfd_create("zorv-fuzz-stdin", 0);
    check(fd >= 0);
    check(::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size()));
    check(::lseek(fd, 0, SEEK_SET) == 0);
    static platform::Runtime runtime(1);
    Cut cut = runtime.block_on([&]() -> boost::asio::awaitable<Cut> {
        FrameReader frames(start_input_reader(fd, max_frame));
        Cut got;
        for (;;) {
            auto frame = co_await frames.read_frame();
            if (!frame) {
                got.error = frame.error();
                break;
            }
            if (!*frame) break;
            got.frames.emplace_back(**frame);
        }
        co_return got;
    });
    ::close(fd);
    return cut;
}

// The envelope's id, written and read back.
json::value echoed_id(const json::value& envelope) {
    auto again = parse_frame(serialize_sorted(envelope));
    check(again && again->is_object() && again->as_object().contains("id"));
    return again->as_object().at("id");
}

template <class T>
void decode(const json::value& params, std::string_view method) {
    auto p = decode_params<T>(params, method);
    if (!p) check(p.error().starts_with(std::string(method) + ": "));
}

void decode_every_method(const json::value& params) {
    decode<InitializeParams>(params, "initialize");
    decode<SessionNewParams>(params, "session/new");
    decode<SessionCancelParams>(params, "session/cancel");
    decode<SessionSetModelParams>(params, "session/set_model");
    if (auto prompt = decode_params<SessionPromptParams>(params, "session/prompt")) {
        auto text = render_prompt_text(prompt->prompt);
        if (!text) check(text.error().message == kUnsupportedBlockText);
    }
    decode<SessionSteerParams>(params, "_wenlo/unstable/session/steer");
}

struct Permissions {
    platform::ManualClock clock;
    std::shared_ptr<PermissionBroker> broker = create_permission_broker(kPendingPermissions, std::chrono::seconds(60), clock);
    std::vector<PendingPermission> pending;
    std::map<std::uint64_t, json::value> expected;  // the first answer for each request

    Permissions() {
        for (std::uint64_t i = 0; i < kPendingPermissions; ++i) pending.push_back(register_pending_permission(broker));
    }

    void answer(const json::value& id, const json::value& result) {
        (void)parse_permission_outcome(result);
        if (auto n = parse_permission_id(id)) {
            check(id.as_string() == "perm-" + std::to_string(*n));
            if (*n < kPendingPermissions) expected.try_emplace(*n, result);
        }
        route_client_response(*broker, id, result);
    }

    void check_answers() {
        for (std::uint64_t n = 0; n < kPendingPermissions; ++n) {
            auto reply = pending[n].request().reply_branch().try_take();
            const auto it = expected.find(n);
            check(reply.has_value() == (it != expected.end()));
            if (reply) check(reply->has_value() && (*reply)->value == it->second);
        }
    }
};

// Written back and read again, the value stays the same (numbers included), and so does its text;
// the harness's reader has the same value. Not inlined, so that its findings are told apart.
[[gnu::noinline]] void numbers_kept(std::string_view frame, const json::value& value) {
    const std::string written = serialize_sorted(value);
    auto again = parse_frame(written);
    check(again && *again == value);
    check(serialize_sorted(*again) == written);
    json::ReadOptions harness;
    harness.duplicates_last_wins = true;
    auto exact = json::parse(frame, harness);
    if (!exact) return;
    // An id kept as its text stands for the number the harness reads from that text.
    const auto* o = value.if_object();
    const auto* id = o ? o->if_contains("id") : nullptr;
    const auto kept = id ? verbatim_number_text(*id) : std::nullopt;
    if (!kept) {
        check(*exact == value);
        return;
    }
    auto as_number = json::parse(*kept, harness);
    check(as_number && exact->is_object() && exact->as_object().contains("id") && exact->as_object().at("id") == *as_number);
    json::value rest = value;
    rest.as_object().erase("id");
    exact->as_object().erase("id");
    check(*exact == rest);
}

// A number id comes back as the text it arrived as.
[[gnu::noinline]] void id_echoed(std::string_view frame, const json::value& id) {
    const json::value echoed = echoed_id(build_result_response(id, nullptr));
    check(echoed == id);
    if (!id.is_number()) return;
    const std::string envelope = serialize_sorted(build_result_response(id, nullptr));
    constexpr std::string_view kBefore = "{\"id\":";
    check(envelope.starts_with(kBefore));
    const std::string_view text = std::string_view(envelope).substr(kBefore.size(), envelope.find(",\"jsonrpc\"") - kBefore.size());
    check(frame.find(text) != std::string_view::npos);
}

void handle_frame(std::string_view frame, Permissions& permissions) {
    if (trim_unicode(frame).empty()) return;
    auto value = parse_frame(frame);
    if (!value) {
        check(value.error().starts_with("jsonrpc: parse: "));
        return;
    }
    numbers_kept(frame, *value);

    const IncomingMessage message = classify_message(*value);
    if (const auto* req = std::get_if<IncomingRequest>(&message)) {
        id_echoed(frame, req->id);
        decode_every_method(req->params);
    } else if (const auto* note = std::get_if<IncomingNotification>(&message)) {
        (void)decode_session_cancel(note->params);
    } else if (const auto* resp = std::get_if<IncomingResponse>(&message)) {
        permissions.answer(resp->id, resp->result);
    } else {
        const auto& bad = std::get<IncomingInvalid>(message);
        check(echoed_id(build_error_response(bad.id, bad.code, bad.message)) == bad.id);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const std::uint64_t default_max = AgentConfig{}.max_line_bytes;
    const bool through_reader = data[0] == 255;
    const std::uint64_t max_frame = data[0] == 0 || through_reader ? default_max : data[0];
    const std::string_view input = zorv::fuzz::as_text(data + 1, size - 1);

    const Cut expected = cut_lines(input, max_frame);
    const Cut cut = through_reader ? read_frames(input, max_frame) : split_frames(input, max_frame);
    check(cut.frames == expected.frames && cut.error == expected.error);

    Permissions permissions;
    for (const auto& frame : cut.frames) handle_frame(frame, permissions);
    permissions.check_answers();
    return 0;
}
