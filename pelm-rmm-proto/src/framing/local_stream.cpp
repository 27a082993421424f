#include "pelm-rmm-proto/src/framing/local_stream.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "pelm-base/src/secret/secret.hpp"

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

// A read of fewer bytes than this (a frame's length prefix, a small body)
// takes what the socket holds, up to this much, into the stream's own
// buffer, so that a whole small frame costs one system call.
constexpr std::size_t kReadAhead = 16384;

struct LocalStream::Impl {
  explicit Impl(Socket s) : socket(std::move(s)) {}
  ~Impl() { wipe_ahead(); }

  // Wipes what the read-ahead buffer held (frames may carry secrets).
  void wipe_ahead() {
    if (!ahead.empty()) pelm_base::secret::secure_zero(ahead.data(), ahead.size());
    ahead_begin = ahead_end = 0;
  }
  std::size_t take_ahead(std::span<std::uint8_t> buffer) {
    const std::size_t n = std::min(buffer.size(), ahead_end - ahead_begin);
    std::memcpy(buffer.data(), ahead.data() + ahead_begin, n);
    ahead_begin += n;
    if (ahead_begin == ahead_end) {
      pelm_base::secret::secure_zero(ahead.data(), ahead_end);
      ahead_begin = ahead_end = 0;
    }
    return n;
  }

  Socket socket;
  std::vector<std::uint8_t> ahead;
  std::size_t ahead_begin = 0;
  std::size_t ahead_end = 0;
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

// Reads and writes go to the socket directly first and wait for readiness
// only when it would block: an operation that can complete at once then
// costs one system call and no trip through the reactor and the scheduler's
// queue (a wake-up of another thread, under load often the larger part of a
// round trip).
Task<std::expected<std::size_t, IoError>> LocalStream::read_some(std::span<std::uint8_t> buffer) {
  if (!is_open()) co_return std::unexpected(IoError::from_errno(EBADF));
  Impl& impl = *impl_;
  if (impl.ahead_end > impl.ahead_begin) co_return impl.take_ahead(buffer);
  if (buffer.empty()) co_return std::size_t{0};
  const bool through_ahead = buffer.size() < kReadAhead;
  if (through_ahead && impl.ahead.empty()) impl.ahead.resize(kReadAhead);
  for (;;) {
    const int fd = impl.socket.native_handle();
    const ssize_t n = through_ahead ? ::recv(fd, impl.ahead.data(), impl.ahead.size(), MSG_DONTWAIT)
                                    : ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      if (!through_ahead) co_return static_cast<std::size_t>(n);
      impl.ahead_begin = 0;
      impl.ahead_end = static_cast<std::size_t>(n);
      co_return impl.take_ahead(buffer);
    }
    if (n == 0) co_return std::size_t{0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return std::unexpected(IoError::from_errno(errno));
    auto [ec] = co_await impl.socket.async_wait(Socket::wait_read, kAwait);
    throw_if_aborted(ec);
    if (ec) co_return std::unexpected(from_asio(ec));
    if (!is_open()) co_return std::unexpected(IoError::from_errno(EBADF));
  }
}

Task<std::expected<std::size_t, IoError>> LocalStream::write_some(
    std::span<const ConstBytes> buffers) {
  if (!is_open()) co_return std::unexpected(IoError::from_errno(EBADF));
  std::array<iovec, 8> small{};
  std::vector<iovec> large;
  std::span<iovec> iov;
  if (buffers.size() <= small.size()) {
    iov = std::span<iovec>(small.data(), buffers.size());
  } else {
    large.resize(buffers.size());
    iov = large;
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    iov[i].iov_base = const_cast<std::uint8_t*>(buffers[i].data());
    iov[i].iov_len = buffers[i].size();
    total += buffers[i].size();
  }
  if (total == 0) co_return std::size_t{0};
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = std::min<std::size_t>(iov.size(), IOV_MAX);
  for (;;) {
    const ssize_t n = ::sendmsg(impl_->socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return std::unexpected(IoError::from_errno(errno));
    auto [ec] = co_await impl_->socket.async_wait(Socket::wait_write, kAwait);
    throw_if_aborted(ec);
    if (ec) co_return std::unexpected(from_asio(ec));
    if (!is_open()) co_return std::unexpected(IoError::from_errno(EBADF));
  }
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
