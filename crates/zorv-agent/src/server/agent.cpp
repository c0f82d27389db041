// The pieces of the agent's state every handler shares: identifiers and the outbound queue.
#include <zorv/agent/server/agent.hpp>

#include <zorv/platform/crypto.hpp>
#include <zorv/platform/encoding.hpp>

#include <boost/json.hpp>

namespace zorv::agent {

namespace json = boost::json;

// Hex-encodes 8 random bytes into 16 characters; an RNG failure comes back as error text.
std::expected<std::string, std::string> random_hex_id() {
    auto bytes = platform::random_array<8>();
    if (!bytes) return std::unexpected("rng: getrandom failed: " + bytes.error().message);
    return platform::hex_encode(platform::ByteView(bytes->data(), bytes->size()));
}

asio::awaitable<void> send_outbound_message(OutboundSender& tx, json::value message) {
    co_await tx.send(std::move(message));
}

// Builds the error message before returning the awaitable, so the awaitable holds its own message
// and not the caller's id.
asio::awaitable<void> send_error_response(OutboundSender& tx, const json::value& id, std::int32_t code,
                                          std::string_view message) {
    return send_outbound_message(tx, build_error_response(id, code, message));
}

}  // namespace zorv::agent
