// NIP-44 v2 encrypt + decrypt round trips of 1 KiB and 64 KiB (the largest plaintext, 65535 bytes).
#include <zorv/platform/nostr_nip44.hpp>

#include <benchmark/benchmark.h>

#include <string>

namespace n44 = zorv::platform::nostr::nip44;

namespace {

// Encrypts and decrypts the same plaintext with one fixed conversation key. Arguments of 1024 and
// 65535 bytes set its length.
void BM_Nip44EncryptDecrypt(benchmark::State& state) {
    auto size = static_cast<std::size_t>(state.range(0));
    std::string plaintext(size, 'x');
    auto key = n44::ConversationKey::from_bytes(std::array<std::uint8_t, 32>{7, 7, 7});
    for (auto _ : state) {
        // value() throws if encryption fails. Decryption is checked instead: a failure or a length
        // mismatch marks the run as an error.
        auto payload = n44::encrypt(plaintext, key);
        auto back = n44::decrypt(payload.value(), key);
        if (!back || back->size() != size) state.SkipWithError("round trip failed");
        benchmark::DoNotOptimize(back);
    }
    // Counts each plaintext byte once per round trip, although every byte is both encrypted and
    // decrypted.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Nip44EncryptDecrypt)->Arg(1024)->Arg(65535);

}  // namespace
