// The JSON value tree of the whole system.
//
// - Objects keep their members in document (or insertion) order and keep
//   repeated keys, so that a record reader can refuse them (or take the last).
// - Numbers keep their kind exactly: an integer written without fraction or
//   exponent is `u64` when it is 0 to 18446744073709551615 and `i64` when it
//   is negative down to -9223372036854775808; everything else (a fraction, an
//   exponent, "-0", an integer outside both ranges) is a double. So `i64`
//   always holds a negative number, and 1e2 is a double.
// - Zeroing is always on: every string, array and object buffer of a tree is
//   overwritten with zeros when it is released (ZeroingAllocator), and a
//   string held in a Value is also wiped inside the object when the Value is
//   destroyed or moved from. Documents that hold secrets need no extra step.
//   The cost is one memset of the memory being freed.
//
// Building a value to write:
//   json::Object o{{"type", "pong"}, {"protocol_version", 3}};
//   o.push_back("items", json::Array{1, "two", nullptr});
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pelm-base/src/secret/secret.hpp"

namespace pelm_base::json {

class Value;
struct Member;

using String = secret::WipedString;
using Array = std::vector<Value, secret::ZeroingAllocator<Value>>;

// An object: its members in order, repeated keys kept.
class Object {
 public:
  using Members = std::vector<Member, secret::ZeroingAllocator<Member>>;
  using iterator = Members::iterator;
  using const_iterator = Members::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  // Appends a member (a repeated key is appended too).
  void push_back(Member member);
  Value& push_back(std::string_view key, Value value);

  // The value of the first member named `key`, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  std::size_t count(std::string_view key) const;

  std::size_t size() const;
  bool empty() const;
  void reserve(std::size_t n);
  const Member& operator[](std::size_t i) const;
  Member& operator[](std::size_t i);
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  Members& members() { return members_; }
  const Members& members() const { return members_; }

  bool operator==(const Object& other) const;

 private:
  Members members_;
};

enum class Kind : std::uint8_t { null, boolean, u64, i64, double_, string, array, object };

class Value {
 public:
  Value() noexcept : kind_(Kind::null) {}
  Value(std::nullptr_t) noexcept : kind_(Kind::null) {}
  Value(bool b) noexcept : kind_(Kind::boolean), b_(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Value(I i)
  noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        kind_ = Kind::i64;
        i_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    kind_ = Kind::u64;
    u_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) noexcept : kind_(Kind::double_), d_(d) {}
  Value(std::string_view s) : kind_(Kind::string) { new (&s_) String(s); }
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(String&& s) noexcept;
  Value(Array a) noexcept : kind_(Kind::array) { new (&a_) Array(std::move(a)); }
  Value(Object o) noexcept;

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { destroy(); }

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::null; }
  bool is_bool() const noexcept { return kind_ == Kind::boolean; }
  bool is_number() const noexcept {
    return kind_ == Kind::u64 || kind_ == Kind::i64 || kind_ == Kind::double_;
  }
  bool is_string() const noexcept { return kind_ == Kind::string; }
  bool is_array() const noexcept { return kind_ == Kind::array; }
  bool is_object() const noexcept { return kind_ == Kind::object; }

  // Pointers to the content when the value is of that kind, else nullptr.
  const bool* if_bool() const noexcept { return kind_ == Kind::boolean ? &b_ : nullptr; }
  const std::uint64_t* if_u64() const noexcept { return kind_ == Kind::u64 ? &u_ : nullptr; }
  const std::int64_t* if_i64() const noexcept { return kind_ == Kind::i64 ? &i_ : nullptr; }
  const double* if_double() const noexcept { return kind_ == Kind::double_ ? &d_ : nullptr; }
  const String* if_string() const noexcept { return kind_ == Kind::string ? &s_ : nullptr; }
  String* if_string() noexcept { return kind_ == Kind::string ? &s_ : nullptr; }
  const Array* if_array() const noexcept { return kind_ == Kind::array ? &a_ : nullptr; }
  Array* if_array() noexcept { return kind_ == Kind::array ? &a_ : nullptr; }
  const Object* if_object() const noexcept { return kind_ == Kind::object ? &o_ : nullptr; }
  Object* if_object() noexcept { return kind_ == Kind::object ? &o_ : nullptr; }

  // The text of a string value; empty for any other kind.
  std::string_view as_string() const noexcept {
    return kind_ == Kind::string ? std::string_view(s_) : std::string_view();
  }
  // Any number as a double (integers converted); 0 for any other kind.
  double as_double() const noexcept;

  bool operator==(const Value& other) const;

 private:
  void destroy() noexcept;
  void copy_from(const Value& other);
  void move_from(Value& other) noexcept;

  Kind kind_;
  union {
    bool b_;
    std::uint64_t u_;
    std::int64_t i_;
    double d_;
    String s_;
    Array a_;
    Object o_;
  };
};

struct Member {
  String key;
  Value value;

  Member() = default;
  Member(std::string_view k, Value v) : key(k), value(std::move(v)) {}
  Member(const char* k, Value v) : key(k), value(std::move(v)) {}
  Member(String&& k, Value v) noexcept : key(std::move(k)), value(std::move(v)) {}

  bool operator==(const Member& other) const { return key == other.key && value == other.value; }
};

// Defined here, where Member is complete: clang instantiates the (constexpr)
// vector members as soon as an inline body names them, and Member is only
// declared inside Object and Value.
inline Value::Value(Object o) noexcept : kind_(Kind::object) { new (&o_) Object(std::move(o)); }
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }

// The name of a kind: "null", "boolean", "u64", "i64", "double", "string",
// "array", "object".
std::string_view kind_name(Kind kind);

}  // namespace pelm_base::json
