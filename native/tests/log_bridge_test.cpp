// The library's own log lines reach the log facade, not standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "native/src/webrtc/pelm_webrtc.h"
#include "pelm-base/src/log/log.hpp"

namespace {

namespace log = pelm_base::log;

class Recorder : public log::Subscriber {
 public:
  bool enabled(std::string_view target, log::Level) const noexcept override {
    return target == "native::webrtc";
  }
  void record(const log::Event& event) noexcept override {
    std::lock_guard lock(mu);
    std::string line;
    log::append_fields(line, event.message, event.fields);
    lines.push_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(LogBridge, LibraryWarningsGoToTheFacade) {
  log::reset_for_tests();
  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(log::install(recorder));

  testing::internal::CaptureStderr();
  pelm_factory* factory = pelm_factory_create(0);
  ASSERT_NE(factory, nullptr);
  pelm_pc_callbacks quiet{};
  pelm_pc* pc = pelm_factory_create_pc(factory, nullptr, &quiet, nullptr);
  ASSERT_NE(pc, nullptr);
  // Applying an answer with no offer made is refused, and the library logs
  // why.
  const char* answer =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
      "a=fingerprint:sha-256 "
      "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:"
      "00:00:00\r\na=setup:active\r\na=mid:0\r\na=sctp-port:5000\r\n";
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  } done;
  pelm_sdp_callbacks table{};
  table.on_release = [](void* ud) {
    auto* d = static_cast<Done*>(ud);
    {
      std::lock_guard lock(d->mu);
      d->released = true;
    }
    d->cv.notify_all();
  };
  table.user_data = &done;
  pelm_pc_set_remote_description(pc, 2, answer, &table);
  {
    std::unique_lock lock(done.mu);
    ASSERT_TRUE(done.cv.wait_for(lock, std::chrono::seconds(20), [&] { return done.released; }));
  }
  pelm_pc_release(pc);
  pelm_factory_release(factory);
  const std::string err = testing::internal::GetCapturedStderr();

  std::lock_guard lock(recorder->mu);
  ASSERT_FALSE(recorder->lines.empty());
  EXPECT_EQ(
      recorder->lines.front().rfind("webrtc library text=\"Failed to set remote answer sdp", 0), 0u)
      << recorder->lines.front();
  EXPECT_EQ(err.find("(sdp_offer_answer.cc"), std::string::npos) << err;
  log::reset_for_tests();
}

}  // namespace
