/*
 * Tests the typed reader that maps parsed JSON values into C++ structs. A Cursor wraps a value and
 * carries the path used in fault text. read_record takes a RecordShape and a list of required and
 * optional fields bound to struct members, and read_list applies an element reader to each array
 * item. Faults come back as ReadError, and json::to_string joins the path to the fault, as in
 * "pairs[1]: missing field `value`". Records may be written as an object or as an array whose
 * items are the fields in order.
 */
#include <zorv/platform/json_reader.hpp>

#include <gtest/gtest.h>

using namespace zorv::platform;

namespace {

struct Pair {
    std::string name;
    std::string value;
};

struct Outer {
    std::uint32_t version = 0;
    std::vector<Pair> pairs;
    std::optional<std::string> note;
    bool flag = false;
};

// Adapts read_record's result to the optional-error form that read_list takes from an element
// reader: nullopt means the pair was read into p.
std::optional<json::ReadError> read_pair(const json::Cursor& c, Pair& p) {
    // The first string names the record in "invalid type" faults; the second names it in "invalid
    // length" faults for the array form.
    const json::RecordShape shape{"struct Pair", "struct Pair with 2 elements"};
    auto r = json::read_record(c, shape, json::required_field("name", p.name), json::required_field("value", p.value));
    if (!r) return r.error();
    return std::nullopt;
}

// The order of fields given to read_record sets their positions in the array form and the order of
// names in the unknown-field message. shape.order chooses which member's fault is reported when
// several fail. refuse_unknown turns extra members into a fault instead of ignoring them.
json::ReadResult<Outer> read_outer(const json::value& v, json::MemberOrder order, bool refuse_unknown = false) {
    Outer o;
    json::RecordShape shape{"struct Outer", "struct Outer with 4 elements"};
    shape.order = order;
    shape.refuse_unknown = refuse_unknown;
    const json::Cursor c(v);
    auto r = json::read_record(c, shape, json::required_field("version", o.version),
                               json::optional_field("pairs", o.pairs,
                                                    [](const json::Cursor& l, std::vector<Pair>& out) {
                                                        // Each element's cursor extends the path with its
                                                        // index, so a fault in the second pair reads
                                                        // "pairs[1]: ...".
                                                        return json::read_list(l, out, read_pair);
                                                    }),
                               json::optional_field("note", o.note), json::optional_field("flag", o.flag));
    if (!r) return std::unexpected(r.error());
    return o;
}

TEST(TypedReader, RecordFaultsWithTheirPaths) {
    struct Case {
        std::string_view json;
        std::string_view error;  // to_string of the fault, "" when it reads
        json::MemberOrder order = json::MemberOrder::ByName;
    };
    // Integer fields check range, not just kind: -1 and 2^32 are refused as values for u32, while
    // 1.0 is refused as a type. An optional field may be absent or null, and unknown members pass
    // unless refused.
    const Case cases[] = {
        {R"({"version":1})", ""},
        {R"({"version":1,"pairs":[{"name":"a","value":"b"}],"note":null,"extra":[1]})", ""},
        {R"(null)", "invalid type: null, expected struct Outer"},
        {R"("x\n")", R"(invalid type: string "x\n", expected struct Outer)"},
        {R"({})", "missing field `version`"},
        {R"({"version":-1})", "version: invalid value: integer `-1`, expected u32"},
        {R"({"version":4294967296})", "version: invalid value: integer `4294967296`, expected u32"},
        {R"({"version":1.0})", "version: invalid type: floating point `1.0`, expected u32"},
        {R"({"version":"1"})", R"(version: invalid type: string "1", expected u32)"},
        {R"({"version":1,"pairs":null})", "pairs: invalid type: null, expected a sequence"},
        {R"({"version":1,"pairs":[{"name":"a","value":"b"},{"name":"c"}]})", "pairs[1]: missing field `value`"},
        {R"({"version":1,"pairs":[["a",true]]})", "pairs[0][1]: invalid type: boolean `true`, expected a string"},
        {R"({"version":1,"pairs":[["a"]]})", "pairs[0]: invalid length 1, expected struct Pair with 2 elements"},
        {R"({"version":1,"pairs":[["a","b","c"]]})", "pairs[0]: invalid length 3, expected fewer elements in array"},
        {R"({"version":1,"note":5})", "note: invalid type: integer `5`, expected a string"},
        {R"({"version":1,"flag":"yes"})", R"(flag: invalid type: string "yes", expected a boolean)"},
        // A fault in a present member comes before a missing one; by name, the smaller name first.
        {R"({"pairs":7,"note":7})", "note: invalid type: integer `7`, expected a string"},
        {R"({"pairs":7,"note":7})", "pairs: invalid type: integer `7`, expected a sequence", json::MemberOrder::AsWritten},
        // The array form: fields in order, optional ones may be left out.
        {R"([2])", ""},
        {R"([])", "invalid length 0, expected struct Outer with 4 elements"},
        {R"([2,[],null,false,0])", "invalid length 5, expected fewer elements in array"},
    };
    // In the array form, "[]" lacks the one required field and five items exceed the four fields.
    // The short case uses the shape's second string; the long one uses a fixed "fewer elements"
    // text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto v = json::parse(c.json);
        ASSERT_TRUE(v);
        auto r = read_outer(*v, c.order);
        EXPECT_EQ(r ? "" : json::to_string(r.error()), c.error);
    }
    // In the array form of Pair, ["k","v"] fills name and then value.
    auto ok = read_outer(*json::parse(R"({"version":7,"pairs":[["k","v"]],"note":"n"})"), json::MemberOrder::ByName);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->version, 7u);
    EXPECT_EQ(ok->pairs[0].value, "v");
    EXPECT_EQ(ok->note, "n");
    // With refuse_unknown the unknown member is reported under its own path, and the message lists
    // the fields in the order they were given to read_record.
    auto unknown = read_outer(*json::parse(R"({"version":1,"colour":1})"), json::MemberOrder::ByName, true);
    EXPECT_EQ(json::to_string(unknown.error()), "colour: unknown field `colour`, expected one of `version`, `pairs`, `note`, `flag`");
}

TEST(TypedReader, NumbersDescriptionsAndChoices) {
    // Gives only the fault text without a path, since the cursor is the root.
    auto fault = [](std::string_view text, auto out) {
        auto v = json::parse(text);
        auto e = json::read_value(json::Cursor(*v), out);
        return e ? e->fault : std::string("ok");
    };
    // Integers read into any numeric type that can hold them, so -3 becomes a double. A floating
    // point value never reads into an integer, not even 3.0.
    EXPECT_EQ(fault("18446744073709551615", std::uint64_t{}), "ok");
    EXPECT_EQ(fault("-1", std::uint64_t{}), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(fault("9223372036854775808", std::int64_t{}), "invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(fault("-9223372036854775808", std::int64_t{}), "ok");
    EXPECT_EQ(fault("-3", double{}), "ok");
    EXPECT_EQ(fault("[]", double{}), "invalid type: sequence, expected f64");
    EXPECT_EQ(fault("{}", std::string{}), "invalid type: map, expected a string");
    EXPECT_EQ(fault("3.0", std::uint32_t{}), "invalid type: floating point `3.0`, expected u32");
    EXPECT_EQ(fault("-0.5", std::uint32_t{}), "invalid type: floating point `-0.5`, expected u32");
    EXPECT_EQ(fault("[1]", json::object{}), "invalid type: sequence, expected a map");

    // unknown_variant words the list by its count: none, one, or two joined by "or". unknown_field
    // with three names uses "one of".
    const std::string_view none[] = {""};
    const std::string_view three[] = {"a", "b", "c"};
    EXPECT_EQ(json::unknown_variant("x", std::span(none, 0)), "unknown variant `x`, there are no variants");
    EXPECT_EQ(json::unknown_variant("x", std::span(three, 1)), "unknown variant `x`, expected `a`");
    EXPECT_EQ(json::unknown_variant("x", std::span(three, 2)), "unknown variant `x`, expected `a` or `b`");
    EXPECT_EQ(json::unknown_field("x", three), "unknown field `x`, expected one of `a`, `b`, `c`");
    EXPECT_EQ(json::unknown_field("x", std::span(none, 0)), "unknown field `x`, there are no fields");

    auto v = json::parse(R"(["A","b"])");
    const json::Cursor root(*v);
    // element(0, ...) extends the root path with "[0]", which then prefixes the fault text.
    const json::Cursor first = root.element(0, v->as_array()[0]);
    // Variant names match case by case, so "A" does not match "a".
    EXPECT_EQ(json::to_string(json::read_variant_name(first, three).error()), "[0]: unknown variant `A`, expected one of `a`, `b`, `c`");
    // On success read_variant_name gives the name's index in the list: 1 for "b".
    EXPECT_EQ(*json::read_variant_name(root.element(1, v->as_array()[1]), three), 1u);
}

TEST(TypedReader, InternallyTaggedVariants) {
    struct Block {
        std::string type;
        std::string text;
    };
    // read_tag takes the tag from the "type" member of an object or from the first item of an
    // array, and refuses other kinds with the enum's description. The record read after it sets
    // shape.tag, so the tag member is not counted as unknown. In the array form the tag item is
    // skipped, which is why ["text"] has zero fields left.
    auto read_block = [](std::string_view text) -> std::string {
        auto v = json::parse(text);
        const json::Cursor c(*v);
        auto tag = json::read_tag(c, "type", "internally tagged enum Block");
        if (!tag) return json::to_string(tag.error());
        if (*tag != "text") return "other " + std::string(*tag);
        Block b;
        json::RecordShape shape{"struct variant Block::Text", "struct variant Block::Text with 1 element"};
        shape.tag = "type";
        shape.refuse_unknown = true;
        auto r = json::read_record(c, shape, json::required_field("text", b.text));
        return r ? "text " + b.text : json::to_string(r.error());
    };
    EXPECT_EQ(read_block(R"({"type":"text","text":"hi"})"), "text hi");
    EXPECT_EQ(read_block(R"(["text","hi"])"), "text hi");
    EXPECT_EQ(read_block(R"(["text"])"), "invalid length 0, expected struct variant Block::Text with 1 element");
    EXPECT_EQ(read_block(R"({"type":"image","data":1})"), "other image");
    EXPECT_EQ(read_block(R"({"text":"hi"})"), "missing field `type`");
    EXPECT_EQ(read_block(R"({"type":1})"), "type: invalid type: integer `1`, expected variant identifier");
    EXPECT_EQ(read_block(R"([])"), "invalid length 0, expected internally tagged enum Block");
    EXPECT_EQ(read_block(R"("hi")"), R"(invalid type: string "hi", expected internally tagged enum Block)");
    EXPECT_EQ(read_block(R"({"type":"text"})"), "missing field `text`");
    // With a single known field the message reads "expected `text`" rather than "one of".
    EXPECT_EQ(read_block(R"({"type":"text","text":"a","x":0})"), "x: unknown field `x`, expected `text`");
}

}  // namespace
