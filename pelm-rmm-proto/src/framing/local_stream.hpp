// Unix-domain stream sockets on the asynchronous runtime: a connected stream
// (which is a reader and a writer at once, and can be split into two halves
// that work from different tasks), a connected pair (the in-process link),
// and a listening socket. The socket machinery stays behind this header.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-rmm-proto/src/framing/byte_stream.hpp"

namespace pelm_rmm_proto::framing {

using pelm_base::async::Executor;

class LocalStream final : public ByteReader, public ByteWriter {
 public:
  // Takes ownership of a connected stream socket's descriptor (made
  // non-blocking here).
  static std::expected<LocalStream, IoError> adopt(const Executor& ex, int fd);
  // Two connected ends, each with `buffer_bytes` of send and receive buffer
  // (0 leaves the system's sizes).
  static std::expected<std::pair<LocalStream, LocalStream>, IoError> pair(const Executor& ex,
                                                                          std::size_t buffer_bytes);
  // One connection attempt to the socket at `path` (no time limit of its
  // own; callers bound it). The path must fit a socket address.
  static Task<std::expected<LocalStream, IoError>> connect(std::string path);

  LocalStream(LocalStream&&) noexcept;
  LocalStream& operator=(LocalStream&&) noexcept;
  ~LocalStream() override;

  // The descriptor, for socket options (peer credentials); -1 once closed.
  int native_handle() const;
  bool is_open() const;
  void close();
  // Ends the sending direction (the peer reads end of stream) and keeps
  // the receiving one.
  void shutdown_send();

  // The stream as two objects over the same connection (the second on a
  // duplicate descriptor): the first for reading, the second for writing.
  // The connection closes when both are gone.
  std::expected<std::pair<LocalStream, LocalStream>, IoError> split() &&;

  Task<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) override;
  Task<std::expected<std::size_t, IoError>> write_some(
      std::span<const ConstBytes> buffers) override;

  struct Impl;

 private:
  friend class LocalListener;
  explicit LocalStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class LocalListener {
 public:
  // Binds and listens at `path` (the path must not exist).
  static std::expected<LocalListener, IoError> bind(const Executor& ex, std::string_view path,
                                                    int backlog = 128);
  // Takes ownership of a bound, listening socket's descriptor.
  static std::expected<LocalListener, IoError> adopt(const Executor& ex, int fd);

  LocalListener(LocalListener&&) noexcept;
  LocalListener& operator=(LocalListener&&) noexcept;
  ~LocalListener();

  int native_handle() const;
  void close();
  // The next connection.
  Task<std::expected<LocalStream, IoError>> accept();

  struct Impl;

 private:
  explicit LocalListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The longest socket path taken: the smaller socket address of the
// platforms the product runs on (104 bytes with its terminator), so that a
// path that works here works there.
inline constexpr std::size_t kMaxSocketPath = 103;

// Whether `path` fits the address of a Unix-domain socket: no NUL byte and
// at most 103 bytes.
bool socket_path_fits(std::string_view path);

}  // namespace pelm_rmm_proto::framing
