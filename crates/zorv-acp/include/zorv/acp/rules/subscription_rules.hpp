// Subscription rules: which channels, kinds and mentions an event needs, an optional filter
// expression, and the label a match gives the event. Built in for `--subscribe mentions|all`, read
// from the TOML rules file for `--subscribe config`.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorv/acp/config/config_error.hpp>
#include <zorv/acp/rules/filter.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/uuid.hpp>

namespace zorv::acp {

struct Config;

// Whether a channel entry (of a rule's list or of `--channels`) names `channel`: it reads, exactly
// as written, as that channel's UUID. The one answer to "does this entry cover this channel?".
bool names_channel(std::string_view entry, const platform::Uuid& channel);

// The kinds of the mentions mode when `--kinds` is absent.
inline constexpr std::array<std::uint32_t, 4> DEFAULT_KINDS{9, 40003, 46010, 40007};

inline constexpr std::size_t kMaxRules = 100;

// The value of a rule's `channels`.
struct ChannelScope {
    // Covers every channel when the text is exactly "all", no channel otherwise.
    struct Keyword {
        std::string text;
        friend bool operator==(const Keyword&, const Keyword&) = default;
    };
    // The items as written, and the channels they name: an item names a channel when it reads as
    // that channel's UUID, in either letter case; an item that does not names none. Built by
    // `list`, which reads the items once.
    struct List {
        std::vector<std::string> channels;
        std::vector<platform::Uuid> ids;
        friend bool operator==(const List&, const List&) = default;
    };
    std::variant<Keyword, List> value;

    static ChannelScope all() { return ChannelScope{Keyword{"all"}}; }
    static ChannelScope list(std::vector<std::string> channels);
    bool is_all() const;
    bool covers(const platform::Uuid& channel) const;

    friend bool operator==(const ChannelScope&, const ChannelScope&) = default;
};

struct SubscriptionRule {
    std::string name;
    ChannelScope channels;
    std::vector<std::uint32_t> kinds;  // empty: every kind
    bool require_mention = false;
    std::optional<std::string> filter;
    std::optional<std::string> prompt_tag;
    // Consecutive time-outs of the filter. Copies of a rule share it; a newly built rule starts at 0.
    std::shared_ptr<std::atomic<std::uint32_t>> timeout_count = std::make_shared<std::atomic<std::uint32_t>>(0);
    // `filter` parsed once when the rule was loaded; copies share it.
    std::optional<expr::Expression> compiled_filter;
};

// The rule that accepted an event: its `prompt_tag`, else its `name`, and its list position.
struct RuleMatch {
    std::string tag;
    std::size_t rule_index = 0;
    friend bool operator==(const RuleMatch&, const RuleMatch&) = default;
};

// Reads, checks and compiles the rules file. Errors: Io with the operating system's text, or
// ConfigFile with the TOML reader's or the rule check's message. No rule at all is a warning only.
std::expected<std::vector<SubscriptionRule>, ConfigError> load_subscription_rules(const std::filesystem::path& path);

// As `load_subscription_rules`, from text already read; `path` only names the file in the warning.
std::expected<std::vector<SubscriptionRule>, ConfigError> parse_subscription_rules(std::string_view toml_text,
                                                                                   const std::filesystem::path& path);

// The built-in rules of the mentions and all modes.
std::vector<SubscriptionRule> mentions_rules(const std::optional<std::vector<std::uint32_t>>& kinds,
                                             bool no_mention_filter, bool dispatcher);
std::vector<SubscriptionRule> all_rules(const std::optional<std::vector<std::uint32_t>>& kinds);

// The rule list of the configured `--subscribe` mode.
std::expected<std::vector<SubscriptionRule>, ConfigError> resolve_subscription_rules(const Config& config);

// The first rule, in list order, that accepts the event; none when no rule does or when a filter
// failed (fail closed: the rules after a failing filter are not tried).
boost::asio::awaitable<std::optional<RuleMatch>> evaluate_filter_rules(std::span<const SubscriptionRule> rules,
                                                                      const platform::nostr::Event& event,
                                                                      std::string_view bot_pubkey_hex,
                                                                      const platform::Uuid& channel_id,
                                                                      FilterEnvironment env = {});

}  // namespace zorv::acp
