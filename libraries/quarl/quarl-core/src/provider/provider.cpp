#include "libraries/quarl/quarl-core/src/provider/provider.hpp"

#include <unordered_set>

namespace quarl_core::provider {

std::string_view to_string(WindowCaptureError error) {
  switch (error) {
    case WindowCaptureError::UnsupportedSource:
      return "unsupported_source";
    case WindowCaptureError::WindowUnavailable:
      return "window_unavailable";
    case WindowCaptureError::CapturePermissionDenied:
      return "capture_permission_denied";
    case WindowCaptureError::CaptureProtected:
      return "capture_protected";
    case WindowCaptureError::WindowMinimized:
      return "window_minimized";
    case WindowCaptureError::WindowChanged:
      return "window_changed";
    case WindowCaptureError::ImageTooLarge:
      return "image_too_large";
    case WindowCaptureError::RegionUnavailable:
      return "region_unavailable";
    case WindowCaptureError::CaptureFailed:
      return "capture_failed";
    case WindowCaptureError::StaleRef:
      return "stale_ref";
  }
  return "capture_failed";
}

Result<Records> Provider::find_elements(const ElementData& root, const selector::Selector& selector,
                                        std::optional<std::size_t> limit,
                                        std::optional<std::uint32_t> max_depth) {
  selector::SelectorGroup group;
  group.selectors.push_back(selector);
  return find_elements_group(root, group, limit, max_depth);
}

Result<Records> Provider::find_elements_in(Records candidates,
                                           const std::vector<selector::SelectorSegment>& segments,
                                           std::uint32_t max_depth,
                                           std::optional<std::size_t> limit) {
  for (const selector::SelectorSegment& segment : segments) {
    Records results;
    for (const ElementData& candidate : candidates) {
      if (segment.combinator == selector::Combinator::Child) {
        auto children = get_children(&candidate);
        if (!children) return std::unexpected(std::move(children.error()));
        for (ElementData& child : *children) {
          if (selector::matches_simple(child, segment.simple)) results.push_back(std::move(child));
        }
      } else {
        // Descendant (Start does not occur after the first segment; it is
        // treated the same way).
        selector::Selector one;
        one.segments.push_back({segment.simple, selector::Combinator::Start});
        auto found = find_elements(candidate, one, std::nullopt, max_depth);
        if (!found) return std::unexpected(std::move(found.error()));
        for (ElementData& record : *found) results.push_back(std::move(record));
      }
    }
    Records unique;
    unique.reserve(results.size());
    std::unordered_set<std::uint64_t> seen;
    for (ElementData& record : results) {
      if (seen.insert(record.handle).second) unique.push_back(std::move(record));
    }
    candidates = std::move(unique);
  }
  if (!segments.empty()) {
    if (const auto nth = segments.back().simple.nth) {
      // Positions count from 1; a hand-built selector with position 0 names
      // no element (the parser never produces it).
      if (*nth == 0 || candidates.size() < *nth) {
        candidates.clear();
      } else {
        ElementData picked = std::move(candidates[*nth - 1]);
        candidates.clear();
        candidates.push_back(std::move(picked));
      }
    }
  }
  if (limit && candidates.size() > *limit) candidates.resize(*limit);
  return candidates;
}

Status Provider::scroll_into_view(const ElementData&) { return {}; }

}  // namespace quarl_core::provider
