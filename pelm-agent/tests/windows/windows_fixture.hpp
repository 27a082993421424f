// One window per test, with helpers to find its elements, read pixels of its
// rendering, drive it with input and read its accessibility answers.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "pelm-agent/tests/launcher_window/window_fixture.hpp"

namespace pelm_agent::ui::testing {

// The published elements of a window in tree order.
struct A11yEntry {
  QAccessible::Role role;
  QString name;
  QAccessible::State state;
  QObject* object;
};

inline void collect(QAccessibleInterface* node, std::vector<A11yEntry>& out) {
  if (!node) return;
  out.push_back({node->role(), node->text(QAccessible::Name), node->state(), node->object()});
  for (int i = 0; i < node->childCount(); ++i) collect(node->child(i), out);
}

class WindowFixture : public ::testing::Test {
 protected:
  // Set by the test's SetUp.
  QQuickWindow* win_ = nullptr;

  void TearDown() override { set_spinner_tick_for_tests(std::nullopt); }

  QQuickItem* item(const char* name) const {
    return find_item(win_->contentItem(), QString::fromUtf8(name));
  }
  QQuickItem* must(const char* name) const {
    QQuickItem* found = item(name);
    EXPECT_NE(found, nullptr) << "no element " << name;
    return found;
  }
  // A child of `parent` (by objectName, depth first).
  QQuickItem* in(const char* parent, const char* name) const {
    QQuickItem* p = item(parent);
    QQuickItem* found = p ? find_item(p, QString::fromUtf8(name)) : nullptr;
    EXPECT_NE(found, nullptr) << "no element " << parent << "/" << name;
    return found;
  }

  void show() {
    win_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win_));
  }

  QImage grab() {
    QCoreApplication::processEvents();
    return win_->grabWindow();
  }

  QPoint at(QQuickItem* element, qreal x, qreal y) const {
    return element->mapToScene(QPointF(x, y)).toPoint();
  }
  QPoint centre(QQuickItem* element) const {
    return at(element, element->width() / 2, element->height() / 2);
  }

  void click(QQuickItem* element) {
    QTest::mouseClick(win_, Qt::LeftButton, Qt::NoModifier, centre(element));
    QCoreApplication::processEvents();
  }
  void hover(QQuickItem* element) {
    QTest::mouseMove(win_, centre(element));
    QCoreApplication::processEvents();
  }

  void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(win_, k, modifiers);
    QCoreApplication::processEvents();
  }

  void type_into(QQuickItem* input, const QString& text) {
    input->forceActiveFocus();
    for (QChar c : text) {
      QTest::sendKeyEvent(QTest::KeyAction::Click, win_, Qt::Key_unknown, c, Qt::NoModifier);
    }
    QCoreApplication::processEvents();
  }

  // The objectName of the element that holds the keyboard focus, or of its
  // nearest named ancestor ("" when nothing has it).
  QString focus_owner() const {
    QQuickItem* focused = win_->activeFocusItem();
    while (focused && focused != win_->contentItem()) {
      if (!focused->objectName().isEmpty() && focused->objectName() != "FocusScope" &&
          focused->objectName() != "Input") {
        return focused->objectName();
      }
      focused = focused->parentItem();
    }
    return QString();
  }

  // The window's published elements, the window itself left out.
  std::vector<A11yEntry> published() const {
    std::vector<A11yEntry> out;
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(win_);
    for (int i = 0; root && i < root->childCount(); ++i) collect(root->child(i), out);
    return out;
  }

  static QAccessibleInterface* a11y(QQuickItem* element) {
    return QAccessible::queryAccessibleInterface(element);
  }

  static QRgb pixel_of(const QImage& image, QPoint p) { return image.pixel(p) & 0xFFFFFFu; }

  static QString text_of(QQuickItem* element) {
    return element ? element->property("text").toString() : QStringLiteral("<absent>");
  }
  static QString label_of(QQuickItem* button) {
    return button ? button->property("label").toString() : QStringLiteral("<absent>");
  }
};

inline std::string str(const QString& s) { return s.toStdString(); }

}  // namespace pelm_agent::ui::testing
