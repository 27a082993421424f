// Test support for the file clipboard: a private temporary directory, and a
// harness that drives one FileclipSession as a scripted client would, with
// the session's results (which come from worker threads) delivered back on
// the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pelm-agent/src/clipboard/fileclip_session/fileclip_session.hpp"
#include "pelm-base/tests/support/temp_dir.hpp"
#include "pelm-core/src/clipboard/fileclip/fileclip.hpp"
#include "pelm-core/src/clipboard/protocol/protocol.hpp"
#include "pelm-core/src/clipboard/sha256.hpp"
#include "pelm-core/tests/clipboard/session_support.hpp"

namespace pelm_agent::clipboard::testing {

namespace fs = std::filesystem;
namespace fcs = fileclip_session;
namespace fcp = pelm_core::clipboard::fileclip;
using pelm_core::clipboard::Bytes;
using pelm_core::clipboard::Digest;
using pelm_core::clipboard::Frame;
using pelm_core::clipboard::Generation;
using pelm_core::clipboard::Uuid;
using namespace std::chrono_literals;

inline constexpr const char* kConnection = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kAttempt = "22222222-2222-4222-8222-222222222222";
inline constexpr const char* kAgent = "33333333-3333-4333-8333-333333333333";

// A directory removed with everything in it at the end of the test.
// A fresh directory of the test's own, removed with everything in it.
struct TempDir : pelm_base::test_support::TempDir {
  TempDir() : pelm_base::test_support::TempDir("pelm-fileclip") {}
};

inline void write_file(const fs::path& p, const Bytes& data) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
  Bytes b(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

inline std::vector<fs::path> children(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

inline pelm_core::clipboard::ClipboardPolicy file_policy(std::string direction = "bidirectional") {
  pelm_core::clipboard::ClipboardPolicy p;
  p.version = 1;
  p.enabled = true;
  p.direction = std::move(direction);
  p.formats = {"text/plain;charset=utf-8"};
  p.files = true;
  p.max_text_bytes = 1048576;
  p.max_image_bytes = 8388608;
  p.max_formats = 16;
  p.initial_sync = "none";
  return p;
}

inline fcp::Hello client_hello() {
  return fcp::Hello{1, 2, 3, 15, 65536, 16384, 268435456, 268435456, 4194304, 32, 1};
}

class FileclipHarness {
 public:
  struct Options {
    pelm_core::clipboard::ClipboardPolicy policy = file_policy();
    bool with_limit = true;
    std::uint32_t limit = 65536;
  };

  explicit FileclipHarness(fs::path staging_root)
      : FileclipHarness(std::move(staging_root), Options{}) {}
  FileclipHarness(fs::path staging_root, Options options) : limit(options.limit) {
    platform = std::make_shared<pelm_core::clipboard::testing::FakePlatformState>();
    fcs::FileclipCallbacks cb;
    cb.send = [this](Bytes frame) {
      if (refuse_sends) return false;
      buffered += grow_per_frame;
      sent.push_back(std::move(frame));
      return true;
    };
    if (options.with_limit) cb.message_limit = [this] { return limit; };
    cb.buffered_amount = [this] { return buffered; };
    cb.failure = [this](bool fail_attempt) { failures.push_back(fail_attempt); };
    cb.deferred_sink =
        std::make_shared<const std::function<void(fcs::Deferred)>>([this](fcs::Deferred d) {
          std::lock_guard lock(mu);
          queue.push_back(std::move(d));
          cv.notify_all();
        });
    session = std::make_unique<fcs::FileclipSession>(
        options.policy, kConnection, kAttempt, kAgent, std::move(cb),
        std::make_unique<pelm_core::clipboard::testing::FakePlatform>(platform),
        std::move(staging_root));
    client_endpoint =
        pelm_core::clipboard::protocol::parse_uuid_text("77777777-7777-4777-8777-777777777777");
  }

  void link(fcp::Hello hello = client_hello()) {
    session->on_channel_open();
    send(fcp::kHello, {}, 0, *fcp::encode_hello(hello));
  }

  Bytes frame(std::uint16_t type, const Generation& g, std::uint64_t request_id,
              std::span<const std::uint8_t> payload) {
    pelm_core::clipboard::FrameHeader h;
    h.frame_type = type;
    h.connection_id = pelm_core::clipboard::protocol::parse_uuid_text(kConnection);
    h.attempt_id = pelm_core::clipboard::protocol::parse_uuid_text(kAttempt);
    h.agent_instance_id = pelm_core::clipboard::protocol::parse_uuid_text(kAgent);
    h.sender_endpoint = client_endpoint;
    h.generation = g;
    h.sequence = ++client_sequence;
    h.request_id = request_id;
    return *fcp::encode_frame(h, payload);
  }
  void send(std::uint16_t type, const Generation& g, std::uint64_t request_id,
            std::span<const std::uint8_t> payload) {
    session->on_message(frame(type, g, request_id, payload));
  }

  // Delivers results as they come until `done` holds (or 20 s pass).
  bool until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      if (done()) return true;
      std::unique_lock lock(mu);
      // Some conditions change without an event (files the worker makes):
      // look again every few milliseconds.
      if (!cv.wait_for(lock, 5ms, [&] { return !queue.empty(); })) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        continue;
      }
      fcs::Deferred d = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      session->handle_deferred(std::move(d));
    }
  }
  // Delivers results until the agent has sent `n` more frames.
  std::vector<Frame> expect_frames(std::size_t n) {
    const std::size_t want = taken + n;
    until([&] { return sent.size() >= want; });
    return take(n);
  }
  Frame expect_frame() {
    auto frames = expect_frames(1);
    return frames.empty() ? Frame{} : frames.back();
  }
  pelm_core::clipboard::protocol::ErrorPayload expect_error() {
    Frame f = expect_frame();
    EXPECT_EQ(f.header.frame_type, fcp::kError);
    auto e = fcp::decode_error(f.payload);
    return e ? *e : pelm_core::clipboard::protocol::ErrorPayload{};
  }
  // The frames sent and not yet taken, at most `max` of them.
  std::vector<Frame> take(std::size_t max = static_cast<std::size_t>(-1)) {
    std::vector<Frame> out;
    for (; taken < sent.size() && out.size() < max; ++taken) {
      auto f = fcp::decode_frame(sent[taken]);
      EXPECT_TRUE(f) << f.error().to_string();
      if (f) out.push_back(std::move(*f));
    }
    return out;
  }
  // Delivers what is queued now.
  void drain() {
    while (pending() > 0) {
      fcs::Deferred d;
      {
        std::lock_guard lock(mu);
        d = std::move(queue.front());
        queue.pop_front();
      }
      session->handle_deferred(std::move(d));
    }
  }
  std::size_t pending() {
    std::lock_guard lock(mu);
    return queue.size();
  }

  std::shared_ptr<pelm_core::clipboard::testing::FakePlatformState> platform;
  std::unique_ptr<fcs::FileclipSession> session;
  std::vector<Bytes> sent;
  std::size_t taken = 0;
  std::vector<bool> failures;
  std::uint32_t limit = 65536;
  std::uint64_t buffered = 0;
  std::uint64_t grow_per_frame = 0;
  bool refuse_sends = false;
  Uuid client_endpoint{};
  std::uint64_t client_sequence = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<fcs::Deferred> queue;
};

}  // namespace pelm_agent::clipboard::testing
