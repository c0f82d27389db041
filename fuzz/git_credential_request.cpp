// The credential request git writes to both credential helpers, read from a file descriptor as the
// helpers read standard input: lines that are UTF-8 and not empty, then what each helper takes from
// them (the Nostr challenge and its method, the repository URL and its NIP-98 event; the host the
// bot token is offered to).
#include <zorv/git_credential/bot_token_helper.hpp>
#include <zorv/git_credential/credential_request.hpp>
#include <zorv/git_credential/nostr_helper.hpp>
#include <zorv/platform/unicode.hpp>
#include <zorv/platform/url.hpp>

#include "fuzz_support.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using namespace zorv;
using namespace zorv::git_credential;
using zorv::fuzz::check;

// The request as a file from its start: a pipe would need a second thread past 64 KiB.
int request_fd(const std::uint8_t* data, std::size_t size) {
    static const int fd = ::memfd_create("credential-request", 0);
    check(fd >= 0 && ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        check(n > 0);
        done += static_cast<std::size_t>(n);
    }
    check(::lseek(fd, 0, SEEK_SET) == 0);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto lines = read_credential_request(request_fd(data, size));
    check(lines.size() <= size);
    for (const auto& line : lines)
        check(!line.empty() && line.find('\n') == std::string::npos && platform::unicode::is_valid_utf8(line));

    const auto request = read_nostr_request(lines);
    if (request.challenge) {
        check(request.challenge->starts_with("Nostr "));
        if (const auto method = challenge_method(*request.challenge))
            check(*method == "GET" || *method == "POST" || *method == "PUT" || *method == "PATCH");
        if (request.protocol && request.host && request.path) {
            const std::string url_text = repository_url(*request.protocol, *request.host, *request.path);
            check(url_text.starts_with(*request.protocol + "://"));
            if (const auto url = platform::Url::parse(url_text)) {
                const auto event = build_http_auth_event(*url, "GET");
                check(event.kind == 27235 && event.content.empty() && event.tags.size() == 2);
            }
        }
    }

    const auto host = last_request_value(lines, "host");
    const auto protocol = last_request_value(lines, "protocol").value_or("https");
    if (host) {
        if (const auto relay = relay_url_host("wss://" + *host)) {
            check(!relay->host.empty() && relay->host.find_first_of("/?#@") == std::string::npos);
            check(std::ranges::none_of(relay->host, [](char c) { return c >= 'A' && c <= 'Z'; }));
            (void)credential_hosts_match(*host, relay->host, protocol);
        }
        check(credential_hosts_match(*host, "relay.example.com", protocol) ==
              credential_hosts_match("relay.example.com", *host, protocol));
    }
    return 0;
}
