// A compact stand-in for std::expected, std::unexpected, std::unexpect and
// std::bad_expected_access, for standard libraries that lack them (libstdc++
// 12 under clang 14, whose <expected> wants a newer __cpp_concepts).
//
// It lives in pelm_base::compat; expected.hpp brings it into namespace std
// only when the standard library has no std::expected, so every other build
// uses the real one. It covers what the project uses: construction from a
// value, from std::unexpected, in place and with unexpect; assignment and
// emplace; has_value, operator bool, value (throwing bad_expected_access),
// error, operator* and ->, value_or, error_or; and_then, or_else, transform,
// transform_error; comparisons; and expected<void, E>. Its special members
// are never trivial (clang 14 cannot make them conditionally trivial), which
// changes nothing that the callers can observe beyond type traits.
#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>

namespace pelm_base::compat {

template <class E>
class unexpected;
template <class T, class E>
class expected;

template <class E>
class bad_expected_access;

template <>
class bad_expected_access<void> : public std::exception {
 public:
  const char* what() const noexcept override { return "bad access to std::expected without value"; }

 protected:
  bad_expected_access() noexcept = default;
  bad_expected_access(const bad_expected_access&) = default;
  bad_expected_access(bad_expected_access&&) = default;
  bad_expected_access& operator=(const bad_expected_access&) = default;
  bad_expected_access& operator=(bad_expected_access&&) = default;
  ~bad_expected_access() override = default;
};

template <class E>
class bad_expected_access : public bad_expected_access<void> {
 public:
  explicit bad_expected_access(E e) : error_(std::move(e)) {}
  E& error() & noexcept { return error_; }
  const E& error() const& noexcept { return error_; }
  E&& error() && noexcept { return std::move(error_); }
  const E&& error() const&& noexcept { return std::move(error_); }

 private:
  E error_;
};

struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

namespace detail {
template <class T>
struct is_unexpected : std::false_type {};
template <class E>
struct is_unexpected<unexpected<E>> : std::true_type {};
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<expected<T, E>> : std::true_type {};

template <class T>
using remove_cvref_t = std::remove_cv_t<std::remove_reference_t<T>>;
}  // namespace detail

template <class E>
class unexpected {
 public:
  constexpr unexpected(const unexpected&) = default;
  constexpr unexpected(unexpected&&) = default;

  template <class Err = E>
  requires(!std::is_same_v<detail::remove_cvref_t<Err>, unexpected> &&
           !std::is_same_v<detail::remove_cvref_t<Err>, std::in_place_t> &&
           std::is_constructible_v<E, Err>) constexpr explicit unexpected(Err&& e)
      : error_(std::forward<Err>(e)) {}

  template <class... Args>
  requires std::is_constructible_v<E, Args...>
  constexpr explicit unexpected(std::in_place_t, Args&&... args)
      : error_(std::forward<Args>(args)...) {}

  constexpr unexpected& operator=(const unexpected&) = default;
  constexpr unexpected& operator=(unexpected&&) = default;

  constexpr E& error() & noexcept { return error_; }
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }
  constexpr const E&& error() const&& noexcept { return std::move(error_); }

  constexpr void swap(unexpected& other) noexcept(std::is_nothrow_swappable_v<E>) {
    using std::swap;
    swap(error_, other.error_);
  }

  template <class G>
  friend constexpr bool operator==(const unexpected& x, const unexpected<G>& y) {
    return x.error_ == y.error();
  }

 private:
  E error_;
};

template <class E>
unexpected(E) -> unexpected<E>;

// expected<T, E>: a value or an error, in a union.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, error_type>;

  constexpr expected() requires std::is_default_constructible_v<T> : has_(true) {
    std::construct_at(std::addressof(val_));
  }

  constexpr expected(const expected& other) : has_(other.has_) {
    if (has_) {
      std::construct_at(std::addressof(val_), other.val_);
    } else {
      std::construct_at(std::addressof(err_), other.err_);
    }
  }

  constexpr expected(expected&& other) noexcept(
      std::is_nothrow_move_constructible_v<T>&& std::is_nothrow_move_constructible_v<E>)
      : has_(other.has_) {
    if (has_) {
      std::construct_at(std::addressof(val_), std::move(other.val_));
    } else {
      std::construct_at(std::addressof(err_), std::move(other.err_));
    }
  }

  // From another expected whose value and error convert.
  template <class U, class G>
  requires(!std::is_same_v<expected<U, G>, expected> && std::is_constructible_v<T, const U&> &&
           std::is_constructible_v<E, const G&>) constexpr expected(const expected<U, G>& other)
      : has_(other.has_value()) {
    if (has_) {
      std::construct_at(std::addressof(val_), *other);
    } else {
      std::construct_at(std::addressof(err_), other.error());
    }
  }
  template <class U, class G>
  requires(!std::is_same_v<expected<U, G>, expected> && std::is_constructible_v<T, U> &&
           std::is_constructible_v<E, G>) constexpr expected(expected<U, G>&& other)
      : has_(other.has_value()) {
    if (has_) {
      std::construct_at(std::addressof(val_), std::move(*other));
    } else {
      std::construct_at(std::addressof(err_), std::move(other.error()));
    }
  }

  // From a value.
  template <class U = T>
  requires(!std::is_same_v<detail::remove_cvref_t<U>, std::in_place_t> &&
           !std::is_same_v<detail::remove_cvref_t<U>, unexpect_t> &&
           !detail::is_expected<detail::remove_cvref_t<U>>::value &&
           !detail::is_unexpected<detail::remove_cvref_t<U>>::value &&
           std::is_constructible_v<T, U>) constexpr explicit(!std::is_convertible_v<U, T>)
      expected(U&& v)
      : has_(true) {
    std::construct_at(std::addressof(val_), std::forward<U>(v));
  }

  // From an error.
  template <class G>
  requires std::is_constructible_v<E, const G&>
  constexpr explicit(!std::is_convertible_v<const G&, E>) expected(const unexpected<G>& e)
      : has_(false) {
    std::construct_at(std::addressof(err_), e.error());
  }
  template <class G>
  requires std::is_constructible_v<E, G>
  constexpr explicit(!std::is_convertible_v<G, E>) expected(unexpected<G>&& e) : has_(false) {
    std::construct_at(std::addressof(err_), std::move(e).error());
  }

  template <class... Args>
  requires std::is_constructible_v<T, Args...>
  constexpr explicit expected(std::in_place_t, Args&&... args) : has_(true) {
    std::construct_at(std::addressof(val_), std::forward<Args>(args)...);
  }
  template <class... Args>
  requires std::is_constructible_v<E, Args...>
  constexpr explicit expected(unexpect_t, Args&&... args) : has_(false) {
    std::construct_at(std::addressof(err_), std::forward<Args>(args)...);
  }

  constexpr ~expected() { destroy(); }

  constexpr expected& operator=(const expected& other) {
    if (this != &other) {
      if (other.has_) {
        assign_value(other.val_);
      } else {
        assign_error(other.err_);
      }
    }
    return *this;
  }
  constexpr expected& operator=(expected&& other) noexcept(
      std::is_nothrow_move_constructible_v<T>&& std::is_nothrow_move_constructible_v<E>) {
    if (this != &other) {
      if (other.has_) {
        assign_value(std::move(other.val_));
      } else {
        assign_error(std::move(other.err_));
      }
    }
    return *this;
  }
  template <class U = T>
  requires(!std::is_same_v<detail::remove_cvref_t<U>, expected> &&
           !detail::is_unexpected<detail::remove_cvref_t<U>>::value &&
           std::is_constructible_v<T, U> && std::is_assignable_v<T&, U>) constexpr expected&
  operator=(U&& v) {
    assign_value(std::forward<U>(v));
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& e) {
    assign_error(e.error());
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& e) {
    assign_error(std::move(e).error());
    return *this;
  }

  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    destroy();
    std::construct_at(std::addressof(val_), std::forward<Args>(args)...);
    has_ = true;
    return val_;
  }

  constexpr void swap(expected& other) {
    expected tmp(std::move(other));
    other = std::move(*this);
    *this = std::move(tmp);
  }
  friend constexpr void swap(expected& x, expected& y) { x.swap(y); }

  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }

  constexpr const T* operator->() const noexcept { return std::addressof(val_); }
  constexpr T* operator->() noexcept { return std::addressof(val_); }
  constexpr const T& operator*() const& noexcept { return val_; }
  constexpr T& operator*() & noexcept { return val_; }
  constexpr const T&& operator*() const&& noexcept { return std::move(val_); }
  constexpr T&& operator*() && noexcept { return std::move(val_); }

  constexpr const T& value() const& {
    if (!has_) throw bad_expected_access<E>(err_);
    return val_;
  }
  constexpr T& value() & {
    if (!has_) throw bad_expected_access<E>(std::as_const(err_));
    return val_;
  }
  constexpr const T&& value() const&& {
    if (!has_) throw bad_expected_access<E>(std::move(err_));
    return std::move(val_);
  }
  constexpr T&& value() && {
    if (!has_) throw bad_expected_access<E>(std::move(err_));
    return std::move(val_);
  }

  constexpr const E& error() const& noexcept { return err_; }
  constexpr E& error() & noexcept { return err_; }
  constexpr const E&& error() const&& noexcept { return std::move(err_); }
  constexpr E&& error() && noexcept { return std::move(err_); }

  template <class U>
  constexpr T value_or(U&& v) const& {
    return has_ ? val_ : static_cast<T>(std::forward<U>(v));
  }
  template <class U>
  constexpr T value_or(U&& v) && {
    return has_ ? std::move(val_) : static_cast<T>(std::forward<U>(v));
  }
  template <class G = E>
  constexpr E error_or(G&& e) const& {
    return has_ ? static_cast<E>(std::forward<G>(e)) : err_;
  }
  template <class G = E>
  constexpr E error_or(G&& e) && {
    return has_ ? static_cast<E>(std::forward<G>(e)) : std::move(err_);
  }

  // Monadic operations, one template per value category.
  template <class F>
  constexpr auto and_then(F&& f) & {
    return and_then_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto and_then(F&& f) const& {
    return and_then_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto and_then(F&& f) && {
    return and_then_impl(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  constexpr auto and_then(F&& f) const&& {
    return and_then_impl(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  constexpr auto or_else(F&& f) & {
    return or_else_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto or_else(F&& f) const& {
    return or_else_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto or_else(F&& f) && {
    return or_else_impl(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  constexpr auto or_else(F&& f) const&& {
    return or_else_impl(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform(F&& f) & {
    return transform_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform(F&& f) const& {
    return transform_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform(F&& f) && {
    return transform_impl(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform(F&& f) const&& {
    return transform_impl(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform_error(F&& f) & {
    return transform_error_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    return transform_error_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform_error(F&& f) && {
    return transform_error_impl(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform_error(F&& f) const&& {
    return transform_error_impl(std::move(*this), std::forward<F>(f));
  }

  template <class U, class G>
  requires(!std::is_void_v<U>) friend constexpr bool operator==(const expected& x,
                                                                const expected<U, G>& y) {
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() ? *x == *y : x.error() == y.error();
  }
  template <class U>
  requires(!detail::is_expected<U>::value && !detail::is_unexpected<U>::value) friend constexpr bool
  operator==(const expected& x, const U& v) {
    return x.has_value() && *x == v;
  }
  template <class G>
  friend constexpr bool operator==(const expected& x, const unexpected<G>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  template <class Self, class F>
  static constexpr auto and_then_impl(Self&& self, F&& f) {
    using R = detail::remove_cvref_t<decltype(std::invoke(std::forward<F>(f),
                                                          *std::forward<Self>(self)))>;
    static_assert(detail::is_expected<R>::value, "and_then must return an expected");
    if (self.has_value()) return std::invoke(std::forward<F>(f), *std::forward<Self>(self));
    return R(unexpect, std::forward<Self>(self).error());
  }
  template <class Self, class F>
  static constexpr auto or_else_impl(Self&& self, F&& f) {
    using R = detail::remove_cvref_t<decltype(std::invoke(std::forward<F>(f),
                                                          std::forward<Self>(self).error()))>;
    static_assert(detail::is_expected<R>::value, "or_else must return an expected");
    if (self.has_value()) return R(std::in_place, *std::forward<Self>(self));
    return std::invoke(std::forward<F>(f), std::forward<Self>(self).error());
  }
  template <class Self, class F>
  static constexpr auto transform_impl(Self&& self, F&& f) {
    using U =
        std::remove_cv_t<decltype(std::invoke(std::forward<F>(f), *std::forward<Self>(self)))>;
    using R = expected<U, E>;
    if (!self.has_value()) return R(unexpect, std::forward<Self>(self).error());
    if constexpr (std::is_void_v<U>) {
      std::invoke(std::forward<F>(f), *std::forward<Self>(self));
      return R();
    } else {
      return R(std::in_place, std::invoke(std::forward<F>(f), *std::forward<Self>(self)));
    }
  }
  template <class Self, class F>
  static constexpr auto transform_error_impl(Self&& self, F&& f) {
    using G = std::remove_cv_t<decltype(std::invoke(std::forward<F>(f),
                                                    std::forward<Self>(self).error()))>;
    using R = expected<T, G>;
    if (self.has_value()) return R(std::in_place, *std::forward<Self>(self));
    return R(unexpect, std::invoke(std::forward<F>(f), std::forward<Self>(self).error()));
  }

  constexpr void destroy() noexcept {
    if (has_) {
      std::destroy_at(std::addressof(val_));
    } else {
      std::destroy_at(std::addressof(err_));
    }
  }
  template <class U>
  constexpr void assign_value(U&& v) {
    if (has_) {
      val_ = std::forward<U>(v);
    } else {
      // Build the new value first, so that a throwing constructor leaves the
      // error in place.
      T tmp(std::forward<U>(v));
      std::destroy_at(std::addressof(err_));
      std::construct_at(std::addressof(val_), std::move(tmp));
      has_ = true;
    }
  }
  template <class G>
  constexpr void assign_error(G&& e) {
    if (!has_) {
      err_ = std::forward<G>(e);
    } else {
      E tmp(std::forward<G>(e));
      std::destroy_at(std::addressof(val_));
      std::construct_at(std::addressof(err_), std::move(tmp));
      has_ = false;
    }
  }

  bool has_;
  union {
    T val_;
    E err_;
  };
};

// expected<void, E>: success or an error.
template <class T, class E>
requires std::is_void_v<T>
class expected<T, E> {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, error_type>;

  constexpr expected() noexcept : has_(true) {}
  constexpr expected(const expected& other) : has_(other.has_) {
    if (!has_) std::construct_at(std::addressof(err_), other.err_);
  }
  constexpr expected(expected&& other) noexcept(std::is_nothrow_move_constructible_v<E>)
      : has_(other.has_) {
    if (!has_) std::construct_at(std::addressof(err_), std::move(other.err_));
  }
  template <class U, class G>
  requires(std::is_void_v<U> && !std::is_same_v<expected<U, G>, expected> &&
           std::is_constructible_v<E, const G&>) constexpr expected(const expected<U, G>& other)
      : has_(other.has_value()) {
    if (!has_) std::construct_at(std::addressof(err_), other.error());
  }
  template <class U, class G>
  requires(std::is_void_v<U> && !std::is_same_v<expected<U, G>, expected> &&
           std::is_constructible_v<E, G>) constexpr expected(expected<U, G>&& other)
      : has_(other.has_value()) {
    if (!has_) std::construct_at(std::addressof(err_), std::move(other.error()));
  }
  template <class G>
  requires std::is_constructible_v<E, const G&>
  constexpr explicit(!std::is_convertible_v<const G&, E>) expected(const unexpected<G>& e)
      : has_(false) {
    std::construct_at(std::addressof(err_), e.error());
  }
  template <class G>
  requires std::is_constructible_v<E, G>
  constexpr explicit(!std::is_convertible_v<G, E>) expected(unexpected<G>&& e) : has_(false) {
    std::construct_at(std::addressof(err_), std::move(e).error());
  }
  constexpr explicit expected(std::in_place_t) noexcept : has_(true) {}
  template <class... Args>
  requires std::is_constructible_v<E, Args...>
  constexpr explicit expected(unexpect_t, Args&&... args) : has_(false) {
    std::construct_at(std::addressof(err_), std::forward<Args>(args)...);
  }

  constexpr ~expected() {
    if (!has_) std::destroy_at(std::addressof(err_));
  }

  constexpr expected& operator=(const expected& other) {
    if (this != &other) {
      if (other.has_) {
        emplace();
      } else {
        assign_error(other.err_);
      }
    }
    return *this;
  }
  constexpr expected& operator=(expected&& other) noexcept(
      std::is_nothrow_move_constructible_v<E>) {
    if (this != &other) {
      if (other.has_) {
        emplace();
      } else {
        assign_error(std::move(other.err_));
      }
    }
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& e) {
    assign_error(e.error());
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& e) {
    assign_error(std::move(e).error());
    return *this;
  }

  constexpr void emplace() noexcept {
    if (!has_) {
      std::destroy_at(std::addressof(err_));
      has_ = true;
    }
  }

  constexpr void swap(expected& other) {
    expected tmp(std::move(other));
    other = std::move(*this);
    *this = std::move(tmp);
  }
  friend constexpr void swap(expected& x, expected& y) { x.swap(y); }

  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }
  constexpr void operator*() const noexcept {}

  constexpr void value() const& {
    if (!has_) throw bad_expected_access<E>(err_);
  }
  constexpr void value() && {
    if (!has_) throw bad_expected_access<E>(std::move(err_));
  }

  constexpr const E& error() const& noexcept { return err_; }
  constexpr E& error() & noexcept { return err_; }
  constexpr const E&& error() const&& noexcept { return std::move(err_); }
  constexpr E&& error() && noexcept { return std::move(err_); }

  template <class G = E>
  constexpr E error_or(G&& e) const& {
    return has_ ? static_cast<E>(std::forward<G>(e)) : err_;
  }
  template <class G = E>
  constexpr E error_or(G&& e) && {
    return has_ ? static_cast<E>(std::forward<G>(e)) : std::move(err_);
  }

  template <class F>
  constexpr auto and_then(F&& f) & {
    return and_then_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto and_then(F&& f) const& {
    return and_then_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto and_then(F&& f) && {
    return and_then_impl(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  constexpr auto or_else(F&& f) & {
    return or_else_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto or_else(F&& f) const& {
    return or_else_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto or_else(F&& f) && {
    return or_else_impl(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform(F&& f) & {
    return transform_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform(F&& f) const& {
    return transform_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform(F&& f) && {
    return transform_impl(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform_error(F&& f) & {
    return transform_error_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    return transform_error_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform_error(F&& f) && {
    return transform_error_impl(std::move(*this), std::forward<F>(f));
  }

  template <class U, class G>
  requires std::is_void_v<U>
  friend constexpr bool operator==(const expected& x, const expected<U, G>& y) {
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() || x.error() == y.error();
  }
  template <class G>
  friend constexpr bool operator==(const expected& x, const unexpected<G>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  template <class Self, class F>
  static constexpr auto and_then_impl(Self&& self, F&& f) {
    using R = detail::remove_cvref_t<decltype(std::invoke(std::forward<F>(f)))>;
    static_assert(detail::is_expected<R>::value, "and_then must return an expected");
    if (self.has_value()) return std::invoke(std::forward<F>(f));
    return R(unexpect, std::forward<Self>(self).error());
  }
  template <class Self, class F>
  static constexpr auto or_else_impl(Self&& self, F&& f) {
    using R = detail::remove_cvref_t<decltype(std::invoke(std::forward<F>(f),
                                                          std::forward<Self>(self).error()))>;
    static_assert(detail::is_expected<R>::value, "or_else must return an expected");
    if (self.has_value()) return R();
    return std::invoke(std::forward<F>(f), std::forward<Self>(self).error());
  }
  template <class Self, class F>
  static constexpr auto transform_impl(Self&& self, F&& f) {
    using U = std::remove_cv_t<decltype(std::invoke(std::forward<F>(f)))>;
    using R = expected<U, E>;
    if (!self.has_value()) return R(unexpect, std::forward<Self>(self).error());
    if constexpr (std::is_void_v<U>) {
      std::invoke(std::forward<F>(f));
      return R();
    } else {
      return R(std::in_place, std::invoke(std::forward<F>(f)));
    }
  }
  template <class Self, class F>
  static constexpr auto transform_error_impl(Self&& self, F&& f) {
    using G = std::remove_cv_t<decltype(std::invoke(std::forward<F>(f),
                                                    std::forward<Self>(self).error()))>;
    using R = expected<T, G>;
    if (self.has_value()) return R();
    return R(unexpect, std::invoke(std::forward<F>(f), std::forward<Self>(self).error()));
  }

  template <class G>
  constexpr void assign_error(G&& e) {
    if (!has_) {
      err_ = std::forward<G>(e);
    } else {
      std::construct_at(std::addressof(err_), std::forward<G>(e));
      has_ = false;
    }
  }

  bool has_;
  union {
    E err_;
  };
};

}  // namespace pelm_base::compat
