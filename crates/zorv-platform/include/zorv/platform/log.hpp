// Structured logging: records with a level, a target, a message and named fields, passed through a
// directive filter (`target=level,target=level,level`) to one process-wide stderr output (spdlog)
// and to any capture sinks that tests open. Thread-safe; a filtered-out record costs one check.
//
//   ZORV_WARN("zorv_acp::queue", "requeueing failed batch with backoff", {"channel_id", id}, {"attempt", n});
//   ZORV_INFO("zorv_acp", fmt::format("zorv-acp starting: {}", summary()));  // formatted only when enabled
//
// The two programs' outputs:
//   install({.filter = Filter::from_env_or("ZORV_LOG", "zorv_acp=info"), .colour = colour_from_env()});
//   install({.filter = Filter::at_most(LevelFilter::Info), .colour = false});
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <zorv/platform/error.hpp>

namespace zorv::platform::log {

// Most severe first; a filter level lets through its own level and everything more severe.
enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };
enum class LevelFilter : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

std::string_view to_string(Level level) noexcept;  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
// "off", "error", "warn", "info", "debug", "trace", in any letter case.
std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept;

// The value of one named field: text, integer, float or boolean.
class FieldValue {
public:
    enum class Kind : std::uint8_t { Text, Int, Uint, Float, Bool };

    FieldValue(std::string_view s) noexcept : kind_(Kind::Text), text_(s) {}
    FieldValue(const char* s) noexcept : kind_(Kind::Text), text_(s) {}
    FieldValue(const std::string& s) noexcept : kind_(Kind::Text), text_(s) {}
    FieldValue(bool b) noexcept : kind_(Kind::Bool), u_(b) {}
    template <std::signed_integral T>
    FieldValue(T i) noexcept : kind_(Kind::Int), i_(i) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    FieldValue(T u) noexcept : kind_(Kind::Uint), u_(u) {}
    template <std::floating_point T>
    FieldValue(T d) noexcept : kind_(Kind::Float), d_(static_cast<double>(d)) {}

    Kind kind() const noexcept { return kind_; }
    // The display form: text as is, numbers in decimal, booleans as true/false.
    std::string display() const;
    std::string_view text() const noexcept { return text_; }

private:
    Kind kind_;
    std::string_view text_;
    std::int64_t i_ = 0;
    std::uint64_t u_ = 0;
    double d_ = 0;
};

// A field as given at the call site; it borrows its value for the duration of the call.
struct Field {
    std::string_view name;
    FieldValue value;
};

struct RecordField {
    std::string name;
    std::string value;  // the display form
    bool text;          // a text value, which the output line quotes
};

// A record as sinks keep it.
struct Record {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string target;
    std::string message;
    std::vector<RecordField> fields;  // in call order

    // The display form of the first field with this name.
    std::optional<std::string> field(std::string_view name) const;
};

// Which records pass: directives `target=level` (the target matches every target that begins with
// it; the longest matching directive wins), a bare `level` setting the default for other targets,
// and a bare `target` meaning `target=trace`. Without a default, unmatched targets are off.
class Filter {
public:
    static Result<Filter> parse(std::string_view directives);
    // The filter in environment variable `var` when it is set and valid, else `fallback` (which must parse).
    static Filter from_env_or(const char* var, std::string_view fallback);
    static Filter at_most(LevelFilter level);  // every target up to `level`

    bool enabled(Level level, std::string_view target) const noexcept;
    LevelFilter max_level() const noexcept;  // the most verbose level any target can reach

private:
    struct Directive {
        std::string target;
        LevelFilter level;
    };
    std::vector<Directive> directives_;  // longest target first
    LevelFilter default_ = LevelFilter::Off;
};

struct OutputOptions {
    Filter filter = Filter::at_most(LevelFilter::Info);
    bool colour = false;
};

// Colour for stderr output unless `NO_COLOR` is set to a non-empty value.
bool colour_from_env();

// Installs the process-wide output: one line per record on standard error, written as it is made.
// Fails when an output is already installed; the installed one stays.
Result<void> install(OutputOptions options);

// One output line without its line feed:
// `2026-01-02T03:04:05.678901Z  WARN zorv_acp::relay: message name="text" count=3`.
// Text field values are quoted; control characters in the message and values are escaped so that
// a record is always one line.
std::string format_line(const Record& record, bool colour);

// True when some sink would take a record of this level and target.
bool enabled(Level level, std::string_view target) noexcept;

// Hands a record to every sink whose filter lets it through.
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// Fields that every record carries while it is current, after the record's own (a field the
// record names itself is not repeated): the fields of a span. A task that owns a context makes it
// current each time it runs and restores the previous one when it yields (see the agent's
// `LogContextExecutor`), so records of other tasks on the same thread never carry it.
struct Context {
    std::vector<RecordField> fields;
};

// Makes `context` current on this thread for its lifetime.
class ContextScope {
public:
    explicit ContextScope(const Context* context) noexcept;
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    const Context* previous_;
};

const Context* current_context() noexcept;

// Records every record its filter lets through, from every thread, while it lives.
class CaptureSink {
public:
    explicit CaptureSink(Filter filter = Filter::at_most(LevelFilter::Trace));
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<Record> records() const;
    // Records of this target whose message equals `message`.
    std::vector<Record> find(std::string_view target, std::string_view message) const;
    bool contains(Level level, std::string_view target, std::string_view message) const;
    void clear();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zorv::platform::log

#define ZORV_LOG_AT(level, target, message, ...)                                                 \
    do {                                                                                         \
        if (::zorv::platform::log::enabled((level), (target))) {                                 \
            ::zorv::platform::log::write((level), (target), (message), {__VA_ARGS__});           \
        }                                                                                        \
    } while (false)

#define ZORV_ERROR(target, message, ...) \
    ZORV_LOG_AT(::zorv::platform::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZORV_WARN(target, message, ...) \
    ZORV_LOG_AT(::zorv::platform::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZORV_INFO(target, message, ...) \
    ZORV_LOG_AT(::zorv::platform::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZORV_DEBUG(target, message, ...) \
    ZORV_LOG_AT(::zorv::platform::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZORV_TRACE(target, message, ...) \
    ZORV_LOG_AT(::zorv::platform::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
