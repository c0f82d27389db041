// The whole road of a channel message with real processes, for the end-to-end tests and the
// benchmark: the fake relay on loopback (in this process, so a test can fail it at a step or drop
// its connections), the fake provider program answering by the demo's rules, `zorv_acp` in service
// mode with `zorv_agent` as its agent and the fake MCP server's shell tool, and the `zorv` stand-in
// that the agent publishes with and that people post with.
//
//   ServiceRoad road;                                   // started, online
//   auto id = road.post(road.owner(), "@Keeper when was the lamp first lit?");
//   ASSERT_TRUE(road.wait_reply(id));
#pragma once

#include <zorv/platform/nostr.hpp>
#include <zorv/platform/nostr_nip44.hpp>
#include <zorv/testing/fake_relay.hpp>
#include <zorv/testing/process_driver.hpp>

#include <boost/json.hpp>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorv::testing::e2e {

namespace nostr = platform::nostr;

inline std::string road_binary(const std::string& rel) { return std::string(ZORV_BINARY_DIR) + "/" + rel; }

// A process's resident memory in KiB (0 once it is gone).
inline long road_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        std::getline(status, key);
    }
    return 0;
}

inline constexpr std::string_view kRoadChannel = "0b6f7c1e-2d3a-4b5c-8d9e-0f1a2b3c4d5e";
inline constexpr std::string_view kRoadQuestion = "@Keeper On which day was the lamp at Skerry Point first lit?";
inline constexpr std::string_view kRoadFact = "9th of November 1871";
inline constexpr std::string_view kRoadNoticePrefix = "\u26a0\ufe0f I couldn't";

struct RoadOptions {
    // The first shell call of each turn waits until `open_gate`, so a test acts while a turn runs.
    bool gated = false;
    std::vector<std::string> provider_args;  // more options of the fake provider (--fail-at N:KIND)
    Env env;                                 // added to the service's environment
    bool wait_online = true;
    // Each shell call appends "<request id> <wall time in ns>" to shell.times as its command starts
    // (for the benchmark).
    bool stamp_shell = false;
    // The channels the bot serves (empty: the road channel alone); each has the bot, the owner,
    // the stranger and `members` in it.
    std::vector<std::string> channels;
    std::vector<nostr::PublicKey> members;
    // The provider's rule document in place of the demo's.
    std::optional<boost::json::value> rules;
    // Whether the provider records every request whole (provider.jsonl); a long run's histories
    // would fill the disk.
    bool record_requests = true;
};

class ServiceRoad {
public:
    explicit ServiceRoad(RoadOptions options = {})
        : options_(std::move(options)),
          bot_(*nostr::SecretKey::generate()),
          owner_(*nostr::SecretKey::generate()),
          stranger_(*nostr::SecretKey::generate()) {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "zorv-road-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder");
        work_ = pattern;
        fs::copy(std::string(ZORV_SOURCE_DIR) + "/examples/lighthouse", work_ / "cwd", fs::copy_options::recursive);
        fs::create_directories(work_ / "home");
        write_rules();

        FakeRelayOptions relay_options;
        relay_options.auth = RelayAuth::Nip42;
        relay_ = FakeRelay::start(relay_options);
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        if (options_.channels.empty()) options_.channels.emplace_back(kRoadChannel);
        for (const auto& channel : options_.channels) {
            relay_->add_event(relay_->sign_as_relay(39000, now, {{"d", channel}, {"name", "lighthouse"}}));
            std::vector<nostr::Tag> members{{"d", channel}, {"p", bot_.public_key().to_hex()}, {"p", owner_.public_key().to_hex()},
                                            {"p", stranger_.public_key().to_hex()}};
            for (const auto& m : options_.members) members.push_back({"p", m.to_hex()});
            relay_->add_event(relay_->sign_as_relay(39002, now, std::move(members)));
        }

        std::vector<std::string> provider_args{"--respond", (work_ / "rules.json").string()};
        if (options_.record_requests) {
            provider_args.emplace_back("--record");
            provider_args.push_back((work_ / "provider.jsonl").string());
        }
        provider_args.insert(provider_args.end(), options_.provider_args.begin(), options_.provider_args.end());
        provider_ = std::make_unique<ServingFake>(road_binary("testing/fake-provider/fake_provider"), provider_args);
        start_service();
        if (options_.wait_online && !wait_presence("online"))
            throw std::runtime_error("the service did not come online: " + service_->stderr_text());
    }

    ~ServiceRoad() {
        stop_service(std::chrono::seconds(60));
        provider_.reset();
        relay_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(work_, ignored);
    }

    ServiceRoad(const ServiceRoad&) = delete;
    ServiceRoad& operator=(const ServiceRoad&) = delete;

    FakeRelay& relay() { return *relay_; }
    ProcessDriver& service() { return *service_; }
    const nostr::SecretKey& bot() const { return bot_; }
    const nostr::SecretKey& owner() const { return owner_; }
    const nostr::SecretKey& stranger() const { return stranger_; }
    const std::filesystem::path& work() const { return work_; }
    const std::vector<std::string>& channels() const { return options_.channels; }

    // Posts a channel message as `author` with the stand-in (mentioning the bot unless told not
    // to); the event's id.
    std::string post(const nostr::SecretKey& author, std::string_view content, bool mention = true) {
        return post_to(author, kRoadChannel, content, std::nullopt, mention);
    }
    // The same in `channel`, in the thread of `thread` when given.
    std::string post_to(const nostr::SecretKey& author, std::string_view channel, std::string_view content,
                        const std::optional<std::string>& thread, bool mention = true) {
        std::vector<std::string> args{"messages", "send", "--channel", std::string(channel), "--content", std::string(content)};
        if (thread) {
            args.emplace_back("--reply-in-thread");
            args.push_back(*thread);
        }
        if (mention) {
            args.emplace_back("--mention");
            args.push_back(bot_.public_key().to_hex());
        }
        ProcessDriver cli(road_binary("testing/zorv-cli/bin/zorv"),
                          Env{{"ZORV_RELAY_URL", relay_->ws_url()}, {"ZORV_PRIVATE_KEY", std::string(author.expose_hex().expose())}},
                          std::move(args));
        const auto out = cli.finish(std::chrono::seconds(60));
        auto event = nostr::parse_event(out.out.substr(0, out.out.find('\n')));
        if (out.exit_code != 0 || !event) throw std::runtime_error("posting failed: " + out.err);
        return event->id.to_hex();
    }

    // The bot's channel messages (answers and notices) in the thread of `id`.
    std::vector<nostr::Event> replies_to(const std::string& id) const {
        std::vector<nostr::Event> out;
        for (auto& e : relay_->stored_events()) {
            if (e.kind != 9 || e.pubkey != bot_.public_key()) continue;
            for (const auto& t : e.tags)
                if (t.size() >= 2 && t[0] == "e" && t[1] == id) {
                    out.push_back(e);
                    break;
                }
        }
        return out;
    }
    std::vector<nostr::Event> bot_messages() const {
        std::vector<nostr::Event> out;
        for (auto& e : relay_->stored_events())
            if (e.kind == 9 && e.pubkey == bot_.public_key()) out.push_back(e);
        return out;
    }
    static bool is_answer(const nostr::Event& e) { return e.content.find(kRoadFact) != std::string::npos; }
    static bool is_notice(const nostr::Event& e) { return e.content.starts_with(kRoadNoticePrefix); }

    bool wait_reply(const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(180)) const {
        return FakeRelay::wait_until([&] { return !replies_to(id).empty(); }, limit);
    }

    // The usage frames (kind 44200) the bot published for its owner, decrypted.
    std::vector<std::string> usage_frames() const {
        std::vector<std::string> out;
        for (auto& e : relay_->stored_events()) {
            if (e.kind != 44200 || e.pubkey != bot_.public_key()) continue;
            if (auto plain = nostr::nip44::decrypt(e.content, owner_, bot_.public_key())) out.push_back(*plain);
        }
        return out;
    }

    // Whether the relay received a presence event of the bot with this status.
    bool presence_seen(std::string_view status) const {
        const std::string kind = "\"kind\":20001", content = "\"content\":\"" + std::string(status) + "\"";
        const std::string author = "\"pubkey\":\"" + bot_.public_key().to_hex() + "\"";
        for (const auto& f : relay_->texts("EVENT"))
            if (f.find(kind) != std::string::npos && f.find(content) != std::string::npos && f.find(author) != std::string::npos)
                return true;
        return false;
    }
    bool wait_presence(std::string_view status, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        return FakeRelay::wait_until([&] { return presence_seen(status); }, limit);
    }

    // When the provider received each chat request (wall time in microseconds), in order.
    std::vector<std::int64_t> chat_request_times() const {
        std::vector<std::int64_t> out;
        std::ifstream in(work_ / "provider.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            boost::system::error_code ec;
            auto record = boost::json::parse(line, ec);
            if (ec || !record.is_object() || !record.as_object().contains("at_us")) continue;
            out.push_back(record.at("at_us").to_number<std::int64_t>());
        }
        return out;
    }
    // The shell calls' stamps: call id and wall time in nanoseconds, in order.
    std::vector<std::pair<std::string, std::int64_t>> shell_times() const {
        std::vector<std::pair<std::string, std::int64_t>> out;
        std::ifstream in(work_ / "shell.times");
        std::string id;
        std::int64_t ns = 0;
        while (in >> id >> ns) out.emplace_back(id, ns);
        return out;
    }

    // The chat requests the provider received, in order.
    std::vector<boost::json::value> chat_requests() const {
        std::vector<boost::json::value> out;
        std::ifstream in(work_ / "provider.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            boost::system::error_code ec;
            auto record = boost::json::parse(line, ec);
            if (ec || !record.is_object()) continue;
            const auto* body = record.as_object().if_contains("body");
            if (!body || !body->is_string()) continue;
            auto parsed = boost::json::parse(body->as_string(), ec);
            if (!ec) out.push_back(std::move(parsed));
        }
        return out;
    }
    // The user messages the model was given, each once: (place in its history, text, whether it
    // opens a turn, that is follows no tool result or other user message). A prompt, a steer and a
    // batch are each one; the history repeated by later requests and retried requests add none.
    struct UserMessage {
        std::size_t index;
        std::string text;
        bool opens_turn;
        auto operator<=>(const UserMessage&) const = default;
    };
    std::set<UserMessage> user_messages() const {
        std::set<UserMessage> out;
        for (const auto& r : chat_requests()) {
            const auto& msgs = r.at("messages").as_array();
            for (std::size_t i = 0; i < msgs.size(); ++i) {
                if (msgs[i].at("role") != "user") continue;
                const bool opens = i == 0 || msgs[i - 1].at("role") == "system" || msgs[i - 1].at("role") == "assistant";
                out.insert({i, boost::json::serialize(msgs[i].at("content")), opens});
            }
        }
        return out;
    }
    // How many times `id` reached the model as a new message (in a prompt, a steer or a batch) and
    // the model replied to it, as a later request of the conversation shows (the demo's model
    // replies to a new question with a tool call, so its turn always makes one). A copy the model
    // was given again before it replied is one delivery with the copy after it: its request failed,
    // and the turn that retried it carried it anew.
    std::size_t deliveries_of(const std::string& id) const {
        const std::string mark = "Event ID: " + id;
        std::set<std::pair<std::size_t, std::string>> replied;  // (place in its history, text)
        for (const auto& r : chat_requests()) {
            const auto& msgs = r.at("messages").as_array();
            std::optional<std::pair<std::size_t, std::string>> waiting;
            for (std::size_t i = 0; i < msgs.size(); ++i) {
                if (msgs[i].at("role") == "assistant" && waiting) {
                    replied.insert(std::move(*waiting));
                    waiting.reset();
                    continue;
                }
                if (msgs[i].at("role") != "user") continue;
                auto text = boost::json::serialize(msgs[i].at("content"));
                if (text.find(mark) != std::string::npos) waiting.emplace(i, std::move(text));
            }
        }
        return replied.size();
    }
    // Turns begun so far.
    std::size_t turn_starts() const {
        std::size_t n = 0;
        for (const auto& m : user_messages()) n += m.opens_turn ? 1 : 0;
        return n;
    }
    bool model_saw(const std::string& id) const {
        for (const auto& r : chat_requests())
            if (boost::json::serialize(r).find(id) != std::string::npos) return true;
        return false;
    }

    void open_gate() { std::ofstream(work_ / "go") << "go"; }
    void close_gate() { std::filesystem::remove(work_ / "go"); }
    // The pids of gated shell calls that have started.
    std::vector<pid_t> gated_shells() const {
        std::vector<pid_t> out;
        std::ifstream in(work_ / "shell.pids");
        pid_t p = 0;
        while (in >> p) out.push_back(p);
        return out;
    }
    bool wait_gated_shells(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(120)) const {
        return FakeRelay::wait_until([&] { return gated_shells().size() >= n; }, limit);
    }

    // Every process below the service, by walking /proc.
    std::vector<pid_t> descendants() const { return descendants_of(service_->pid()); }
    static std::vector<pid_t> descendants_of(pid_t root) {
        std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
        if (DIR* d = ::opendir("/proc")) {
            while (auto* ent = ::readdir(d)) {
                const pid_t pid = static_cast<pid_t>(std::atoi(ent->d_name));
                if (pid <= 0) continue;
                std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
                std::string text;
                if (!std::getline(stat, text)) continue;
                const auto paren = text.rfind(')');
                if (paren == std::string::npos) continue;
                std::istringstream rest(text.substr(paren + 2));
                char state;
                pid_t parent = 0;
                rest >> state >> parent;
                all.emplace_back(pid, parent);
            }
            ::closedir(d);
        }
        std::vector<pid_t> out;
        std::set<pid_t> frontier{root};
        while (!frontier.empty()) {
            std::set<pid_t> next;
            for (const auto& [pid, parent] : all)
                if (frontier.contains(parent)) next.insert(pid);
            out.insert(out.end(), next.begin(), next.end());
            frontier = std::move(next);
        }
        return out;
    }
    // The agent processes (zorv_agent) below the service.
    std::vector<pid_t> agents() const {
        std::vector<pid_t> out;
        for (pid_t p : descendants()) {
            std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == "zorv_agent") out.push_back(p);
        }
        return out;
    }

    // SIGTERM, then a wait; whatever is left below the service after that is killed.
    std::optional<int> stop_service(std::chrono::milliseconds limit) {
        if (!service_) return std::nullopt;
        const auto below = descendants();
        std::optional<int> code = service_->wait_exit(std::chrono::milliseconds(0));
        if (!code) {
            ::kill(service_->pid(), SIGTERM);
            code = service_->wait_exit(limit);
        }
        // A process killed by the stop takes a moment to end, longer on a loaded machine.
        (void)ProcessDriver::all_gone_within(below, std::chrono::seconds(10));
        left_behind_ = ProcessDriver::still_alive(below);
        for (pid_t p : left_behind_) ::kill(p, SIGKILL);
        if (!code) {
            ::kill(service_->pid(), SIGKILL);
            service_->wait_exit();
        }
        return code;
    }
    const std::vector<pid_t>& left_behind() const { return left_behind_; }

    void restart_service() {
        stop_service(std::chrono::seconds(60));
        start_service();
    }

private:
    void write_rules() {
        if (options_.rules) {
            std::ofstream(work_ / "rules.json") << boost::json::serialize(*options_.rules);
            return;
        }
        std::ifstream in(std::string(ZORV_SOURCE_DIR) + "/examples/lighthouse-service-provider.json");
        std::stringstream text;
        text << in.rdbuf();
        auto doc = boost::json::parse(text.str());
        if (options_.gated) {
            // The rule that reads the file is the last one.
            auto& rule = doc.at("rules").as_array().back().as_object();
            auto& call = rule.at("json").at("choices").at(0).at("message").at("tool_calls").at(0).at("function").as_object();
            const std::string gate = "echo $$ >> " + (work_ / "shell.pids").string() + "; while [ ! -e " + (work_ / "go").string() +
                                     " ]; do sleep 0.05; done; cat .agents/skills/keepers-log/SKILL.md";
            call["arguments"] = boost::json::serialize(boost::json::object{{"command", gate}});
        }
        std::ofstream(work_ / "rules.json") << boost::json::serialize(doc);
    }

    // The agent hands its MCP servers a short list of variables only, so the stamp file reaches the
    // shell server through a launcher of the same name.
    std::string stamping_shell_server() {
        namespace fs = std::filesystem;
        fs::create_directories(work_ / "mcp");
        const auto launcher = work_ / "mcp" / "zorv_shell";
        std::ofstream(launcher) << "#!/bin/sh\nFAKE_MCP_SHELL_STAMPS='" << (work_ / "shell.times").string() << "' exec '"
                                << road_binary("testing/fake-mcp-server/zorv_shell") << "' \"$@\"\n";
        fs::permissions(launcher, fs::perms::owner_all, fs::perm_options::add);
        return launcher.string();
    }

    void start_service() {
        Env env{{"PATH", road_binary("testing/zorv-cli/bin") + ":/usr/bin:/bin"},
                {"HOME", (work_ / "home").string()},
                {"ZORV_RELAY_URL", relay_->ws_url()},
                {"ZORV_PRIVATE_KEY", std::string(bot_.expose_hex().expose())},
                {"ZORV_ACP_AGENT_COMMAND", road_binary("crates/zorv-agent/zorv_agent")},
                {"ZORV_ACP_MCP_COMMAND", road_binary("testing/fake-mcp-server/zorv_shell")},
                {"ZORV_ACP_AGENT_OWNER", owner_.public_key().to_hex()},
                {"ZORV_AGENT_PROVIDER", "openrouter"},
                {"OPENROUTER_API_KEY", "fake-provider-key"},
                {"OPENROUTER_MODEL", "example-model"},
                {"OPENROUTER_BASE_URL", provider_->url},
                {"FAKE_MCP_SHELL_TIMEOUT_MS", "120000"},
                {"ZORV_LOG", "info"},
                {"NO_COLOR", "1"}};
        if (options_.stamp_shell) env["ZORV_ACP_MCP_COMMAND"] = stamping_shell_server();
        for (const auto& [k, v] : options_.env) env[k] = v;
        // Everything the child needs is built before the fork: it only changes folder and execs.
        program_ = road_binary("crates/zorv-acp/zorv_acp");
        cwd_ = (work_ / "cwd").string();
        env_strings_.clear();
        for (const auto& [k, v] : env) env_strings_.push_back(k + "=" + v);
        envp_.clear();
        for (auto& e : env_strings_) envp_.push_back(e.data());
        envp_.push_back(nullptr);
        argv_ = {program_.data(), nullptr};
        service_ = std::make_unique<ProcessDriver>(
            [this] {
                if (::chdir(cwd_.c_str()) != 0) ::_exit(126);
                ::execve(program_.c_str(), argv_.data(), envp_.data());
            },
            Stdin::DevNull);
    }

    RoadOptions options_;
    nostr::SecretKey bot_, owner_, stranger_;
    std::filesystem::path work_;
    std::unique_ptr<FakeRelay> relay_;
    std::unique_ptr<ServingFake> provider_;
    std::unique_ptr<ProcessDriver> service_;
    std::vector<pid_t> left_behind_;
    std::string program_, cwd_;
    std::vector<std::string> env_strings_;
    std::vector<char*> envp_, argv_;
};

}  // namespace zorv::testing::e2e
