// A data channel handle and the observer of its notifications.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "pelm-base/src/expected.hpp"
#include "pelm-webrtc/src/error.hpp"

struct pelm_dc;

namespace pelm_webrtc {

// Notifications of one channel, all on the "pelm-signaling" thread. An
// implementation must be safe to call there while its owner lives on another
// thread; it should only post what it learns, never call back into the peer
// connection. Owned by the wrapper once handed over.
class DcObserver {
 public:
  virtual ~DcObserver() = default;
  // 0 connecting, 1 open, 2 closing, 3 closed.
  virtual void on_state_change(std::int32_t state) = 0;
  // The bytes are valid only during the call.
  virtual void on_message(std::span<const std::uint8_t> bytes, bool is_binary) = 0;
  virtual void on_buffered_amount_change(std::uint64_t sent_bytes) = 0;
  virtual void on_max_message_size(std::uint64_t size) = 0;
};

// Owns one reference to a native channel; copying adds one, dropping gives
// one back. The native channel lives until the last copy is dropped.
class DataChannel {
 public:
  DataChannel() = default;
  // Takes over the one reference of `handle`.
  static DataChannel adopt(pelm_dc* handle);
  DataChannel(const DataChannel& other);
  DataChannel& operator=(const DataChannel& other);
  DataChannel(DataChannel&& other) noexcept;
  DataChannel& operator=(DataChannel&& other) noexcept;
  ~DataChannel();

  pelm_dc* raw() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

  // Replaces the channel's observer; the previous one is released by the
  // native layer.
  void set_observer(std::unique_ptr<DcObserver> observer) const;
  void clear_observer() const;

  // One message: InvalidArgument or Internal with the native text when it is
  // refused (for example a channel that is not open, or a message above the
  // transport's maximum size).
  std::expected<void, Error> send(std::span<const std::uint8_t> bytes, bool binary) const;
  void close() const;
  std::int32_t state() const;
  std::string label() const;
  std::uint64_t buffered_amount() const;

 private:
  explicit DataChannel(pelm_dc* handle) : handle_(handle) {}
  pelm_dc* handle_ = nullptr;
};

}  // namespace pelm_webrtc
