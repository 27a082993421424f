// The factory with its three threads, the process-wide set-up of the library,
// the clocks and the strings of the flat interface.
#include <ifaddrs.h>
#include <net/if.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "api/task_queue/default_task_queue_factory.h"
#include "api/transport/field_trial_based_config.h"
#include "call/call_factory.h"
#include "native/src/webrtc/internal.hpp"
#include "pelm-base/src/async/thread_keeper.hpp"
#include "pelm-base/src/log/log.hpp"
#include "rtc_base/logging.h"
#include "rtc_base/network.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/time_utils.h"

namespace pelm_native {

void die_on_exception(const char* where) noexcept {
  std::fprintf(stderr, "pelm native webrtc: exception in %s — aborting\n", where);
  std::abort();
}

char* heap_string(std::string_view text) noexcept {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

void set_error(char** out, std::string_view text) noexcept {
  if (out != nullptr) *out = heap_string(text);
}

namespace {

// The library's own log lines go into the log facade instead of standard
// error, warnings and errors only.
class LogBridge : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override { forward(message, rtc::LS_WARNING); }
  void OnLogMessage(const rtc::LogLineRef& line) override {
    const absl::string_view text = line.message();
    forward(std::string_view(text.data(), text.size()), line.severity());
  }

 private:
  static void forward(std::string_view message, rtc::LoggingSeverity severity) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
      message.remove_suffix(1);
    }
    if (severity >= rtc::LS_ERROR) {
      PELM_ERROR("native::webrtc", "webrtc library", {"text", message});
    } else {
      PELM_WARN("native::webrtc", "webrtc library", {"text", message});
    }
  }
};

void init_process_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::SetLogToStderr(false);
    static LogBridge bridge;
    rtc::LogMessage::AddLogToStream(&bridge, rtc::LS_WARNING);
    rtc::InitializeSSL();
  });
}

#ifdef PELM_TEST_HOOKS
std::atomic<bool> g_loopback_only{false};

// Every interface that is not a loopback one, for the network manager's
// ignore list.
std::vector<std::string> non_loopback_interfaces() {
  std::set<std::string> names;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name != nullptr && (a->ifa_flags & IFF_LOOPBACK) == 0) names.insert(a->ifa_name);
    }
    freeifaddrs(list);
  }
  return {names.begin(), names.end()};
}
#endif

void destroy_threads(pelm_factory* f) {
  if (f->signaling) f->signaling->Stop();
  f->signaling.reset();
  if (f->worker) f->worker->Stop();
  f->worker.reset();
  if (f->network) f->network->Stop();
  f->network.reset();
}

void destroy_factory(pelm_factory* f) {
  if (f->signaling && f->factory) {
    f->signaling->BlockingCall([f] { f->factory = nullptr; });
  }
  f->factory = nullptr;
  destroy_threads(f);
  delete f;
}

bool on_own_thread(const pelm_factory* f) {
  return (f->signaling && f->signaling->IsCurrent()) || (f->worker && f->worker->IsCurrent()) ||
         (f->network && f->network->IsCurrent());
}

}  // namespace

double refresh_sctp_limit(SctpLimit& limit) {
  if (!limit.pc) return -1.0;
  rtc::scoped_refptr<webrtc::SctpTransportInterface> transport = limit.pc->GetSctpTransport();
  if (!transport) return -1.0;
  absl::optional<double> size = transport->Information().MaxMessageSize();
  if (!size) return -1.0;
  limit.max_message_size.store(*size, std::memory_order_release);
  return *size;
}

}  // namespace pelm_native

using pelm_native::guarded;

extern "C" {

void pelm_string_free(char* text) { std::free(text); }

uint64_t pelm_time_millis(void) { return static_cast<uint64_t>(rtc::TimeMillis()); }

int64_t pelm_time_micros(void) { return rtc::TimeMicros(); }

int64_t pelm_steady_micros(void) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<int64_t>(ns.count() / 1000);
}

pelm_factory* pelm_factory_create(int32_t codec_mode) {
  return guarded("pelm_factory_create", [&]() -> pelm_factory* {
    pelm_native::init_process_once();
    auto* f = new pelm_factory();
    f->network = rtc::Thread::CreateWithSocketServer();
    f->worker = rtc::Thread::Create();
    f->signaling = rtc::Thread::Create();
    if (!f->network || !f->worker || !f->signaling) {
      pelm_native::destroy_threads(f);
      delete f;
      return nullptr;
    }
    f->network->SetName("pelm-network", nullptr);
    f->worker->SetName("pelm-worker", nullptr);
    f->signaling->SetName("pelm-signaling", nullptr);
    if (!f->network->Start() || !f->worker->Start() || !f->signaling->Start()) {
      pelm_native::destroy_threads(f);
      delete f;
      return nullptr;
    }

    webrtc::PeerConnectionFactoryDependencies deps;
    deps.network_thread = f->network.get();
    deps.worker_thread = f->worker.get();
    deps.signaling_thread = f->signaling.get();
    deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    deps.trials = std::make_unique<webrtc::FieldTrialBasedConfig>();
    if (codec_mode != 0) {
      deps.media_engine = pelm_native::make_media_engine(codec_mode);
      deps.call_factory = webrtc::CreateCallFactory();
    }
    bool loopback_only = false;
#ifdef PELM_TEST_HOOKS
    loopback_only = pelm_native::g_loopback_only.load();
    if (loopback_only) {
      auto manager = std::make_unique<rtc::BasicNetworkManager>(f->network->socketserver());
      manager->set_network_ignore_list(pelm_native::non_loopback_interfaces());
      deps.network_manager = std::move(manager);
    }
#endif

    f->factory = f->signaling->BlockingCall([&] {
      return guarded("pelm_factory_create",
                     [&] { return webrtc::CreateModularPeerConnectionFactory(std::move(deps)); });
    });
    if (!f->factory) {
      pelm_native::destroy_threads(f);
      delete f;
      return nullptr;
    }
    if (loopback_only) {
      webrtc::PeerConnectionFactoryInterface::Options options;
      options.network_ignore_mask = 0;
      f->signaling->BlockingCall([&] { f->factory->SetOptions(options); });
    }
    return f;
  });
}

pelm_factory* pelm_factory_addref(pelm_factory* factory) {
  if (factory != nullptr) factory->refs.fetch_add(1, std::memory_order_relaxed);
  return factory;
}

void pelm_factory_release(pelm_factory* factory) {
  if (factory == nullptr) return;
  if (factory->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  guarded("pelm_factory_release", [&] {
    if (pelm_native::on_own_thread(factory)) {
      // A thread cannot join itself: finish the teardown on a thread of the
      // keeper, which joins it.
      pelm_base::async::ThreadKeeper::instance().spawn(
          "", [factory] { pelm_native::destroy_factory(factory); });
      return;
    }
    pelm_native::destroy_factory(factory);
  });
}

#ifdef PELM_TEST_HOOKS
void pelm_test_set_loopback_only(int32_t enabled) { pelm_native::g_loopback_only = enabled != 0; }
#endif

}  // extern "C"
