// Verifying a typical 500-byte event from its JSON text (parse, recompute the id, check the
// signature) against bare secp256k1_schnorrsig_verify on the same id, key and signature. The ratio
// bare / full is the figure to watch.
#include <zorv/platform/nostr.hpp>

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <string>

namespace nostr = zorv::platform::nostr;

namespace {

struct Fixture {
    std::string json;
    nostr::Event event;
    Fixture() {
        auto key = nostr::SecretKey::from_hex("32dbccc75cc0e55e357086cba78b121454b8bf67952ba20a9dd36aba46ce1e9f").value();
        nostr::UnsignedEvent draft{
            key.public_key(),
            1700000000,
            9,
            {{"h", "5b7f8d0e-8c1b-4a34-9d2f-0c6f0f7e2a11"},
             {"e", std::string(64, 'a'), "", "root"}},
            "Could you look at the failing release build? The linker misses a symbol since the merge."};
        event = nostr::sign_event(draft, key).value();
        json = nostr::to_json(event);
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void BM_VerifyEventFromJson(benchmark::State& state) {
    const auto& json = fixture().json;
    for (auto _ : state) {
        auto r = nostr::parse_and_verify_event(json);
        if (!r) state.SkipWithError("verify failed");
        benchmark::DoNotOptimize(r);
    }
    state.counters["json_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_VerifyEventFromJson);

void BM_BareSchnorrVerify(benchmark::State& state) {
    const auto& e = fixture().event;
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    secp256k1_xonly_pubkey pk;
    if (!secp256k1_xonly_pubkey_parse(ctx, &pk, e.pubkey.bytes.data())) state.SkipWithError("bad key");
    for (auto _ : state) {
        int ok = secp256k1_schnorrsig_verify(ctx, e.sig.bytes.data(), e.id.bytes.data(), 32, &pk);
        if (!ok) state.SkipWithError("verify failed");
        benchmark::DoNotOptimize(ok);
    }
    secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_BareSchnorrVerify);

void BM_ParseEventOnly(benchmark::State& state) {
    const auto& json = fixture().json;
    for (auto _ : state) benchmark::DoNotOptimize(nostr::parse_event(json));
}
BENCHMARK(BM_ParseEventOnly);

void BM_EventIdOnly(benchmark::State& state) {
    const auto& e = fixture().event;
    for (auto _ : state)
        benchmark::DoNotOptimize(nostr::compute_event_id(e.pubkey, e.created_at, e.kind, e.tags, e.content));
}
BENCHMARK(BM_EventIdOnly);

}  // namespace
