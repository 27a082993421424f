// The action button's looks by state, its activation by pointer, keyboard
// and accessibility, and its refusal of all three while disabled.
#include <QAccessible>
#include <QColor>

#include "pelm-agent/tests/launcher_window/window_fixture.hpp"

namespace pelm_agent::ui::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class LauncherButtonTest : public LauncherWindowTest {
 protected:
  void SetUp() override {
    LauncherWindowTest::SetUp();
    window_->set_computer_id("123 456 789");
    window_->set_install_available(true);
    window_->set_service_connected(true);
    show();
    // Park the pointer away from every button.
    QTest::mouseMove(qwin(), QPoint(470, qwin()->height() - 2));
    QCoreApplication::processEvents();
  }

  QRgb face(QQuickItem* button) { return pixel(grab(), at(button, 4, 4)); }
  QRgb border(QQuickItem* button) { return pixel(grab(), at(button, 0, button->height() / 2)); }
  static QRgb label_colour(QQuickItem* button) {
    QQuickItem* label = find_item(button, "ButtonLabel");
    return label->property("color").value<QColor>().rgb() & 0xFFFFFFu;
  }
  static QQuickItem* scope(QQuickItem* button) { return find_item(button, "FocusScope"); }
};

struct LookCase {
  const char* name;
  const char* button;  // InstallButton is primary, CopyButton plain
  const char* state;   // "away", "hover", "pressed", "disabled"
  unsigned face, border, label;
};

void PrintTo(const LookCase& c, std::ostream* os) { *os << c.name; }

class LauncherButtonLooks : public LauncherButtonTest,
                            public ::testing::WithParamInterface<LookCase> {};

TEST_P(LauncherButtonLooks, FaceBorderAndLabelFollowTheState) {
  const LookCase& c = GetParam();
  QQuickItem* button = must(c.button);
  const std::string state = c.state;
  if (state == "disabled") window_->set_service_connected(false);
  if (state == "hover" || state == "pressed") {
    QTest::mouseMove(qwin(), centre(button));
    QCoreApplication::processEvents();
  }
  if (state == "pressed") QTest::mousePress(qwin(), Qt::LeftButton, Qt::NoModifier, centre(button));
  EXPECT_EQ(face(button), rgb(c.face)) << std::hex << face(button);
  EXPECT_EQ(border(button), rgb(c.border)) << std::hex << border(button);
  EXPECT_EQ(label_colour(button), rgb(c.label));
  if (state == "pressed") {
    QTest::mouseRelease(qwin(), Qt::LeftButton, Qt::NoModifier, centre(button));
  }
}

// The plain face is transparent: away from the pointer the field's #14181F
// shows through.
INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherButtonLooks,
    ::testing::Values(
        LookCase{"primary_away", "InstallButton", "away", 0xB8FF3E, 0xB8FF3E, 0x0A0C0E},
        LookCase{"primary_hover", "InstallButton", "hover", 0xC8FF5E, 0xB8FF3E, 0x0A0C0E},
        LookCase{"primary_pressed", "InstallButton", "pressed", 0xA4E636, 0xB8FF3E, 0x0A0C0E},
        LookCase{"primary_disabled", "InstallButton", "disabled", 0x14181F, 0x1F242D, 0x555C66},
        LookCase{"plain_away", "CopyButton", "away", 0x14181F, 0x2A313C, 0x8A939E},
        LookCase{"plain_hover", "CopyButton", "hover", 0x1F242D, 0x2A313C, 0xE8EBEF},
        LookCase{"plain_pressed", "CopyButton", "pressed", 0x2A313C, 0x2A313C, 0xE8EBEF}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherButtonTest, ClickFiresOnceAndLeavesTheFocusAlone) {
  QQuickItem* install = must("InstallButton");
  click(install);
  EXPECT_THAT(take_events(), ElementsAre("install"));
  EXPECT_FALSE(install->property("keyboardFocus").toBool());
  click(install);
  EXPECT_THAT(take_events(), ElementsAre("install"));
}

TEST_F(LauncherButtonTest, DisabledButtonIgnoresClickKeysAndAccessibility) {
  QQuickItem* install = must("InstallButton");
  scope(install)->forceActiveFocus();
  ASSERT_TRUE(install->property("keyboardFocus").toBool());
  // Disabled while it holds the focus: Space and Return must not fire.
  window_->set_installing(true);
  key(Qt::Key_Space);
  key(Qt::Key_Return);
  click(install);
  QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(install);
  ASSERT_NE(a11y, nullptr);
  a11y->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_THAT(take_events(), IsEmpty());
}

TEST_F(LauncherButtonTest, TabFocusesAndSpaceOrReturnActivate) {
  QQuickItem* copy = must("CopyButton");
  key(Qt::Key_Tab);
  ASSERT_TRUE(copy->property("keyboardFocus").toBool()) << "Tab reaches the first button";
  EXPECT_EQ(border(copy), rgb(0xE8EBEF));

  QQuickItem* install = must("InstallButton");
  key(Qt::Key_Tab);
  ASSERT_TRUE(install->property("keyboardFocus").toBool());
  // The focus border wins over the primary border.
  EXPECT_EQ(border(install), rgb(0xE8EBEF));
  key(Qt::Key_Space);
  key(Qt::Key_Return);
  // The keypad's Enter is not Return: it is passed on like any other key.
  key(Qt::Key_Enter, Qt::KeypadModifier);
  key(Qt::Key_A);
  EXPECT_THAT(take_events(), ElementsAre("install", "install"));
  // Space with a modifier still is a space.
  QTest::sendKeyEvent(QTest::KeyAction::Click, qwin(), Qt::Key_Space, QChar(' '),
                      Qt::ShiftModifier);
  EXPECT_THAT(take_events(), ElementsAre("install"));
}

TEST_F(LauncherButtonTest, AccessibleButtonNamesItsLabelAndActivates) {
  QQuickItem* install = must("InstallButton");
  QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(install);
  ASSERT_NE(a11y, nullptr);
  EXPECT_EQ(a11y->role(), QAccessible::Button);
  EXPECT_EQ(a11y->text(QAccessible::Name), "Install");
  ASSERT_NE(a11y->actionInterface(), nullptr);
  a11y->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_THAT(take_events(), ElementsAre("install"));
}

TEST_F(LauncherButtonTest, LongLabelIsElidedOnOneLine) {
  window_->set_installing(true);
  window_->set_connections({{"c1", std::string(300, 'x')}});
  QQuickItem* label = find_item(must("InstallButton"), "ButtonLabel");
  EXPECT_EQ(label->width(), 134 - 20);
  QQuickItem* row_label = must("ConnectionLabel");
  EXPECT_TRUE(row_label->property("truncated").toBool());
  EXPECT_EQ(row_label->width(), 280);
}

}  // namespace
}  // namespace pelm_agent::ui::testing
