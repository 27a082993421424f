// A launcher window per test, with helpers to find its elements, read
// pixels of its rendering and drive it with input.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "pelm-agent/src/ui/launcher_window/agent_launcher_window.hpp"

namespace pelm_agent::ui::testing {

// The first item of that objectName, depth first through the visual tree.
inline QQuickItem* find_item(QQuickItem* from, const QString& name) {
  if (!from) return nullptr;
  if (from->objectName() == name) return from;
  for (QQuickItem* child : from->childItems()) {
    if (QQuickItem* found = find_item(child, name)) return found;
  }
  return nullptr;
}

// Records every callback the window fires.
struct Recorder {
  std::vector<std::string> events;
  LauncherCallbacks callbacks() {
    LauncherCallbacks c;
    c.disconnect = [this](const std::string& id) { events.push_back("disconnect:" + id); };
    c.set_password_editor_open = [this](bool open) {
      events.push_back(std::string("set_password_editor_open:") + (open ? "true" : "false"));
    };
    c.install = [this] { events.push_back("install"); };
    c.join_with_token = [this](const std::string& t) { events.push_back("join_with_token:" + t); };
    c.open_accessibility_settings = [this] { events.push_back("open_accessibility_settings"); };
    c.open_screen_recording_settings = [this] {
      events.push_back("open_screen_recording_settings");
    };
    c.open_settings = [this] { events.push_back("open_settings"); };
    c.accept_prompt = [this] { events.push_back("accept_prompt"); };
    c.decline_prompt = [this] { events.push_back("decline_prompt"); };
    c.request_accessibility = [this] { events.push_back("request_accessibility"); };
    c.request_screen_recording = [this] { events.push_back("request_screen_recording"); };
    c.set_unattended = [this](const std::string& p) { events.push_back("set_unattended:" + p); };
    return c;
  }
};

class LauncherWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = AgentLauncherWindow::create();
    ASSERT_TRUE(created.has_value()) << created.error();
    window_ = std::move(*created);
    window_->set_callbacks(recorder_.callbacks());
  }

  void TearDown() override {
    window_.reset();
    set_spinner_tick_for_tests(std::nullopt);
  }

  QQuickWindow* qwin() const { return window_->window(); }
  QQuickItem* item(const char* name) const {
    return find_item(qwin()->contentItem(), QString::fromUtf8(name));
  }
  QQuickItem* must(const char* name) const {
    QQuickItem* found = item(name);
    EXPECT_NE(found, nullptr) << "no element " << name;
    return found;
  }

  // Shows the window and waits until it is drawn.
  void show() {
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(qwin()));
  }

  // The window's rendering now.
  QImage grab() {
    QCoreApplication::processEvents();
    return qwin()->grabWindow();
  }

  // Scene position of an element's point (x, y) in its own coordinates.
  QPoint at(QQuickItem* element, qreal x, qreal y) const {
    return element->mapToScene(QPointF(x, y)).toPoint();
  }
  QPoint centre(QQuickItem* element) const {
    return at(element, element->width() / 2, element->height() / 2);
  }

  static QRgb pixel(const QImage& image, QPoint p) { return image.pixel(p) & 0xFFFFFFu; }

  void click(QQuickItem* element) {
    QTest::mouseClick(qwin(), Qt::LeftButton, Qt::NoModifier, centre(element));
    QCoreApplication::processEvents();
  }

  // Gives the text input the keyboard focus and types into it.
  void type_into(QQuickItem* input, const QString& text) {
    input->forceActiveFocus();
    for (QChar c : text) {
      QTest::sendKeyEvent(QTest::KeyAction::Click, qwin(), Qt::Key_unknown, c, Qt::NoModifier);
    }
    QCoreApplication::processEvents();
  }

  void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(qwin(), k, modifiers);
    QCoreApplication::processEvents();
  }

  QString text_of(const char* name) const {
    QQuickItem* found = item(name);
    return found ? found->property("text").toString() : QStringLiteral("<absent>");
  }

  // The events recorded so far, then forgotten.
  std::vector<std::string> take_events() {
    std::vector<std::string> out;
    out.swap(recorder_.events);
    return out;
  }

  std::unique_ptr<AgentLauncherWindow> window_;
  Recorder recorder_;
};

// Opaque colour of "#RRGGBB".
constexpr QRgb rgb(unsigned value) { return value & 0xFFFFFFu; }

// Each channel within `tolerance` of #RRGGBB (antialiased edges).
inline bool near(QRgb actual, unsigned want, int tolerance = 4) {
  for (int shift : {16, 8, 0}) {
    const int a = static_cast<int>((actual >> shift) & 0xFF);
    const int w = static_cast<int>((want >> shift) & 0xFF);
    if (a < w - tolerance || a > w + tolerance) return false;
  }
  return true;
}

// The colour of #AARRGGBB drawn over an opaque background, as a renderer
// blends it (each channel within 2 of it).
inline bool blended_near(QRgb actual, unsigned argb, unsigned background) {
  const double a = ((argb >> 24) & 0xFF) / 255.0;
  for (int shift : {16, 8, 0}) {
    const double fg = (argb >> shift) & 0xFF;
    const double bg = (background >> shift) & 0xFF;
    const double want = fg * a + bg * (1 - a);
    const double got = (actual >> shift) & 0xFF;
    if (got < want - 2.5 || got > want + 2.5) return false;
  }
  return true;
}

}  // namespace pelm_agent::ui::testing
