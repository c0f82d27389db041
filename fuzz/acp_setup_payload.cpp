// The setup payload an agent's environment carries: every input is read or refused with its place,
// and what is read is written back in a compact form that reads again to the same bytes.
#include <zorv/acp/presence/setup_payload.hpp>

#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

using zorv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = zorv::fuzz::as_text(data, size);
    auto payload = zorv::acp::parse_setup_payload(text);
    if (!payload) {
        const auto& message = payload.error().message;
        const auto line = message.rfind(" at line ");
        check(line != std::string::npos && line > 0 && message.find(" column ", line) != std::string::npos);
        return 0;
    }
    const std::string written = zorv::acp::write_setup_payload(*payload);
    auto again = zorv::acp::parse_setup_payload(written);
    check(again.has_value() && zorv::acp::write_setup_payload(*again) == written);
    if (!payload->requirements.empty()) {
        check(!zorv::acp::closing_sentence(payload->requirements).empty());
        check(zorv::acp::setup_nudge_content(*payload).find("```zorv:config-nudge\n" + written) != std::string::npos);
    }
    return 0;
}
