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
#include <zorv/testing/fake_relay.hpp>

#include <charconv>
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

}  // namespace

int main(int argc, char** argv) {
    FakeRelayOptions options;
    std::vector<zorv::platform::nostr::Event> events;
    std::optional<FailAt> failure;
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
        } else if (arg == "--tls-ca-out") {
            options.tls = make_test_certificates();
            std::ofstream(value) << options.tls->ca_pem;
        } else {
            usage_error("unknown option " + arg);
        }
    }
    auto relay = FakeRelay::start(std::move(options));
    relay->add_events(events);
    if (failure) relay->fail_at(*failure);
    std::cout << relay->ws_url() << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    relay->stop();
    return 0;
}
