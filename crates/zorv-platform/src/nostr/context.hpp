// The one secp256k1 context of the process (private to the nostr module).
#pragma once

#include <secp256k1.h>

namespace zorv::platform::nostr::detail {

// Created and randomised on first use; only read afterwards, so any thread may sign and verify.
const secp256k1_context* secp_context();

}  // namespace zorv::platform::nostr::detail
