// Subscription rules: the TOML rules file, the built-in rule sets and first-match evaluation.
#include <zorv/acp/rules/subscription_rules.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "rules/toml_reader.hpp"

#include <zorv/acp/config/config.hpp>
#include <zorv/acp/config/config_files.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

namespace zorv::acp {

namespace asio = boost::asio;
namespace unicode = platform::unicode;

bool ChannelScope::is_all() const {
    const auto* keyword = std::get_if<Keyword>(&value);
    return keyword && keyword->text == "all";
}

// The entry counts only if it parses as a Uuid; a string that does not parse never names any
// channel.
bool names_channel(std::string_view entry, const platform::Uuid& channel) {
    auto parsed = platform::Uuid::parse(entry);
    return parsed && *parsed == channel;
}

// The strings are kept as written, and `ids` holds only those that parse as a Uuid. An entry that
// does not parse stays in `channels` but can never cover a channel.
ChannelScope ChannelScope::list(std::vector<std::string> channels) {
    List list{std::move(channels), {}};
    for (const auto& item : list.channels)
        if (auto id = platform::Uuid::parse(item)) list.ids.push_back(*id);
    return ChannelScope{std::move(list)};
}

// A keyword covers every channel only when its text is "all"; any other keyword covers none. A
// list covers exactly the ids parsed in `list`, so an empty list covers no channel.
bool ChannelScope::covers(const platform::Uuid& channel) const {
    if (const auto* keyword = std::get_if<Keyword>(&value)) return keyword->text == "all";
    const auto& ids = std::get<List>(value).ids;
    return std::find(ids.begin(), ids.end(), channel) != ids.end();
}

namespace {

constexpr std::string_view kRulesConfigTarget = "zorv_acp::config";

// ---------------------------------------------------------------------------------------------
// Reading the TOML document into rules

// A value of the wrong shape, with where it stands in the file.
struct ReadFault {
    // The text that ends up after "TOML parse error ...: " in the reported message.
    std::string message;
    // The start of the offending node's source region, as set by `fault`.
    toml::source_position where;
};

template <class T>
using Read = std::expected<T, ReadFault>;

std::unexpected<ReadFault> fault(std::string message, const toml::node& at) {
    return std::unexpected(ReadFault{std::move(message), at.source().begin});
}

std::string reader_message(std::string_view message, const toml::source_position& where) {
    if (!where) return fmt::format("TOML parse error: {}", message);
    return fmt::format("TOML parse error at line {}, column {}: {}", where.line, where.column, message);
}

// How a value is named in a type error.
std::string describe(const toml::node& node) {
    // Strings are debug-quoted and scalars show their value, for example "integer `7`". Any type
    // not listed here, that is the date and time types, is named "datetime".
    switch (node.type()) {
        case toml::node_type::string: return "string " + unicode::debug_quoted(*node.value<std::string_view>());
        case toml::node_type::integer: return fmt::format("integer `{}`", *node.value<std::int64_t>());
        case toml::node_type::floating_point: return fmt::format("floating point `{}`", *node.value<double>());
        case toml::node_type::boolean: return fmt::format("boolean `{}`", *node.value<bool>());
        case toml::node_type::array: return "sequence";
        case toml::node_type::table: return "map";
        default: return "datetime";
    }
}

std::unexpected<ReadFault> wrong_type(const toml::node& node, std::string_view expected) {
    return fault(fmt::format("invalid type: {}, expected {}", describe(node), expected), node);
}

Read<std::string> read_string(const toml::node& node) {
    if (const auto* s = node.as_string()) return s->get();
    return wrong_type(node, "a string");
}

Read<bool> read_bool(const toml::node& node) {
    if (const auto* b = node.as_boolean()) return b->get();
    return wrong_type(node, "a boolean");
}

// Every element must be an integer from 0 to 4294967295. For example, -1 gives "invalid value:
// integer `-1`, expected u32". The first bad element stops the read, and an empty array gives an
// empty list.
Read<std::vector<std::uint32_t>> read_kinds(const toml::node& node) {
    const auto* array = node.as_array();
    if (!array) return wrong_type(node, "a sequence");
    std::vector<std::uint32_t> kinds;
    kinds.reserve(array->size());
    for (const auto& item : *array) {
        const auto* i = item.as_integer();
        if (!i) return wrong_type(item, "u32");
        const std::int64_t v = i->get();
        if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
            return fault(fmt::format("invalid value: integer `{}`, expected u32", v), item);
        }
        kinds.push_back(static_cast<std::uint32_t>(v));
    }
    return kinds;
}

// A string first, an array of strings second.
Read<ChannelScope> read_channels(const toml::node& node) {
    // Any string becomes a keyword here, whatever its text; `check_and_prepare` later refuses any
    // keyword but "all". An array with one non-string element falls through to the untagged-enum
    // fault, while an empty array becomes an empty list.
    if (const auto* s = node.as_string()) return ChannelScope{ChannelScope::Keyword{s->get()}};
    if (const auto* array = node.as_array()) {
        std::vector<std::string> channels;
        channels.reserve(array->size());
        bool all_strings = true;
        for (const auto& item : *array) {
            const auto* s = item.as_string();
            if (!s) {
                all_strings = false;
                break;
            }
            channels.push_back(s->get());
        }
        if (all_strings) return ChannelScope::list(std::move(channels));
    }
    return fault("data did not match any variant of untagged enum ChannelScope", node);
}

// The six file fields in order; a field reader for each.
constexpr std::array<std::string_view, 6> kFieldNames{"name", "channels", "kinds", "require_mention", "filter",
                                                      "prompt_tag"};

// `field` is a position in `kFieldNames`. Every index from 5 up goes to `prompt_tag`, so callers
// keep it below 6. On a read error, `assign` returns the error and leaves the target as it was.
Read<void> read_field(SubscriptionRule& rule, std::size_t field, const toml::node& node) {
    auto assign = [](auto& target, auto read) -> Read<void> {
        if (!read) return std::unexpected(std::move(read.error()));
        target = std::move(*read);
        return {};
    };
    switch (field) {
        case 0: return assign(rule.name, read_string(node));
        case 1: return assign(rule.channels, read_channels(node));
        case 2: return assign(rule.kinds, read_kinds(node));
        case 3: return assign(rule.require_mention, read_bool(node));
        case 4: return assign(rule.filter, read_string(node));
        default: return assign(rule.prompt_tag, read_string(node));
    }
}

// Only `name` and `channels` (the first two fields) are required; the other four keep the rule's
// defaults when absent. Only the six names are looked up, so any other key in the table is not
// looked at.
Read<SubscriptionRule> read_rule_table(const toml::table& table) {
    SubscriptionRule rule;
    for (std::size_t field = 0; field < kFieldNames.size(); ++field) {
        const toml::node* node = table.get(kFieldNames[field]);
        if (!node) {
            if (field < 2) return fault(fmt::format("missing field `{}`", kFieldNames[field]), table);
            continue;
        }
        if (auto r = read_field(rule, field, *node); !r) return std::unexpected(std::move(r.error()));
    }
    return rule;
}

// A rule written as an array of the six values in field order; missing trailing values default.
Read<SubscriptionRule> read_rule_array(const toml::array& array) {
    // Accepts 2 to 6 values, read positionally. For example, a 3-element array sets name, channels
    // and kinds, and the last three fields keep their defaults.
    if (array.size() < 2 || array.size() > kFieldNames.size()) {
        return fault(fmt::format("invalid length {}, expected struct SubscriptionRule with 6 elements", array.size()),
                     array);
    }
    SubscriptionRule rule;
    for (std::size_t field = 0; field < array.size(); ++field) {
        if (auto r = read_field(rule, field, array[field]); !r) return std::unexpected(std::move(r.error()));
    }
    return rule;
}

// A document without a `rules` key yields an empty list, not an error. Each entry may be a table
// or an array, and the first entry that fails ends the whole read.
Read<std::vector<SubscriptionRule>> read_rules(const toml::table& document) {
    std::vector<SubscriptionRule> rules;
    const toml::node* node = document.get("rules");
    if (!node) return rules;
    const auto* array = node->as_array();
    if (!array) return wrong_type(*node, "a sequence");
    rules.reserve(array->size());
    for (const auto& item : *array) {
        Read<SubscriptionRule> rule = item.is_table() ? read_rule_table(*item.as_table())
                                      : item.is_array() ? read_rule_array(*item.as_array())
                                                        : wrong_type(item, "struct SubscriptionRule");
        if (!rule) return std::unexpected(std::move(rule.error()));
        rules.push_back(std::move(*rule));
    }
    return rules;
}

std::unexpected<ConfigError> config_file_error(std::string message) {
    return std::unexpected(ConfigError::config_file(std::move(message)));
}

// The checks that the TOML reader does not make, and the compiled filter.
std::expected<void, ConfigError> check_and_prepare(std::vector<SubscriptionRule>& rules) {
    // A name that is blank after trimming is refused. Duplicates are compared on the untrimmed
    // bytes, so "a" and "a " are distinct. A filter's length is checked before it is compiled, and
    // the compiled form is stored on the rule for `evaluate_filter_rules` to pass on.
    std::set<std::string, std::less<>> names;
    for (auto& rule : rules) {
        if (unicode::trim(rule.name).empty()) return config_file_error("rule name must not be empty");
        if (!names.insert(rule.name).second) return config_file_error(fmt::format("duplicate rule name: {}", rule.name));
        if (rule.filter) {
            if (rule.filter->size() > kMaxFilterLength) {
                return config_file_error(fmt::format("rule '{}': filter too long ({} bytes, max {})", rule.name,
                                                     rule.filter->size(), kMaxFilterLength));
            }
            auto compiled = expr::compile(*rule.filter);
            if (!compiled) {
                return config_file_error(
                    fmt::format("rule '{}': invalid filter expression: {}", rule.name, compiled.error().message));
            }
            rule.compiled_filter = std::move(*compiled);
        }
        // The reader accepts any string for `channels`, so a keyword other than "all" is refused
        // here.
        if (const auto* keyword = std::get_if<ChannelScope::Keyword>(&rule.channels.value); keyword && keyword->text != "all") {
            return config_file_error(
                fmt::format("rule '{}': channels must be \"all\" or a list, got {}", rule.name, unicode::debug_quoted(keyword->text)));
        }
        // Each rule gets its own counter starting at zero, passed to `run_filter_step` by
        // reference at evaluation time.
        rule.timeout_count = std::make_shared<std::atomic<std::uint32_t>>(0);
    }
    return {};
}

// A given list is used as-is, even when it is empty; only an absent one falls back.
std::vector<std::uint32_t> kinds_or(const std::optional<std::vector<std::uint32_t>>& kinds,
                                    std::span<const std::uint32_t> fallback) {
    return kinds ? *kinds : std::vector<std::uint32_t>(fallback.begin(), fallback.end());
}

// Built-in rules always cover every channel and carry no filter.
SubscriptionRule builtin_rule(std::string name, std::vector<std::uint32_t> kinds, bool require_mention, std::string tag) {
    SubscriptionRule rule;
    rule.name = std::move(name);
    rule.channels = ChannelScope::all();
    rule.kinds = std::move(kinds);
    rule.require_mention = require_mention;
    rule.prompt_tag = std::move(tag);
    return rule;
}

// True when some tag has at least two entries, the first being "p" and the second equal, byte for
// byte, to `bot_pubkey_hex`.
bool mentions_bot(const platform::nostr::Tags& tags, std::string_view bot_pubkey_hex) {
    return std::any_of(tags.begin(), tags.end(),
                       [&](const auto& tag) { return tag.size() >= 2 && tag[0] == "p" && tag[1] == bot_pubkey_hex; });
}

}  // namespace

// The steps run in this order: refuse forbidden control bytes, parse, read the rule shapes, cap
// the count, then check each rule. An empty list is returned with a warning and skips
// `check_and_prepare`.
std::expected<std::vector<SubscriptionRule>, ConfigError> parse_subscription_rules(std::string_view toml_text,
                                                                                   const std::filesystem::path& path) {
    // Checked before `toml::parse`, since the reader is not handed control characters.
    if (auto refused = forbidden_control_character(toml_text, path)) return config_file_error(std::move(*refused));
    Read<std::vector<SubscriptionRule>> read;
    try {
        toml::table document = toml::parse(toml_text, path.string());
        read = read_rules(document);
    } catch (const toml::parse_error& e) {
        return config_file_error(reader_message(e.description(), e.source().begin));
    } catch (const TomlReaderFault&) {
        return config_file_error(reader_fault_message(toml_text, path));
    } catch (const std::exception& e) {
        return config_file_error(reader_message(e.what(), {}));
    }
    if (!read) return config_file_error(reader_message(read.error().message, read.error().where));
    auto rules = std::move(*read);
    // The count is capped before any per-rule work, so an oversized file is refused without
    // compiling its filters.
    if (rules.size() > kMaxRules) {
        return config_file_error(fmt::format("too many rules ({}, max {})", rules.size(), kMaxRules));
    }
    if (rules.empty()) {
        ZORV_WARN(kRulesConfigTarget, "config file contains zero rules — agent will receive no events in Config mode",
                  {"path", path.string()});
        return rules;
    }
    if (auto checked = check_and_prepare(rules); !checked) return std::unexpected(std::move(checked.error()));
    return rules;
}

std::expected<std::vector<SubscriptionRule>, ConfigError> load_subscription_rules(const std::filesystem::path& path) {
    auto text = read_file_text(path);
    // A file that cannot be read is reported as an io error, while problems with its content are
    // reported as config file errors.
    if (!text) return std::unexpected(ConfigError::io(std::move(text.error().message)));
    return parse_subscription_rules(*text, path);
}

// "mentions" comes first, so when both rules accept an event it wins. "dispatch" uses the same
// kinds but never requires a mention.
std::vector<SubscriptionRule> mentions_rules(const std::optional<std::vector<std::uint32_t>>& kinds,
                                             bool no_mention_filter, bool dispatcher) {
    std::vector<SubscriptionRule> rules;
    rules.push_back(builtin_rule("mentions", kinds_or(kinds, DEFAULT_KINDS), !no_mention_filter, "@mention"));
    if (dispatcher) rules.push_back(builtin_rule("dispatch", kinds_or(kinds, DEFAULT_KINDS), false, "dispatch"));
    return rules;
}

std::vector<SubscriptionRule> all_rules(const std::optional<std::vector<std::uint32_t>>& kinds) {
    std::vector<SubscriptionRule> rules;
    // With no kinds given the list is empty, which `evaluate_filter_rules` treats as accepting
    // every kind.
    rules.push_back(builtin_rule("all", kinds.value_or(std::vector<std::uint32_t>{}), false, "all"));
    return rules;
}

std::expected<std::vector<SubscriptionRule>, ConfigError> resolve_subscription_rules(const Config& config) {
    switch (config.subscribe) {
        case SubscribeMode::Mentions: return mentions_rules(config.kinds, config.no_mention_filter, config.dispatcher);
        case SubscribeMode::All: return all_rules(config.kinds);
        case SubscribeMode::Config: return load_subscription_rules(config.config);
    }
    // Reached only for a `subscribe` value outside the three handled cases.
    return mentions_rules(config.kinds, config.no_mention_filter, config.dispatcher);
}

// Rules are tried in order, and the first to pass every check wins with its prompt tag (or its
// name) and its index. Cheap checks come before the filter. A filter verdict of Fail ends the
// evaluation with no match instead of trying later rules.
asio::awaitable<std::optional<RuleMatch>> evaluate_filter_rules(std::span<const SubscriptionRule> rules,
                                                               const platform::nostr::Event& event,
                                                               std::string_view bot_pubkey_hex,
                                                               const platform::Uuid& channel_id,
                                                               FilterEnvironment env) {
    std::optional<FilterInput> input;  // built for the first filter, then shared by the rest
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const SubscriptionRule& rule = rules[i];
        if (!rule.channels.covers(channel_id)) continue;
        // An empty kinds list accepts every kind.
        if (!rule.kinds.empty() && std::find(rule.kinds.begin(), rule.kinds.end(), event.kind) == rule.kinds.end()) {
            continue;
        }
        if (rule.require_mention && !mentions_bot(event.tags, bot_pubkey_hex)) continue;
        if (rule.filter) {
            if (!input) input = filter_input_from_event(event, channel_id);
            const RuleFilterRef ref{rule.name, i, *rule.filter, rule.compiled_filter, *rule.timeout_count};
            switch (co_await run_filter_step(ref, *input, env)) {
                case FilterVerdict::Yes: break;
                case FilterVerdict::No: continue;
                case FilterVerdict::Fail: co_return std::nullopt;
            }
        }
        co_return RuleMatch{rule.prompt_tag.value_or(rule.name), i};
    }
    co_return std::nullopt;
}

}  // namespace zorv::acp
