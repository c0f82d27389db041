// The one error of resolving the service's configuration.
#pragma once

#include <string>

namespace zorv::acp {

enum class ConfigErrorKind { KeyParse, MissingCredentials, UnresolvedPrincipal, Io, ConfigFile };

struct ConfigError {
    ConfigErrorKind kind;
    std::string detail;  // the key parser's or the I/O error's text, or the ConfigFile message

    static ConfigError key_parse(std::string e) { return {ConfigErrorKind::KeyParse, std::move(e)}; }
    static ConfigError missing_credentials() { return {ConfigErrorKind::MissingCredentials, {}}; }
    static ConfigError unresolved_principal() { return {ConfigErrorKind::UnresolvedPrincipal, {}}; }
    static ConfigError io(std::string e) { return {ConfigErrorKind::Io, std::move(e)}; }
    static ConfigError config_file(std::string m) { return {ConfigErrorKind::ConfigFile, std::move(m)}; }
    friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

// The display text, as users see it.
std::string format_config_error(const ConfigError& e);
inline std::string to_string(const ConfigError& e) { return format_config_error(e); }
// "KeyParse", "MissingCredentials", ...
const char* diagnostic_name(ConfigErrorKind k);

}  // namespace zorv::acp
