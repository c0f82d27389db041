// Loads arbitrary text as a subscription rules file: every input ends in rules or a config error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <zorv/acp/rules/subscription_rules.hpp>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zorv::fuzz::as_text(data, size);
    auto rules = zorv::acp::parse_subscription_rules(text, "fuzz.toml");
    if (rules) {
        for (const auto& rule : *rules) {
            if (rule.filter.has_value() != rule.compiled_filter.has_value()) __builtin_trap();
            if (rule.filter && rule.filter->size() > zorv::acp::kMaxFilterLength) __builtin_trap();
            (void)rule.channels.covers(zorv::platform::Uuid{});
        }
    } else if (zorv::acp::to_string(rules.error()).empty()) {
        __builtin_trap();
    }
    return 0;
}
