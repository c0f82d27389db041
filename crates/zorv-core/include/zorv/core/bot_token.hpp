// The fixed four characters the relay service puts at the start of every bot access token. The
// harness refuses an exchanged token without them; the test relay mints its tokens with them.
#pragma once

#include <string_view>

namespace zorv::core {

inline constexpr std::string_view kBotTokenPrefix = "zbt_";

}  // namespace zorv::core
