#pragma once

// A TLS client session over memory buffers: the caller carries the encrypted bytes
// between the engine and the connection, so reads and writes stay non-blocking steps
// that the caller controls (the privacy gate polls each write step under its lock).
// Linux: OpenSSL 3. Windows: SChannel.
//
// Every session of the process shares one client configuration, built on first use:
// TLS 1.2 and 1.3 only, the library's default suites and groups, session resumption in
// memory, no client certificate, no ALPN, SNI only for a DNS name. The server's chain is
// not judged by the engine: the handshake stops at NeedVerification, the caller runs the
// blocking check (certificate_chain.hpp) off the runtime's workers and hands the verdict
// back with `set_verdict`.
//
//   engine->feed(bytes_from_socket);
//   auto progress = engine->handshake();   // then send engine->output()

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zarn::platform {

using DerCertificate = std::vector<std::uint8_t>;

class TlsEngine {
 public:
  enum class Progress : std::uint8_t {
    NeedInput,         // feed more bytes from the server, then call handshake() again
    NeedVerification,  // check peer_chain(), then set_verdict() and handshake() again
    Done,              // the session is open; nothing has been written on it
  };

  struct Decrypted {
    std::size_t bytes = 0;
    bool closed = false;  // the server ended the session (close_notify)
    // bytes == 0 and !closed: more input is needed.
  };

  virtual ~TlsEngine() = default;

  // Advances the handshake with the bytes fed so far; output may then hold bytes to send.
  // A failure (handshake, certificate verdict, protocol) is final.
  [[nodiscard]] virtual core::Result<Progress> handshake() = 0;
  // The server's certificate chain as it sent it, leaf first (DER). Valid at
  // NeedVerification.
  virtual std::vector<DerCertificate> peer_chain() const = 0;
  // The verdict of the check of peer_chain(); a failure fails the handshake with it.
  virtual void set_verdict(core::Result<> verdict) = 0;

  // Bytes received from the server.
  virtual void feed(std::span<const std::uint8_t> bytes) = 0;
  // Encrypts application data into the output. Only once the handshake is Done.
  [[nodiscard]] virtual core::Result<> encrypt(std::span<const std::uint8_t> plain) = 0;
  // Decrypts what has been fed into `into`.
  [[nodiscard]] virtual core::Result<Decrypted> decrypt(std::span<std::uint8_t> into) = 0;

  // Bytes to send to the server, in order, until consumed. Valid until the next call of
  // any other member.
  virtual std::span<const std::uint8_t> output() const = 0;
  // The first `count` bytes of output() were sent.
  virtual void consume_output(std::size_t count) = 0;
};

// A client session for `server_name` (a DNS name or an IP address; an IP address sends no
// SNI). Fails with "invalid dns name" for text that is neither, or with the error of
// building the shared configuration (outermost context names the protocol-version
// set-up). Never blocks.
[[nodiscard]] core::Result<std::unique_ptr<TlsEngine>> make_tls_client(
    std::string_view server_name);

}  // namespace zarn::platform
