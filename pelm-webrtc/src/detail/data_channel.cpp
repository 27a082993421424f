#include "pelm-webrtc/src/data_channel.hpp"

#include <cstdio>
#include <cstdlib>

#include "native/src/webrtc/pelm_webrtc.h"
#include "pelm-webrtc/src/detail/trampolines.hpp"

namespace pelm_webrtc {

namespace detail {

void abort_with(const char* line) noexcept {
  std::fputs(line, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

namespace {

constexpr const char* kCallbackPanic = "panic in pelm-webrtc observer callback — aborting";

DcObserver* dc_observer(void* user_data) { return static_cast<DcObserver*>(user_data); }

void dc_on_state_change(void* user_data, int32_t state) noexcept {
  try {
    dc_observer(user_data)->on_state_change(state);
  } catch (...) {
    abort_with(kCallbackPanic);
  }
}

void dc_on_message(void* user_data, const uint8_t* data, uint64_t length, int32_t binary) noexcept {
  try {
    const std::span<const std::uint8_t> bytes = (data == nullptr || length == 0)
                                                    ? std::span<const std::uint8_t>()
                                                    : std::span<const std::uint8_t>(data, length);
    dc_observer(user_data)->on_message(bytes, binary != 0);
  } catch (...) {
    abort_with(kCallbackPanic);
  }
}

void dc_on_buffered_amount_change(void* user_data, uint64_t sent) noexcept {
  try {
    dc_observer(user_data)->on_buffered_amount_change(sent);
  } catch (...) {
    abort_with(kCallbackPanic);
  }
}

void dc_on_max_message_size(void* user_data, uint64_t size) noexcept {
  try {
    dc_observer(user_data)->on_max_message_size(size);
  } catch (...) {
    abort_with(kCallbackPanic);
  }
}

void dc_on_release(void* user_data) noexcept {
  try {
    delete dc_observer(user_data);
  } catch (...) {
    abort_with("panic in pelm-webrtc DC observer drop — aborting");
  }
}

}  // namespace

pelm_dc_callbacks dc_callbacks(DcObserver* observer) {
  return pelm_dc_callbacks{dc_on_state_change,     dc_on_message, dc_on_buffered_amount_change,
                           dc_on_max_message_size, dc_on_release, observer};
}

}  // namespace detail

DataChannel DataChannel::adopt(pelm_dc* handle) { return DataChannel(handle); }

DataChannel::DataChannel(const DataChannel& other) : handle_(pelm_dc_addref(other.handle_)) {}

DataChannel& DataChannel::operator=(const DataChannel& other) {
  if (this != &other) {
    pelm_dc* old = handle_;
    handle_ = pelm_dc_addref(other.handle_);
    pelm_dc_release(old);
  }
  return *this;
}

DataChannel::DataChannel(DataChannel&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DataChannel& DataChannel::operator=(DataChannel&& other) noexcept {
  if (this != &other) {
    pelm_dc_release(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DataChannel::~DataChannel() { pelm_dc_release(handle_); }

void DataChannel::set_observer(std::unique_ptr<DcObserver> observer) const {
  const pelm_dc_callbacks table = detail::dc_callbacks(observer.release());
  pelm_dc_set_observer(handle_, &table);
}

void DataChannel::clear_observer() const { pelm_dc_clear_observer(handle_); }

std::expected<void, Error> DataChannel::send(std::span<const std::uint8_t> bytes,
                                             bool binary) const {
  char* error = nullptr;
  const int32_t code = pelm_dc_send(handle_, bytes.data(), bytes.size(), binary ? 1 : 0, &error);
  return map_code(code, error);
}

void DataChannel::close() const { pelm_dc_close(handle_); }

std::int32_t DataChannel::state() const { return pelm_dc_state(handle_); }

std::string DataChannel::label() const { return shim_string(pelm_dc_label(handle_)); }

std::uint64_t DataChannel::buffered_amount() const { return pelm_dc_buffered_amount(handle_); }

}  // namespace pelm_webrtc
