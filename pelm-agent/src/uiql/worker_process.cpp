#include "pelm-agent/src/uiql/worker_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <mutex>

#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/process/executable.hpp"

namespace pelm_agent {

namespace {

std::mutex g_mu;
bool g_recorded = false;
std::vector<std::string> g_base_args;
#ifdef PELM_TEST_HOOKS
std::string g_exe_override;
#endif

}  // namespace

void record_worker_base_args(std::vector<std::string> args) {
  std::lock_guard lock(g_mu);
  if (g_recorded) return;
  g_recorded = true;
  g_base_args = std::move(args);
}

std::vector<std::string> worker_base_args() {
  std::lock_guard lock(g_mu);
  return g_base_args;
}

#ifdef PELM_TEST_HOOKS
void set_worker_executable_for_tests(std::string path) {
  std::lock_guard lock(g_mu);
  g_exe_override = std::move(path);
}
#endif

std::expected<std::string, std::string> current_executable() {
#ifdef PELM_TEST_HOOKS
  {
    std::lock_guard lock(g_mu);
    if (!g_exe_override.empty()) return g_exe_override;
  }
#endif
  auto exe = pelm_base::process::running_executable();
  if (!exe) return std::unexpected(pelm_base::error::os_error_text(exe.error().code()));
  return exe->string();
}

struct AsyncPipe::Impl {
  explicit Impl(const pelm_base::async::Executor& ex) : sd(ex) {}
  boost::asio::posix::stream_descriptor sd;
};

AsyncPipe::AsyncPipe() = default;
AsyncPipe::AsyncPipe(AsyncPipe&&) noexcept = default;
AsyncPipe& AsyncPipe::operator=(AsyncPipe&&) noexcept = default;
AsyncPipe::~AsyncPipe() = default;

AsyncPipe AsyncPipe::open(const pelm_base::async::Executor& ex, pelm_base::process::Fd fd) {
  AsyncPipe p;
  if (!fd) return p;
  const int raw = fd.release();
  const int flags = ::fcntl(raw, F_GETFL);
  if (flags >= 0) (void)::fcntl(raw, F_SETFL, flags | O_NONBLOCK);
  p.impl_ = std::make_unique<Impl>(ex);
  boost::system::error_code ec;
  p.impl_->sd.assign(raw, ec);
  if (ec) {
    ::close(raw);
    p.impl_.reset();
  }
  return p;
}

void AsyncPipe::close() {
  if (!impl_) return;
  boost::system::error_code ec;
  impl_->sd.close(ec);
  impl_.reset();
}

namespace {
std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return pelm_base::error::os_error_text(ec.value());
  }
  return ec.message();
}
}  // namespace

pelm_base::async::Task<std::expected<std::size_t, std::string>> AsyncPipe::read_some(
    std::span<unsigned char> buf) {
  if (!impl_) co_return std::unexpected(pelm_base::error::os_error_text(EBADF));
  boost::system::error_code ec;
  auto token =
      boost::asio::redirect_error(boost::asio::use_awaitable_t<pelm_base::async::Executor>(), ec);
  const std::size_t n =
      co_await impl_->sd.async_read_some(boost::asio::buffer(buf.data(), buf.size()), token);
  if (ec == boost::asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(error_text(ec));
  co_return n;
}

pelm_base::async::Task<std::expected<std::size_t, std::string>> AsyncPipe::write_some(
    std::span<const unsigned char> buf) {
  if (!impl_) co_return std::unexpected(pelm_base::error::os_error_text(EBADF));
  boost::system::error_code ec;
  auto token =
      boost::asio::redirect_error(boost::asio::use_awaitable_t<pelm_base::async::Executor>(), ec);
  const std::size_t n =
      co_await impl_->sd.async_write_some(boost::asio::buffer(buf.data(), buf.size()), token);
  if (ec) co_return std::unexpected(error_text(ec));
  co_return n;
}

pelm_base::async::Task<std::expected<bool, std::string>> read_exact(AsyncPipe& pipe,
                                                                    std::span<unsigned char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await pipe.read_some(buf.subspan(got));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return false;
    got += *n;
  }
  co_return true;
}

pelm_base::async::Task<std::expected<void, std::string>> write_all(
    AsyncPipe& pipe, std::span<const unsigned char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = co_await pipe.write_some(bytes.subspan(done));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(std::string("failed to write whole buffer"));
    done += *n;
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace pelm_agent
