// The fake relay as a program, for process-level tests. Prints its WebSocket URL on one line of
// standard output, serves until standard input closes, then exits 0.
//
// Options:
//   --auth none|nip42|token   how connections authenticate (default none)
//   --token T                 a token accepted in token mode (repeatable; any token when none)
//   --events FILE             events to store at start, one NIP-01 JSON object a line
//   --fail-at N:KIND          fail step N: close, drop, stall, garbage, oversize,
//                             error-status or cut-body
//   --tls-ca-out FILE         serve wss with fresh test certificates; the CA's PEM is written here
//   --group UUID:NAME:HEX[,HEX...]   a channel: its metadata (kind 39000) and member list (kind
//                             39002 with a `p` tag per member key) signed with the relay's key
//                             (repeatable)
//   --event-log FILE          every event received (EVENT frames and POST /events), ephemeral ones
//                             included, appended as one JSON line each
#include <zorv/testing/fake_relay.hpp>

#include <charconv>
#include <atomic>
#include <chrono>
#include <thread>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>

using namespace zorv::testing;

namespace {

[[noreturn]] void usage_error(const std::string& what) {
    std::cerr << "fake_relay: " << what << "\n";
    std::exit(2);
}

FailAt read_fail_at(std::string_view spec) {
    const auto colon = spec.find(':');
    if (colon == std::string_view::npos) usage_error("--fail-at wants STEP:KIND");
    FailAt f;
    if (std::from_chars(spec.data(), spec.data() + colon, f.step).ec != std::errc() || f.step == 0)
        usage_error("--fail-at: steps count from 1");
    const auto kind = spec.substr(colon + 1);
    if (kind == "close") f.kind = FailAt::Kind::Close;
    else if (kind == "drop") f.kind = FailAt::Kind::Drop;
    else if (kind == "stall") f.kind = FailAt::Kind::Stall;
    else if (kind == "garbage") f.kind = FailAt::Kind::Garbage;
    else if (kind == "oversize") f.kind = FailAt::Kind::Oversize;
    else if (kind == "error-status") f.kind = FailAt::Kind::ErrorStatus;
    else if (kind == "cut-body") f.kind = FailAt::Kind::CutBody;
    else usage_error("--fail-at: unknown kind " + std::string(kind));
    return f;
}

struct RelayGroup {
    std::string id;
    std::string name;
    std::vector<std::string> members;
};

RelayGroup read_group(const std::string& text) {
    const auto first = text.find(':');
    const auto second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
    if (second == std::string::npos) usage_error("--group wants UUID:NAME:HEX[,HEX...]");
    RelayGroup g{text.substr(0, first), text.substr(first + 1, second - first - 1), {}};
    std::string rest = text.substr(second + 1);
    for (std::size_t at = 0; at <= rest.size();) {
        const auto comma = std::min(rest.find(',', at), rest.size());
        if (comma > at) g.members.push_back(rest.substr(at, comma - at));
        at = comma + 1;
    }
    return g;
}

// The event of an EVENT frame, or empty.
std::string event_of_frame(const std::string& frame) {
    if (!frame.starts_with("[\"EVENT\",")) return {};
    auto body = std::string_view(frame).substr(9);
    while (!body.empty() && body.front() == ' ') body.remove_prefix(1);
    auto leading = zorv::platform::nostr::parse_leading_event(body);
    return leading ? zorv::platform::nostr::to_json(leading->event) : std::string();
}

// Appends the events the relay received since the last look to `path`.
void log_new_events(const FakeRelay& relay, const std::string& path, std::size_t& frames_seen, std::size_t& posts_seen) {
    std::ofstream out(path, std::ios::app);
    const auto frames = relay.frames();
    for (; frames_seen < frames.size(); ++frames_seen)
        if (auto e = event_of_frame(frames[frames_seen].data); !e.empty()) out << e << "\n";
    const auto posts = relay.http_requests();
    for (; posts_seen < posts.size(); ++posts_seen) {
        const auto& r = posts[posts_seen];
        if (r.method == "POST" && r.target.starts_with("/events") && r.refusal.empty()) out << r.body << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    FakeRelayOptions options;
    std::vector<zorv::platform::nostr::Event> events;
    std::optional<FailAt> failure;
    std::vector<RelayGroup> groups;
    std::string event_log;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage_error("option " + arg + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--auth") {
            if (value == "none") options.auth = RelayAuth::None;
            else if (value == "nip42") options.auth = RelayAuth::Nip42;
            else if (value == "token") options.auth = RelayAuth::Token;
            else usage_error("--auth: unknown mode " + value);
        } else if (arg == "--token") {
            options.tokens.insert(value);
        } else if (arg == "--events") {
            std::ifstream in(value);
            if (!in) usage_error("cannot open " + value);
            std::string line;
            while (std::getline(in, line)) {
                if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
                auto event = zorv::platform::nostr::parse_event(line);
                if (!event) usage_error("events: " + event.error().message);
                events.push_back(std::move(*event));
            }
        } else if (arg == "--fail-at") {
            failure = read_fail_at(value);
        } else if (arg == "--group") {
            groups.push_back(read_group(value));
        } else if (arg == "--event-log") {
            event_log = value;
        } else if (arg == "--tls-ca-out") {
            options.tls = make_test_certificates();
            std::ofstream(value) << options.tls->ca_pem;
        } else {
            usage_error("unknown option " + arg);
        }
    }
    auto relay = FakeRelay::start(std::move(options));
    relay->add_events(events);
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (const auto& g : groups) {
        zorv::platform::nostr::Tags members{{"d", g.id}};
        for (const auto& m : g.members) members.push_back({"p", m});
        relay->add_event(relay->sign_as_relay(39000, now, {{"d", g.id}, {"name", g.name}}));
        relay->add_event(relay->sign_as_relay(39002, now, std::move(members)));
    }
    if (failure) relay->fail_at(*failure);
    std::atomic<bool> serving = true;
    std::thread logger;
    if (!event_log.empty())
        logger = std::thread([&] {
            std::size_t frames_seen = 0, posts_seen = 0;
            while (serving) {
                log_new_events(*relay, event_log, frames_seen, posts_seen);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            log_new_events(*relay, event_log, frames_seen, posts_seen);
        });
    std::cout << relay->ws_url() << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    relay->stop();
    serving = false;
    if (logger.joinable()) logger.join();
    return 0;
}
