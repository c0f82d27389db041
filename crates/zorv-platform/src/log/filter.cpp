/*
 * Parses comma-separated log filter directives and answers whether a record at a given level and
 * target passes. A directive is one of three forms: a bare level, which sets the default; a bare
 * target, which enables every level for that target; or target=level. Lookup matches by string
 * prefix over the directives sorted longest first, and falls back to the default when nothing
 * matches.
 */
#include <zorv/platform/log.hpp>

#include <algorithm>
#include <cstdlib>

namespace zorv::platform::log {
namespace {

std::string_view trim_ascii(std::string_view s) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// A target must be non-empty and may not hold spaces, control bytes, DEL, or any of the listed
// punctuation, which includes the = and , the directive syntax splits on.
bool valid_target(std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u != 0x7F && c != '=' && c != ',' && c != '[' && c != ']' && c != '{' && c != '}' &&
               c != '"';
    });
}

}  // namespace

std::string_view to_string(Level level) noexcept {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "?";
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept {
    std::string lower;
    // Lowercasing covers ASCII only, so "Info" and "INFO" both match.
    for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (lower == "off") return LevelFilter::Off;
    if (lower == "error") return LevelFilter::Error;
    if (lower == "warn") return LevelFilter::Warn;
    if (lower == "info") return LevelFilter::Info;
    if (lower == "debug") return LevelFilter::Debug;
    if (lower == "trace") return LevelFilter::Trace;
    return std::nullopt;
}

Result<Filter> Filter::parse(std::string_view directives) {
    Filter filter;
    while (true) {
        const std::size_t comma = directives.find(',');
        const std::string_view piece = trim_ascii(directives.substr(0, comma));
        // Empty pieces, as in "info,,a" or after a trailing comma, are skipped.
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) {
                if (auto level = parse_level_filter(piece)) {
                    // A later bare level replaces an earlier one.
                    filter.default_ = *level;
                } else if (valid_target(piece)) {
                    filter.directives_.push_back({std::string(piece), LevelFilter::Trace});
                } else {
                    return fail("invalid log filter directive `" + std::string(piece) + "`");
                }
            } else {
                const std::string_view target = trim_ascii(piece.substr(0, eq));
                const auto level = parse_level_filter(trim_ascii(piece.substr(eq + 1)));
                if (!valid_target(target) || !level) {
                    return fail("invalid log filter directive `" + std::string(piece) + "`");
                }
                filter.directives_.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        directives.remove_prefix(comma + 1);
    }
    // Longest target first; of two equal targets the later one is found first.
    std::reverse(filter.directives_.begin(), filter.directives_.end());
    // For example, "info,zorv::mcp=debug,zorv" gives default Info and directives [zorv::mcp=Debug,
    // zorv=Trace], and "a=warn,a=debug" keeps a=debug ahead of a=warn.
    std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return filter;
}

Filter Filter::from_env_or(const char* var, std::string_view fallback) {
    if (const char* text = std::getenv(var)) {
        // An unset or unparsable variable falls through to the fallback; an unparsable fallback
        // turns logging off.
        if (auto parsed = parse(text)) return *std::move(parsed);
    }
    if (auto parsed = parse(fallback)) return *std::move(parsed);
    return at_most(LevelFilter::Off);
}

Filter Filter::at_most(LevelFilter level) {
    Filter f;
    f.default_ = level;
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    for (const auto& d : directives_) {
        // The first prefix match decides, which after sorting is the longest. The match is on raw
        // text, so the target "zorvx" matches the directive "zorv". A record passes when its
        // level's numeric value is at most the filter's.
        if (target.starts_with(d.target)) return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(d.level);
    }
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(default_);
}

LevelFilter Filter::max_level() const noexcept {
    // Gives the most verbose level that any directive or the default allows; the registry uses it
    // to reject records before any lookup.
    LevelFilter most = default_;
    for (const auto& d : directives_) most = std::max(most, d.level);
    return most;
}

}  // namespace zorv::platform::log
