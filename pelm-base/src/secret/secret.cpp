#include "pelm-base/src/secret/secret.hpp"

#include <string.h>

#include <algorithm>

namespace pelm_base::secret {

void secure_zero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

#ifdef PELM_TEST_HOOKS
namespace test {
namespace {
std::atomic<ReleaseObserver> g_observer{nullptr};
}
void set_release_observer(ReleaseObserver observer) noexcept {
  g_observer.store(observer, std::memory_order_release);
}
}  // namespace test
#endif

void wipe_released(void* data, std::size_t size) noexcept {
  secure_zero(data, size);
#ifdef PELM_TEST_HOOKS
  if (auto* f = test::g_observer.load(std::memory_order_acquire)) {
    f(static_cast<const unsigned char*>(data), size);
  }
#endif
}

void wipe(WipedString& s) noexcept {
  // capacity() excludes the terminator's byte, which is also ours to clear.
  secure_zero(s.data(), s.capacity() + 1);
  s.clear();
}

void wipe(std::string& s) noexcept {
  secure_zero(s.data(), s.capacity() + 1);
  s.clear();
  s.shrink_to_fit();
}

void wipe(WipedBytes& b) noexcept {
  secure_zero(b.data(), b.capacity());
  b.clear();
}

SecretString::SecretString(WipedString&& text) noexcept : s_(std::move(text)) { wipe(text); }

SecretString SecretString::take(std::string& text) {
  SecretString out{std::string_view(text)};
  wipe(text);
  return out;
}

SecretString::SecretString(SecretString&& other) noexcept : s_(std::move(other.s_)) {
  wipe(other.s_);
}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) assign(other.s_);
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe(s_);
    s_ = std::move(other.s_);
    wipe(other.s_);
  }
  return *this;
}

SecretString::~SecretString() { wipe(s_); }

void SecretString::assign(std::string_view text) {
  wipe(s_);
  s_.assign(text);
}

void SecretString::clear() noexcept { wipe(s_); }

bool SecretString::equals(std::string_view other) const noexcept {
  if (other.size() != s_.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < other.size(); ++i) {
    diff |= static_cast<unsigned char>(s_[i]) ^ static_cast<unsigned char>(other[i]);
  }
  return diff == 0;
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) assign(other.b_);
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe(b_);
    b_ = std::move(other.b_);  // the old (wiped) buffer is released by the allocator
    other.b_.clear();
  }
  return *this;
}

void SecretBytes::resize(std::size_t size) {
  if (size < b_.size()) secure_zero(b_.data() + size, b_.size() - size);
  b_.resize(size);
}

void SecretBytes::assign(std::span<const std::uint8_t> bytes) {
  wipe(b_);
  b_.assign(bytes.begin(), bytes.end());
}

void SecretBytes::append(std::span<const std::uint8_t> bytes) {
  b_.insert(b_.end(), bytes.begin(), bytes.end());
}

void SecretBytes::clear() noexcept { wipe(b_); }

}  // namespace pelm_base::secret
