// A tool result's content within its budgets.
#include <gtest/gtest.h>

#include <zorv/agent/mcp/mcp.hpp>

#include <boost/json.hpp>

namespace zorv::agent {
namespace {

namespace json = boost::json;

// Builds a content item of type "text" in the wire shape that `convert_tool_content` reads.
json::object text(std::string t) { return json::object{{"type", "text"}, {"text", std::move(t)}}; }
// Builds an image item; the media type goes under the "mimeType" key, and the expected `ImagePart`
// carries data first, then type.
json::object image(std::string data, std::string media_type) {
    return json::object{{"type", "image"}, {"data", std::move(data)}, {"mimeType", std::move(media_type)}};
}

// Concatenates `piece` n times; for example, ("0123456789", 30) gives the 300-byte `digits300`.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(ConvertToolContent, BudgetsAndOrder) {
    // The head-and-tail case keeps bytes 0..35 and 264..299, that is 36 + 36 = 72 bytes, so the
    // marker reports 300 - 72 = 228 elided.
    const std::string digits300 = repeat("0123456789", 30);
    // 'a', 149 two-byte characters, 'b': the cut points fall inside characters.
    const std::string wide = "a" + repeat("\xc3\xa9", 149) + "b";
    // 255 ASCII bytes plus one two-byte character make 257 bytes, so a cut at 256 would land
    // inside the last character; the expected label keeps only the 255 'm's.
    const std::string long_type = std::string(255, 'm') + "\xc3\xa9";
    // One table row: the input items, the total and text byte budgets passed to
    // `convert_tool_content`, and the parts expected back.
    struct Case {
        std::string name;
        json::array items;
        std::uint64_t total, text;
        std::vector<ContentPart> parts;
    };
    // In "cuts on character boundaries", `wide` is 1 + 298 + 1 = 300 bytes, with each two-byte
    // character starting at an odd index. The head stops at 35 rather than 36 and the tail starts
    // at 265 rather than 264, so both cuts fall between characters and 230 bytes are reported
    // elided. In "the text budget spans parts", the text budget of 10 is used up by the first
    // text, so "cd" is dropped while the image still passes. In "other items as text", the audio
    // size is the length of its data string (8), and the resource's inline text does not appear.
    const std::vector<Case> cases = {
        {"texts join", {text("a"), text("b")}, 1000, 1000, {TextPart{"a\nb"}}},
        {"images split text runs",
         {text("a"), image("AAAA", "image/png"), text("b")},
         1000,
         1000,
         {TextPart{"a"}, ImagePart{"AAAA", "image/png"}, TextPart{"b"}}},
        {"head and tail",
         {text(digits300)},
         200,
         200,
         {TextPart{digits300.substr(0, 36) + "\n[... 228 of 300 bytes elided from tool result ...]\n" +
                   digits300.substr(264)}}},
        {"prefix when little room", {text(digits300)}, 100, 200, {TextPart{digits300.substr(0, 100)}}},
        {"cuts on character boundaries",
         {text(wide)},
         200,
         200,
         {TextPart{wide.substr(0, 35) + "\n[... 230 of 300 bytes elided from tool result ...]\n" + wide.substr(265)}}},
        {"image over the remaining budget",
         {text("ab"), image(std::string(200, 'A'), "image/png"), text("c")},
         100,
         1000,
         {TextPart{"ab"},
          TextPart{"[image elided: image/png, 200 base64 bytes exceeds remaining tool-result budget]\nc"}}},
        {"an image uses the total budget", {image(std::string(10, 'A'), "image/png"), text("hello")}, 20, 1000,
         {ImagePart{std::string(10, 'A'), "image/png"}, TextPart{"h"}}},
        {"the text budget spans parts",
         {text("0123456789AB"), image("AA", "image/png"), text("cd")},
         1000,
         10,
         {TextPart{"0123456789"}, ImagePart{"AA", "image/png"}}},
        {"other items as text",
         {json::object{{"type", "audio"}, {"data", "UklGRg=="}, {"mimeType", "audio/wav"}},
          json::object{{"type", "resource_link"}, {"uri", "file:///x"}, {"name", "x"}},
          json::object{{"type", "resource"}, {"resource", json::object{{"uri", "file:///y"}, {"text", "secret"}}}}},
         1000,
         1000,
         {TextPart{"[audio elided: audio/wav, 8 bytes]\n[resource: file:///x]\n[resource elided]"}}},
        {"labels cut to 256 bytes",
         {json::object{{"type", "audio"}, {"data", ""}, {"mimeType", long_type}},
          json::object{{"type", "resource_link"}, {"uri", long_type}}},
         1000,
         1000,
         {TextPart{"[audio elided: " + std::string(255, 'm') + ", 0 bytes]\n[resource: " + std::string(255, 'm') + "]"}}},
        {"nothing", {}, 1000, 1000, {}},
    };
    // Each case runs separately; `SCOPED_TRACE` names the failing case in the output, so one
    // mismatch does not hide which row it came from.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(convert_tool_content(c.items, c.total, c.text), c.parts);
    }
}

}  // namespace
}  // namespace zorv::agent
