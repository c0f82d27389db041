// A stand-in for the product's `zorv` command-line tool, as far as agents need it to answer in a
// channel: `zorv messages send`. It builds a kind 9 channel message, signs it with
// ZORV_PRIVATE_KEY (key mode) or leaves it unsigned under a bearer token (token mode) and posts it
// to the relay's HTTP API beside ZORV_RELAY_URL (POST /events).
//
//   zorv [--format compact] messages send --channel <uuid> --content <text>|-
//        [--reply-in-thread <event id>] [--mention <pubkey hex>]...
//
// Environment: ZORV_RELAY_URL (ws:// or wss://), ZORV_PRIVATE_KEY (hex or nsec) or, for token
// mode, ZORV_BOT_TOKEN (or ZORV_API_TOKEN) with the principal's key in ZORV_BOT_PUBKEY;
// ZORV_AUTH_TAG, when set, goes along as the x-auth-tag header. ZORV_CLI_TIMEOUT_MS bounds the
// request (30 s by default).
// Exit codes: 0 ok (the event as JSON on stdout), 1 user error, 2 network, 3 auth.
//
// Knob: ZORV_CLI_FAIL_AT="N[:exit|hang]" fails at step N instead of doing it, exiting with that
// step's code, or hangs there for good (for callers' time limits). Steps: 1 read the arguments,
// 2 sign the event, 3 send the request, 4 take the relay's answer (the event is stored by then).
// With ZORV_CLI_FAIL_ONCE=FILE the knob fires only for the first call that finds FILE missing (it
// makes FILE), so a caller that tries again gets through.
#include <zorv/core/events.hpp>
#include <zorv/core/sign.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/http.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/process.hpp>
#include <zorv/platform/url.hpp>
#include <zorv/platform/uuid.hpp>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace pf = zorv::platform;
namespace nostr = zorv::platform::nostr;
namespace core = zorv::core;

namespace {

enum class CliExit { Ok = 0, User = 1, Network = 2, Auth = 3 };

struct CliFailure {
    CliExit code;
    std::string text;
};

struct SendArgs {
    pf::Uuid channel;
    std::string content;
    std::optional<nostr::EventId> thread;
    std::vector<std::string> mentions;
};

struct CliFaultKnob {
    std::size_t step = 0;
    bool hang = false;
};

constexpr std::string_view kCliUsage =
    "usage: zorv [--format compact] messages send --channel <uuid> --content <text>|- "
    "[--reply-in-thread <event id>] [--mention <pubkey hex>]...\n";

std::optional<std::string> cli_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

CliFaultKnob read_fault_knob() {
    CliFaultKnob knob;
    auto knob_text = cli_env("ZORV_CLI_FAIL_AT");
    if (!knob_text) return knob;
    const auto colon = knob_text->find(':');
    knob.step = std::strtoul(knob_text->substr(0, colon).c_str(), nullptr, 10);
    knob.hang = colon != std::string::npos && knob_text->substr(colon + 1) == "hang";
    if (auto once = cli_env("ZORV_CLI_FAIL_ONCE")) {
        const int fd = ::open(once->c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0) knob.step = 0;
        else ::close(fd);
    }
    return knob;
}

// The failure injected at `step`, if the knob names it.
std::optional<CliFailure> injected(const CliFaultKnob& knob, std::size_t step, CliExit code) {
    if (knob.step != step) return std::nullopt;
    if (knob.hang)
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    return CliFailure{code, "injected failure at step " + std::to_string(step)};
}

std::expected<SendArgs, CliFailure> read_send_args(const std::vector<std::string>& args) {
    auto user = [](std::string text) { return std::unexpected(CliFailure{CliExit::User, std::move(text)}); };
    std::optional<std::string> channel, content, thread;
    SendArgs out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (i + 1 >= args.size()) return user("option " + a + " needs a value");
        const std::string& value = args[++i];
        if (a == "--channel") channel = value;
        else if (a == "--content") content = value;
        else if (a == "--reply-in-thread") thread = value;
        else if (a == "--mention") out.mentions.push_back(value);
        else if (a == "--format") continue;
        else return user("unknown option " + a);
    }
    if (!channel) return user("--channel is required");
    if (!content) return user("--content is required");
    auto uuid = pf::Uuid::parse(*channel);
    if (!uuid) return user("--channel: not a channel UUID: " + *channel);
    out.channel = *uuid;
    if (*content == "-") content = std::string(std::istreambuf_iterator<char>(std::cin), {});
    if (content->find_first_not_of(" \t\r\n") == std::string::npos) return user("--content is empty");
    out.content = std::move(*content);
    if (thread) {
        auto id = nostr::EventId::from_hex(*thread);
        if (!id) return user("--reply-in-thread: not an event id: " + *thread);
        out.thread = *id;
    }
    for (const auto& m : out.mentions)
        if (!nostr::PublicKey::from_hex(m)) return user("--mention: not a public key in hex: " + m);
    return out;
}

struct Credentials {
    std::optional<core::SigningIdentity> identity;
    std::optional<std::string> token;
};

std::expected<Credentials, CliFailure> read_credentials() {
    auto auth = [](std::string text) { return std::unexpected(CliFailure{CliExit::Auth, std::move(text)}); };
    Credentials out;
    out.token = cli_env("ZORV_BOT_TOKEN");
    if (!out.token) out.token = cli_env("ZORV_API_TOKEN");
    if (out.token) {
        auto principal = cli_env("ZORV_BOT_PUBKEY");
        if (!principal) return auth("token mode needs the bot's public key in ZORV_BOT_PUBKEY");
        auto key = nostr::PublicKey::from_hex(*principal);
        if (!key) return auth("ZORV_BOT_PUBKEY is not a public key in hex");
        out.identity = core::SigningIdentity::token(*key);
        return out;
    }
    auto secret_text = cli_env("ZORV_PRIVATE_KEY");
    if (!secret_text) return auth("missing credentials: set ZORV_PRIVATE_KEY or ZORV_BOT_TOKEN");
    auto secret = nostr::SecretKey::parse(*secret_text);
    std::fill(secret_text->begin(), secret_text->end(), '\0');
    if (!secret) return auth("ZORV_PRIVATE_KEY is not a valid key");
    out.identity = core::SigningIdentity::key(std::move(*secret));
    return out;
}

std::chrono::milliseconds request_limit() {
    auto text = cli_env("ZORV_CLI_TIMEOUT_MS");
    const long ms = text ? std::strtol(text->c_str(), nullptr, 10) : 0;
    return std::chrono::milliseconds(ms > 0 ? ms : 30000);
}

// What an HTTP answer other than success means for the caller.
CliFailure refusal(const pf::HttpResponse& response) {
    std::string text = "relay answered HTTP " + std::to_string(response.status);
    if (!response.body.empty()) text += ": " + response.body.substr(0, 300);
    if (response.status == 401 || response.status == 403) return {CliExit::Auth, std::move(text)};
    if (response.status == 408 || response.status == 429 || response.status >= 500) return {CliExit::Network, std::move(text)};
    return {CliExit::User, std::move(text)};
}

boost::asio::awaitable<std::expected<std::string, CliFailure>> send_message(SendArgs args, Credentials credentials,
                                                                            std::string relay_url,
                                                                            CliFaultKnob knob) {
    std::optional<core::ThreadIds> thread;
    if (args.thread) thread = core::ThreadIds{*args.thread, *args.thread};
    auto draft = core::build_channel_message(args.channel, std::move(args.content), thread, args.mentions, false, {}, {});
    if (!draft) co_return std::unexpected(CliFailure{CliExit::User, core::to_string(draft.error())});
    auto event = core::sign_with_identity(*credentials.identity, std::move(*draft));
    if (!event) co_return std::unexpected(CliFailure{CliExit::Auth, "signing failed"});
    if (auto f = injected(knob, 2, CliExit::Auth)) co_return std::unexpected(std::move(*f));

    const std::string body = nostr::to_json(*event);
    pf::HttpRequest request;
    request.method = "POST";
    request.url = pf::relay_http_base_url(relay_url) + "/events";
    request.body = body;
    request.timeout = request_limit();
    request.headers.add("Content-Type", "application/json");
    if (auto tag = cli_env("ZORV_AUTH_TAG")) request.headers.add("x-auth-tag", *tag);
    if (credentials.token) {
        request.headers.add("Authorization", "Bearer " + *credentials.token);
    } else {
        const auto* key = credentials.identity->secret_key();
        const nostr::HttpAuthRequest auth{request.url, "POST", pf::new_uuid_v4(), body, {}};
        auto auth_event = nostr::sign_event(nostr::nip98_auth_event(key->public_key(), auth, pf::unix_seconds(pf::system_clock())), *key);
        if (!auth_event) co_return std::unexpected(CliFailure{CliExit::Auth, "signing the authorization failed"});
        request.headers.add("Authorization", nostr::nip98_authorization_header(*auth_event));
    }
    if (auto f = injected(knob, 3, CliExit::Network)) co_return std::unexpected(std::move(*f));

    pf::HttpClientOptions options;
    options.connect_timeout = request_limit();
    options.read_timeout = request_limit();
    options.request_timeout = request_limit();
    auto client = pf::HttpClient::create(options);
    if (!client) co_return std::unexpected(CliFailure{CliExit::Network, client.error().message});
    auto response = co_await client->send(std::move(request));
    if (!response) co_return std::unexpected(CliFailure{CliExit::Network, response.error().message});
    if (response->status < 200 || response->status > 299) co_return std::unexpected(refusal(*response));
    auto answer = pf::json::parse(response->body);
    if (!answer || !answer->is_object()) co_return std::unexpected(CliFailure{CliExit::Network, "relay answer is not JSON"});
    if (auto f = injected(knob, 4, CliExit::Network)) co_return std::unexpected(std::move(*f));
    co_return nostr::to_json(*event);
}

int fail(const CliFailure& failure) {
    std::cerr << "error: " << failure.text << "\n";
    return static_cast<int>(failure.code);
}

}  // namespace

int main(int argc, char** argv) {
    pf::ignore_sigpipe();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--format") args.erase(args.begin(), args.begin() + 2);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::cout << kCliUsage;
        return args.empty() ? 1 : 0;
    }
    if (args.size() < 2 || args[0] != "messages" || args[1] != "send") {
        std::cerr << kCliUsage;
        return fail({CliExit::User, "unknown command: " + args[0] + (args.size() > 1 ? " " + args[1] : "")});
    }
    const CliFaultKnob knob = read_fault_knob();
    auto send_args = read_send_args(std::vector<std::string>(args.begin() + 2, args.end()));
    if (!send_args) return fail(send_args.error());
    if (auto f = injected(knob, 1, CliExit::User)) return fail(*f);
    auto relay_url = cli_env("ZORV_RELAY_URL");
    if (!relay_url) return fail({CliExit::User, "ZORV_RELAY_URL is not set"});
    if (!relay_url->starts_with("ws://") && !relay_url->starts_with("wss://"))
        return fail({CliExit::User, "ZORV_RELAY_URL is not a ws:// or wss:// URL: " + *relay_url});
    auto credentials = read_credentials();
    if (!credentials) return fail(credentials.error());

    pf::Runtime runtime(1);
    auto sent = runtime.block_on(send_message(std::move(*send_args), std::move(*credentials), *relay_url, knob));
    if (!sent) return fail(sent.error());
    std::cout << *sent << "\n";
    return 0;
}
