#include "pelm-rmm-proto/src/framing/local_stream.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <vector>

namespace pelm_rmm_proto::framing {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;
using Socket = asio::basic_stream_socket<Protocol, Executor>;
using Acceptor = asio::basic_socket_acceptor<Protocol, Executor>;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable_t<Executor>{});

// An operation stopped because its task was aborted ends the task as
// cancelled (the exception unwinds it), rather than looking like an I/O
// failure that the task would go on to handle.
void throw_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

IoError from_asio(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return IoError::eof();
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return IoError::from_errno(ec.value());
  }
  return IoError::custom(IoError::Kind::other, ec.message());
}

// A socket address for `path`, or invalid input.
std::expected<Protocol::endpoint, IoError> endpoint_for(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(IoError::custom(IoError::Kind::invalid_input,
                                           "paths must not contain interior null bytes"));
  }
  if (path.size() > kMaxSocketPath) {
    return std::unexpected(
        IoError::custom(IoError::Kind::invalid_input, "path must be shorter than SUN_LEN"));
  }
  return Protocol::endpoint(path);
}

}  // namespace

bool socket_path_fits(std::string_view path) {
  return path.find('\0') == std::string_view::npos && path.size() <= kMaxSocketPath;
}

struct LocalStream::Impl {
  explicit Impl(Socket s) : socket(std::move(s)) {}
  Socket socket;
};

LocalStream::LocalStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalStream::LocalStream(LocalStream&&) noexcept = default;
LocalStream& LocalStream::operator=(LocalStream&&) noexcept = default;
LocalStream::~LocalStream() = default;

std::expected<LocalStream, IoError> LocalStream::adopt(const Executor& ex, int fd) {
  Socket socket(ex);
  boost::system::error_code ec;
  socket.assign(Protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(from_asio(ec));
  }
  socket.non_blocking(true, ec);
  if (ec) return std::unexpected(from_asio(ec));
  return LocalStream(std::make_unique<Impl>(std::move(socket)));
}

std::expected<std::pair<LocalStream, LocalStream>, IoError> LocalStream::pair(
    const Executor& ex, std::size_t buffer_bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  if (buffer_bytes > 0) {
    const int size = static_cast<int>(buffer_bytes);
    for (int fd : fds) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
  }
  auto a = adopt(ex, fds[0]);
  if (!a) {
    ::close(fds[1]);
    return std::unexpected(a.error());
  }
  auto b = adopt(ex, fds[1]);
  if (!b) return std::unexpected(b.error());
  return std::pair<LocalStream, LocalStream>(std::move(*a), std::move(*b));
}

Task<std::expected<LocalStream, IoError>> LocalStream::connect(std::string path) {
  auto ep = endpoint_for(path);
  if (!ep) co_return std::unexpected(ep.error());
  const Executor ex = co_await pelm_base::async::current_executor;
  Socket socket(ex);
  boost::system::error_code ec;
  socket.open(Protocol(), ec);
  if (ec) co_return std::unexpected(from_asio(ec));
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  auto [cec] = co_await socket.async_connect(*ep, kAwait);
  throw_if_aborted(cec);
  if (cec) co_return std::unexpected(from_asio(cec));
  co_return LocalStream(std::make_unique<Impl>(std::move(socket)));
}

int LocalStream::native_handle() const {
  return impl_ && impl_->socket.is_open() ? impl_->socket.native_handle() : -1;
}

bool LocalStream::is_open() const { return impl_ && impl_->socket.is_open(); }

void LocalStream::close() {
  if (!impl_) return;
  boost::system::error_code ec;
  impl_->socket.close(ec);
}

void LocalStream::shutdown_send() {
  if (!impl_) return;
  boost::system::error_code ec;
  impl_->socket.shutdown(Socket::shutdown_send, ec);
}

std::expected<std::pair<LocalStream, LocalStream>, IoError> LocalStream::split() && {
  if (!is_open()) return std::unexpected(IoError::from_errno(EBADF));
  const int dup = ::fcntl(impl_->socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(IoError::from_errno(errno));
  auto writer = adopt(impl_->socket.get_executor(), dup);
  if (!writer) return std::unexpected(writer.error());
  return std::pair<LocalStream, LocalStream>(std::move(*this), std::move(*writer));
}

Task<std::expected<std::size_t, IoError>> LocalStream::read_some(std::span<std::uint8_t> buffer) {
  if (!is_open()) co_return std::unexpected(IoError::from_errno(EBADF));
  auto [ec, n] =
      co_await impl_->socket.async_read_some(asio::buffer(buffer.data(), buffer.size()), kAwait);
  throw_if_aborted(ec);
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(from_asio(ec));
  co_return n;
}

Task<std::expected<std::size_t, IoError>> LocalStream::write_some(
    std::span<const ConstBytes> buffers) {
  if (!is_open()) co_return std::unexpected(IoError::from_errno(EBADF));
  std::array<asio::const_buffer, 4> small;
  std::vector<asio::const_buffer> large;
  std::size_t n = 0;
  if (buffers.size() <= small.size()) {
    for (const auto& b : buffers) small[n++] = asio::const_buffer(b.data(), b.size());
  } else {
    for (const auto& b : buffers) large.emplace_back(b.data(), b.size());
  }
  if (large.empty()) {
    auto [ec, written] = co_await impl_->socket.async_write_some(
        std::span<const asio::const_buffer>(small.data(), n), kAwait);
    throw_if_aborted(ec);
    if (ec) co_return std::unexpected(from_asio(ec));
    co_return written;
  }
  auto [ec, written] = co_await impl_->socket.async_write_some(large, kAwait);
  throw_if_aborted(ec);
  if (ec) co_return std::unexpected(from_asio(ec));
  co_return written;
}

struct LocalListener::Impl {
  explicit Impl(Acceptor a) : acceptor(std::move(a)) {}
  Acceptor acceptor;
};

LocalListener::LocalListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalListener::LocalListener(LocalListener&&) noexcept = default;
LocalListener& LocalListener::operator=(LocalListener&&) noexcept = default;
LocalListener::~LocalListener() = default;

std::expected<LocalListener, IoError> LocalListener::bind(const Executor& ex, std::string_view path,
                                                          int backlog) {
  auto ep = endpoint_for(path);
  if (!ep) return std::unexpected(ep.error());
  Acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(Protocol(), ec);
  if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) acceptor.bind(*ep, ec);
  if (!ec) acceptor.listen(backlog, ec);
  if (ec) return std::unexpected(from_asio(ec));
  return LocalListener(std::make_unique<Impl>(std::move(acceptor)));
}

std::expected<LocalListener, IoError> LocalListener::adopt(const Executor& ex, int fd) {
  Acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(Protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(from_asio(ec));
  }
  return LocalListener(std::make_unique<Impl>(std::move(acceptor)));
}

int LocalListener::native_handle() const {
  return impl_ && impl_->acceptor.is_open() ? impl_->acceptor.native_handle() : -1;
}

void LocalListener::close() {
  if (!impl_) return;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

Task<std::expected<LocalStream, IoError>> LocalListener::accept() {
  if (!impl_ || !impl_->acceptor.is_open()) co_return std::unexpected(IoError::from_errno(EBADF));
  for (;;) {
    auto [ec, socket] = co_await impl_->acceptor.async_accept(kAwait);
    throw_if_aborted(ec);
    // A connection that was reset before it was taken is no failure of the
    // listener; take the next one.
    if (ec == asio::error::connection_aborted) continue;
    if (ec) co_return std::unexpected(from_asio(ec));
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    co_return LocalStream(std::make_unique<LocalStream::Impl>(Socket(std::move(socket))));
  }
}

}  // namespace pelm_rmm_proto::framing
