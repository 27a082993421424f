// The service's frame reader on any byte stream, delivered in chunks of any
// size: frames are read until the first failure, and no read may take more
// than its cap or succeed on fewer than the 4 length bytes and 1 body byte.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/memory_reader.hpp"
#include "pelm-rmm-proto/src/framing/framing.hpp"

namespace {

namespace framing = pelm_rmm_proto::framing;
using framing::Task;

using pelm_fuzz::MemoryReader;

constexpr std::array<std::size_t, 4> kCaps = {framing::kAgentHelloCap, framing::kSessionAgentCap,
                                              16, 1};

Task<void> read_all(MemoryReader& reader, std::size_t cap, std::size_t total) {
  for (;;) {
    const std::size_t before = reader.left();
    auto frame = co_await framing::read_frame(reader, cap);
    const std::size_t used = before - reader.left();
    if (!frame) {
      const framing::FrameError& e = frame.error();
      PELM_FUZZ_CHECK(!e.to_string().empty());
      if (e.kind() == framing::FrameError::Kind::too_long) {
        // Refused on the length alone: nothing of the body was taken.
        PELM_FUZZ_CHECK(e.length() > cap && used == 4);
      }
      break;
    }
    PELM_FUZZ_CHECK(used >= 5 && used <= cap + 4);
    PELM_FUZZ_CHECK(total >= used);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0];
  const std::size_t cap = kCaps[data[1] % kCaps.size()];
  const std::span<const std::uint8_t> stream(data + 2, size - 2);

  MemoryReader reader(stream, chunk);
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, read_all(reader, cap, stream.size()), [&](std::exception_ptr e) {
    PELM_FUZZ_CHECK(!e);
    done = true;
  });
  io.run();
  PELM_FUZZ_CHECK(done);

  // The body parser alone, on the whole input.
  (void)framing::parse_frame_body(stream);
  return 0;
}
