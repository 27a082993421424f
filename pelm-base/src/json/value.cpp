#include "pelm-base/src/json/value.hpp"

namespace pelm_base::json {

Object::Object(std::initializer_list<Member> members) : members_(members.begin(), members.end()) {}

void Object::push_back(Member member) { members_.push_back(std::move(member)); }

Value& Object::push_back(std::string_view key, Value value) {
  members_.emplace_back(key, std::move(value));
  return members_.back().value;
}

const Value* Object::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (std::string_view(m.key) == key) return &m.value;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (Member& m : members_) {
    if (std::string_view(m.key) == key) return &m.value;
  }
  return nullptr;
}

std::size_t Object::count(std::string_view key) const {
  std::size_t n = 0;
  for (const Member& m : members_) n += std::string_view(m.key) == key ? 1 : 0;
  return n;
}

const Member& Object::operator[](std::size_t i) const { return members_[i]; }
Member& Object::operator[](std::size_t i) { return members_[i]; }

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

Value::Value(String&& s) noexcept : kind_(Kind::string) {
  new (&s_) String(std::move(s));
  secret::wipe(s);
}

Value::Value(const Value& other) : kind_(Kind::null) { copy_from(other); }

Value::Value(Value&& other) noexcept : kind_(Kind::null) { move_from(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    destroy();
    move_from(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    destroy();
    move_from(other);
  }
  return *this;
}

void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::string: {
      // The allocator wipes a heap buffer; the short-string buffer lives in
      // this object and is wiped here.
      const auto data = reinterpret_cast<std::uintptr_t>(s_.data());
      const auto self = reinterpret_cast<std::uintptr_t>(&s_);
      if (data >= self && data < self + sizeof(String)) {
        secret::secure_zero(s_.data(), s_.capacity() + 1);
      }
      s_.~String();
      break;
    }
    case Kind::array:
      a_.~Array();
      break;
    case Kind::object:
      o_.~Object();
      break;
    default:
      break;
  }
  kind_ = Kind::null;
}

void Value::copy_from(const Value& other) {
  switch (other.kind_) {
    case Kind::null:
      break;
    case Kind::boolean:
      b_ = other.b_;
      break;
    case Kind::u64:
      u_ = other.u_;
      break;
    case Kind::i64:
      i_ = other.i_;
      break;
    case Kind::double_:
      d_ = other.d_;
      break;
    case Kind::string:
      new (&s_) String(other.s_);
      break;
    case Kind::array:
      new (&a_) Array(other.a_);
      break;
    case Kind::object:
      new (&o_) Object(other.o_);
      break;
  }
  kind_ = other.kind_;
}

void Value::move_from(Value& other) noexcept {
  switch (other.kind_) {
    case Kind::null:
      break;
    case Kind::boolean:
      b_ = other.b_;
      break;
    case Kind::u64:
      u_ = other.u_;
      break;
    case Kind::i64:
      i_ = other.i_;
      break;
    case Kind::double_:
      d_ = other.d_;
      break;
    case Kind::string:
      new (&s_) String(std::move(other.s_));
      break;
    case Kind::array:
      new (&a_) Array(std::move(other.a_));
      break;
    case Kind::object:
      new (&o_) Object(std::move(other.o_));
      break;
  }
  kind_ = other.kind_;
  other.destroy();  // wipes a short string left behind in `other`
}

double Value::as_double() const noexcept {
  switch (kind_) {
    case Kind::u64:
      return static_cast<double>(u_);
    case Kind::i64:
      return static_cast<double>(i_);
    case Kind::double_:
      return d_;
    default:
      return 0;
  }
}

bool Value::operator==(const Value& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return b_ == other.b_;
    case Kind::u64:
      return u_ == other.u_;
    case Kind::i64:
      return i_ == other.i_;
    case Kind::double_:
      return d_ == other.d_;
    case Kind::string:
      return s_ == other.s_;
    case Kind::array:
      return a_ == other.a_;
    case Kind::object:
      return o_ == other.o_;
  }
  return false;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "boolean";
    case Kind::u64:
      return "u64";
    case Kind::i64:
      return "i64";
    case Kind::double_:
      return "double";
    case Kind::string:
      return "string";
    case Kind::array:
      return "array";
    case Kind::object:
      return "object";
  }
  return "unknown";
}

}  // namespace pelm_base::json
