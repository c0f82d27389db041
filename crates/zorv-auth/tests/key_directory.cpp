/*
 * Table-driven test of device_key_directory. Each case feeds a map of environment variables to the
 * function through a lookup callback, then checks either the resolved directory or the "no local
 * data directory" error.
 */
#include <zorv/auth/key_directory.hpp>

#include <gtest/gtest.h>

#include <map>

namespace zorv::auth {
namespace {

TEST(KeyDirectory, PicksTheFirstUsableBase) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::string expected;  // empty: none resolves
    };
    // The rows fix the order: LOCALAPPDATA, then XDG_DATA_HOME, then HOME plus .local/share. A
    // value that is empty or relative ("rel", "x", "h") is passed over, so HOME "h" with an empty
    // XDG_DATA_HOME resolves nothing.
    const Case cases[] = {
        {{{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/l/zorv/device-keys"},
        {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/zorv/device-keys"},
        {{{"LOCALAPPDATA", "rel"}, {"XDG_DATA_HOME", "/x"}}, "/x/zorv/device-keys"},
        {{{"XDG_DATA_HOME", "x"}, {"HOME", "/h"}}, "/h/.local/share/zorv/device-keys"},
        {{{"HOME", "/h"}}, "/h/.local/share/zorv/device-keys"},
        {{{"HOME", ""}}, ""},
        {{{"HOME", "h"}, {"XDG_DATA_HOME", ""}}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // A name missing from the map gives nullopt, which differs from a variable set to the
        // empty string.
        auto lookup = [&](const std::string& name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        auto dir = device_key_directory(lookup);
        if (c.expected.empty()) {
            ASSERT_FALSE(dir.has_value());
            EXPECT_EQ(to_string(dir.error()), "device key store: no local data directory");
        } else {
            ASSERT_TRUE(dir.has_value());
            EXPECT_EQ(dir->string(), c.expected);
        }
    }
}

}  // namespace
}  // namespace zorv::auth
