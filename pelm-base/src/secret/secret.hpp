// Memory that held a secret is overwritten with zeros before it is released.
//
// - secure_zero: a wipe that the compiler may not remove as a dead store.
// - ZeroingAllocator: a stateless allocator that wipes every block it frees.
//   Every container that uses it wipes the old buffer when it grows, and its
//   whole buffer when it is destroyed; copies use the same allocator, so they
//   wipe as well. WipedString and WipedBytes are the string and byte buffer
//   over it.
// - SecretString and SecretBytes: owners of one secret. Their contents are
//   wiped when replaced, cleared, moved from or destroyed (the short-string
//   buffer inside the object included). They cannot be printed or converted
//   implicitly; `expose()` is the one way to read them.
//
// A build with test hooks can observe every block a ZeroingAllocator frees,
// after the wipe and before the memory goes back to the heap, to check that
// it holds only zeros.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelm_base::secret {

// Overwrites `size` bytes at `data` with zeros; never elided.
void secure_zero(void* data, std::size_t size) noexcept;
// What a ZeroingAllocator does with a block it is about to free: wipes it
// (and in test builds tells the release observer). Out of line, so that the
// allocator's inline code is the same in every build.
void wipe_released(void* data, std::size_t size) noexcept;

#ifdef PELM_TEST_HOOKS
namespace test {
// Called with every block that a ZeroingAllocator releases, after it was
// wiped. Pass nullptr to stop observing.
using ReleaseObserver = void (*)(const unsigned char* data, std::size_t size);
void set_release_observer(ReleaseObserver observer) noexcept;
}  // namespace test
#endif

template <class T>
struct ZeroingAllocator {
  using value_type = T;

  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    } else {
      return static_cast<T*>(::operator new(n * sizeof(T)));
    }
  }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe_released(p, n * sizeof(T));
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(p, std::align_val_t(alignof(T)));
    } else {
      ::operator delete(p);
    }
  }

  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

// A string whose heap buffers are wiped when released. The short-string
// buffer inside the object is not: owners that hold secrets in it wipe it
// themselves (wipe_inline below).
using WipedString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;
// A byte buffer whose storage is wiped when released.
using WipedBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// Wipes the whole capacity of `s` (the short-string buffer when it is in
// use), leaving the string empty.
void wipe(WipedString& s) noexcept;
// Wipes what `s` holds and releases it, leaving it empty. For std::string
// buffers that received a secret from elsewhere (a copy, a system call).
void wipe(std::string& s) noexcept;
void wipe(WipedBytes& b) noexcept;

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : s_(text) {}
  explicit SecretString(const char* text) : s_(text) {}
  // Takes the buffer over; the source is left empty and wiped.
  explicit SecretString(WipedString&& text) noexcept;
  // Copies the text and wipes the source.
  static SecretString take(std::string& text);

  SecretString(const SecretString& other) : s_(other.s_) {}
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  // The secret itself; valid until the next change of this object.
  std::string_view expose() const noexcept { return s_; }

  bool empty() const noexcept { return s_.empty(); }
  std::size_t size() const noexcept { return s_.size(); }
  // Wipes the old contents, then stores `text`.
  void assign(std::string_view text);
  void clear() noexcept;

  // Byte-wise equality in time that depends only on the lengths.
  bool equals(std::string_view other) const noexcept;

 private:
  WipedString s_;
};

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : b_(bytes.begin(), bytes.end()) {}
  explicit SecretBytes(std::size_t size) : b_(size) {}
  explicit SecretBytes(WipedBytes&& bytes) noexcept : b_(std::move(bytes)) {}

  SecretBytes(const SecretBytes& other) : b_(other.b_) {}
  SecretBytes(SecretBytes&& other) noexcept : b_(std::move(other.b_)) { other.b_.clear(); }
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() = default;  // the allocator wipes the buffer

  std::span<const std::uint8_t> expose() const noexcept { return b_; }
  // Writable access, for filling the buffer in place.
  std::span<std::uint8_t> expose_mut() noexcept { return b_; }
  std::string_view expose_text() const noexcept {
    return {reinterpret_cast<const char*>(b_.data()), b_.size()};
  }

  bool empty() const noexcept { return b_.empty(); }
  std::size_t size() const noexcept { return b_.size(); }
  // Grows with zeros or shrinks (wiping the dropped tail).
  void resize(std::size_t size);
  void assign(std::span<const std::uint8_t> bytes);
  void append(std::span<const std::uint8_t> bytes);
  void clear() noexcept;

 private:
  WipedBytes b_;
};

}  // namespace pelm_base::secret
