// The service under a load of people, with real processes: bursts of mentions from many authors
// over many channels while the owner cancels running turns and agents are killed, then a check, by
// event id, that every admitted message ended answered once, with its notice, or dropped by the
// owner's cancel. The model answers slowly, so messages pile up behind running turns as steers and
// cancel+merges. Beside it, a sampler counts the MCP servers the agents keep. The short test
// (soak_test.cpp) and the long run (bench/acp_soak.cpp) use it.
//
//   SoakRun soak(SoakOptions::from_env({}), std::cout);
//   const SoakResult result = soak.run();   // prints each burst's counts and every loss's records
#pragma once

#include "service_road.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <thread>

#include <sched.h>
#include <sys/prctl.h>

namespace zorv::testing::e2e {

// The service's log level that shows where each message goes (the records the soak reads to say
// where a message without an end is).
inline constexpr std::string_view kPlacingLog = "info,zorv_acp=debug,acp::tool=debug";

struct SoakOptions {
    std::size_t bursts = 20;
    std::size_t burst_size = 200;
    std::uint64_t seed = 1;
    std::size_t agents = 3;
    std::size_t channels = 10;
    std::size_t authors = 20;
    std::chrono::milliseconds provider_delay{400};  // before each model answer
    std::chrono::milliseconds burst_span{10'000};    // a burst's posts spread over this
    double thread_share = 0.3;                       // of the posts, those in a thread
    std::size_t cancels = 2;                         // the owner's !cancel per burst
    std::size_t kills = 1;                           // agents killed per burst
    // A burst has drained once every message has its end and nothing moved for `settle`; a
    // message without an end is given up after `quiet` without any move, or `burst_limit` in all.
    std::chrono::milliseconds settle{3'000};
    std::chrono::seconds quiet{60};
    std::chrono::seconds burst_limit{600};
    std::chrono::milliseconds sample_every{200};
    std::chrono::seconds session_window{60};  // a session is in use while it had a turn this recently
    std::size_t posters = 4;                  // people posting at once
    std::string log_level = "info";           // ZORV_LOG of the service and its agents
    // The starved settings: the soak itself and every process it starts (the fake relay runs in it;
    // the service, its agents, the fake provider, the shell servers and the posters are its
    // children) pinned to these cores, with `busy` busy loops on each competing for it; after the
    // bursts, a flood of `flood` posts without gaps.
    std::vector<int> cpus;
    std::size_t busy = 0;
    std::size_t flood = 0;
    std::string setting;  // "starved", "loaded" or empty: which defaults ZORV_SOAK_SETTING chose
    // The model takes a message as answered once a call of its own names it, whatever the call
    // returned: a call cut short or failed then loses the message unless the agent shows it anew.
    bool trusting_model = false;
    // The model answers every message of one thread in one call (else one message a call).
    bool thread_model = false;
    // The model writes a summary when the agent hands its context off (else its answer to a handoff
    // is a tool call, which leaves the summary empty).
    bool summary_model = false;
    std::uint64_t context_tokens = 0;  // the agents' ZORV_AGENT_MAX_CONTEXT_TOKENS; 0: their default
    bool model_usage = true;           // the model reports its token usage with each answer
    std::string log_file;                     // the harness's whole log is written here as it grows
    std::string record_file;                  // every model request is recorded here (large)

    // The knobs from ZORV_SOAK_* variables (see testing/README.md), else `defaults`.
    static SoakOptions from_env(SoakOptions defaults) {
        auto number = [](const char* name, auto& into) {
            if (const char* v = std::getenv(name); v && *v) into = static_cast<std::decay_t<decltype(into)>>(std::strtoull(v, nullptr, 10));
        };
        auto ms = [](const char* name, std::chrono::milliseconds& into) {
            if (const char* v = std::getenv(name); v && *v) into = std::chrono::milliseconds(std::strtoll(v, nullptr, 10));
        };
        auto secs = [](const char* name, std::chrono::seconds& into) {
            if (const char* v = std::getenv(name); v && *v) into = std::chrono::seconds(std::strtoll(v, nullptr, 10));
        };
        SoakOptions o = defaults;
        if (const char* v = std::getenv("ZORV_SOAK_SETTING"); v && *v) o.apply_setting(v);
        number("ZORV_SOAK_BURSTS", o.bursts);
        number("ZORV_SOAK_BURST_SIZE", o.burst_size);
        number("ZORV_SOAK_SEED", o.seed);
        number("ZORV_SOAK_AGENTS", o.agents);
        number("ZORV_SOAK_CHANNELS", o.channels);
        number("ZORV_SOAK_AUTHORS", o.authors);
        number("ZORV_SOAK_CANCELS", o.cancels);
        number("ZORV_SOAK_KILLS", o.kills);
        number("ZORV_SOAK_POSTERS", o.posters);
        number("ZORV_SOAK_BUSY", o.busy);
        number("ZORV_SOAK_FLOOD", o.flood);
        if (const char* v = std::getenv("ZORV_SOAK_TRUSTING_MODEL"); v && *v) o.trusting_model = std::string_view(v) == "1";
        if (const char* v = std::getenv("ZORV_SOAK_THREAD_MODEL"); v && *v) o.thread_model = std::string_view(v) == "1";
        if (const char* v = std::getenv("ZORV_SOAK_SUMMARY_MODEL"); v && *v) o.summary_model = std::string_view(v) == "1";
        number("ZORV_SOAK_CONTEXT_TOKENS", o.context_tokens);
        if (const char* v = std::getenv("ZORV_SOAK_MODEL_USAGE"); v && *v) o.model_usage = std::string_view(v) != "0";
        if (const char* v = std::getenv("ZORV_SOAK_CPUS"); v && *v) o.cpus = cpu_list(v);
        ms("ZORV_SOAK_PROVIDER_DELAY_MS", o.provider_delay);
        ms("ZORV_SOAK_SPAN_MS", o.burst_span);
        ms("ZORV_SOAK_SETTLE_MS", o.settle);
        secs("ZORV_SOAK_QUIET_SECS", o.quiet);
        secs("ZORV_SOAK_BURST_LIMIT_SECS", o.burst_limit);
        secs("ZORV_SOAK_WINDOW_SECS", o.session_window);
        if (const char* v = std::getenv("ZORV_SOAK_LOG"); v && *v) o.log_file = v;
        if (const char* v = std::getenv("ZORV_SOAK_ZORV_LOG"); v && *v) o.log_level = v;
        if (const char* v = std::getenv("ZORV_SOAK_RECORD"); v && *v) o.record_file = v;
        if (const char* v = std::getenv("ZORV_SOAK_THREAD_SHARE"); v && *v) o.thread_share = std::strtod(v, nullptr);
        o.channels = std::max<std::size_t>(o.channels, 1);
        o.authors = std::max<std::size_t>(o.authors, 1);
        o.posters = std::max<std::size_t>(o.posters, 1);
        return o;
    }

    // "starved": one core (the last) with a busy loop; "loaded": the last two cores, a busy loop on
    // each. Both end with a flood of 1,000 after four bursts, and wait longer for a burst to drain.
    void apply_setting(std::string_view name) {
        const int last = std::max(1, static_cast<int>(std::thread::hardware_concurrency())) - 1;
        if (name == "starved") cpus = {last};
        else if (name == "loaded") cpus = last > 0 ? std::vector<int>{last - 1, last} : std::vector<int>{last};
        else throw std::invalid_argument("ZORV_SOAK_SETTING: expected starved or loaded, got " + std::string(name));
        setting = name;
        busy = 1;
        flood = 1000;
        bursts = 4;
        log_level = kPlacingLog;
        quiet = std::chrono::seconds(180);
        burst_limit = std::chrono::seconds(1800);
    }

    // "3", "2,5" or "4-7".
    static std::vector<int> cpu_list(std::string_view text) {
        std::vector<int> out;
        std::size_t start = 0;
        while (start <= text.size()) {
            auto comma = text.find(',', start);
            if (comma == std::string_view::npos) comma = text.size();
            const std::string part(text.substr(start, comma - start));
            if (!part.empty()) {
                int from = 0, to = 0;
                if (std::sscanf(part.c_str(), "%d-%d", &from, &to) == 2)
                    for (int c = from; c <= to; ++c) out.push_back(c);
                else
                    out.push_back(std::atoi(part.c_str()));
            }
            start = comma + 1;
        }
        return out;
    }
};

// Pins the calling thread (and so whatever it starts from then on: threads, children and their
// children) to a set of cores, with busy loops of its own on each of them; undone when dropped.
class SoakPinning {
public:
    SoakPinning(const std::vector<int>& cpus, std::size_t busy_per_core) {
        if (cpus.empty()) return;
        CPU_ZERO(&before_);
        pinned_ = ::sched_getaffinity(0, sizeof before_, &before_) == 0;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cpus) CPU_SET(c, &set);
        if (!pinned_ || ::sched_setaffinity(0, sizeof set, &set) != 0)
            throw std::runtime_error("cannot pin the soak to its cores: " + std::string(std::strerror(errno)));
        for (int c : cpus)
            for (std::size_t i = 0; i < busy_per_core; ++i)
                loops_.push_back(std::make_unique<ProcessDriver>([c] {
                    // A soak killed before its destructor runs must not leave its loops spinning.
                    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                    cpu_set_t one;
                    CPU_ZERO(&one);
                    CPU_SET(c, &one);
                    ::sched_setaffinity(0, sizeof one, &one);
                    ::execl("/bin/sh", "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
                    ::_exit(127);
                }));
    }
    ~SoakPinning() {
        loops_.clear();  // each driver kills its loop
        if (pinned_) ::sched_setaffinity(0, sizeof before_, &before_);
    }
    SoakPinning(const SoakPinning&) = delete;
    SoakPinning& operator=(const SoakPinning&) = delete;

private:
    cpu_set_t before_{};
    bool pinned_ = false;
    std::vector<std::unique_ptr<ProcessDriver>> loops_;
};

struct SoakCounts {
    std::size_t posted = 0;
    std::size_t answered_once = 0;
    std::size_t answered_twice = 0;     // or more
    // Of those, what came before the second answer: a cancel+merge of its conversation after the
    // first answer, or a failed turn's batch of its conversation put back for a retry after it was
    // posted (a killed agent's shell call may still publish after that).
    std::size_t twice_after_merge = 0;
    std::size_t twice_after_retry = 0;
    // Of the answered: without an end when their burst had drained (nothing moved for the quiet
    // limit), answered only later, as the service went on with the next burst.
    std::size_t answered_late = 0;
    std::size_t noticed = 0;
    std::size_t cancelled = 0;  // dropped with a batch the owner cancelled, as the harness's record names it
    // Unanswered in a conversation whose turn the owner cancelled after the message was posted and
    // before its burst had drained, in a run where the harness named no dropped event: neither
    // counted lost nor as cancelled.
    std::size_t unclassified_after_cancel = 0;
    std::size_t lost = 0;
    std::size_t not_admitted = 0;
};

struct SoakMcp {
    std::size_t peak_servers = 0;
    long peak_rss_kib = 0;              // of all servers together
    std::size_t sessions_at_peak = 0;   // sessions in use when the servers peaked
    std::size_t peak_sessions = 0;
    std::size_t samples = 0;
};

struct SoakResult {
    SoakCounts counts;
    SoakMcp mcp;
    std::size_t cancels_sent = 0, cancels_taken = 0, kills = 0;
    bool failed() const { return counts.lost > 0 || counts.not_admitted > 0; }
};

// The harness's log (its agents' stderr is in it) as it grows, with what the soak reads from its
// records. Followed by the soak's thread and the sampler's; every call takes the lock.
class SoakLog {
public:
    // The record the harness writes when the owner's cancel drops a turn's batch, with the ids it
    // drops in the field `event_ids` (comma-separated).
    static constexpr std::string_view kOwnerDropRecord = "the owner stopped the turn —";

    // `file`: where the log goes as it grows (none: kept in memory only).
    SoakLog(ProcessDriver& service, std::string file) : service_(service), file_(std::move(file)) {
        if (!file_.empty()) std::ofstream(file_, std::ios::trunc);
    }

    void poll() {
        std::lock_guard lock(mutex_);
        std::string fresh = service_.stderr_since(offset_);
        offset_ += fresh.size();
        partial_ += fresh;
        std::size_t start = 0;
        for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
            lines_.push_back(partial_.substr(start, nl - start));
            take(lines_.back());
        }
        if (!file_.empty() && start > 0) std::ofstream(file_, std::ios::app).write(partial_.data(), static_cast<std::streamsize>(start));
        partial_.erase(0, start);
    }

    std::vector<std::string> lines_naming(const std::string& id) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.find(id) != std::string::npos) out.push_back(l);
        return out;
    }
    bool names(const std::string& id) const {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) { return l.find(id) != std::string::npos; });
    }
    std::set<std::string> owner_dropped() const {
        std::lock_guard lock(mutex_);
        return owner_dropped_;
    }
    bool owner_drop_records_seen() const {
        std::lock_guard lock(mutex_);
        return owner_drop_records_ > 0;
    }
    // Channels whose last turn record is a start.
    std::vector<std::string> running_channels() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [channel, running] : running_)
            if (running) out.push_back(channel);
        return out;
    }
    // Sessions (channel and scope) with a turn started within `window`.
    std::size_t sessions_within(std::chrono::seconds window) const {
        std::lock_guard lock(mutex_);
        const auto since = std::chrono::steady_clock::now() - window;
        return static_cast<std::size_t>(std::count_if(turn_started_.begin(), turn_started_.end(), [&](const auto& kv) { return kv.second >= since; }));
    }
    // Wall times (µs) of the cancel+merge records of `channel`.
    std::vector<std::int64_t> merges(const std::string& channel) const {
        std::lock_guard lock(mutex_);
        auto it = merges_.find(channel);
        return it == merges_.end() ? std::vector<std::int64_t>{} : it->second;
    }
    // Wall times (µs) at which a failed turn's batch of `channel` was put back for a retry.
    std::vector<std::int64_t> retries(const std::string& channel) const {
        std::lock_guard lock(mutex_);
        auto it = retries_.find(channel);
        return it == retries_.end() ? std::vector<std::int64_t>{} : it->second;
    }
    // Wall times (µs) at which the owner's cancel reached a running turn of `channel`.
    std::vector<std::int64_t> owner_cancels(const std::string& channel) const {
        std::lock_guard lock(mutex_);
        auto it = owner_cancels_.find(channel);
        return it == owner_cancels_.end() ? std::vector<std::int64_t>{} : it->second;
    }
    std::size_t owner_cancels_taken() const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& [channel, times] : owner_cancels_) n += times.size();
        return n;
    }
    std::size_t turn_records() const {
        std::lock_guard lock(mutex_);
        return turn_records_;
    }
    // Where the message `id` is by the last record that placed it (the service logs these at
    // debug: the soak then runs it at that level), and each tool call whose input names it with
    // what became of it.
    std::string where(const std::string& id) const {
        std::lock_guard lock(mutex_);
        std::string place = "no record names it";
        for (const auto& l : lines_) {
            if (l.find(id) == std::string::npos) continue;
            if (l.find("message queued") != std::string::npos) {
                place = "waiting in the queue";
            } else if (l.find("batch handed to a turn") != std::string::npos) {
                const bool parked = field(l, "parked_ids").value_or("").find(id) != std::string::npos;
                place = in_turn(field(l, "turn_id").value_or("?"), parked ? "handed to the agent as interrupted work given back to" : "handed to the agent in the batch of");
            } else if (l.find("message steered into a running turn") != std::string::npos) {
                place = in_turn(field(l, "turn_id").value_or("?"), "steered into");
            } else if (l.find("non-cancelling steer ack received") != std::string::npos) {
                const std::string ack = field(l, "ack").value_or("?");
                place += ack.find("Success") != std::string::npos              ? "; the agent took the steer"
                         : ack.find("PromptCompletedNeutral") != std::string::npos ? "; the steer came after the agent's run had ended"
                         : ack == "None"                                         ? "; the steer was never handed to the agent"
                                                                                 : "; the agent refused the steer: " + ack;
            } else if (l.find("requeueing failed batch with backoff") != std::string::npos) {
                place = "queued for a retry (attempt " + field(l, "attempt").value_or("?") + " of " + field(l, "max").value_or("?") +
                        ", next in " + field(l, "delay_secs").value_or("?") + " s)";
            } else if (l.find("batch parked as interrupted work") != std::string::npos) {
                place = "parked as interrupted work";
            } else if (l.find("batch back in the queue unstarted") != std::string::npos) {
                place = "back in the queue, unstarted";
            } else if (l.find("go back to the queue") != std::string::npos) {
                place = "back in the queue: its turn ended without answering it";
            } else if (l.find("dropped") != std::string::npos || l.find("dead-lettering") != std::string::npos ||
                       l.find("dropping") != std::string::npos) {
                place = "dropped by the record: " + l;
            }
        }
        const auto calls = calls_naming_.find(id);
        if (calls == calls_naming_.end()) return place + "; no tool call names it";
        for (const auto& call_id : calls->second) {
            const auto& c = tool_calls_.at(call_id);
            place += "; tool call " + call_id + " (session " + c.session + "): ";
            if (!c.ended) place += c.ran ? "cut off after it started (no end reported)" : "not run (no end reported)";
            else if (c.status == "failed" && !c.ran) place += "not run: " + c.error;
            else if (c.status == "failed") place += (c.error == "cancelled" ? "cut off after it started: " : "failed: ") + c.error;
            else if (c.is_error) place += "ran and failed (the tool reported an error)";
            else place += "ran";
        }
        return place;
    }


    // A record's wall time in µs since the epoch (0 when the line has none).
    static std::int64_t wall_us(const std::string& line) {
        std::tm tm{};
        int micros = 0;
        if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                        &tm.tm_sec, &micros) != 7)
            return 0;
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        return static_cast<std::int64_t>(::timegm(&tm)) * 1'000'000 + micros;
    }
    // A field's value: `name="text"` or `name=value`.
    static std::optional<std::string> field(const std::string& line, std::string_view name) {
        const std::string key = " " + std::string(name) + "=";
        const auto at = line.find(key);
        if (at == std::string::npos) return std::nullopt;
        auto from = at + key.size();
        if (from < line.size() && line[from] == '"') {
            auto end = line.find('"', from + 1);
            while (end != std::string::npos && line[end - 1] == '\\') end = line.find('"', end + 1);
            return line.substr(from + 1, end == std::string::npos ? std::string::npos : end - from - 1);
        }
        return line.substr(from, line.find(' ', from) == std::string::npos ? std::string::npos : line.find(' ', from) - from);
    }

private:
    // The channel named after `marker` ("... for channel <uuid> (<scope>)").
    static std::optional<std::string> turn_channel(const std::string& line, std::string_view marker) {
        const auto at = line.find(marker);
        if (at == std::string::npos) return std::nullopt;
        const auto from = line.find("channel ", at);
        if (from == std::string::npos || from + 8 + 36 > line.size()) return std::nullopt;
        return line.substr(from + 8, 36);
    }

    // A turn's place, with its end when it has ended.
    std::string in_turn(const std::string& turn, std::string_view how) const {
        const auto settled = turn_settled_.find(turn);
        if (settled == turn_settled_.end()) return std::string(how) + " turn " + turn + ", still running";
        const auto& l = settled->second;
        return std::string(how) + " turn " + turn + ", which ended (outcome " + field(l, "outcome").value_or("?") + ", stop " +
               field(l, "stop").value_or("?") + ", batch handed back " + field(l, "batch_back").value_or("?") +
               ", steers answered " + field(l, "steers_answered").value_or("?") + ")" + cuts_during(turn, wall_us(l));
    }

    // The agents' handoffs and truncations logged while the turn ran (of any session: an agent's
    // record names its session, the harness's turn record does not).
    std::string cuts_during(const std::string& turn, std::int64_t ended_us) const {
        const auto began = turn_began_.find(turn);
        if (began == turn_began_.end()) return "";
        std::string out;
        std::size_t n = 0;
        for (const auto& [at, line] : history_cuts_)
            if (at >= began->second && at <= ended_us) {
                ++n;
                const auto msg = line.find("zorv_agent::");
                out += "\n        " + (msg == std::string::npos ? line : line.substr(msg));
            }
        if (n == 0) return "; no agent handed off or truncated its history while it ran";
        return "; while it ran, " + std::to_string(n) + " agent history cut(s):" + out;
    }

    void take_tool_call(const std::string& line) {
        const auto id = field(line, "tool_call_id");
        if (!id) return;
        if (line.find("tool call started") != std::string::npos) {
            ToolCallSeen seen;
            seen.session = field(line, "session_id").value_or("?");
            tool_calls_[*id] = std::move(seen);
            for (auto at = line.find("re:"); at != std::string::npos; at = line.find("re:", at + 3)) {
                const std::string named = line.substr(at + 3, 64);
                if (named.size() == 64 && named.find_first_not_of("0123456789abcdef") == std::string::npos) calls_naming_[named].push_back(*id);
            }
            return;
        }
        auto it = tool_calls_.find(*id);
        if (it == tool_calls_.end()) return;
        if (line.find("tool call running") != std::string::npos) {
            it->second.ran = true;
        } else if (line.find("tool call ended") != std::string::npos) {
            it->second.ended = true;
            it->second.status = field(line, "status").value_or("?");
            it->second.is_error = field(line, "is_error") == "true";
            it->second.error = field(line, "error").value_or("");
        }
    }

    void take(const std::string& line) {
        if (line.find("tool call ") != std::string::npos) {
            take_tool_call(line);
            return;
        }
        if (line.find("turn settled") != std::string::npos) {
            if (auto turn = field(line, "turn_id")) turn_settled_[*turn] = line;
            return;
        }
        if (line.find("batch handed to a turn") != std::string::npos) {
            if (auto turn = field(line, "turn_id")) turn_began_.emplace(*turn, wall_us(line));
            return;
        }
        if (line.find("zorv_agent::handoff: handoff #") != std::string::npos || line.find("history truncated") != std::string::npos ||
            line.find("handoff keeps the running turn") != std::string::npos) {
            history_cuts_.emplace_back(wall_us(line), line);
            return;
        }
        if (auto channel = turn_channel(line, "turn starting for channel ")) {
            const auto open = line.find('(', line.find(*channel));
            const auto close = line.find(')', open);
            const std::string scope = open == std::string::npos ? "" : line.substr(open, close - open + 1);
            turn_started_[*channel + " " + scope] = std::chrono::steady_clock::now();
            running_[*channel] = true;
            ++turn_records_;
            return;
        }
        for (std::string_view end : {"turn complete for channel ", "turn cancelled for channel ", "turn hit ", "turn refused for channel "})
            if (auto channel = turn_channel(line, end)) {
                running_[*channel] = false;
                ++turn_records_;
                return;
            }
        if (line.find("falling back to cancel+merge") != std::string::npos) {
            if (auto channel = field(line, "channel")) merges_[*channel].push_back(wall_us(line));
            return;
        }
        if (line.find("requeueing failed batch") != std::string::npos || line.find("requeueing for retry") != std::string::npos) {
            if (auto channel = field(line, "channel_id")) {
                retries_[*channel].push_back(wall_us(line));
                running_[*channel] = false;
            }
            return;
        }
        if (line.find("control signal sent to in-flight task") != std::string::npos) {
            const auto mode = field(line, "mode");
            const auto channel = field(line, "channel");
            if (mode && channel && mode->starts_with("Cancel")) owner_cancels_[*channel].push_back(wall_us(line));
            return;
        }
        if (line.find(kOwnerDropRecord) != std::string::npos) {
            ++owner_drop_records_;
            if (auto ids = field(line, "event_ids")) {
                std::size_t start = 0;
                for (std::size_t comma; start <= ids->size(); start = comma + 1) {
                    comma = ids->find(',', start);
                    if (comma == std::string::npos) comma = ids->size();
                    if (comma > start) owner_dropped_.insert(ids->substr(start, comma - start));
                }
            }
        }
    }

    ProcessDriver& service_;
    const std::string file_;
    mutable std::mutex mutex_;
    std::size_t offset_ = 0;
    std::string partial_;
    std::vector<std::string> lines_;
    std::map<std::string, std::chrono::steady_clock::time_point> turn_started_;
    std::map<std::string, bool> running_;
    std::map<std::string, std::vector<std::int64_t>> merges_, retries_, owner_cancels_;
    std::set<std::string> owner_dropped_;
    struct ToolCallSeen {
        std::string session;
        bool ran = false, ended = false, is_error = false;
        std::string status, error;
    };
    std::map<std::string, ToolCallSeen> tool_calls_;                  // by tool call id
    std::map<std::string, std::vector<std::string>> calls_naming_;    // event id -> tool call ids
    std::map<std::string, std::string> turn_settled_;                 // turn id -> its record
    std::map<std::string, std::int64_t> turn_began_;                  // turn id -> when its batch was handed over
    std::vector<std::pair<std::int64_t, std::string>> history_cuts_;  // the agents' handoffs and truncations
    std::size_t owner_drop_records_ = 0;
    std::size_t turn_records_ = 0;
};

class SoakRun {
public:
    SoakRun(SoakOptions options, std::ostream& out) : options_(std::move(options)), out_(out), rng_(options_.seed) {
        pinning_ = std::make_unique<SoakPinning>(options_.cpus, options_.busy);
        for (std::size_t i = 0; i < options_.authors; ++i) authors_.push_back(*nostr::SecretKey::generate());
        RoadOptions road;
        road.record_requests = !options_.record_file.empty();
        road.rules = provider_rules(options_.provider_delay, options_.trusting_model, options_.thread_model, options_.summary_model,
                                    options_.model_usage);
        std::string allowlist;
        for (const auto& a : authors_) {
            road.members.push_back(a.public_key());
            allowlist += (allowlist.empty() ? "" : ",") + a.public_key().to_hex();
        }
        char channel[64];
        for (std::size_t i = 0; i < options_.channels; ++i) {
            std::snprintf(channel, sizeof channel, "50a40000-0000-4000-8000-%012zx", i + 1);
            road.channels.emplace_back(channel);
        }
        road.env = {{"ZORV_ACP_AGENTS", std::to_string(options_.agents)},
                    {"ZORV_ACP_RESPOND_TO", "allowlist"},
                    {"ZORV_ACP_RESPOND_TO_ALLOWLIST", allowlist},
                    {"ZORV_LOG", options_.log_level}};
        if (options_.context_tokens) road.env["ZORV_AGENT_MAX_CONTEXT_TOKENS"] = std::to_string(options_.context_tokens);
        out_ << "soak: seed " << options_.seed << ", " << options_.bursts << " burst(s) of " << options_.burst_size << " over "
             << options_.channels << " channel(s) from " << options_.authors << " author(s), " << options_.agents
             << " agent(s), model delay " << options_.provider_delay.count() << " ms, per burst " << options_.cancels
             << " owner cancel(s) and " << options_.kills << " agent kill(s)";
        if (options_.flood) out_ << ", then a flood of " << options_.flood << " without gaps";
        if (options_.trusting_model) out_ << "; the model trusts its own calls (a call naming a message answers it)";
        if (options_.thread_model) out_ << "; the model answers a whole thread in one call";
        out_ << (options_.summary_model ? "; the model writes a handoff summary" : "; the model's handoff summary is empty");
        if (options_.context_tokens) out_ << "; the agents' context is " << options_.context_tokens << " tokens";
        if (!options_.model_usage) out_ << "; the model reports no usage";
        if (!options_.cpus.empty()) {
            out_ << "; " << (options_.setting.empty() ? "pinned" : options_.setting) << ": every process on core(s)";
            for (int c : options_.cpus) out_ << ' ' << c;
            out_ << " with " << options_.busy << " busy loop(s) on each";
        }
        out_ << std::endl;
        road_ = std::make_unique<ServiceRoad>(std::move(road));
        log_ = std::make_unique<SoakLog>(road_->service(), options_.log_file);
        if (!options_.log_file.empty()) out_ << "soak: the harness's log goes to " << options_.log_file << " as it grows" << std::endl;
        if (!options_.record_file.empty())
            out_ << "soak: the model requests go to " << (road_->work() / "provider.jsonl").string() << ", copied to "
                 << options_.record_file << " at the end" << std::endl;
        sampler_ = std::thread([this] { sample_mcp(); });
    }

    ~SoakRun() {
        stop_sampler_ = true;
        if (sampler_.joinable()) sampler_.join();
    }

    SoakRun(const SoakRun&) = delete;
    SoakRun& operator=(const SoakRun&) = delete;

    SoakResult run() {
        for (std::size_t b = 0; b < options_.bursts; ++b) {
            burst(b, options_.burst_size, options_.burst_span);
            const SoakResult so_far = check(b, false);
            print_counts("burst " + std::to_string(b + 1) + "/" + std::to_string(options_.bursts), so_far);
        }
        const std::size_t rounds = options_.bursts + (options_.flood ? 1 : 0);
        if (options_.flood) {
            burst(options_.bursts, options_.flood, std::chrono::milliseconds(0));
            print_counts("the flood of " + std::to_string(options_.flood), check(options_.bursts, false));
        }
        // Late answers of earlier bursts (a second one) are counted once everything is quiet.
        SoakResult result = check(rounds, true);
        print_counts("all bursts", result);
        if (!options_.log_file.empty()) {
            log_->poll();
            out_ << "soak: the harness's log is in " << options_.log_file << std::endl;
        }
        if (!options_.record_file.empty()) {
            std::error_code ec;
            std::filesystem::copy_file(road_->work() / "provider.jsonl", options_.record_file,
                                       std::filesystem::copy_options::overwrite_existing, ec);
            out_ << "soak: the model requests are in " << options_.record_file << std::endl;
        }
        out_ << "soak: MCP servers: peak " << result.mcp.peak_servers << " processes, " << result.mcp.peak_rss_kib / 1024
             << " MiB together; sessions in use then " << result.mcp.sessions_at_peak << " (peak " << result.mcp.peak_sessions
             << ", a session in use having had a turn in the last " << options_.session_window.count() << " s); "
             << result.mcp.samples << " samples" << std::endl;
        return result;
    }

    // The rules of a model that answers every message it is shown, each with its own reply sent
    // through the shell tool in the thread of that message, and says it is done when none is left.
    // `trusting`: the model takes a message as answered once a call of its own names it, whatever
    // the call returned (else only once the call's result shows exit code 0). `by_thread`: one call
    // answers every message not answered of the oldest one's thread. `summary`: a handoff's request
    // gets a summary (else it gets a tool call, as any request showing a message does). `usage`:
    // each answer reports token usage (without it the agent measures its history to hand off).
    static boost::json::value provider_rules(std::chrono::milliseconds delay, bool trusting = false, bool by_thread = false,
                                             bool summary = false, bool usage = true) {
        namespace json = boost::json;
        auto completion = [usage](json::object message, std::string_view finish) {
            json::object out{{"id", "chatcmpl-soak-%SEQ%"},
                             {"object", "chat.completion"},
                             {"model", "example-model"},
                             {"choices", json::array{json::object{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}}}};
            if (usage) out["usage"] = json::object{{"prompt_tokens", 1200}, {"completion_tokens", 40}, {"total_tokens", 1240}};
            return out;
        };
        const std::string send =
            std::string("zorv messages send --channel %CHANNEL% --reply-in-thread %ROOT% --mention %AUTHOR% --content 're:") +
            (by_thread ? "%EVENTS%" : "%EVENT%") + " answered'";
        json::object call{{"id", "send-%SEQ%"},
                          {"type", "function"},
                          {"function", json::object{{"name", "zorv_shell__shell"}, {"arguments", json::serialize(json::object{{"command", send}})}}}};
        json::array captures{
            json::object{{"name", "ROOT"}, {"from", "event"}, {"patterns", json::array{"root=([0-9a-f]{64})", "Event ID: ([0-9a-f]{64})"}}},
            json::object{{"name", "CHANNEL"},
                         {"from", "event"},
                         {"patterns", json::array{"Channel: [^\\n]*?([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})"}}},
            json::object{{"name", "AUTHOR"}, {"from", "event"}, {"patterns", json::array{"From: [^\\n]*hex: ([0-9a-f]{64})\\)"}}}};
        json::object each{{"id", "Event ID: ([0-9a-f]{64})"}, {"answered", "re:([0-9a-f]{64})"}};
        if (!trusting) each["answered_ok"] = "\\[exit code: 0\\]";
        if (by_thread) {
            each["group"] = "root=([0-9a-f]{64})";
            each["join"] = " re:";
        }
        json::object answer_each{
            {"each_event", std::move(each)},
            {"captures", std::move(captures)},
            {"delay_ms", delay.count()},
            {"json", completion(json::object{{"role", "assistant"}, {"content", ""}, {"tool_calls", json::array{std::move(call)}}}, "tool_calls")}};
        json::object done{{"delay_ms", delay.count()},
                          {"json", completion(json::object{{"role", "assistant"}, {"content", "Answered every message."}}, "stop")}};
        json::array rules;
        if (summary)
            rules.push_back(json::object{
                {"captures", json::array{json::object{{"name", "HANDOFF"}, {"from", "user"}, {"patterns", json::array{"(\\[Internal handoff #)"}}}}},
                {"delay_ms", delay.count()},
                {"json", completion(json::object{{"role", "assistant"}, {"content", "The keeper's questions so far were answered in their threads."}}, "stop")}});
        rules.push_back(std::move(answer_each));
        rules.push_back(std::move(done));
        return json::object{{"path", "/chat/completions"}, {"rules", std::move(rules)}};
    }

private:
    struct Message {
        std::string id;
        std::size_t burst = 0;
        std::string channel;
        std::size_t author = 0;
        std::optional<std::string> thread;  // the root, when posted in a thread
        std::int64_t posted_us = 0;         // wall time
    };
    struct Post {
        std::chrono::milliseconds at;
        std::size_t channel, author;
        bool in_thread;
        std::uint64_t pick;  // which earlier message of the channel is the thread's root
    };
    struct Disturbance {
        std::chrono::milliseconds at;
        bool cancel;
        std::uint64_t pick;
    };

    static std::int64_t now_us() {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    // `size` posts spread over `span` (none: back to back).
    void burst(std::size_t b, std::size_t size, std::chrono::milliseconds span) {
        std::uniform_int_distribution<std::int64_t> when(0, span.count());
        std::uniform_int_distribution<std::size_t> channel(0, options_.channels - 1), author(0, options_.authors - 1);
        std::bernoulli_distribution threaded(options_.thread_share);
        std::vector<Post> plan;
        for (std::size_t i = 0; i < size; ++i)
            plan.push_back({std::chrono::milliseconds(when(rng_)), channel(rng_), author(rng_), threaded(rng_), rng_()});
        std::ranges::sort(plan, {}, &Post::at);
        // Cancels and kills fall while the burst's turns run: during its posts and a little after.
        std::uniform_int_distribution<std::int64_t> disturb_when(0, options_.burst_span.count() * 3 / 2);
        std::vector<Disturbance> disturbances;
        for (std::size_t i = 0; i < options_.cancels + options_.kills; ++i)
            disturbances.push_back({std::chrono::milliseconds(disturb_when(rng_)), i < options_.cancels, rng_()});
        std::ranges::sort(disturbances, {}, &Disturbance::at);

        const auto start = std::chrono::steady_clock::now();
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> posters;
        for (std::size_t p = 0; p < options_.posters; ++p)
            posters.emplace_back([&, b] {
                for (std::size_t i; (i = next++) < plan.size();) {
                    std::this_thread::sleep_until(start + plan[i].at);
                    post(b, i, plan[i]);
                }
            });
        std::thread disturber([&] {
            for (const auto& d : disturbances) {
                std::this_thread::sleep_until(start + d.at);
                if (d.cancel) cancel_one(d.pick);
                else kill_one(d.pick);
            }
        });
        for (auto& t : posters) t.join();
        disturber.join();
        drain(b);
    }

    void post(std::size_t b, std::size_t i, const Post& p) {
        const std::string& channel = road_->channels()[p.channel];
        Message m{{}, b, channel, p.author, std::nullopt, 0};
        if (p.in_thread) {
            // The root is one of the channel's last main-timeline messages.
            std::lock_guard lock(mutex_);
            const auto& roots = roots_in_[channel];
            if (!roots.empty()) m.thread = roots[roots.size() - 1 - p.pick % std::min<std::size_t>(roots.size(), 10)];
        }
        const std::string content =
            "@Keeper question " + std::to_string(b + 1) + "." + std::to_string(i + 1) + ": what did the keeper log at watch " + std::to_string(i % 6) + "?";
        m.posted_us = now_us();
        try {
            m.id = road_->post_to(authors_[p.author], channel, content, m.thread);
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex_);
            ++post_failures_;
            out_ << "soak: a post failed: " << e.what() << std::endl;
            return;
        }
        std::lock_guard lock(mutex_);
        if (!m.thread) roots_in_[channel].push_back(m.id);
        messages_.push_back(std::move(m));
    }

    void cancel_one(std::uint64_t pick) {
        log_->poll();
        auto running = log_->running_channels();
        if (running.empty()) running = road_->channels();
        const std::string channel = running[pick % running.size()];
        try {
            road_->post_to(road_->owner(), channel, "!cancel", std::nullopt);
            std::lock_guard lock(mutex_);
            ++cancels_sent_;
            out_ << "soak: the owner cancels in " << channel << std::endl;
        } catch (const std::exception& e) {
            out_ << "soak: the owner's cancel failed to post: " << e.what() << std::endl;
        }
    }

    void kill_one(std::uint64_t pick) {
        const auto agents = road_->agents();
        if (agents.empty()) return;
        const pid_t victim = agents[pick % agents.size()];
        ::kill(victim, SIGKILL);
        std::lock_guard lock(mutex_);
        ++kills_;
        out_ << "soak: killed agent " << victim << std::endl;
    }

    // The bot's answers and notices, by the message they name.
    struct Ends {
        std::map<std::string, std::vector<std::string>> answers;  // message id -> ids of the bot's answers
        std::map<std::string, std::size_t> notices;               // thread root -> notices in it
        std::set<std::string> reacted;                            // messages the bot reacted to (queued)
        std::size_t bot_messages = 0;
        std::size_t events_read = 0;  // of the relay's store
    };
    // Brought up to date with the relay's store (the soak's own thread only).
    const Ends& ends() {
        Ends& out = ends_;
        const std::string bot = road_->bot().public_key().to_hex();
        const auto fresh = road_->relay().stored_events_from(out.events_read);
        out.events_read += fresh.size();
        for (const auto& e : fresh) {
            if (e.pubkey.to_hex() != bot) continue;
            if (e.kind == 7) {
                for (const auto& t : e.tags)
                    if (t.size() >= 2 && t[0] == "e") out.reacted.insert(t[1]);
                continue;
            }
            if (e.kind != 9) continue;
            ++out.bot_messages;
            if (ServiceRoad::is_notice(e)) {
                for (const auto& t : e.tags)
                    if (t.size() >= 2 && t[0] == "e") ++out.notices[t[1]];
                continue;
            }
            for (auto at = e.content.find("re:"); at != std::string::npos; at = e.content.find("re:", at + 3))
                out.answers[e.content.substr(at + 3, 64)].push_back(e.id.to_hex());
        }
        return out;
    }

    bool has_end(const Message& m, const Ends& e, const std::set<std::string>& dropped) const {
        return e.answers.contains(m.id) || e.notices.contains(m.thread.value_or(m.id)) || dropped.contains(m.id);
    }

    // Waits for the burst's messages to end, then for the service to settle; bounded.
    void drain(std::size_t b) {
        const auto start = std::chrono::steady_clock::now();
        auto last_move = start;
        std::size_t last_activity = 0;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            log_->poll();
            const auto& e = ends();
            const auto dropped = log_->owner_dropped();
            const auto now = std::chrono::steady_clock::now();
            const std::size_t activity = e.bot_messages + log_->turn_records();
            if (activity != last_activity) {
                last_activity = activity;
                last_move = now;
            }
            std::size_t open = 0;
            {
                std::lock_guard lock(mutex_);
                for (const auto& m : messages_)
                    if (m.burst == b && !has_end(m, e, dropped)) ++open;
            }
            if (open == 0 && now - last_move >= options_.settle) break;
            if (now - last_move >= options_.quiet || now - start >= options_.burst_limit) {
                out_ << "soak: burst " << b + 1 << ": " << open << " message(s) without an end after "
                     << std::chrono::duration_cast<std::chrono::seconds>(now - start).count() << " s" << std::endl;
                break;
            }
        }
        drained_us_.push_back(now_us());
    }

    // Wall time (µs) at which the relay took the event `id`.
    std::optional<std::int64_t> arrival_us(const std::vector<RelayHttpRequest>& requests, const std::string& id) const {
        const auto offset = std::chrono::system_clock::now().time_since_epoch() -
                            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::steady_clock::now().time_since_epoch());
        for (const auto& r : requests) {
            if (r.method != "POST" || r.body.find("\"id\":\"" + id + "\"") == std::string::npos) continue;
            const auto wall = std::chrono::duration_cast<std::chrono::system_clock::duration>(r.at.time_since_epoch()) + offset;
            return std::chrono::duration_cast<std::chrono::microseconds>(wall).count();
        }
        return std::nullopt;
    }

    // Counts the ends of the messages of burst `b` (all of them when `all`), naming each loss with
    // the log records that mention it.
    SoakResult check(std::size_t b, bool all) {
        log_->poll();
        const Ends& e = ends();
        const auto dropped = log_->owner_dropped();
        const bool drops_named = log_->owner_drop_records_seen();
        std::vector<Message> messages;
        {
            std::lock_guard lock(mutex_);
            for (const auto& m : messages_)
                if (all || m.burst == b) messages.push_back(m);
        }
        SoakResult r;
        std::optional<std::vector<RelayHttpRequest>> requests;
        for (const auto& m : messages) {
            ++r.counts.posted;
            const auto answers = e.answers.find(m.id);
            const std::size_t n = answers == e.answers.end() ? 0 : answers->second.size();
            if (n > 0 && open_at_drain_.contains(m.id)) {
                ++r.counts.answered_late;
                if (all) name_loss("answered late (no end when its burst had drained)", m, e);
            }
            if (n == 0 && !all && !e.notices.contains(m.thread.value_or(m.id)) && !dropped.contains(m.id)) {
                open_at_drain_.insert(m.id);
                out_ << "soak: without an end as its burst settled: " << m.id << " (burst " << m.burst + 1 << ", channel " << m.channel
                     << ", " << (m.thread ? "in thread " + *m.thread : std::string("main timeline")) << "): " << log_->where(m.id)
                     << publishes_of(m.id) << std::endl;
            }
            if (n == 1) {
                ++r.counts.answered_once;
            } else if (n > 1) {
                ++r.counts.answered_twice;
                if (!requests) requests = road_->relay().http_requests();
                std::vector<std::int64_t> at;
                for (const auto& id : answers->second)
                    if (auto t = arrival_us(*requests, id)) at.push_back(*t);
                std::ranges::sort(at);
                auto between = [&](const std::vector<std::int64_t>& times, std::int64_t from) {
                    return at.size() >= 2 && std::ranges::any_of(times, [&](auto t) { return t > from && t < at[1]; });
                };
                const bool after_merge = at.size() >= 2 && between(log_->merges(m.channel), at[0]);
                const bool after_retry = between(log_->retries(m.channel), m.posted_us);
                if (after_merge) ++r.counts.twice_after_merge;
                if (after_retry) ++r.counts.twice_after_retry;
                if (all)
                    out_ << "soak: answered " << n << " times: " << m.id << " (burst " << m.burst + 1 << ", channel " << m.channel
                         << "; before its second answer: " << (after_merge ? "a cancel+merge after the first" : "no cancel+merge after the first")
                         << ", " << (after_retry ? "a failed turn's retry" : "no retry") << ")" << std::endl;
            } else if (e.notices.contains(m.thread.value_or(m.id))) {
                ++r.counts.noticed;
            } else if (dropped.contains(m.id)) {
                ++r.counts.cancelled;
            } else if (!drops_named && std::ranges::any_of(log_->owner_cancels(m.channel), [&](auto t) {
                           return t > m.posted_us && t < drained_us_.at(m.burst);
                       })) {
                ++r.counts.unclassified_after_cancel;
                if (all) name_loss("unanswered after an owner's cancel of its conversation (unclassified: no record names the dropped messages)", m, e);
            } else if (e.reacted.contains(m.id) || log_->names(m.id)) {
                ++r.counts.lost;
                if (all) name_loss("LOST", m, e);
            } else {
                ++r.counts.not_admitted;
                if (all) name_loss("NOT ADMITTED", m, e);
            }
        }
        std::lock_guard lock(mutex_);
        r.counts.posted += all ? post_failures_ : 0;
        r.mcp = mcp_;
        r.cancels_sent = cancels_sent_;
        r.cancels_taken = log_->owner_cancels_taken();
        r.kills = kills_;
        return r;
    }

    void name_loss(std::string_view what, const Message& m, const Ends& e) {
        out_ << "soak: " << what << ": " << m.id << " (burst " << m.burst + 1 << ", channel " << m.channel << ", "
             << (m.thread ? "in thread " + *m.thread : std::string("main timeline")) << ", author " << m.author
             << ", queued reaction " << (e.reacted.contains(m.id) ? "seen" : "none") << model_saw(m.id) << ")" << std::endl;
        out_ << "    where: " << log_->where(m.id) << publishes_of(m.id) << std::endl;
        for (const auto& line : log_->lines_naming(m.id)) out_ << "    " << line << std::endl;
    }

    // The publishes of an answer to `id` that reached the relay, and the refused ones with why.
    std::string publishes_of(const std::string& id) const {
        std::size_t seen = 0;
        std::string refused;
        for (const auto& r : road_->relay().http_requests()) {
            if (r.method != "POST" || !r.target.starts_with("/events") || r.body.find("re:" + id) == std::string::npos) continue;
            ++seen;
            if (!r.refusal.empty()) refused += "; refused: " + r.refusal;
        }
        return "; publishes of its answer that reached the relay: " + std::to_string(seen) + refused;
    }

    // Whether a model request held the message as an event to answer, when the requests are recorded.
    std::string model_saw(const std::string& id) const {
        if (options_.record_file.empty()) return "";
        std::ifstream in(road_->work() / "provider.jsonl");
        const std::string needle = "Event ID: " + id;
        for (std::string line; std::getline(in, line);)
            if (line.find(needle) != std::string::npos) return ", shown to the model";
        return ", never shown to the model";
    }

    void print_counts(const std::string& what, const SoakResult& r) {
        const auto& c = r.counts;
        out_ << "soak: " << what << ": posted " << c.posted << ", answered once " << c.answered_once << ", answered twice "
             << c.answered_twice << " (after a cancel+merge: " << c.twice_after_merge << ", after a retry: " << c.twice_after_retry
             << "; late: " << c.answered_late << "), noticed " << c.noticed
             << ", cancelled by the owner " << c.cancelled << ", lost " << c.lost << ", not admitted " << c.not_admitted;
        if (c.unclassified_after_cancel) out_ << ", unanswered after an owner's cancel (unclassified) " << c.unclassified_after_cancel;
        out_ << "; so far: owner cancels " << r.cancels_sent << " (" << r.cancels_taken << " reached a turn), agents killed "
             << r.kills << ", MCP servers peak " << r.mcp.peak_servers << std::endl;
    }

    // The shell servers below the service, and those a killed agent left behind (they work in
    // the road's folder; other tests' servers on the machine do not).
    std::set<pid_t> mcp_servers(pid_t service) const {
        std::set<pid_t> out;
        auto is_server = [](pid_t p) {
            std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
            std::string name;
            std::getline(comm, name);
            return name == "zorv_shell";
        };
        for (pid_t p : ServiceRoad::descendants_of(service))
            if (is_server(p)) out.insert(p);
        const std::string work = road_->work().string();
        if (DIR* d = ::opendir("/proc")) {
            while (auto* ent = ::readdir(d)) {
                const pid_t p = static_cast<pid_t>(std::atoi(ent->d_name));
                if (p <= 0 || out.contains(p) || !is_server(p)) continue;
                std::error_code ec;
                const auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/cwd", ec).string();
                if (!ec && cwd.starts_with(work)) out.insert(p);
            }
            ::closedir(d);
        }
        return out;
    }

    void sample_mcp() {
        const pid_t service = road_->service().pid();
        while (!stop_sampler_) {
            std::size_t servers = 0;
            long rss = 0;
            for (pid_t p : mcp_servers(service)) {
                ++servers;
                rss += road_rss_kib(p);
            }
            log_->poll();
            const std::size_t sessions = log_->sessions_within(options_.session_window);
            {
                std::lock_guard lock(mutex_);
                ++mcp_.samples;
                if (servers > mcp_.peak_servers) {
                    mcp_.peak_servers = servers;
                    mcp_.sessions_at_peak = sessions;
                }
                mcp_.peak_rss_kib = std::max(mcp_.peak_rss_kib, rss);
                mcp_.peak_sessions = std::max(mcp_.peak_sessions, sessions);
            }
            std::this_thread::sleep_for(options_.sample_every);
        }
    }

    SoakOptions options_;
    std::ostream& out_;
    std::mt19937_64 rng_;
    std::vector<nostr::SecretKey> authors_;
    std::unique_ptr<SoakPinning> pinning_;  // first made, last gone: the road runs on its cores
    std::unique_ptr<ServiceRoad> road_;
    std::unique_ptr<SoakLog> log_;
    Ends ends_;
    std::set<std::string> open_at_drain_;  // messages without an end when their burst had drained
    std::vector<std::int64_t> drained_us_;   // when each burst had drained (wall time)

    mutable std::mutex mutex_;  // what the posters, the disturber and the sampler write
    std::vector<Message> messages_;
    std::map<std::string, std::vector<std::string>> roots_in_;
    std::size_t post_failures_ = 0, cancels_sent_ = 0, kills_ = 0;
    SoakMcp mcp_;

    std::atomic<bool> stop_sampler_{false};
    std::thread sampler_;
};

}  // namespace zorv::testing::e2e
