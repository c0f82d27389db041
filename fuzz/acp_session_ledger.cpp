// Reads arbitrary bytes as a session ledger file: every readable file writes back to bytes that read
// as the same ledger and write again unchanged, and pruning leaves at most the bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <zorv/acp/pool/session_ledger.hpp>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zorv::acp;
    auto file = parse_ledger_file(zorv::fuzz::as_text(data, size));
    if (!file) return 0;
    const std::string written = serialize_ledger(*file);
    auto again = parse_ledger_file(written);
    zorv::fuzz::check(again.has_value() && *again == *file);
    zorv::fuzz::check(serialize_ledger(*again) == written);
    const bool pruned = prune_ledger_entries(*file);
    zorv::fuzz::check(file->entries.size() <= kMaxLedgerEntries && pruned == (again->entries.size() > kMaxLedgerEntries));
    return 0;
}
