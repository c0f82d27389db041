/*
 * Formats log records as single text lines and delivers them to an optional global stderr output,
 * installed once, and to any number of capture sinks that keep records in memory. A process-wide
 * registry holds the sinks under a shared mutex, together with an atomic maximum level. write
 * checks that level first, then each sink's filter, building the record at most once and sharing
 * it. Records also pick up fields from the thread's current Context, set by ContextScope, unless
 * the call gave a field of the same name.
 */
#include <zorv/platform/log.hpp>

#include <zorv/platform/clock.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace zorv::platform::log {

// filter is fixed at construction; mutex guards only records, since the registry lock covers the
// list of captures.
struct CaptureSink::State {
    Filter filter;
    mutable std::mutex mutex;
    std::vector<Record> records;
};

namespace {

struct Output {
    Filter filter;
    bool colour;
    std::shared_ptr<spdlog::logger> logger;
};

struct Registry {
    // Taken exclusively for install and for capture registration, and shared for enabled and
    // write.
    std::shared_mutex mutex;
    std::optional<Output> output;
    std::vector<std::shared_ptr<CaptureSink::State>> captures;
    // The most verbose level any sink takes, so that most filtered-out records cost one load.
    std::atomic<std::uint8_t> max_level{0};

    void recompute_max_level() {
        // Runs under the exclusive lock after each sink change, keeping the fast level check in
        // step with what the sinks accept.
        LevelFilter most = output ? output->filter.max_level() : LevelFilter::Off;
        for (const auto& c : captures) most = std::max(most, c->filter.max_level());
        max_level.store(static_cast<std::uint8_t>(most), std::memory_order_release);
    }
};

Registry& registry() {
    // Never destroyed: records may still be written while other statics go away at exit.
    static Registry* r = new Registry;
    return *r;
}

spdlog::level::level_enum spdlog_level(Level level) {
    switch (level) {
        case Level::Error: return spdlog::level::err;
        case Level::Warn: return spdlog::level::warn;
        case Level::Info: return spdlog::level::info;
        case Level::Debug: return spdlog::level::debug;
        case Level::Trace: return spdlog::level::trace;
    }
    return spdlog::level::info;
}

// Escapes what would break the one-line form or drive a terminal: line breaks, other control
// characters and DEL. With `quoted`, also `"` and `\`.
void append_escaped(std::string& out, std::string_view s, bool quoted) {
    constexpr char kHex[] = "0123456789abcdef";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // Quote escaping only matters inside a quoted text value, where an unescaped quote would
        // end the value early.
        if (quoted && (ch == '"' || ch == '\\')) {
            out.push_back('\\');
            out.push_back(ch);
        } else if (ch == '\n') {
            out.append("\\n");
        } else if (ch == '\r') {
            out.append("\\r");
        } else if ((c < 0x20 && ch != '\t') || c == 0x7F) {
            out.append("\\x");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point t) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
    long frac = static_cast<long>(micros % 1'000'000);
    // Division truncates toward zero, so times before the epoch are floored by hand: -1
    // microsecond becomes second -1 with fraction 999999, printed as 1969-12-31T23:59:59.999999Z.
    if (frac < 0) {
        frac += 1'000'000;
        --secs;
    }
    std::tm tm{};
    // gmtime_r gives UTC, matching the trailing Z.
    gmtime_r(&secs, &tm);
    char buf[40];
    const auto n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    out.append(buf, static_cast<std::size_t>(n));
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
    }
    return "";
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

Record make_record(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    Record r{system_clock().wall_now(), level, std::string(target), std::string(message), {}};
    r.fields.reserve(fields.size());
    for (const auto& f : fields) {
        const bool text = f.value.kind() == FieldValue::Kind::Text;
        // Text values are stored as given and quoted later; values of other kinds are stored in
        // their display form and printed unquoted.
        r.fields.push_back({std::string(f.name), text ? std::string(f.value.text()) : f.value.display(), text});
    }
    if (const Context* c = current_context()) {
        // Context fields are added only under names the call did not use, so the call's fields
        // win.
        for (const auto& f : c->fields) {
            const bool named = std::any_of(r.fields.begin(), r.fields.end(), [&](const RecordField& o) { return o.name == f.name; });
            if (!named) r.fields.push_back(f);
        }
    }
    return r;
}

// Points to the innermost active context of this thread and does not own it.
thread_local const Context* t_context = nullptr;

}  // namespace

std::string FieldValue::display() const {
    char buf[32];
    switch (kind_) {
        case Kind::Text: return std::string(text_);
        case Kind::Bool: return u_ ? "true" : "false";
        case Kind::Int: return std::string(buf, std::to_chars(buf, buf + sizeof buf, i_).ptr);
        case Kind::Uint: return std::string(buf, std::to_chars(buf, buf + sizeof buf, u_).ptr);
        case Kind::Float: {
            std::string s(buf, std::to_chars(buf, buf + sizeof buf, d_).ptr);
            // The shortest to_chars form of 3.0 is "3", so ".0" is appended; exponent forms, inf
            // and nan already contain e, n or i and are left alone.
            if (s.find_first_of(".eni") == std::string::npos) s += ".0";
            return s;
        }
    }
    return {};
}

std::optional<std::string> Record::field(std::string_view name) const {
    for (const auto& f : fields) {
        // The first field with the name wins.
        if (f.name == name) return f.value;
    }
    return std::nullopt;
}

bool colour_from_env() {
    const char* no_colour = std::getenv("NO_COLOR");
    // Colour is on unless NO_COLOR is set to a non-empty value.
    return no_colour == nullptr || *no_colour == '\0';
}

std::string format_line(const Record& record, bool colour) {
    std::string out;
    out.reserve(64 + record.message.size());
    if (colour) out.append(kDim);
    append_timestamp(out, record.time);
    if (colour) out.append(kReset);
    out.push_back(' ');
    const std::string_view level = to_string(record.level);
    // Pads the level to five characters, so "INFO" and "WARN" get one leading space and "ERROR"
    // none.
    out.append(5 - level.size(), ' ');
    if (colour) out.append(level_colour(record.level));
    out.append(level);
    if (colour) out.append(kReset);
    out.push_back(' ');
    if (colour) out.append(kDim);
    append_escaped(out, record.target, false);
    out.push_back(':');
    if (colour) out.append(kReset);
    out.push_back(' ');
    append_escaped(out, record.message, false);
    for (const auto& f : record.fields) {
        out.push_back(' ');
        if (colour) out.append(kItalic);
        append_escaped(out, f.name, false);
        if (colour) out.append(kReset).append(kDim);
        out.push_back('=');
        if (colour) out.append(kReset);
        // Text values are quoted, with their quotes and backslashes escaped; other values appear
        // bare.
        if (f.text) out.push_back('"');
        append_escaped(out, f.value, f.text);
        if (f.text) out.push_back('"');
    }
    return out;
}

Result<void> install(OutputOptions options) {
    auto& reg = registry();
    std::unique_lock lock(reg.mutex);
    // Only one output can be installed; a second call fails and leaves the first one in place.
    if (reg.output) return fail("a global logger is already installed");
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("zorv", std::move(sink));
    // The line arrives fully formatted, so spdlog adds nothing to it, filters nothing and flushes
    // after each record.
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    reg.output.emplace(Output{std::move(options.filter), options.colour, std::move(logger)});
    reg.recompute_max_level();
    return {};
}

// A scope restores the previous context when it ends, so scopes must end on the same thread in
// reverse order, and the context must outlive its scope.
ContextScope::ContextScope(const Context* context) noexcept : previous_(t_context) { t_context = context; }
ContextScope::~ContextScope() { t_context = previous_; }
const Context* current_context() noexcept { return t_context; }

bool enabled(Level level, std::string_view target) noexcept {
    auto& reg = registry();
    // One atomic load rejects levels that no sink takes, before any lock is taken.
    if (static_cast<std::uint8_t>(level) > reg.max_level.load(std::memory_order_acquire)) return false;
    std::shared_lock lock(reg.mutex);
    if (reg.output && reg.output->filter.enabled(level, target)) return true;
    return std::any_of(reg.captures.begin(), reg.captures.end(),
                       [&](const auto& c) { return c->filter.enabled(level, target); });
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    auto& reg = registry();
    if (static_cast<std::uint8_t>(level) > reg.max_level.load(std::memory_order_acquire)) return;
    // The record is built at most once, only when some sink takes it, and shared by the output and
    // all captures.
    std::optional<Record> record;
    // The shared lock is held through both the output and the captures, so install and sink
    // registration wait until the write is done.
    std::shared_lock lock(reg.mutex);
    if (reg.output && reg.output->filter.enabled(level, target)) {
        record = make_record(level, target, message, fields);
        const std::string line = format_line(*record, reg.output->colour);
        reg.output->logger->log(spdlog_level(level), "{}", line);
    }
    for (const auto& c : reg.captures) {
        if (!c->filter.enabled(level, target)) continue;
        if (!record) record = make_record(level, target, message, fields);
        std::lock_guard guard(c->mutex);
        // Each capture gets its own copy, appended under that capture's mutex.
        c->records.push_back(*record);
    }
}

// Registering recomputes the maximum level, so records this filter accepts get past the fast
// check.
CaptureSink::CaptureSink(Filter filter) : state_(std::make_shared<State>()) {
    state_->filter = std::move(filter);
    auto& reg = registry();
    std::unique_lock lock(reg.mutex);
    reg.captures.push_back(state_);
    reg.recompute_max_level();
}

CaptureSink::~CaptureSink() {
    auto& reg = registry();
    std::unique_lock lock(reg.mutex);
    // Records written after this no longer reach the capture.
    std::erase(reg.captures, state_);
    reg.recompute_max_level();
}

std::vector<Record> CaptureSink::records() const {
    std::lock_guard guard(state_->mutex);
    // Returns a copy, so the caller can read it while logging goes on.
    return state_->records;
}

std::vector<Record> CaptureSink::find(std::string_view target, std::string_view message) const {
    std::lock_guard guard(state_->mutex);
    std::vector<Record> found;
    for (const auto& r : state_->records) {
        if (r.target == target && r.message == message) found.push_back(r);
    }
    return found;
}

bool CaptureSink::contains(Level level, std::string_view target, std::string_view message) const {
    std::lock_guard guard(state_->mutex);
    return std::any_of(state_->records.begin(), state_->records.end(), [&](const Record& r) {
        return r.level == level && r.target == target && r.message == message;
    });
}

void CaptureSink::clear() {
    std::lock_guard guard(state_->mutex);
    state_->records.clear();
}

}  // namespace zorv::platform::log
