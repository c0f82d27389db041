/*
 * Converts public keys, event ids and secret keys to and from bech32 text with the npub, note and
 * nsec prefixes. Encoding regroups the bytes into 5-bit values, appends a six-symbol checksum
 * computed by polymod over the expanded prefix and data, and maps each value through kCharset.
 * Decoding reverses this after checking case, prefix, checksum, length and padding. Buffers that
 * may hold a secret key are wiped by scope guards on every return path.
 */
#include <zorv/platform/nostr.hpp>

#include <string>
#include <vector>

namespace zorv::platform::nostr {

namespace {

// Maps a 5-bit value to its symbol by index, and decoding searches it for the index. The digit 1
// is absent, which lets it serve as the separator.
constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// For each 5-bit value the top five bits of the 30-bit state choose which generator constants are
// folded in after the shift.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
    static constexpr std::uint32_t kGen[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::uint32_t chk = 1;
    for (auto v : values) {
        std::uint8_t top = static_cast<std::uint8_t>(chk >> 25);
        chk = (chk & 0x1ffffff) << 5 ^ v;
        for (int i = 0; i < 5; ++i)
            if ((top >> i) & 1) chk ^= kGen[i];
    }
    return chk;
}

// Feeds the prefix into the checksum as the high bits of each character, a zero, then the low five
// bits; "npub" becomes 4 + 1 + 4 = 9 values.
std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
    std::vector<std::uint8_t> out;
    out.reserve(hrp.size() * 2 + 1);
    for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
    out.push_back(0);
    for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c & 31));
    return out;
}

// Also encodes secret keys (nsec): every working buffer is sized once up front, so no copy is left
// behind by a reallocation, and wiped before it is freed.
std::string bech32_encode(std::string_view hrp, ByteView data) {
    std::vector<std::uint8_t> five;
    std::vector<std::uint8_t> values;
    struct Wipe {
        std::vector<std::uint8_t>& a;
        std::vector<std::uint8_t>& b;
        ~Wipe() {
            secure_zero(a.data(), a.capacity());
            secure_zero(b.data(), b.capacity());
        }
    } guard{five, values};
    // Rounds the bit count up to whole 5-bit groups: 32 bytes are 256 bits, so (256 + 4) / 5 = 52
    // groups.
    const std::size_t five_len = (data.size() * 8 + 4) / 5;
    five.reserve(five_len);
    std::uint32_t acc = 0;
    int bits = 0;
    for (auto b : data) {
        acc = acc << 8 | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            five.push_back(static_cast<std::uint8_t>(acc >> bits & 31));
        }
    }
    // Leftover bits move to the top of a last group and are zero-filled; for 32 bytes 1 bit is
    // left over, padded by 4 zero bits.
    if (bits > 0) five.push_back(static_cast<std::uint8_t>(acc << (5 - bits) & 31));
    values.reserve(hrp.size() * 2 + 1 + five_len + 6);
    const auto prefix = hrp_expand(hrp);
    values.insert(values.end(), prefix.begin(), prefix.end());
    values.insert(values.end(), five.begin(), five.end());
    // Six zero values reserve the checksum's room in the computation, and the xor with 1 below
    // gives the constant a decoder checks polymod against.
    values.insert(values.end(), 6, 0);
    std::uint32_t mod = polymod(values) ^ 1;
    std::string out;
    out.reserve(hrp.size() + 1 + five.size() + 6);
    out.append(hrp);
    out.push_back('1');
    for (auto v : five) out.push_back(kCharset[v]);
    // The 30-bit checksum goes out as six symbols, highest five bits first; an npub is 4 + 1 + 52
    // + 6 = 63 characters.
    for (int i = 0; i < 6; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
    return out;
}

// Decodes a bech32 string with the expected prefix into exactly `out.size()` bytes.
Result<void> bech32_decode(std::string_view text, std::string_view expected_hrp, std::span<std::uint8_t> out) {
    bool lower = false, upper = false;
    for (char c : text) {
        // Only printable ASCII is allowed, and case is judged on the original text before the copy
        // is folded to lower case.
        if (c < 33 || c > 126) return fail("invalid bech32: character out of range");
        if (c >= 'a' && c <= 'z') lower = true;
        if (c >= 'A' && c <= 'Z') upper = true;
    }
    if (lower && upper) return fail("invalid bech32: mixed case");
    // The copies may hold a secret key (nsec): wipe them on every way out.
    std::string s(text);
    std::vector<std::uint8_t> values;
    std::vector<std::uint8_t> check;
    struct Wipe {
        std::string& s;
        std::vector<std::uint8_t>& a;
        std::vector<std::uint8_t>& b;
        ~Wipe() {
            wipe(s);
            secure_zero(a.data(), a.capacity());
            secure_zero(b.data(), b.capacity());
        }
    } guard{s, values, check};
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The last 1 is the separator, since 1 never appears among data symbols but may appear in a
    // prefix; sep == 0 means an empty prefix.
    auto sep = s.rfind('1');
    if (sep == std::string::npos || sep == 0) return fail("invalid bech32: missing prefix separator");
    std::string_view hrp(s.data(), sep);
    if (hrp != expected_hrp)
        return fail("invalid bech32 prefix: expected " + std::string(expected_hrp) + ", got " + std::string(hrp));
    if (s.size() - sep - 1 < 6) return fail("invalid bech32: too short for a checksum");
    values.reserve(s.size() - sep - 1);
    for (std::size_t i = sep + 1; i < s.size(); ++i) {
        const char* p = std::char_traits<char>::find(kCharset, 32, s[i]);
        if (p == nullptr) return fail(std::string("invalid bech32 character '") + s[i] + "'");
        values.push_back(static_cast<std::uint8_t>(p - kCharset));
    }
    check = hrp_expand(hrp);
    check.insert(check.end(), values.begin(), values.end());
    // The encoder xored its checksum with 1, so a valid string leaves exactly 1 here.
    if (polymod(check) != 1) return fail("invalid bech32 checksum");
    values.resize(values.size() - 6);
    // For 32 bytes exactly 52 groups must remain once the six checksum symbols are dropped; the
    // error reports how many bytes the groups found would hold.
    std::size_t expected_five = (out.size() * 8 + 4) / 5;
    if (values.size() != expected_five)
        return fail("invalid " + std::string(expected_hrp) + " length: expected " + std::to_string(out.size()) +
                    " bytes, got " + std::to_string(values.size() * 5 / 8));
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t n = 0;
    // With the group count fixed above, 52 groups give 260 bits and exactly 32 bytes, so n never
    // passes out.size().
    for (auto v : values) {
        acc = acc << 5 | v;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = static_cast<std::uint8_t>(acc >> bits);
            // Masking keeps only bits not yet emitted, so after the last group acc holds just the
            // padding bits (4 for 32 bytes), which must all be zero.
            acc &= (1u << bits) - 1;
        }
    }
    if (acc != 0) return fail("invalid bech32: non-zero padding");
    return {};
}

}  // namespace

std::string to_npub(const PublicKey& key) { return bech32_encode("npub", key.bytes); }
std::string to_note(const EventId& id) { return bech32_encode("note", id.bytes); }

SecretString SecretKey::to_nsec() const { return SecretString(bech32_encode("nsec", secret_.expose())); }

Result<PublicKey> parse_npub(std::string_view text) {
    PublicKey key;
    if (auto r = bech32_decode(text, "npub", key.bytes); !r) return std::unexpected(r.error());
    return key;
}

Result<EventId> parse_note(std::string_view text) {
    EventId id;
    if (auto r = bech32_decode(text, "note", id.bytes); !r) return std::unexpected(r.error());
    return id;
}

Result<SecretKey> SecretKey::from_nsec(std::string_view nsec) {
    std::array<std::uint8_t, 32> bytes{};
    auto r = bech32_decode(nsec, "nsec", bytes);
    if (!r) {
        // Wiped on failure too: a string with non-zero padding fails only after all 32 bytes were
        // written.
        secure_zero(bytes.data(), bytes.size());
        return std::unexpected(r.error());
    }
    auto key = from_bytes(bytes);
    secure_zero(bytes.data(), bytes.size());
    return key;
}

Result<PublicKey> parse_public_key(std::string_view text) {
    // Exactly 64 characters are read as hex; anything else, such as a 63-character npub, goes to
    // the bech32 parser.
    if (text.size() == 64) return PublicKey::from_hex(text);
    return parse_npub(text);
}

}  // namespace zorv::platform::nostr
