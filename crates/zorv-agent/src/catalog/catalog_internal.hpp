// Pieces the catalog sources share.
#pragma once

#include <zorv/platform/http.hpp>
#include <zorv/platform/secret.hpp>

#include <string>
#include <string_view>

namespace zorv::agent::detail {

// "Authorization: Bearer <token>"; the header wipes its value when released.
void set_bearer(platform::HttpHeaders& headers, const platform::SecretString& token);

// The text without a trailing piece that begins the token: what a read cut short left of it
// would otherwise outlive the redaction of whole occurrences.
std::string drop_cut_token(std::string body, std::string_view token);

}  // namespace zorv::agent::detail
