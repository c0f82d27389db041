// The OpenSSL side of TlsContext, shared by the HTTP and WebSocket sources.
#pragma once

#include <zorv/platform/crypto.hpp>
#include <zorv/platform/error.hpp>
#include <zorv/platform/tls.hpp>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace zorv::platform {

struct TlsContext::Impl {
    explicit Impl(boost::asio::ssl::context::method m) : ctx(m) {}
    boost::asio::ssl::context ctx;
    // Reading the system store is most of a client's start-up cost, and many runs never open a
    // TLS connection: it is read on the first handshake, once (see load_trust_anchors).
    bool wants_system_store = false;
    std::once_flag system_store_once;
    std::optional<Error> system_store_error;
    std::atomic<bool> system_store_settled{false};  // set once the first load has ended
};

// Reads the system trust anchors into a client context the first time it is called for it; later
// calls give the first call's outcome. Call before any handshake with the context. The first call
// reads and parses the store's files: make it on the blocking pool.
Result<void> load_trust_anchors(const TlsContext& context);
// Whether load_trust_anchors has nothing left to read (it then answers at once).
bool trust_anchors_settled(const TlsContext& context);

// SNI (for names, not IP literals) and host-name or IP verification of the peer certificate.
Result<void> prepare_client_ssl(SSL* ssl, const std::string& host);

// Details for a failed handshake: the certificate verification result when that failed.
std::string handshake_failure_text(SSL* ssl, const std::string& what);
// What kind of TLS failure a failed client handshake was (call before handshake_failure_text).
TlsFailureKind classify_handshake_failure(SSL* ssl, const boost::system::error_code& ec);

// The client context for `settings`, or the process-wide default's.
Result<TlsContext> client_context_for(const std::optional<TlsSettings>& settings);

}  // namespace zorv::platform
