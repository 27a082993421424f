// The frame reader and writer over in-memory byte sources and over a real
// socket pair.
#include "pelm-rmm-proto/src/framing/framing.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-rmm-proto/src/framing/local_stream.hpp"

namespace {

namespace framing = pelm_rmm_proto::framing;
namespace async = pelm_base::async;
using framing::FrameError;
using framing::IoError;

// Bytes handed out in chunks of at most `chunk`; then end of stream.
class ScriptReader : public framing::ByteReader {
 public:
  ScriptReader(std::string bytes, std::size_t chunk = 3)
      : bytes_(std::move(bytes)), chunk_(chunk) {}
  async::Task<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min({buf.size(), chunk_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Takes at most `chunk` bytes per write; optionally refuses (0 bytes).
class ScriptWriter : public framing::ByteWriter {
 public:
  explicit ScriptWriter(std::size_t chunk = 5, bool stuck = false) : chunk_(chunk), stuck_(stuck) {}
  async::Task<std::expected<std::size_t, IoError>> write_some(
      std::span<const framing::ConstBytes> bufs) override {
    ++calls;
    if (stuck_) co_return std::size_t{0};
    std::size_t left = chunk_, took = 0;
    for (auto b : bufs) {
      const std::size_t n = std::min(left, b.size());
      out.append(reinterpret_cast<const char*>(b.data()), n);
      left -= n;
      took += n;
      if (left == 0) break;
    }
    co_return took;
  }
  std::string out;
  int calls = 0;

 private:
  std::size_t chunk_;
  bool stuck_;
};

std::string prefix(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}

template <class T>
T run(async::Task<T> t) {
  async::Runtime rt(async::RuntimeOptions::current_thread("framing-test"));
  return rt.block_on(std::move(t));
}

TEST(Framing, RoundTripsThroughPartialReadsAndWrites) {
  ScriptWriter w(5);
  auto wr = run(framing::write_frame(w, std::string_view(R"({"type":"ping","protocol_version":3})"),
                                     1048576));
  ASSERT_TRUE(wr);
  EXPECT_EQ(w.out.substr(0, 4), prefix(36));
  ScriptReader r(w.out + prefix(2) + "{}", 3);
  auto v = run(framing::read_frame(r, 8192));
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->if_object()->find("type")->as_string(), "ping");
  auto second = run(framing::read_frame(r, 8192));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->is_object());
  auto end = run(framing::read_frame(r, 8192));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is_eof());
  EXPECT_EQ(end.error().to_string(), "IPC I/O failed: unexpected end of file");
}

TEST(Framing, ReaderRefusals) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t cap;
    std::string text;
    std::size_t consumed;  // bytes taken from the stream
  };
  const std::vector<Case> cases = {
      {"zero length", prefix(0), 8192, "zero-length IPC frame", 4},
      {"zero length before the cap", prefix(0), 0, "zero-length IPC frame", 4},
      {"one over the cap", prefix(8193) + std::string(8193, ' '), 8192,
       "IPC frame length 8193 exceeds its configured limit", 4},
      {"two prefix bytes", prefix(10).substr(0, 2), 8192, "IPC I/O failed: unexpected end of file",
       2},
      {"nothing at all", "", 8192, "IPC I/O failed: unexpected end of file", 0},
      {"body cut short", prefix(10) + "{\"a", 8192, "IPC I/O failed: early eof", 7},
      {"not UTF-8", prefix(3) + "\"\xff\"", 8192, "", 7},
      {"trailing bytes", prefix(3) + "{}x", 8192, "", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptReader r(c.bytes, 1000000);
    auto v = run(framing::read_frame(r, c.cap));
    ASSERT_FALSE(v);
    if (!c.text.empty()) {
      EXPECT_EQ(v.error().to_string(), c.text);
    } else {
      EXPECT_EQ(v.error().kind(), FrameError::Kind::json);
      EXPECT_TRUE(v.error().to_string().starts_with("invalid IPC JSON: "));
    }
    EXPECT_EQ(r.consumed(), c.consumed);
  }
}

TEST(Framing, FrameOfExactlyTheCapIsReadAndWhitespaceMayFollow) {
  std::string body = "{}" + std::string(98302, ' ');
  ScriptReader r(prefix(98304) + body, 70000);
  auto v = run(framing::read_frame(r, 98304));
  ASSERT_TRUE(v) << v.error().to_string();
  ScriptReader r2(prefix(98305) + body + " ", 70000);
  auto v2 = run(framing::read_frame(r2, 98304));
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().length(), 98305u);
}

TEST(Framing, WriterRefusesEmptyAndOversizedWithoutWriting) {
  ScriptWriter w;
  auto empty = run(framing::write_frame(w, std::string_view(), 1048576));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "zero-length IPC frame");
  std::string big(1048577, 'x');
  auto too_long = run(framing::write_frame(w, std::string_view(big), 1048576));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(), "IPC frame length 1048577 exceeds its configured limit");
  EXPECT_EQ(w.calls, 0);
  big.pop_back();
  ScriptWriter ok(1 << 20);
  ASSERT_TRUE(run(framing::write_frame(ok, std::string_view(big), 1048576)));
  EXPECT_EQ(ok.out.size(), 4u + 1048576u);
  EXPECT_EQ(ok.out.substr(0, 4), prefix(1048576));
}

TEST(Framing, WriteTakingNoBytesIsWriteZero) {
  ScriptWriter stuck(5, true);
  auto r = run(framing::write_frame(stuck, std::string_view("{}"), 10));
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().io_error(), nullptr);
  EXPECT_EQ(r.error().io_error()->kind(), IoError::Kind::write_zero);
  EXPECT_EQ(r.error().to_string(), "IPC I/O failed: write zero");
}

// A byte source that claims more bytes than it was given room for (a
// reader or writer of ours gone wrong) stops the process rather than run
// past the frame's buffer or drop the claimed excess unseen.
class OverclaimingReader : public framing::ByteReader {
 public:
  async::Task<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buf) override {
    co_return buf.size() + 1;
  }
};
class OverclaimingWriter : public framing::ByteWriter {
 public:
  async::Task<std::expected<std::size_t, IoError>> write_some(
      std::span<const framing::ConstBytes> bufs) override {
    std::size_t total = 0;
    for (auto b : bufs) total += b.size();
    co_return total + 1;
  }
};

TEST(FramingDeathTest, ByteSourceClaimingMoreThanItWasGivenIsABrokenInvariant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    std::function<void()> call;
    const char* invariant;
  } cases[] = {
      {"read",
       [] {
         OverclaimingReader r;
         (void)run(framing::read_frame(r, 8192));
       },
       "a read gives no more bytes than it was given room for"},
      {"write",
       [] {
         OverclaimingWriter w;
         (void)run(framing::write_frame(w, std::string_view("{}"), 8192));
       },
       "a write takes no more bytes than it was given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.call(), std::string("invariant broken: ") + c.invariant);
  }
}

TEST(Framing, SocketPairCarriesFramesBothWays) {
  async::Runtime rt(async::RuntimeOptions::multi_thread(2, "framing-test"));
  rt.block_on([]() -> async::Task<void> {
    const async::Executor ex = co_await async::current_executor;
    auto p = framing::LocalStream::pair(ex, 65536);
    EXPECT_TRUE(p);
    auto& [a, b] = *p;
    // A frame larger than the socket buffers needs the reader running.
    const std::string body = "\"" + std::string(300000, 'a') + "\"";
    auto writer =
        async::spawn(ex,
                     [](framing::LocalStream& s,
                        const std::string& t) -> async::Task<std::expected<void, FrameError>> {
                       co_return co_await framing::write_frame(s, std::string_view(t), 1048576);
                     }(a, body));
    auto v = co_await framing::read_frame(b, 1048576);
    EXPECT_TRUE(v);
    EXPECT_EQ(v->as_string().size(), 300000u);
    auto w = co_await writer.join();
    EXPECT_TRUE(w && *w);
    a.close();
    auto end = co_await framing::read_frame(b, 1048576);
    EXPECT_FALSE(end);
    EXPECT_TRUE(end.error().is_eof());
  }());
}

// A stream reads small requests ahead into its own buffer: frames that
// arrive together, frames cut anywhere, bodies on either side of the
// read-ahead size and a split after the first read all come out whole and in
// order, and the end of the stream inside a frame is still an early end.
TEST(Framing, FramesArrivingTogetherOrCutAnywhereComeOutWhole) {
  std::vector<std::size_t> sizes{1, 3, 16381, 16382, 16383, 16384, 70000, 5, 2};
  std::string wire;
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string body(sizes[i], static_cast<char>('a' + i));
    const auto n = static_cast<std::uint32_t>(body.size());
    wire += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
             static_cast<char>(n)};
    wire += body;
    bodies.push_back(std::move(body));
  }
  // A last frame that the peer never finishes.
  wire += std::string("\0\0\0\x09", 4) + "abc";
  struct Case {
    const char* name;
    std::size_t chunk;  // the peer's write size; 0: everything at once
  };
  for (const Case& k : {Case{"at once", 0}, Case{"byte by byte", 1}, Case{"7 bytes", 7},
                        Case{"4099 bytes", 4099}}) {
    SCOPED_TRACE(k.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread peer([fd = fds[1], &wire, chunk = k.chunk] {
      std::size_t at = 0;
      while (at < wire.size()) {
        const std::size_t n = chunk == 0 ? wire.size() - at : std::min(chunk, wire.size() - at);
        const ssize_t w = ::send(fd, wire.data() + at, n, MSG_NOSIGNAL);
        if (w <= 0) break;
        at += static_cast<std::size_t>(w);
      }
      ::close(fd);
    });
    async::Runtime rt(async::RuntimeOptions::multi_thread(2, "framing-test"));
    rt.block_on([](int fd, const std::vector<std::string>& want) -> async::Task<void> {
      const async::Executor ex = co_await async::current_executor;
      auto stream = framing::LocalStream::adopt(ex, fd);
      EXPECT_TRUE(stream);
      if (!stream) co_return;
      auto first = co_await framing::read_frame_body(*stream, 1048576);
      EXPECT_TRUE(first);
      if (!first) co_return;
      EXPECT_EQ(std::string(first->begin(), first->end()), want[0]);
      // What the first read took ahead goes with the reading half.
      auto halves = std::move(*stream).split();
      EXPECT_TRUE(halves);
      if (!halves) co_return;
      for (std::size_t i = 1; i < want.size(); ++i) {
        auto body = co_await framing::read_frame_body(halves->first, 1048576);
        EXPECT_TRUE(body) << i;
        if (!body) co_return;
        EXPECT_TRUE(std::string(body->begin(), body->end()) == want[i]) << i;
      }
      auto cut = co_await framing::read_frame_body(halves->first, 1048576);
      EXPECT_FALSE(cut);
      if (!cut) {
        EXPECT_EQ(cut.error().to_string(), "IPC I/O failed: early eof");
      }
    }(fds[0], bodies));
    peer.join();
  }
}

}  // namespace
