// What `git-sign-nostr --verify` reads: the signature file's armor and the data git signed (the
// input holds both, split at its first NUL byte). Every armor ends in a refusal with its message, a
// bad signature or a good one; the data is asked for at most once; and the payload the armor
// carries, once read, is written back by the canonical template to a text that reads the same.
#include <zorv/git_credential/envelope.hpp>
#include <zorv/platform/encoding.hpp>

#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace {

using namespace zorv;
using namespace zorv::git_credential;
using zorv::fuzz::check;

void check_payload(std::string_view text) {
    const auto payload = parse_payload_json(text);
    if (!payload) {
        check(!payload.error().empty());
        return;
    }
    check(payload->v == 1 && fuzz::is_lower_hex(payload->pk, 64) && fuzz::is_lower_hex(payload->sig, 128) &&
          payload->t <= kMaxSignatureTime);
    if (payload->oa) check(fuzz::is_lower_hex(payload->oa->owner, 64) && conditions_are_valid(payload->oa->conditions));
    const auto again = parse_payload_json(write_payload_json(payload->pk, payload->sig, payload->t, payload->oa));
    check(again && again->pk == payload->pk && again->sig == payload->sig && again->t == payload->t &&
          again->oa == payload->oa);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    const auto split = input.find('\0');
    const std::string_view armor = input.substr(0, split);
    const std::string signed_text(split == std::string_view::npos ? std::string_view{} : input.substr(split + 1));

    int asked = 0;
    const DataSource source = [&]() -> Outcome<SignedData> {
        ++asked;
        return owned_data(signed_text);
    };
    const auto result = verify_git_signature(armor, source, [](std::string_view) {});
    check(asked <= 1);
    if (const auto* rejected = std::get_if<EnvelopeRejected>(&result)) {
        check(!rejected->message.empty());
        check(!rejected->key_id || fuzz::is_lower_hex(*rejected->key_id, 64));
    } else if (const auto* bad = std::get_if<BadSignature>(&result)) {
        check(asked == 1 && fuzz::is_lower_hex(bad->pk, 64));
    } else {
        const auto& good = std::get<GoodSignature>(result);
        check(asked == 1 && fuzz::is_lower_hex(good.pk, 64) && good.t <= kMaxSignatureTime &&
              good.date == utc_date(good.t));
        check(good.date.size() == 10 && good.owner.has_value() == (good.status != AttestationStatus::None));
    }

    // The payload line of the armor, when it decodes, on its own.
    const auto begin = armor.find('\n');
    if (begin != std::string_view::npos) {
        const auto line = armor.substr(begin + 1, armor.find('\n', begin + 1) - begin - 1);
        if (const auto decoded = platform::base64_decode(line))
            check_payload(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
    }
    check_payload(armor);
    return 0;
}
