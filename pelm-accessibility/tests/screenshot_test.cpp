// The screenshot branch: window checks, capture failures and the change check.
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "pelm-accessibility/tests/support/engine.hpp"

namespace pelm_accessibility::uiql {
namespace {

using quarl_core::provider::WindowCaptureError;
using test_support::at;
using test_support::Engine;
using test_support::error_code;
using test_support::text;

std::string shot(Engine& e, std::uint64_t handle, std::string_view extra = "") {
  const std::string ref = e.session.register_(e.provider->node(handle), {}, {});
  return R"({"op":"screenshot","ref":")" + ref + "\"" + std::string(extra) + "}";
}

bool captured(const Engine& e) {
  for (const auto& l : e.provider->log) {
    if (l.starts_with("capture")) return true;
  }
  return false;
}

TEST(Screenshot, WindowChecksComeBeforeTheCapture) {
  Engine e;
  auto a = e.answer(shot(e, e.desktop.save));
  EXPECT_EQ(error_code(a), "not_a_window");
  EXPECT_EQ(text(at(at(a, "error"), "message")), errors::kNotAWindowMessage);
  EXPECT_FALSE(captured(e));

  e.provider->node(e.desktop.other).minimized = true;
  EXPECT_EQ(error_code(e.answer(shot(e, e.desktop.other))), "window_minimized");
  EXPECT_FALSE(captured(e));

  EXPECT_EQ(error_code(e.answer(R"({"op":"screenshot","ref":"ep:e99"})")), "stale_ref");
}

TEST(Screenshot, CaptureFailuresAndSource) {
  const std::pair<WindowCaptureError, std::string_view> cases[] = {
      {WindowCaptureError::UnsupportedSource, "unsupported_source"},
      {WindowCaptureError::CapturePermissionDenied, "capture_permission_denied"},
      {WindowCaptureError::StaleRef, "stale_ref"},
  };
  for (const auto& [kind, code] : cases) {
    Engine e;
    e.provider->capture_error = kind;
    const auto a = e.answer(shot(e, e.desktop.main, R"(,"source":"desktop_crop")"));
    EXPECT_EQ(error_code(a), code);
    EXPECT_EQ(text(at(at(a, "error"), "message")), errors::kCaptureFailedMessage);
    EXPECT_EQ(e.provider->log.back(), "capture desktop " + std::to_string(e.desktop.main));
  }
  // A dialog is captured like a window; no source means the window alone.
  Engine d;
  const std::uint64_t dialog =
      d.provider->add(d.desktop.files, test_support::element(quarl_core::role::Role::Dialog, "D"));
  d.provider->capture_error = WindowCaptureError::CaptureFailed;
  EXPECT_EQ(error_code(d.answer(shot(d, dialog))), "capture_failed");
  EXPECT_EQ(d.provider->log.back(), "capture window " + std::to_string(dialog));
}

TEST(Screenshot, ChangesDuringTheCapture) {
  struct Case {
    const char* what;
    std::function<void(quarl_core::element::ElementData&)> change;
    bool changed;
  };
  const Case cases[] = {
      {"moved", [](auto& w) { w.bounds->x += 1; }, true},
      {"resized", [](auto& w) { w.bounds->height -= 1; }, true},
      {"lost its frame", [](auto& w) { w.bounds.reset(); }, true},
      {"changed owner", [](auto& w) { w.pid = 999; }, true},
      {"minimized", [](auto& w) { w.minimized = true; }, true},
      {"retitled", [](auto& w) { w.name = "New title"; }, false},
  };
  for (const Case& c : cases) {
    Engine e;
    e.provider->before_call = [&](const std::string& op, std::uint64_t h) {
      if (op == "capture") c.change(e.provider->node(h));
    };
    const auto a = e.answer(shot(e, e.desktop.main));
    if (c.changed) {
      EXPECT_EQ(error_code(a), "window_changed") << c.what;
      EXPECT_EQ(text(at(at(a, "error"), "message")), errors::kWindowChangedMessage);
    } else {
      EXPECT_NE(error_code(a), "window_changed") << c.what;
    }
  }
}

TEST(Screenshot, SuccessAnswersAnImageAndUsesOneObservation) {
  Engine e;
  const std::string q = shot(e, e.desktop.main, R"(,"image":{"format":"jpeg","quality":90})");
  const auto outcome = e.execute(q);
  ASSERT_TRUE(std::holds_alternative<ImageResult>(outcome))
      << *pelm_base::json::write(outcome_to_value(outcome));
  const ImageResult& img = std::get<ImageResult>(outcome);
  EXPECT_EQ(img.observation, "ep:o1");
  EXPECT_EQ(img.source, Source::Window);
  EXPECT_EQ(img.window_bounds, (quarl_core::element::Rect{10, 20, 800, 600}));
  EXPECT_EQ(img.image.mime_type, "image/jpeg");
  EXPECT_EQ(img.image.quality, 90);
  EXPECT_EQ(img.image.byte_length, img.bytes.size());
  ASSERT_GE(img.bytes.size(), 2u);
  EXPECT_EQ(img.bytes[0], 0xFF);
  EXPECT_EQ(img.bytes[1], 0xD8);
  EXPECT_EQ(e.provider->log.back(), "refresh " + std::to_string(e.desktop.main));

  // A refused change check leaves the observation counter where it was.
  e.provider->before_call = [&](const std::string& op, std::uint64_t h) {
    if (op == "capture") e.provider->node(h).bounds->y += 5;
  };
  EXPECT_EQ(error_code(e.answer(q)), "window_changed");
  e.provider->before_call = nullptr;
  const auto png = e.answer(shot(e, e.desktop.main));
  EXPECT_EQ(text(at(at(png, "result"), "observation")), "ep:o2");
  EXPECT_TRUE(at(at(at(png, "result"), "image"), "quality").is_null());
}

}  // namespace
}  // namespace pelm_accessibility::uiql
