// The engine's entry point: reference upkeep around one operation, and the
// screenshot and action branches.
#include "pelm-accessibility/src/uiql_action/execute.hpp"
#include "pelm-accessibility/src/uiql/screenshot_encode.hpp"
#include "pelm-accessibility/src/uiql/session.hpp"
#include "pelm-accessibility/src/uiql/validate.hpp"

namespace pelm_accessibility::uiql {

Outcome Session::execute(Query query) {
  expire_references();
  Outcome outcome;
  if (query.op == Op::Screenshot) {
    outcome = screenshot(query);
  } else if (is_action(query.op)) {
    outcome = action(query);
  } else if (auto result = run_query(query)) {
    outcome = std::move(*result);
  } else {
    outcome = std::move(result.error());
  }
  retain_handles();
  return outcome;
}

Outcome Session::screenshot(const Query& query) {
  if (auto v = validate_query(query); !v) return std::move(v.error());
  const std::uint64_t started = wall_ms();
  auto window = resolve(*query.ref);
  if (!window) return std::move(window.error());
  if (!is_window_like(*window)) return errors::not_a_window();
  if (window->minimized.value_or(false)) return errors::window_minimized();
  const Source source = query.source.value_or(Source::Window);
  auto capture = provider_->capture_window(*window, source == Source::DesktopCrop);
  if (!capture) {
    return errors::capture_failed(quarl_core::provider::to_string(capture.error()));
  }
  auto again = resolve(*query.ref);
  if (!again) return std::move(again.error());
  if (window->bounds != again->bounds || window->pid != again->pid ||
      again->minimized.value_or(false)) {
    return errors::window_changed();
  }
  ImageResult result;
  result.window_bounds = quarl_core::element::Rect{capture->x, capture->y, capture->frame_width,
                                                   capture->frame_height};
  auto encoded =
      encode_screenshot(std::move(*capture), query.image.value_or(ImageOptions{}), query.crop);
  if (!encoded) return std::move(encoded.error());
  result.epoch = epoch_;
  result.observation = next_observation();
  result.ref = *query.ref;
  result.source = source;
  result.started_at_ms = started;
  result.finished_at_ms = wall_ms();
  result.capture_bounds = encoded->capture_bounds;
  result.mapping = std::move(encoded->mapping);
  result.image = std::move(encoded->image);
  result.bytes = std::move(encoded->bytes);
  return result;
}

Outcome Session::action(const Query& query) {
  if (!input_grant_) return errors::input_grant();
  if (auto v = validate_query(query); !v) return std::move(v.error());
  const std::uint64_t started = wall_ms();
  auto element = resolve(*query.ref);
  if (!element) return std::move(element.error());
  if (auto r = uiql_action::execute(*provider_, input_.get(), *element, query); !r) {
    return std::move(r.error());
  }
  ActionResult result;
  result.epoch = epoch_;
  result.observation = next_observation();
  result.ref = *query.ref;
  result.op = query.op;
  result.started_at_ms = started;
  result.finished_at_ms = wall_ms();
  return result;
}

}  // namespace pelm_accessibility::uiql
