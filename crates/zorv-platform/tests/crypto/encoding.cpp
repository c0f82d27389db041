/*
 * Tests the text encodings and how strictly they decode. Hex always encodes in lower case, decodes
 * either case, and rejects odd lengths, non-digits and wrong sizes when decoding into a fixed
 * buffer. Base64 runs the standard vectors both ways in the standard and url-safe alphabets,
 * padded and unpadded. Percent-encoding escapes everything but the unreserved characters, and its
 * decoding fails on a broken escape and turns '+' into a space only on request.
 */
#include <zorv/platform/encoding.hpp>

#include <gtest/gtest.h>

using namespace zorv::platform;

TEST(Hex, EncodesLowerDecodesEitherCase) {
    // 0xCD is only a value here; the encoder writes it as lower-case cd.
    const std::uint8_t raw[] = {0x00, 0xab, 0xCD, 0xff};
    EXPECT_EQ(hex_encode(ByteView(raw)), "00abcdff");
    EXPECT_EQ(hex_decode("00ABcdFF").value(), Bytes(std::begin(raw), std::end(raw)));
    EXPECT_EQ(hex_decode("").value(), Bytes{});
    // Three digits cannot form whole bytes, "zz" has no hex digits, and a "0x" prefix is not
    // accepted.
    EXPECT_FALSE(hex_decode("abc").has_value());
    EXPECT_FALSE(hex_decode("zz").has_value());
    EXPECT_FALSE(hex_decode("0x").has_value());
    std::array<std::uint8_t, 2> two{};
    // Decoding into a fixed buffer needs an exact size: six digits make three bytes, which do not
    // fit in two, while four digits make two bytes and do.
    EXPECT_FALSE(hex_decode_into("aabbcc", two).has_value());
    EXPECT_TRUE(hex_decode_into("aabb", two).has_value());
}

// One vector: the plain text and its padded standard encoding; the unpadded form is derived from
// it.
struct B64Case {
    std::string_view plain;
    std::string_view padded;
};
constexpr B64Case kRfc4648[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};

TEST(Base64, Rfc4648VectorsBothWays) {
    for (const auto& c : kRfc4648) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(base64_encode(c.plain), c.padded);
        auto back = base64_decode(c.padded).value();
        EXPECT_EQ(std::string(back.begin(), back.end()), c.plain);
        // The unpadded form is the padded one cut at the first '='; with no '=', find returns npos
        // and substr keeps the whole string.
        std::string unpadded(c.padded.substr(0, c.padded.find('=')));
        EXPECT_EQ(base64_encode(c.plain, Base64Alphabet::Standard, Base64Padding::Unpadded), unpadded);
        back = base64_decode(unpadded, Base64Alphabet::Standard, Base64Padding::Unpadded).value();
        EXPECT_EQ(std::string(back.begin(), back.end()), c.plain);
    }
}

TEST(Base64, UrlSafeAlphabet) {
    const std::uint8_t raw[] = {0xfb, 0xff};
    EXPECT_EQ(base64_encode(ByteView(raw)), "+/8=");
    // 0xfb 0xff uses the two alphabet-specific characters, which show up as '-' and '_' instead of
    // '+' and '/'; padding is chosen separately.
    EXPECT_EQ(base64_encode(ByteView(raw), Base64Alphabet::UrlSafe, Base64Padding::Unpadded), "-_8");
    EXPECT_EQ(base64_encode(ByteView(raw), Base64Alphabet::UrlSafe, Base64Padding::Padded), "-_8=");
    EXPECT_EQ(base64_decode("-_8", Base64Alphabet::UrlSafe, Base64Padding::Unpadded).value(), Bytes({0xfb, 0xff}));
}

TEST(Base64, StrictDecodeRefuses) {
    // Each of these must fail: a wrong amount of padding or a missing one, whitespace, non-zero
    // leftover bits ("Zh=="), '=' before data or in the middle, a lone character padded out,
    // url-safe characters in standard mode, data after padding, and a non-ASCII letter.
    constexpr std::string_view kBad[] = {"Zg=",  "Zg",    "Zm9v\n", "Zm 9", "Zh==", "Zg===", "=Zg=",
                                         "Z===", "-_8=", "Zm9vYg=a", "Zm9vYмFy"};
    for (auto s : kBad) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(base64_decode(s).has_value());
    }
    // Unpadded mode refuses padding; url-safe refuses the standard characters.
    EXPECT_FALSE(base64_decode("Zg==", Base64Alphabet::Standard, Base64Padding::Unpadded).has_value());
    EXPECT_FALSE(base64_decode("+/8", Base64Alphabet::UrlSafe, Base64Padding::Unpadded).has_value());
    // A single character carries only six bits, which is not enough for a byte, so it fails even
    // without padding.
    EXPECT_FALSE(base64_decode("Z", Base64Alphabet::Standard, Base64Padding::Unpadded).has_value());
}

TEST(Percent, EncodeKeepsUnreservedOnly) {
    EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
    // Reserved characters become upper-case %XX escapes; a space becomes %20 and '+' becomes %2B,
    // so the output never holds a literal '+'.
    EXPECT_EQ(percent_encode("a b/c:d?e=f&g+h"), "a%20b%2Fc%3Ad%3Fe%3Df%26g%2Bh");
    EXPECT_EQ(percent_encode("http://127.0.0.1:8080/cb"), "http%3A%2F%2F127.0.0.1%3A8080%2Fcb");
    // A non-ASCII character is escaped byte by byte in its UTF-8 form.
    EXPECT_EQ(percent_encode("é"), "%C3%A9");
    // The explicit length is needed; a string_view built from "\0" alone would be empty.
    EXPECT_EQ(percent_encode(std::string_view("\0", 1)), "%00");
}

TEST(Percent, DecodeStrict) {
    // Lower-case hex digits in escapes are accepted, and multi-byte escapes rebuild the UTF-8
    // character.
    EXPECT_EQ(percent_decode("a%20b%2fc%C3%A9").value(), "a b/cé");
    EXPECT_EQ(percent_decode("a+b").value(), "a+b");
    // The second argument enables '+' as a space; by default '+' is kept as it is.
    EXPECT_EQ(percent_decode("a+b", true).value(), "a b");
    // A '%' not followed by two hex digits fails, including at the very end of the input.
    for (auto s : {"%", "%2", "%zz", "abc%4"}) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(percent_decode(s).has_value());
    }
}
