// The strict JSON reader on arbitrary bytes: it must never crash, and whatever it accepts must come
// back unchanged through each writer.
#include <zorv/platform/json.hpp>

#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace zorv::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zorv::fuzz::as_text(data, size);
    auto parsed = json::parse(text);
    if (!parsed) {
        if (parsed.error().message.find(" at line ") == std::string::npos) std::abort();
        return 0;
    }
    for (const auto& written : {json::write_compact(*parsed), json::write_sorted(*parsed), json::write_pretty(*parsed)}) {
        auto again = json::parse(written);
        if (!again || *again != *parsed) std::abort();
    }
    if (json::write_compact(*json::parse(json::write_compact(*parsed))) != json::write_compact(*parsed)) std::abort();
    return 0;
}
