// The launcher text field: placeholder, borders, disabled look, password
// mask and the scroll that keeps the cursor in view.
#include <QAccessible>
#include <QColor>
#include <QInputMethodEvent>

#include "pelm-agent/tests/launcher_window/window_fixture.hpp"

namespace pelm_agent::ui::testing {
namespace {

using ::testing::IsEmpty;

class LauncherTextFieldTest : public LauncherWindowTest {
 protected:
  void SetUp() override {
    LauncherWindowTest::SetUp();
    window_->set_join_available(true);
    show();
  }
  QQuickItem* field() { return must("TokenField"); }
  QQuickItem* input() { return find_item(field(), "Input"); }
  QString placeholder() { return find_item(field(), "Placeholder")->property("text").toString(); }
  QRgb border() { return pixel(grab(), at(field(), 0, 16)); }
};

TEST_F(LauncherTextFieldTest, PlaceholderShowsOnlyWhileNothingIsTypedOrComposed) {
  EXPECT_EQ(placeholder(), "Paste a registration token");
  type_into(input(), "a");
  EXPECT_EQ(placeholder(), "");
  key(Qt::Key_Backspace);
  EXPECT_EQ(field()->property("text").toString(), "");
  EXPECT_EQ(placeholder(), "Paste a registration token");

  // An input method composing hides it although nothing is committed yet.
  QInputMethodEvent compose(QStringLiteral("ka"), {});
  QCoreApplication::sendEvent(input(), &compose);
  EXPECT_EQ(input()->property("preeditText").toString(), "ka");
  EXPECT_EQ(placeholder(), "");
  QInputMethodEvent cancel(QString(), {});
  QCoreApplication::sendEvent(input(), &cancel);
  EXPECT_EQ(placeholder(), "Paste a registration token");
}

TEST_F(LauncherTextFieldTest, BorderRuleErrorWinsOverFocus) {
  EXPECT_EQ(border(), rgb(0x2A313C));
  EXPECT_EQ(pixel(grab(), at(field(), 4, 4)), rgb(0x06080A));
  input()->forceActiveFocus();
  EXPECT_EQ(border(), rgb(0xB8FF3E));
  window_->set_join_message("a registration token is required");
  EXPECT_EQ(border(), rgb(0xFF4757));
  input()->setFocus(false);
  must("JoinButton")->forceActiveFocus();
  EXPECT_EQ(border(), rgb(0xFF4757));
  window_->set_join_message("");
  EXPECT_EQ(border(), rgb(0x2A313C));
}

TEST_F(LauncherTextFieldTest, DisabledFieldIsMutedAndTakesNoText) {
  window_->set_join_token_locked(true);
  EXPECT_FALSE(field()->isEnabled());
  EXPECT_EQ(pixel(grab(), at(field(), 4, 4)), rgb(0x11141A));
  EXPECT_EQ(placeholder(), "Provided during installation");
  QQuickItem* text = find_item(field(), "Placeholder");
  EXPECT_EQ(text->property("color").value<QColor>().rgb() & 0xFFFFFFu, rgb(0x555C66));
  type_into(input(), "abc");
  EXPECT_EQ(field()->property("text").toString(), "");
}

// Every name and value an accessibility client can reach from the window.
void collect_texts(QAccessibleInterface* node, QStringList& out, int depth = 0) {
  if (!node || depth > 64) return;
  out << node->text(QAccessible::Name) << node->text(QAccessible::Value)
      << node->text(QAccessible::Description);
  for (int i = 0; i < node->childCount(); ++i) collect_texts(node->child(i), out, depth + 1);
}

TEST_F(LauncherTextFieldTest, PasswordIsMaskedAndNeverGivenToAccessibility) {
  type_into(input(), "hunter22");
  EXPECT_EQ(field()->property("text").toString(), "hunter22");
  const QString shown = input()->property("displayText").toString();
  EXPECT_EQ(shown.size(), 8);
  EXPECT_FALSE(shown.contains('h'));

  QAccessibleInterface* a11y =
      QAccessible::queryAccessibleInterface(find_item(field(), "PasswordAccessible"));
  ASSERT_NE(a11y, nullptr);
  EXPECT_EQ(a11y->role(), QAccessible::EditableText);
  EXPECT_TRUE(a11y->state().passwordEdit);
  EXPECT_EQ(a11y->text(QAccessible::Description), "Paste a registration token");
  EXPECT_EQ(a11y->text(QAccessible::Value), "");

  QStringList texts;
  collect_texts(QAccessible::queryAccessibleInterface(qwin()), texts);
  EXPECT_TRUE(texts.contains("Paste a registration token")) << "the walk reaches the field";
  for (const QString& text : texts) EXPECT_FALSE(text.contains("hunter")) << text.toStdString();
}

TEST_F(LauncherTextFieldTest, ReturnSendsNothing) {
  type_into(input(), "tok");
  key(Qt::Key_Return);
  EXPECT_THAT(take_events(), IsEmpty());
  EXPECT_EQ(field()->property("text").toString(), "tok");
}

TEST_F(LauncherTextFieldTest, ScrollKeepsTheCursorInsideAndNeverLeavesAGap) {
  const qreal visible = field()->width() - 18;
  type_into(input(), "abc");
  EXPECT_EQ(input()->x(), 0);
  type_into(input(), QString(120, 'w'));
  const qreal cursor = input()->property("cursorRectangle").toRectF().x();
  EXPECT_LT(input()->x(), 0);
  // The cursor rests 1 px inside the right edge of the visible area.
  EXPECT_NEAR(cursor + input()->x(), visible - 1, 0.5);
  // The end of the text is shown, nothing beyond it.
  EXPECT_GE(input()->x(), visible - input()->width() - 1);
  key(Qt::Key_Home);
  EXPECT_EQ(input()->x(), 0);
  key(Qt::Key_End);
  EXPECT_NEAR(input()->property("cursorRectangle").toRectF().x() + input()->x(), visible - 1, 0.5);
}

}  // namespace
}  // namespace pelm_agent::ui::testing
