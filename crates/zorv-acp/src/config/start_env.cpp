/*
 * Prepares the process environment at start: copies two credential variables to their second
 * names, and takes the goal variables out of the environment into a process-wide cell read later.
 * take_goal_env stores into the cell only on its first call. Before that call, the copy functions
 * return empty values.
 */
#include <zorv/acp/config/start_env.hpp>

#include <zorv/platform/secret.hpp>
#include <zorv/platform/unicode.hpp>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace zorv::acp {
namespace {

namespace uni = platform::unicode;

// set is raised after values and rejected are written, so a reader that sees it true through an
// acquire load also sees both.
struct Cell {
    std::once_flag once;
    std::atomic<bool> set{false};
    TakenGoalEnv values;
    std::vector<std::string> rejected;
};

Cell& cell() {
    static Cell c;
    return c;
}

std::optional<std::string> valid_env(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable or one whose bytes are not valid UTF-8 is treated as absent.
    if (!v || !uni::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace

void apply_env_aliases() {
    constexpr std::array<std::pair<const char*, const char*>, 2> kPairs{{
        {"ZORV_ACP_PRIVATE_KEY", "ZORV_PRIVATE_KEY"},
        {"ZORV_ACP_API_TOKEN", "ZORV_API_TOKEN"},
    }};
    // Both pairs carry credentials: the copies read here are wiped.
    for (const auto& [source, target] : kPairs) {
        if (auto existing = valid_env(target)) {  // an empty target counts as set
            platform::wipe(*existing);
            continue;
        }
        // The source is copied only when the target is unset, and the source variable itself is
        // left in place.
        if (auto value = valid_env(source)) {
            ::setenv(target, value->c_str(), 1);
            platform::wipe(*value);
        }
    }
}

void take_goal_env() {
    constexpr std::array<const char*, 4> kNames{"ZORV_ACP_AGENT_GOAL", "ZORV_ACP_OWNER_GOAL",
                                                "ZORV_ACP_LAYER0_GOALS_FILE", "ZORV_ACP_LIVE_SETTINGS_FILE"};
    std::array<std::optional<std::string>, 4> kept;
    std::vector<std::string> rejected;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        const char* raw = std::getenv(kNames[i]);
        if (!raw) continue;
        // A non-UTF-8 value is not kept; only the variable's name is recorded as rejected.
        if (uni::is_valid_utf8(raw))
            kept[i] = std::string(raw);
        else
            rejected.emplace_back(kNames[i]);
        // Removed whatever its bytes: the point is that no child process sees these values.
        ::unsetenv(kNames[i]);
    }
    Cell& c = cell();
    // Later calls still unset the variables but cannot replace the stored values.
    std::call_once(c.once, [&] {
        c.values = TakenGoalEnv{std::move(kept[0]), std::move(kept[1]), std::move(kept[2]), std::move(kept[3])};
        c.rejected = std::move(rejected);
        c.set.store(true, std::memory_order_release);
    });
}

TakenGoalEnv copy_taken_goal_env() {
    Cell& c = cell();
    if (!c.set.load(std::memory_order_acquire)) return {};
    return c.values;
}

std::vector<std::string> taken_goal_env_rejected() {
    Cell& c = cell();
    if (!c.set.load(std::memory_order_acquire)) return {};
    return c.rejected;
}

// Example: "  fix   the build  " gives "fix the build". Control characters are dropped without
// splitting words. The result is cut to 80 code points and trailing space is trimmed again, since
// the cut can end on a space. Nothing left gives none.
std::optional<std::string> collapse_whitespace(std::string_view text) {
    std::string joined;
    std::string piece;
    auto flush = [&] {
        if (piece.empty()) return;
        if (!joined.empty()) joined += ' ';
        joined += piece;
        piece.clear();
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = uni::decode_utf8(text, pos);
        const char32_t cp = d.code_point;
        if (uni::is_white_space(cp)) {
            flush();
        } else if (!(cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))) {
            uni::append_utf8(piece, cp);
        }
        pos += d.length;
    }
    flush();
    std::string out(uni::trim_end(uni::truncate_code_points(joined, 80)));
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace zorv::acp
