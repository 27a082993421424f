// The worker link's typed frame readers on any byte stream, delivered in
// chunks of any size, as the service reads a worker (WorkerFrame) and as a
// worker reads the service (ServiceFrame). Every frame that decodes must
// write back to a text that decodes to the same text again, and no read may
// take more than its cap.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz/fuzz_check.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-rmm-proto/src/framing/frames.hpp"

namespace {

namespace framing = pelm_rmm_proto::framing;
namespace proto = pelm_rmm_proto;
using framing::Task;

class MemoryReader final : public framing::ByteReader {
 public:
  MemoryReader(std::span<const std::uint8_t> data, std::size_t chunk)
      : data_(data), chunk_(chunk) {}
  Task<std::expected<std::size_t, framing::IoError>> read_some(
      std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({buffer.size(), data_.size(), chunk_});
    if (n != 0) std::memcpy(buffer.data(), data_.data(), n);
    data_ = data_.subspan(n);
    co_return n;
  }
  std::size_t left() const { return data_.size(); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t chunk_;
};

constexpr std::array<std::size_t, 3> kCaps = {65536, 4194304, 64};

// A decoded frame written and read back gives the same text.
template <class Frame, class Read>
void check_round_trip(const Frame& frame, Read read) {
  PELM_FUZZ_CHECK(!frame.debug_rendering().empty());
  auto text = frame.serialize();
  if (!text) return;  // a string that is not UTF-8 cannot be written
  auto value = pelm_base::json::parse(*text);
  PELM_FUZZ_CHECK(value.has_value());
  auto again = read(*value);
  PELM_FUZZ_CHECK(again.has_value());
  auto text2 = again->serialize();
  PELM_FUZZ_CHECK(text2.has_value() && *text2 == *text);
}

Task<void> read_all(MemoryReader& reader, std::size_t cap, bool worker_frames) {
  for (;;) {
    const std::size_t before = reader.left();
    if (worker_frames) {
      auto frame = co_await framing::read_worker_frame(reader, cap);
      PELM_FUZZ_CHECK(before - reader.left() <= cap + 4);
      if (!frame) {
        PELM_FUZZ_CHECK(!frame.error().to_string().empty());
        break;
      }
      check_round_trip(*frame, [](const auto& v) { return proto::read_worker_frame(v); });
    } else {
      auto frame = co_await framing::read_service_frame(reader, cap);
      PELM_FUZZ_CHECK(before - reader.left() <= cap + 4);
      if (!frame) {
        PELM_FUZZ_CHECK(!frame.error().to_string().empty());
        break;
      }
      check_round_trip(*frame, [](const auto& v) { return proto::read_service_frame(v); });
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + (data[0] & 0x7f);
  const bool worker_frames = (data[0] & 0x80) == 0;
  const std::size_t cap = kCaps[data[1] % kCaps.size()];
  const std::span<const std::uint8_t> stream(data + 2, size - 2);

  MemoryReader reader(stream, chunk);
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, read_all(reader, cap, worker_frames), [&](std::exception_ptr e) {
    PELM_FUZZ_CHECK(!e);
    done = true;
  });
  io.run();
  PELM_FUZZ_CHECK(done);

  // The record readers alone on the whole input as one JSON text.
  const std::string_view text(reinterpret_cast<const char*>(stream.data()), stream.size());
  if (auto v = pelm_base::json::parse(text)) {
    (void)proto::read_worker_frame(*v);
    (void)proto::read_service_frame(*v);
    (void)proto::read_context(*v);
    (void)proto::read_task_result(*v);
    proto::TelemetryPolicy policy;
    (void)proto::read_value(*v, policy);
    (void)proto::canonical_json(*v);
  }
  return 0;
}
