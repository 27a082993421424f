// The window's interface, its height rule, its conditional elements, the
// menu's shortcuts and the close request.
#include <QAccessible>
#include <QClipboard>
#include <QCloseEvent>
#include <algorithm>

#include "pelm-agent/tests/launcher_window/window_fixture.hpp"

namespace pelm_agent::ui::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(LauncherWindowTest, StartsHiddenWithInitialValues) {
  EXPECT_FALSE(window_->visible());
  EXPECT_EQ(qwin()->title(), "ZedeVIV");
  EXPECT_EQ(text_of("StatusLine"), "Connecting to the ZedeVIV service...");
  EXPECT_EQ(text_of("ProductName"), "ZedeVIV");
  EXPECT_EQ(qwin()->property("window_height").toInt(), 218);
  EXPECT_EQ(must("ContentArea")->height(), 218);
  EXPECT_EQ(qwin()->width(), 480);
  EXPECT_EQ(qwin()->minimumWidth(), 480);
  EXPECT_EQ(qwin()->maximumWidth(), 480);
  EXPECT_EQ(qwin()->minimumHeight(), qwin()->height());
  EXPECT_EQ(qwin()->maximumHeight(), qwin()->height());
  EXPECT_NE(item("IdSpinner"), nullptr);
  EXPECT_EQ(item("CopyButton"), nullptr);
  for (const char* card : {"ConnectionsCard", "InstallCard", "JoinCard", "UnattendedCard",
                           "PermissionsCard", "PromptCard"}) {
    EXPECT_EQ(item(card), nullptr) << card;
  }
  EXPECT_EQ(window_->prompt_kind(), 0);
  EXPECT_THAT(window_->connections(), IsEmpty());
}

// The in-window menu bar sits above the content; the window grows by its
// height so the content keeps the whole of its computed height.
TEST_F(LauncherWindowTest, InWindowMenuBarSitsAboveTheContent) {
  QQuickItem* bar = item("MenuBarSlot");
  ASSERT_NE(bar, nullptr);
  const int menu = static_cast<int>(bar->height());
  EXPECT_GT(menu, 0);
  EXPECT_EQ(must("ContentArea")->y(), menu);
  EXPECT_EQ(qwin()->height(), 218 + menu);
  window_->set_permissions_required(true);
  EXPECT_EQ(qwin()->height(), 218 + 336 + menu);
  EXPECT_EQ(must("ContentArea")->height(), 218 + 336);
}

struct HeightCase {
  const char* name;
  int connections;
  bool install, install_message, join, join_message, unattended, editor, unattended_message,
      permissions;
  int prompt_kind;
  int window_height;
};

void PrintTo(const HeightCase& c, std::ostream* os) { *os << c.name; }

class LauncherHeightRule : public LauncherWindowTest,
                           public ::testing::WithParamInterface<HeightCase> {};

TEST_P(LauncherHeightRule, StacksTheCardsAndSizesTheWindow) {
  const HeightCase& c = GetParam();
  std::vector<LauncherConnection> rows;
  for (int i = 0; i < c.connections; ++i) {
    rows.push_back({"c" + std::to_string(i), "Operator " + std::to_string(i)});
  }
  window_->set_connections(rows);
  window_->set_install_available(c.install);
  window_->set_install_message(c.install_message ? "failed" : "");
  window_->set_join_available(c.join);
  window_->set_join_message(c.join_message ? "failed" : "");
  window_->set_unattended_available(c.unattended);
  window_->set_password_editor_open(c.editor);
  window_->set_unattended_message(c.unattended_message ? "failed" : "");
  window_->set_permissions_required(c.permissions);
  window_->set_prompt_kind(c.prompt_kind);

  EXPECT_EQ(qwin()->property("window_height").toInt(), c.window_height);
  EXPECT_EQ(must("ContentArea")->height(), c.window_height);

  // Each present card directly under the previous present one.
  int y = 202;
  const std::pair<const char*, bool> order[] = {{"ConnectionsCard", c.connections > 0},
                                                {"InstallCard", c.install},
                                                {"JoinCard", c.join},
                                                {"UnattendedCard", c.unattended},
                                                {"PermissionsCard", c.permissions}};
  for (const auto& [name, present] : order) {
    QQuickItem* card = item(name);
    ASSERT_EQ(card != nullptr, present) << name;
    if (!card) continue;
    EXPECT_EQ(card->mapToItem(must("ContentArea"), QPointF(0, 0)).y(), y) << name;
    y += static_cast<int>(card->height());
  }
  EXPECT_EQ(y + 16, qwin()->property("content_height").toInt());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherHeightRule,
    ::testing::Values(
        HeightCase{"empty", 0, false, false, false, false, false, false, false, false, 0, 218},
        HeightCase{"one_connection", 1, false, false, false, false, false, false, false, false, 0,
                   290},
        HeightCase{"three_connections", 3, false, false, false, false, false, false, false, false,
                   0, 382},
        HeightCase{"all_cards", 2, true, false, true, false, true, false, false, true, 0, 952},
        HeightCase{"install_message", 0, true, true, false, false, false, false, false, false, 0,
                   348},
        HeightCase{"join_message", 0, false, false, true, true, false, false, false, false, 0, 394},
        HeightCase{"editor_open", 0, false, false, false, false, true, true, false, false, 0, 392},
        HeightCase{"editor_and_message", 0, false, false, false, false, true, true, true, false, 0,
                   444},
        HeightCase{"closed_editor_message", 0, false, false, false, false, true, false, true, false,
                   0, 348},
        HeightCase{"prompt_small", 0, false, false, false, false, false, false, false, false, 1,
                   300},
        HeightCase{"prompt_tall", 0, false, false, false, false, false, false, false, true, 2,
                   554}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherWindowTest, PromptRaisesHeightOnlyWhileShown) {
  window_->set_prompt_kind(1);
  EXPECT_EQ(qwin()->property("window_height").toInt(), 300);
  window_->set_prompt_kind(0);
  EXPECT_EQ(qwin()->property("window_height").toInt(), 218);
}

TEST_F(LauncherWindowTest, ConditionalElementsComeAndGo) {
  const struct {
    const char* element;
    std::function<void(bool)> set;
  } cases[] = {
      {"InstallCard", [&](bool on) { window_->set_install_available(on); }},
      {"JoinCard", [&](bool on) { window_->set_join_available(on); }},
      {"UnattendedCard", [&](bool on) { window_->set_unattended_available(on); }},
      {"PermissionsCard", [&](bool on) { window_->set_permissions_required(on); }},
      {"PromptCard", [&](bool on) { window_->set_prompt_kind(on ? 2 : 0); }},
      {"ConnectionsCard",
       [&](bool on) {
         window_->set_connections(on ? std::vector<LauncherConnection>{{"a", "A"}}
                                     : std::vector<LauncherConnection>{});
       }},
      {"CopyButton", [&](bool on) { window_->set_computer_id(on ? "123 456 789" : ""); }},
  };
  for (const auto& c : cases) {
    c.set(true);
    EXPECT_NE(item(c.element), nullptr) << c.element;
    c.set(false);
    EXPECT_EQ(item(c.element), nullptr) << c.element;
  }
  // The spinner is the Copy button's opposite.
  window_->set_computer_id("1");
  EXPECT_EQ(item("IdSpinner"), nullptr);
  window_->set_computer_id("");
  EXPECT_NE(item("IdSpinner"), nullptr);
}

// A card that goes away loses what was typed into it.
TEST_F(LauncherWindowTest, HiddenJoinCardForgetsTheTypedToken) {
  window_->set_join_available(true);
  show();
  type_into(must("TokenField")->findChild<QQuickItem*>("Input"), "secret-token");
  EXPECT_EQ(must("TokenField")->property("text").toString(), "secret-token");
  window_->set_join_available(false);
  window_->set_join_available(true);
  EXPECT_EQ(must("TokenField")->property("text").toString(), "");
}

TEST_F(LauncherWindowTest, CallbacksWithoutHandlersDoNothing) {
  window_->set_callbacks({});
  window_->set_install_available(true);
  window_->set_service_connected(true);
  window_->set_connections({{"c1", "Ann"}});
  show();
  click(must("InstallButton"));
  click(must("DisconnectButton"));
  EXPECT_THAT(take_events(), IsEmpty());
}

TEST_F(LauncherWindowTest, PropertySettersAndReadBack) {
  window_->set_prompt_kind(2);
  EXPECT_EQ(window_->prompt_kind(), 2);
  const std::vector<LauncherConnection> rows = {{"a", "A"}, {"b", "B"}};
  window_->set_connections(rows);
  EXPECT_EQ(window_->connections(), rows);
  // UTF-8 arrives as written.
  window_->set_status_line("Verbunden mit M\xC3\xBCller");
  EXPECT_EQ(text_of("StatusLine"), QString::fromUtf8("Verbunden mit M\xC3\xBCller"));
  show();
  EXPECT_TRUE(window_->visible());
  window_->hide();
  EXPECT_FALSE(window_->visible());
  window_->raise();
  EXPECT_TRUE(window_->visible());
}

class LauncherMenuShortcuts : public LauncherWindowTest {
 protected:
  void SetUp() override {
    LauncherWindowTest::SetUp();
    show();
    qwin()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(qwin()));
  }
};

TEST_F(LauncherMenuShortcuts, CopyComputerIdNeedsAnIdAndExactModifiers) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText("before");
  key(Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clipboard->text(), "before") << "no ID yet";

  window_->set_computer_id("123 456 789");
  key(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  key(Qt::Key_C, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(clipboard->text(), "before");
  key(Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clipboard->text(), "123 456 789");
}

TEST_F(LauncherMenuShortcuts, SettingsShortcutFiresOpenSettings) {
  key(Qt::Key_Comma, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_THAT(take_events(), IsEmpty());
  key(Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_THAT(take_events(), ElementsAre("open_settings"));
}

TEST_F(LauncherWindowTest, MenuEntriesFollowTheComputerId) {
  // The menu's items live in its popup, outside the window's item tree.
  QObject* copy = qwin()->findChild<QObject*>("CopyComputerIdItem");
  QObject* settings = qwin()->findChild<QObject*>("SettingsItem");
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(copy->property("text").toString(), "Copy Computer ID");
  EXPECT_EQ(settings->property("text").toString(), QString::fromUtf8("Settings\xE2\x80\xA6"));
  EXPECT_FALSE(copy->property("enabled").toBool());
  EXPECT_TRUE(settings->property("enabled").toBool());
  window_->set_computer_id("123 456 789");
  EXPECT_TRUE(copy->property("enabled").toBool());

  QGuiApplication::clipboard()->setText("before");
  QMetaObject::invokeMethod(copy, "triggered");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "123 456 789");
  QMetaObject::invokeMethod(settings, "triggered");
  EXPECT_THAT(take_events(), ElementsAre("open_settings"));
}

struct A11yNode {
  QAccessible::Role role;
  QString name, value;
  QAccessible::State state;
};

void walk(QAccessibleInterface* node, std::vector<A11yNode>& out, int depth = 0) {
  if (!node || depth > 64) return;
  out.push_back(
      {node->role(), node->text(QAccessible::Name), node->text(QAccessible::Value), node->state()});
  for (int i = 0; i < node->childCount(); ++i) walk(node->child(i), out, depth + 1);
}

TEST_F(LauncherWindowTest, HeaderAndIdRowAnswerAccessibility) {
  window_->set_version("0.1.351");
  window_->set_computer_id("123 456 789");
  window_->set_status_line("Online");
  window_->set_update_notice("Update 0.2.0 is ready");
  show();
  std::vector<A11yNode> nodes;
  walk(QAccessible::queryAccessibleInterface(qwin()), nodes);
  auto has = [&](QAccessible::Role role, const QString& name) {
    return std::any_of(nodes.begin(), nodes.end(),
                       [&](const A11yNode& n) { return n.role == role && n.name == name; });
  };
  for (const char* text : {"ZedeVIV 0.1.351", "Update 0.2.0 is ready", "COMPUTER ID", "Online"}) {
    EXPECT_TRUE(has(QAccessible::StaticText, text)) << text;
  }
  EXPECT_TRUE(has(QAccessible::Button, "Copy"));
  auto id = std::find_if(nodes.begin(), nodes.end(),
                         [](const A11yNode& n) { return n.name == "Computer ID"; });
  ASSERT_NE(id, nodes.end());
  EXPECT_EQ(id->role, QAccessible::EditableText);
  EXPECT_EQ(id->value, "123 456 789");
  EXPECT_TRUE(id->state.readOnly);
  // The spinner is gone with an ID; without one it is a progress indicator.
  EXPECT_FALSE(std::any_of(nodes.begin(), nodes.end(),
                           [](const A11yNode& n) { return n.role == QAccessible::ProgressBar; }));
  window_->set_computer_id("");
  nodes.clear();
  walk(QAccessible::queryAccessibleInterface(qwin()), nodes);
  EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(), [](const A11yNode& n) {
    return n.role == QAccessible::ProgressBar && n.name.isEmpty();
  }));
}

TEST_F(LauncherWindowTest, CloseRequestFollowsTheHandler) {
  const struct {
    const char* name;
    std::optional<CloseAnswer> answer;
    bool stays_visible;
  } cases[] = {
      {"keep", CloseAnswer::keep_shown, true},
      {"hide", CloseAnswer::hide, false},
      {"no handler", std::nullopt, false},
  };
  for (const auto& c : cases) {
    int asked = 0;
    if (c.answer) {
      window_->set_close_requested([&asked, answer = *c.answer] {
        ++asked;
        return answer;
      });
    } else {
      window_->set_close_requested({});
    }
    show();
    QCloseEvent close;
    QCoreApplication::sendEvent(qwin(), &close);
    EXPECT_EQ(window_->visible(), c.stays_visible) << c.name;
    EXPECT_EQ(asked, c.answer ? 1 : 0) << c.name;
    // The window object outlives every close.
    window_->show();
    EXPECT_TRUE(window_->visible()) << c.name;
  }
}

}  // namespace
}  // namespace pelm_agent::ui::testing
