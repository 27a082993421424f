#include "linux-host/facilities/proc_sys/registry.hpp"

#include <algorithm>

namespace linux_host::hardware {

const RegDict& RegValue::dict() const {
  static const RegDict kEmpty;
  return dict_ ? *dict_ : kEmpty;
}

bool Entry::conforms_to(std::string_view name) const {
  return std::find(classes_.begin(), classes_.end(), name) != classes_.end();
}

const RegValue* Entry::property(std::string_view key) const {
  const auto it = properties_.find(key);
  return it == properties_.end() ? nullptr : &it->second;
}

Entry& Entry::set(std::string key, RegValue value) {
  properties_.insert_or_assign(std::move(key), std::move(value));
  return *this;
}

Registry::Registry() {
  entries_.push_back(std::make_unique<Entry>(std::vector<std::string>{"IORegistryEntry"}, nullptr));
}

Entry& Registry::add(std::vector<std::string> classes, Entry* parent) {
  if (parent == nullptr) parent = entries_.front().get();
  entries_.push_back(std::make_unique<Entry>(std::move(classes), parent));
  return *entries_.back();
}

std::vector<const Entry*> Registry::matching(std::string_view name) const {
  std::vector<const Entry*> out;
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    if (entries_[i]->conforms_to(name)) out.push_back(entries_[i].get());
  }
  return out;
}

const Entry* Registry::first_matching(std::string_view name) const {
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    if (entries_[i]->conforms_to(name)) return entries_[i].get();
  }
  return nullptr;
}

const Entry* Registry::from_path(std::string_view path) const {
  const auto it = paths_.find(path);
  return it == paths_.end() ? nullptr : it->second;
}

const RegValue* Registry::search_upward(const Entry& entry, std::string_view key) {
  for (const Entry* e = &entry; e != nullptr; e = e->parent()) {
    if (const RegValue* v = e->property(key)) return v;
  }
  return nullptr;
}

}  // namespace linux_host::hardware
