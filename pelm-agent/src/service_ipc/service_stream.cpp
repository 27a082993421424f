#include "pelm-agent/src/service_ipc/service_stream.hpp"

#include <array>
#include <chrono>

#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-rmm-proto/src/framing/framing.hpp"

namespace pelm_agent::service_ipc {

namespace async = pelm_base::async;
namespace framing = pelm_rmm_proto::framing;
using Kind = IoError::Kind;

namespace {

IoError length_error(std::size_t n, Kind kind) {
  return IoError::custom(
      kind, "IPC frame length " + std::to_string(n) + " outside 1.." + std::to_string(kMaxFrame));
}

}  // namespace

struct ServiceReader::State {
  explicit State(LocalStream s) : stream(std::move(s)) {}
  LocalStream stream;
  async::AsyncMutex busy;
};

ServiceReader::ServiceReader(LocalStream stream)
    : st_(std::make_unique<State>(std::move(stream))) {}
ServiceReader::ServiceReader(ServiceReader&&) noexcept = default;
ServiceReader& ServiceReader::operator=(ServiceReader&&) noexcept = default;
ServiceReader::~ServiceReader() = default;

Task<std::expected<std::string, IoError>> ServiceReader::read_frame() {
  auto guard = co_await st_->busy.lock();
  std::array<std::uint8_t, 4> prefix{};
  if (auto r = co_await framing::read_exact(st_->stream, prefix, false); !r) {
    co_return std::unexpected(r.error());
  }
  const std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                          (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (n == 0 || n > kMaxFrame) co_return std::unexpected(length_error(n, Kind::invalid_data));
  std::string body(n, '\0');
  auto bytes = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(body.data()), n);
  if (auto r = co_await framing::read_exact(st_->stream, bytes, true); !r) {
    co_return std::unexpected(r.error());
  }
  const std::size_t valid = pelm_base::text::valid_utf8_prefix(body);
  if (valid != body.size()) {
    co_return std::unexpected(IoError::custom(
        Kind::invalid_data,
        "IPC frame not UTF-8: invalid utf-8 sequence from index " + std::to_string(valid)));
  }
  co_return body;
}

struct ServiceWriter::State {
  explicit State(LocalStream s) : stream(std::move(s)) {}
  LocalStream stream;
  async::AsyncMutex busy;
};

ServiceWriter::ServiceWriter(LocalStream stream)
    : st_(std::make_unique<State>(std::move(stream))) {}
ServiceWriter::ServiceWriter(ServiceWriter&&) noexcept = default;
ServiceWriter& ServiceWriter::operator=(ServiceWriter&&) noexcept = default;
ServiceWriter::~ServiceWriter() = default;

Task<std::expected<void, IoError>> ServiceWriter::write_frame(std::string_view text) {
  if (text.empty() || text.size() > kMaxFrame) {
    co_return std::unexpected(length_error(text.size(), Kind::invalid_input));
  }
  auto guard = co_await st_->busy.lock();
  const auto n = static_cast<std::uint32_t>(text.size());
  const std::array<std::uint8_t, 4> prefix{
      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  const std::array<framing::ConstBytes, 2> parts{
      framing::ConstBytes(prefix),
      framing::ConstBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())};
  co_return co_await framing::write_all(st_->stream, parts);
}

std::expected<std::pair<ServiceReader, ServiceWriter>, IoError> ServiceStream::split() && {
  auto halves = std::move(stream_).split();
  if (!halves) return std::unexpected(halves.error());
  return std::pair<ServiceReader, ServiceWriter>(ServiceReader(std::move(halves->first)),
                                                 ServiceWriter(std::move(halves->second)));
}

Task<std::expected<ServiceStream, IoError>> connect(std::string path) {
  using namespace std::chrono_literals;
  if (path.find('\0') != std::string::npos) {
    co_return std::unexpected(
        IoError::custom(Kind::invalid_input, "paths must not contain interior null bytes"));
  }
  if (!framing::socket_path_fits(path)) {
    co_return std::unexpected(
        IoError::custom(Kind::invalid_input, "path must be shorter than SUN_LEN"));
  }
  auto attempt = co_await async::timeout(10s, LocalStream::connect(std::move(path)));
  if (!attempt)
    co_return std::unexpected(IoError::custom(Kind::timed_out, "service connect timed out"));
  if (!*attempt) co_return std::unexpected(attempt->error());
  co_return ServiceStream::unix_socket(std::move(**attempt));
}

}  // namespace pelm_agent::service_ipc
