// What the demo shows of a relay, read through its HTTP API (POST /query, NIP-98 signed with the
// viewer's key):
//
//   relay_view wait --root E --author HEX [--channel C] [--kind K] [--timeout-ms N]
//       waits until an event of that author and kind (default 9, a message) refers to E, in channel
//       C when given; prints it; exit 1 on timeout. A reaction (kind 7) carries no channel.
//   relay_view conversation --channel C [--name HEX=Label]...
//       the channel's kind 9 messages, oldest first: time, author and text of each
//   relay_view usage --bot HEX
//       the newest kind 44200 usage frame of the bot for the viewer, decrypted with the viewer's key
//   relay_view pubkey
//       the viewer's public key in hex (no relay asked)
//
// Environment: ZORV_RELAY_URL (ws:// or wss://) and RELAY_VIEW_KEY, the viewer's secret key (hex or
// nsec). Exit codes: 0 ok, 1 not found or timed out, 2 usage or network error.
#include <zorv/platform/async.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/http.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/nostr_nip44.hpp>
#include <zorv/platform/process.hpp>
#include <zorv/platform/url.hpp>
#include <zorv/platform/uuid.hpp>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pf = zorv::platform;
namespace nostr = zorv::platform::nostr;
namespace json = boost::json;

namespace {

// Parsed command line: `command` is argv[1], `options` holds each `--x value` pair keyed without
// its leading dashes (a repeated option keeps its last value), and `names` maps an author's hex
// key to the label `conversation` prints for it.
struct ViewArgs {
    std::string command;
    std::map<std::string, std::string> options;
    std::map<std::string, std::string> names;
};

// Every usage and setup error leaves through here with exit code 2, so callers never see a return.
[[noreturn]] void view_usage_error(const std::string& what) {
    std::cerr << "relay_view: " << what << "\n";
    std::exit(2);
}

// Returns a reference into `args.options`, so `args` must outlive its use; a missing option ends
// the process with code 2 instead of yielding an empty string.
const std::string& view_option(const ViewArgs& args, const std::string& name) {
    auto it = args.options.find(name);
    if (it == args.options.end()) view_usage_error("--" + name + " is required");
    return it->second;
}

// The events that match `filter`, newest first; an error text when the relay cannot be asked.
boost::asio::awaitable<std::expected<std::vector<nostr::Event>, std::string>> view_query(const std::string& relay_url,
                                                                                         const nostr::SecretKey& key,
                                                                                         json::object filter) {
    // The relay's query endpoint takes a JSON array of filters; this tool always sends exactly
    // one.
    const std::string body = pf::json::write_compact(json::array{std::move(filter)});
    pf::HttpRequest request;
    request.method = "POST";
    request.url = pf::relay_http_base_url(relay_url) + "/query";
    request.body = body;
    request.timeout = std::chrono::seconds(10);
    request.headers.add("Content-Type", "application/json");
    // The NIP-98 payload binds the exact URL, method and body sent below, plus a fresh UUID, so
    // each call signs a new authorization even when the filter is the same.
    const nostr::HttpAuthRequest auth{request.url, "POST", pf::new_uuid_v4(), body, {}};
    auto auth_event = nostr::sign_event(nostr::nip98_auth_event(key.public_key(), auth, pf::unix_seconds(pf::system_clock())), key);
    if (!auth_event) co_return std::unexpected("cannot sign the authorization");
    request.headers.add("Authorization", nostr::nip98_authorization_header(*auth_event));
    pf::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(10);
    options.read_timeout = std::chrono::seconds(10);
    options.request_timeout = std::chrono::seconds(10);
    // A new client is built for every query, so the polling loop in `wait` opens a fresh
    // connection each round.
    auto client = pf::HttpClient::create(options);
    if (!client) co_return std::unexpected(client.error().message);
    auto response = co_await client->send(std::move(request));
    if (!response) co_return std::unexpected(response.error().message);
    if (response->status != 200) co_return std::unexpected("relay answered HTTP " + std::to_string(response->status));
    auto parsed = pf::json::parse(response->body);
    if (!parsed || !parsed->is_array()) co_return std::unexpected("relay answer is not a JSON array");
    std::vector<nostr::Event> out;
    // Elements that `parse_event` rejects are dropped without notice, so a malformed event looks
    // the same as no match.
    for (const auto& v : parsed->get_array())
        if (auto e = nostr::parse_event(pf::json::write_compact(v))) out.push_back(std::move(*e));
    co_return out;
}

// Formats a Unix time as UTC hours, minutes and seconds only. For example, 3661 gives "01:01:01"
// and the date is not shown.
std::string view_time(std::int64_t at) {
    const std::time_t t = static_cast<std::time_t>(at);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

// Looks up the label by exact string match on `to_hex()`, so a `--name` key written in another
// form is not found. Unnamed authors show as their first 12 hex characters followed by an
// ellipsis.
std::string view_author(const ViewArgs& args, const nostr::PublicKey& key) {
    const auto hex = key.to_hex();
    if (auto it = args.names.find(hex); it != args.names.end()) return it->second;
    return hex.substr(0, 12) + "…";
}

boost::asio::awaitable<int> view_main(ViewArgs args, std::string relay_url, nostr::SecretKey key) {
    // `pubkey` answers before any relay use, which is why `main` lets it run without
    // ZORV_RELAY_URL.
    if (args.command == "pubkey") {
        std::cout << key.public_key().to_hex() << "\n";
        co_return 0;
    }
    if (args.command == "wait") {
        const auto& root = view_option(args, "root");
        const auto& author = view_option(args, "author");
        // Defaults to kind 9, a message. The kind must be a whole non-negative decimal with no
        // trailing characters: "7" passes, but "7x" or "" exit with code 2.
        long kind = 9;
        if (const auto k = args.options.find("kind"); k != args.options.end()) {
            char* end = nullptr;
            kind = std::strtol(k->second.c_str(), &end, 10);
            if (k->second.empty() || *end != '\0' || kind < 0) view_usage_error("--kind wants an event kind");
        }
        json::object filter{{"kinds", json::array{kind}}, {"authors", json::array{json::string(author)}},
                            {"#e", json::array{json::string(root)}}};
        // The channel filter is added only when given, so a reaction (kind 7), which has no `h`
        // tag, can still be waited for.
        if (const auto c = args.options.find("channel"); c != args.options.end())
            filter["#h"] = json::array{json::string(c->second)};
        const auto it = args.options.find("timeout-ms");
        // The default is 120000 ms (two minutes). The value is read by `strtol` without further
        // checks.
        const long limit_ms = it == args.options.end() ? 120000 : std::strtol(it->second.c_str(), nullptr, 10);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        // Polls every 200 ms until the deadline. A failed query counts the same as no match and is
        // simply retried, so network errors in `wait` end in exit 1, not 2.
        while (std::chrono::steady_clock::now() < deadline) {
            // Each round sends the same filter; a copy is handed over because `view_query` takes
            // its filter by value.
            const json::object asked = filter;
            auto found = co_await view_query(relay_url, key, asked);
            if (found && !found->empty()) {
                // `front()` is the newest matching event, because the relay answers newest first.
                std::cout << nostr::to_json(found->front()) << "\n";
                co_return 0;
            }
            co_await pf::sleep_for(pf::system_clock(), std::chrono::milliseconds(200));
        }
        std::cerr << "relay_view: no kind " << kind << " event of " << author << " refers to " << root << " within "
                  << limit_ms << " ms\n";
        co_return 1;
    }
    if (args.command == "conversation") {
        json::object filter{{"kinds", json::array{9}}, {"#h", json::array{json::string(view_option(args, "channel"))}}};
        auto found = co_await view_query(relay_url, key, std::move(filter));
        if (!found) {
            std::cerr << "relay_view: " << found.error() << "\n";
            co_return 2;
        }
        // Reversing turns the relay's newest-first order into oldest first. The stable sort then
        // keeps that order for events with equal sort keys.
        std::reverse(found->begin(), found->end());
        // Within one second, a reply comes after what it answers.
        auto is_reply = [](const nostr::Event& e) { return e.first_tag_value("e").has_value(); };
        // Sorts by whole-second `created_at`. On a tie, a non-reply goes before a reply; two
        // events of the same kind keep their reversed relay order.
        std::stable_sort(found->begin(), found->end(), [&](const nostr::Event& a, const nostr::Event& b) {
            if (a.created_at != b.created_at) return a.created_at < b.created_at;
            return !is_reply(a) && is_reply(b);
        });
        for (const auto& e : *found) {
            std::string text = e.content;
            // Indents continuation lines by four spaces. The search resumes 5 characters on, past
            // the inserted "\n    ": "a\nb" becomes "a\n    b", and the next search starts at
            // index 6.
            for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 5)) text.replace(at, 1, "\n    ");
            std::cout << view_time(e.created_at) << "  " << view_author(args, e.pubkey) << ": " << text << "\n";
        }
        // An empty channel exits 1, as not found, even though the query itself succeeded.
        co_return found->empty() ? 1 : 0;
    }
    if (args.command == "usage") {
        const auto& bot_hex = view_option(args, "bot");
        auto bot = nostr::PublicKey::from_hex(bot_hex);
        // The hex string is checked here, but the filter below uses `bot_hex` exactly as typed.
        if (!bot) view_usage_error("--bot is not a public key in hex");
        // Selects the bot's usage frames addressed by `p` tag to the viewer's own public key.
        json::object filter{{"kinds", json::array{44200}}, {"authors", json::array{json::string(bot_hex)}},
                            {"#p", json::array{json::string(key.public_key().to_hex())}}};
        auto found = co_await view_query(relay_url, key, std::move(filter));
        if (!found) {
            std::cerr << "relay_view: " << found.error() << "\n";
            co_return 2;
        }
        if (found->empty()) {
            std::cerr << "relay_view: no usage frame\n";
            co_return 1;
        }
        // NIP-44 decryption needs the viewer's secret key and the bot's public key. Only the
        // newest frame is tried, and a failure exits 2, not 1.
        auto plain = nostr::nip44::decrypt(found->front().content, key, *bot);
        if (!plain) {
            std::cerr << "relay_view: cannot decrypt the usage frame: " << plain.error().message << "\n";
            co_return 2;
        }
        std::cout << *plain << "\n";
        co_return 0;
    }
    // Unknown commands end here with code 2; `view_usage_error` does not return, so no `co_return`
    // follows.
    view_usage_error("unknown command " + args.command);
}

}  // namespace

int main(int argc, char** argv) {
    // Ignores SIGPIPE so that a closed connection shows up as a write error and does not kill the
    // process.
    pf::ignore_sigpipe();
    if (argc < 2) view_usage_error("usage: relay_view wait|conversation|usage [options]");
    ViewArgs args;
    args.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // Every option takes exactly one following value; a bare flag, or a last option with no
        // value, exits with code 2.
        if (!a.starts_with("--") || i + 1 >= argc) view_usage_error("option " + a + " needs a value");
        const std::string value = argv[++i];
        if (a == "--name") {
            const auto eq = value.find('=');
            if (eq == std::string::npos) view_usage_error("--name wants HEX=Label");
            // `--name` may repeat, one entry per key; a later entry for the same key replaces the
            // earlier one. The label may itself contain '=' because only the first '=' splits.
            args.names[value.substr(0, eq)] = value.substr(eq + 1);
        } else {
            args.options[a.substr(2)] = value;
        }
    }
    const char* relay = std::getenv("ZORV_RELAY_URL");
    const char* key_text = std::getenv("RELAY_VIEW_KEY");
    // Only `pubkey` may run without a relay URL; it still needs RELAY_VIEW_KEY.
    if ((!relay || !*relay) && args.command != "pubkey") view_usage_error("ZORV_RELAY_URL is not set");
    if (!key_text || !*key_text) view_usage_error("RELAY_VIEW_KEY is not set");
    auto key = nostr::SecretKey::parse(key_text);
    if (!key) view_usage_error("RELAY_VIEW_KEY is not a valid key");
    // A one-thread runtime runs the whole coroutine, and its integer result becomes the process
    // exit code.
    pf::Runtime runtime(1);
    return runtime.block_on(view_main(std::move(args), relay ? relay : "", std::move(*key)));
}
