#include "pelm-accessibility/src/uiql/validate.hpp"

#include <algorithm>
#include <utility>

#include "pelm-accessibility/src/uiql_action/validate.hpp"

namespace pelm_accessibility::uiql {

namespace selector = quarl_core::selector;

namespace {

bool ref_fits(const std::optional<std::string>& ref) {
  return ref && !ref->empty() && ref->size() <= kMaxRefBytes;
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool dimension_fits(const std::optional<std::uint32_t>& d) {
  return !d || (*d >= 1 && *d <= kMaxImageDimension);
}

bool image_options_fit(const Query& q) {
  if (q.image) {
    const ImageOptions& i = *q.image;
    if (!dimension_fits(i.max_width) || !dimension_fits(i.max_height)) return false;
    if (i.quality && (i.format != ImageFormat::Jpg || *i.quality < 1 || *i.quality > 100)) {
      return false;
    }
  }
  if (q.crop && (q.crop->width < 1 || q.crop->height < 1)) return false;
  return true;
}

bool selector_within_limits(const selector::SelectorGroup& group) {
  if (group.selectors.size() > kMaxSelectorClauses) return false;
  for (const selector::Selector& clause : group.selectors) {
    if (clause.segments.size() > kMaxSelectorSegments) return false;
    for (const selector::SelectorSegment& segment : clause.segments) {
      if (segment.simple.nth) return false;
      if (segment.simple.role.kind == selector::RoleMatch::Kind::Raw) return false;
      for (const selector::AttrFilter& filter : segment.simple.filters) {
        if (!one_of(kSelectorAttributes, filter.name)) return false;
      }
    }
  }
  return true;
}

std::expected<Validated, QueryError> validate_find(const Query& q) {
  if (q.ref || !q.scope) return std::unexpected(errors::usage());
  const Scope& s = *q.scope;
  if (s.active_window && !*s.active_window) return std::unexpected(errors::usage());
  const int roots = int(s.ref.has_value()) + int(s.pid.has_value()) +
                    int(s.active_window.has_value()) + int(s.shell.has_value());
  if (roots != 1) return std::unexpected(errors::usage());
  if (s.pid && *s.pid == 0) return std::unexpected(errors::usage());
  if (!q.selector || q.selector->size() > kMaxSelectorBytes) {
    return std::unexpected(errors::usage());
  }
  auto group = selector::SelectorGroup::parse(*q.selector);
  if (!group) return std::unexpected(errors::selector_syntax());
  if (!selector_within_limits(*group)) return std::unexpected(errors::selector_limits());
  return Validated(std::move(*group));
}

}  // namespace

std::expected<Validated, QueryError> validate_query(const Query& q) {
  if (is_action(q.op)) {
    auto r = uiql_action::validate(q);
    if (!r) return std::unexpected(std::move(r.error()));
    return Validated{};
  }
  if (q.text || q.value || q.key || q.modifiers) return std::unexpected(errors::usage());
  if (q.op == Op::Screenshot) {
    if (q.scope || q.limit || q.selector || q.fields || !q.budget.empty() || !ref_fits(q.ref)) {
      return std::unexpected(errors::usage());
    }
    if (!image_options_fit(q)) return std::unexpected(errors::image_bounds());
    return Validated{};
  }
  if (q.source || q.image || q.crop) return std::unexpected(errors::usage());
  if (q.fields) {
    if (q.fields->size() > kMaxFields) return std::unexpected(errors::invalid_fields());
    for (const std::string& f : *q.fields) {
      if (!one_of(kFieldNames, f)) return std::unexpected(errors::invalid_fields());
    }
  }
  switch (q.op) {
    case Op::Get:
    case Op::Children:
    case Op::Ancestors:
      if (q.scope || q.selector || !ref_fits(q.ref)) return std::unexpected(errors::usage());
      return Validated{};
    case Op::Context:
      if (q.scope || q.selector || q.ref) return std::unexpected(errors::usage());
      return Validated{};
    case Op::Find:
      return validate_find(q);
    default:
      return std::unexpected(errors::usage());
  }
}

}  // namespace pelm_accessibility::uiql
