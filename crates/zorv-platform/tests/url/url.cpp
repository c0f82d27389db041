/*
 * Tests Url::parse and its accessors in two ways: rows of a JSON data file holding another
 * implementation's results, and a hand-written table of host, port and serialisation cases. Every
 * accepted input must also reparse from its href to the same href. Further tests read the
 * components and origin of single URLs and check default_port and the scheme and slash mapping of
 * relay_http_base_url.
 */
#include <zorv/platform/json.hpp>
#include <zorv/platform/url.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace zorv::platform;

// testing/data/whatwg-url.json holds inputs and what Node's URL class (an independent
// implementation of the WHATWG URL Standard) makes of them. To add a case, add {"input": ...} to
// the file and regenerate the expectations with:
//   node -e 'const fs=require("fs"),f=process.argv[1];const rows=JSON.parse(fs.readFileSync(f)).map(({input})=>
//     {try{const u=new URL(input);return {input,href:u.href,hostname:u.hostname,port:u.port}}
//      catch{return {input,failure:true}}});fs.writeFileSync(f,"[\n"+rows.map(r=>JSON.stringify(r)).join(",\n")+"\n]\n")'
//     testing/data/whatwg-url.json
TEST(Url, AgreesWithAnIndependentImplementationOfTheStandard) {
    std::ifstream in(std::string(ZORV_TESTDATA_DIR) + "/whatwg-url.json");
    std::stringstream text;
    text << in.rdbuf();
    auto rows = json::parse(text.str());
    ASSERT_TRUE(rows) << rows.error().message;
    // A floor on the row count makes a missing, truncated or wrong data file fail rather than pass
    // on a few rows.
    ASSERT_GE(rows->as_array().size(), 60u);
    for (const auto& row : rows->as_array()) {
        const auto& r = row.as_object();
        const std::string input(r.at("input").as_string());
        SCOPED_TRACE(input);
        auto u = Url::parse(input);
        if (r.contains("failure")) {
            // The message after << is built only when the expectation fails, that is when u does
            // hold a value, so u->href() is read only then.
            EXPECT_FALSE(u.has_value()) << u->href();
            continue;
        }
        ASSERT_TRUE(u.has_value()) << u.error().message;
        EXPECT_EQ(u->href(), r.at("href").as_string());
        EXPECT_EQ(u->host().value_or(""), r.at("hostname").as_string());
        // The other implementation gives an empty hostname when there is no host, and an empty
        // port when there is none or it equals the scheme's default, so both absent cases map to
        // "" here.
        EXPECT_EQ(u->port() ? std::to_string(*u->port()) : "", r.at("port").as_string());
        EXPECT_EQ(Url::parse(u->href()).value().href(), u->href());
    }
}

// One hand-written case; in the failing rows host and port are unused.
struct UrlCase {
    std::string_view input;
    std::string_view href;     // empty: must fail
    std::string_view host;     // "-" for no host
    int port;                  // -1 for none
};

constexpr UrlCase kUrls[] = {
    {"wss://Relay.Example.COM/", "wss://relay.example.com/", "relay.example.com", -1},
    {"wss://relay.example.com:443", "wss://relay.example.com/", "relay.example.com", -1},
    {"ws://relay.example.com:443/x", "ws://relay.example.com:443/x", "relay.example.com", 443},
    {"ws://relay.example.com:80/", "ws://relay.example.com/", "relay.example.com", -1},
    {"wss://relay.example.com:80/", "wss://relay.example.com:80/", "relay.example.com", 80},
    {"HTTPS://example.com:0443/", "https://example.com/", "example.com", -1},
    {"http://example.com:80", "http://example.com/", "example.com", -1},
    {"http://localhost:3000", "http://localhost:3000/", "localhost", 3000},
    {"ws://[::1]:7777", "ws://[::1]:7777/", "[::1]", 7777},
    {"http://[0:0:0:0:0:FFFF:7f00:1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]", -1},
    {"http://[2001:db8:0:0:1:0:0:1]", "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]", -1},
    {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/", "[1::2:0:0:3:0]", -1},
    {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", -1},
    {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1", -1},
    {"http://192.168.0.010/", "http://192.168.0.8/", "192.168.0.8", -1},
    {"https://example.com:8443/a/./b/../c?q=1#f", "https://example.com:8443/a/c?q=1#f", "example.com", 8443},
    {"https://example.com/a/..", "https://example.com/", "example.com", -1},
    {"https://example.com/a/%2E%2e/b", "https://example.com/b", "example.com", -1},
    {"https://User:Pw@Host/", "https://User:Pw@host/", "host", -1},
    {"https://example.com/a b?c d", "https://example.com/a%20b?c%20d", "example.com", -1},
    {"  https://exa\tmple.com/\n ", "https://example.com/", "example.com", -1},
    {"https:\\\\example.com\\a\\b", "https://example.com/a/b", "example.com", -1},
    {"https:example.com", "https://example.com/", "example.com", -1},
    {"https://example.com?", "https://example.com/?", "example.com", -1},
    {"https://example.com/é", "https://example.com/%C3%A9", "example.com", -1},
    {"data:text/plain,Hello%20World", "data:text/plain,Hello%20World", "-", -1},
    {"DATA:,x", "data:,x", "-", -1},
    {"mailto:User@Example.com", "mailto:User@Example.com", "-", -1},
    {"git://Host.Example:9418/x", "git://Host.Example:9418/x", "Host.Example", 9418},
    {"http://256.256.256.256/", "", "", 0},
    {"http://1.2.3.4.5/", "", "", 0},
    {"http://exa mple.com/", "", "", 0},
    {"http://example.com:65536/", "", "", 0},
    {"https://", "", "", 0},
    {"https://bücher.de/", "https://xn--bcher-kva.de/", "xn--bcher-kva.de", -1},
    {"/relative/path", "", "", 0},
    {"", "", "", 0},
};

// A port equal to the scheme's default is dropped: wss on 443 and ws on 80 give no port, while ws
// on 443, wss on 80 and the leading-zero 0443 on https, which is read as 443 and dropped, show
// that the default depends on the scheme.
TEST(Url, WhatwgHostPortAndSerialisation) {
    for (const auto& c : kUrls) {
        SCOPED_TRACE(c.input);
        auto u = Url::parse(c.input);
        if (c.href.empty()) {
            EXPECT_FALSE(u.has_value()) << u->href();
            continue;
        }
        ASSERT_TRUE(u.has_value()) << u.error().message;
        EXPECT_EQ(u->href(), c.href);
        if (c.host == "-") {
            EXPECT_FALSE(u->host().has_value());
        } else {
            EXPECT_EQ(u->host().value_or("<none>"), c.host);
        }
        EXPECT_EQ(u->port() ? int(*u->port()) : -1, c.port);
        // Serialising is stable: the href parses to itself.
        EXPECT_EQ(Url::parse(u->href()).value().href(), u->href());
    }
}

// For wss on 443, port_or_default still gives 443, while host_and_port and origin omit the default
// port and lowercase the host; port 3000 is not a default and stays. A data URL's origin is the
// string "null", a URL without '?' has no query, and a special URL with an empty path gets "/".
TEST(Url, ComponentsAndOrigin) {
    auto u = Url::parse("wss://Relay.Example.com:443/path?x=1#top").value();
    EXPECT_EQ(u.scheme(), "wss");
    EXPECT_TRUE(u.is_special());
    EXPECT_EQ(u.port_or_default(), 443);
    EXPECT_EQ(u.host_and_port(), "relay.example.com");
    EXPECT_EQ(u.path(), "/path");
    EXPECT_EQ(u.query(), "x=1");
    EXPECT_EQ(u.fragment(), "top");
    EXPECT_EQ(u.origin(), "wss://relay.example.com");
    auto local = Url::parse("http://127.0.0.1:3000").value();
    EXPECT_EQ(local.origin(), "http://127.0.0.1:3000");
    EXPECT_EQ(local.host_and_port(), "127.0.0.1:3000");
    EXPECT_EQ(local.query(), std::nullopt);
    EXPECT_EQ(Url::parse("data:,x").value().origin(), "null");
    EXPECT_EQ(Url::parse("https://h").value().path(), "/");
    EXPECT_EQ(default_port("ws"), 80);
    EXPECT_EQ(default_port("https"), 443);
    EXPECT_EQ(default_port("data"), std::nullopt);
}

TEST(RelayHttpBaseUrl, MapsSchemesAndTrailingSlashes) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"wss://relay.example.com/", "https://relay.example.com"},
        {"ws://localhost:3000", "http://localhost:3000"},
        {"wss://relay.example.com/ws//", "https://relay.example.com/ws"},
        {"wss://", "https:"},
        {"WSS://Relay.Example.com/", "WSS://Relay.Example.com"},
        {"https://already.example/", "https://already.example"},
        {"relay.example.com///", "relay.example.com"},
        {"ws://a/?next=wss://b/", "http://a/?next=https://b"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(relay_http_base_url(in), out);
    }
}
