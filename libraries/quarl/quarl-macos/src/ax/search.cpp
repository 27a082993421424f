#include "libraries/quarl/quarl-macos/src/ax/search.hpp"

#include <algorithm>
#include <unordered_set>

#include "libraries/quarl/quarl-macos/src/ax/pool.hpp"
#include "libraries/quarl/quarl-macos/src/ax/provider.hpp"
#include "libraries/quarl/quarl-macos/src/ax/read.hpp"

namespace quarl_macos::ax {

namespace selector = quarl_core::selector;
using quarl_core::role::Role;

namespace {

bool on_fast_path(const selector::SelectorSegment& item) {
  return std::all_of(
      item.simple.filters.begin(), item.simple.filters.end(), [](const selector::AttrFilter& f) {
        return f.name == "role" || f.name == "name" || f.name == "value" || f.name == "description";
      });
}

// The name as the full read chooses it, from texts as read.
std::optional<std::string> fast_name(NativeRef element, Role role) {
  if (auto title = read_string(element, "AXTitle")) return title;
  if (role == Role::StaticText) return read_value_text(element);
  return read_string(element, "AXDescription");
}

std::optional<std::string> fast_text(NativeRef element, Role role, std::string_view name) {
  if (name == "role") return std::string(quarl_core::role::to_string(role));
  if (name == "name") return fast_name(element, role);
  if (name == "value") return read_value_text(element);
  // description
  if (auto help = read_string(element, "AXHelp")) return help;
  auto description = read_string(element, "AXDescription");
  if (!description) return std::nullopt;
  auto name_text = fast_name(element, role);
  if (name_text && *name_text == *description) return std::nullopt;
  return description;
}

bool fast_match(NativeRef element, Role role, const selector::SimpleSelector& simple) {
  switch (simple.role.kind) {
    case selector::RoleMatch::Kind::Any:
      break;
    case selector::RoleMatch::Kind::Known:
      if (simple.role.role != role) return false;
      break;
    case selector::RoleMatch::Kind::Raw: {
      auto ax_role = read_string(element, "AXRole");
      if (!ax_role || *ax_role != simple.role.raw) return false;
      break;
    }
  }
  for (const selector::AttrFilter& filter : simple.filters) {
    const std::optional<std::string> text = fast_text(element, role, filter.name);
    if (!selector::match_op(filter.op, filter.value,
                            text ? std::optional<std::string_view>(*text) : std::nullopt))
      return false;
  }
  return true;
}

std::vector<MatchPair> search_subtree(NativeRef child,
                                      const std::vector<selector::SelectorSegment>& items,
                                      std::uint32_t depth, std::uint32_t max_depth,
                                      std::optional<std::size_t> limit, Role parent_role,
                                      const std::optional<std::string>& parent_title) {
  std::vector<MatchPair> pairs;
  const std::string ax_role = read_string(child, "AXRole").value_or(std::string());
  const std::optional<std::string> subrole = read_string(child, "AXSubrole");
  if (is_pruned_child(parent_role, parent_title, ax_role, subrole, child)) return pairs;
  const Role role =
      map_role(ax_role, subrole ? std::optional<std::string_view>(*subrole) : std::nullopt);
  for (std::size_t i = 0; i < items.size(); ++i) {
    bool matched = false;
    if (on_fast_path(items[i])) {
      matched = fast_match(child, role, items[i].simple);
    } else {
      auto record = read_element(child, std::nullopt, 0);
      matched = record && selector::matches_simple(*record, items[i].simple);
    }
    if (matched) pairs.push_back({i, Ref::retain(child)});
  }
  // Below the deepest level nothing is read.
  if (depth + 1 > max_depth) return pairs;
  const std::optional<std::string> title = read_string(child, "AXTitle");
  std::vector<MatchPair> below =
      search_descendants(child, role, title, items, depth + 1, max_depth, limit);
  for (MatchPair& pair : below) pairs.push_back(std::move(pair));
  return pairs;
}

}  // namespace

std::vector<MatchPair> search_descendants(NativeRef parent, Role parent_role,
                                          const std::optional<std::string>& parent_title,
                                          const std::vector<selector::SelectorSegment>& items,
                                          std::uint32_t depth, std::uint32_t max_depth,
                                          std::optional<std::size_t> limit) {
  std::vector<MatchPair> pairs;
  if (depth > max_depth) return pairs;
  const std::vector<Ref> children = copy_element_list(parent, "AXChildren");
  std::vector<std::vector<MatchPair>> per_child(children.size());
  parallel_for(children.size(), [&](std::size_t i) {
    per_child[i] = search_subtree(children[i].get(), items, depth, max_depth, limit, parent_role,
                                  parent_title);
  });
  for (auto& list : per_child) {
    for (MatchPair& pair : list) {
      pairs.push_back(std::move(pair));
      if (limit && pairs.size() >= *limit) return pairs;
    }
  }
  return pairs;
}

Result<Records> MacOSProvider::find_elements_group(const ElementData& root,
                                                   const selector::SelectorGroup& group,
                                                   std::optional<std::size_t> limit,
                                                   std::optional<std::uint32_t> max_depth) {
  const auto& selectors = group.selectors;
  if (selectors.empty() ||
      std::any_of(selectors.begin(), selectors.end(),
                  [](const selector::Selector& s) { return s.segments.empty(); }))
    return Records();
  auto resolved = resolve_handle(root.handle);
  if (!resolved) return std::unexpected(std::move(resolved.error()));

  std::vector<selector::SelectorSegment> firsts;
  firsts.reserve(selectors.size());
  for (const selector::Selector& s : selectors) firsts.push_back(s.segments.front());

  std::optional<std::size_t> descent;
  if (selectors.size() == 1) {
    const bool single = selectors.front().segments.size() == 1;
    if (const auto nth = firsts.front().simple.nth) {
      descent = single && limit ? std::max(*limit, *nth) : *nth;
    } else if (single && limit) {
      descent = limit;
    }
  }
  const std::uint32_t depth = max_depth.value_or(kDefaultMaxDepth);

  std::vector<MatchPair> pairs =
      search_descendants(resolved->get(), root.role, root.name, firsts, 0, depth, descent);

  struct Keyed {
    std::size_t key;
    Ref element;
  };
  std::vector<std::vector<Keyed>> buckets(selectors.size());
  for (std::size_t key = 0; key < pairs.size(); ++key)
    buckets[pairs[key].index].push_back({key, std::move(pairs[key].element)});

  struct Entry {
    std::size_t key;
    Ref identity;  // the native element, or none
    ElementData record;
  };
  std::vector<Entry> entries;
  for (std::size_t s = 0; s < selectors.size(); ++s) {
    std::vector<Keyed>& bucket = buckets[s];
    if (bucket.empty()) continue;
    const auto& segments = selectors[s].segments;
    Records registered;
    registered.reserve(bucket.size());
    for (Keyed& pair : bucket) {
      auto record = register_element(pair.element.get(), root.pid);
      if (!record) return std::unexpected(std::move(record.error()));
      registered.push_back(std::move(*record));
    }
    if (segments.size() == 1) {
      if (const auto nth = segments.front().simple.nth) {
        if (*nth >= 1 && *nth <= registered.size())
          entries.push_back({bucket[*nth - 1].key, std::move(bucket[*nth - 1].element),
                             std::move(registered[*nth - 1])});
      } else {
        for (std::size_t i = 0; i < registered.size(); ++i)
          entries.push_back(
              {bucket[i].key, std::move(bucket[i].element), std::move(registered[i])});
      }
      continue;
    }
    const std::vector<selector::SelectorSegment> rest(segments.begin() + 1, segments.end());
    for (std::size_t i = 0; i < registered.size(); ++i) {
      Records one;
      one.push_back(std::move(registered[i]));
      auto found = find_elements_in(std::move(one), rest, depth, std::nullopt);
      if (!found) return std::unexpected(std::move(found.error()));
      for (ElementData& record : *found) {
        Ref identity;
        if (auto native = resolve_handle(record.handle)) identity = std::move(*native);
        entries.push_back({bucket[i].key, std::move(identity), std::move(record)});
      }
    }
  }

  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  // One record per native element. Elements reached along different paths
  // (nested groups below a descendant step) are distinct references to one
  // element, so equal references count as the same element, not only the
  // same reference.
  Records records;
  records.reserve(entries.size());
  std::unordered_set<NativeRef> seen;
  std::vector<NativeRef> kept;
  for (Entry& entry : entries) {
    NativeRef identity = entry.identity.get();
    if (identity) {
      if (!seen.insert(identity).second) continue;
      if (std::any_of(kept.begin(), kept.end(),
                      [&](NativeRef other) { return safe_cf_equal(other, identity); }))
        continue;
      kept.push_back(identity);
    }
    records.push_back(std::move(entry.record));
  }
  if (limit && records.size() > *limit) records.resize(*limit);
  return records;
}

}  // namespace quarl_macos::ax
