// Inside the wrapper: the native callback tables and the one-shot slots of
// the SDP operations. Exposed for the wrapper's tests, which drive the
// trampolines the way the native layer does.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "native/src/webrtc/pelm_webrtc.h"
#include "pelm-base/src/expected.hpp"
#include "pelm-webrtc/src/peer_connection.hpp"

namespace pelm_webrtc::detail {

// Writes the fixed line to standard error and aborts: a failure inside an
// observer never unwinds into the native layer.
[[noreturn]] void abort_with(const char* line) noexcept;

// A table whose user data is `observer`; its on_release destroys it.
pelm_pc_callbacks pc_callbacks(PcObserver* observer);
pelm_dc_callbacks dc_callbacks(DcObserver* observer);

// One result from the signaling thread to one awaiting task. It holds no
// object of the task's execution context, so whichever thread drops the last
// reference (often the signaling thread) may do so after that context is
// gone. A waiting task keeps its context busy until the value, the close or a
// cancellation arrives. (The toolkit's one-shot wakes its waiter through
// state that belongs to the waiting side, which the signaling thread must not
// be the last to release; hence this small slot of its own.)
template <class T>
class OneShot : public std::enable_shared_from_this<OneShot<T>> {
 public:
  using Value = std::expected<T, std::string>;
  // The value, or nullopt when the sending end went away without one.
  using Result = std::optional<Value>;

  void send(Value value) { deliver(Result(std::move(value))); }
  void close() { deliver(Result()); }

  // A cancelled wait throws as every cancelled operation does; a value sent
  // afterwards is discarded.
  Task<Result> receive() {
    // The waiting frame keeps the slot alive; the sender holds its own
    // reference.
    const std::shared_ptr<OneShot> keep = this->shared_from_this();
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(boost::system::error_code, Result)>(
        [this](auto handler) { start(std::move(handler)); }, boost::asio::use_awaitable);
  }

 private:
  using Waiter = std::function<void(boost::system::error_code, Result)>;

  void deliver(Result result) {
    Waiter waiter;
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      if (!waiter_) {
        result_ = std::move(result);
        return;
      }
      waiter = std::move(waiter_);
      waiter_ = nullptr;
    }
    waiter({}, std::move(result));
  }

  void cancel() {
    Waiter waiter;
    {
      std::lock_guard lock(mu_);
      waiter = std::move(waiter_);
      waiter_ = nullptr;
    }
    if (waiter) waiter(boost::asio::error::operation_aborted, Result());
  }

  template <class Handler>
  void start(Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto executor = boost::asio::get_associated_executor(handler);
    auto pending = std::make_shared<std::optional<Handler>>(std::move(handler));
    // Completes on the task's own executor; the work guard keeps the
    // context running until then.
    Waiter waiter = [executor, work = boost::asio::make_work_guard(executor), pending, slot](
                        boost::system::error_code ec, Result result) mutable {
      boost::asio::post(executor, [pending, slot, ec, result = std::move(result)]() mutable {
        if (!*pending) return;
        if (slot.is_connected()) slot.clear();
        Handler h = std::move(**pending);
        pending->reset();
        std::move(h)(ec, std::move(result));
      });
      work.reset();
    };
    {
      std::unique_lock lock(mu_);
      if (!done_) {
        waiter_ = std::move(waiter);
        if (slot.is_connected()) {
          slot.assign([weak = this->weak_from_this()](boost::asio::cancellation_type) {
            if (auto self = weak.lock()) self->cancel();
          });
        }
        return;
      }
    }
    waiter({}, std::move(result_));
  }

  std::mutex mu_;
  bool done_ = false;
  Result result_;
  Waiter waiter_;
};

// SDP tables over a record {armed, sending end}: the first success or failure
// sends and disarms; release drops the sending end (closing the slot when it
// never sent) and frees the record.
pelm_sdp_callbacks offer_callbacks(std::shared_ptr<OneShot<SessionDescription>> slot);
pelm_sdp_callbacks set_callbacks(std::shared_ptr<OneShot<void>> slot);
// A table that runs `completion` once; released uncalled when the native
// layer never completes.
pelm_sdp_callbacks completion_callbacks(PeerConnection::Completion completion);

}  // namespace pelm_webrtc::detail
