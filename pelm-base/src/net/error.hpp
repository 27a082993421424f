// The error of the network clients (HTTP and WebSocket).
//
// Texts never carry the URL, the host or any header: callers show and log
// them as they are, and a URL may hold ids or tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelm_base::net {

enum class ErrorKind : std::uint8_t {
  InvalidUrl,     // the URL does not parse or names a scheme the client does not speak
  InvalidHeader,  // a header name or value that cannot be sent
  Resolve,        // the host name did not resolve
  Connect,        // TCP connection failed
  Tls,            // TLS handshake or certificate check failed
  Timeout,        // a connect or total time limit passed
  Io,             // the connection failed while sending or receiving
  Protocol,       // the peer broke HTTP or WebSocket framing
  TooLarge,       // an answer body or message above the limit
  Upgrade,        // the server declined the WebSocket upgrade
  Closed,         // the WebSocket is closed
  Config,         // the client could not be built (for example an unreadable CA file)
};

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind() const { return kind_; }
  bool is_timeout() const { return kind_ == ErrorKind::Timeout; }
  const std::string& message() const { return message_; }
  std::string to_string() const { return message_; }

  bool operator==(const Error&) const = default;

 private:
  ErrorKind kind_ = ErrorKind::Io;
  std::string message_;
};

// The capacity error for a message or text above a limit:
// "message too long: 1048577 > 1048576".
Error message_too_long(std::size_t size, std::size_t limit);

}  // namespace pelm_base::net
