// Parses arbitrary text as a URL. What parses must serialise to a text that parses to itself, with
// the same parts, and a special scheme's host must be lower case.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <zorv/platform/url.hpp>

#include "fuzz_support.hpp"

namespace {

using zorv::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zorv::fuzz::as_text(data, size);
    auto url = zorv::platform::Url::parse(text);
    if (!url) return 0;
    auto again = zorv::platform::Url::parse(url->href());
    check(again.has_value());
    check(again->href() == url->href() && again->host() == url->host() && again->port() == url->port() &&
          again->path() == url->path() && again->query() == url->query() && again->fragment() == url->fragment());
    if (url->is_special() && url->host()) {
        for (char c : *url->host()) check(!(c >= 'A' && c <= 'Z'));
    }
    (void)url->origin();
    return 0;
}
