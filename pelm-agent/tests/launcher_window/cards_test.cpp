// The cards: connections, prompt, install, join, unattended access and
// permissions, each through its rules and its callbacks.
#include <QAccessible>

#include "pelm-agent/tests/launcher_window/window_fixture.hpp"

namespace pelm_agent::ui::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

qreal y_in(QQuickItem* element, QQuickItem* ancestor) {
  return element->mapToItem(ancestor, QPointF(0, 0)).y();
}

// --- connections -----------------------------------------------------------

TEST_F(LauncherWindowTest, ConnectionRowsStackAndDisconnectTheirOwnId) {
  window_->set_connections({{"c1", "Ann from Acme"}, {"c2", "Same"}, {"c3", "Same"}});
  show();
  QQuickItem* card = must("ConnectionsCard");
  EXPECT_EQ(card->height(), 164);
  EXPECT_EQ(text_of("ConnectionLabel"), "Ann from Acme");
  for (int i = 0; i < 3; ++i) {
    QQuickItem* row = must(("ConnectionRow" + std::to_string(i)).c_str());
    EXPECT_EQ(y_in(row, card), 22 + 46 * i);
    EXPECT_EQ(row->height(), 40);
  }
  QQuickItem* second = find_item(must("ConnectionRow1"), "DisconnectButton");
  QQuickItem* third = find_item(must("ConnectionRow2"), "DisconnectButton");
  click(second);
  click(second);
  click(third);
  // The rows stay until the controller changes the model.
  EXPECT_THAT(take_events(), ElementsAre("disconnect:c2", "disconnect:c2", "disconnect:c3"));
  EXPECT_NE(item("ConnectionRow1"), nullptr);

  QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(second);
  ASSERT_NE(a11y, nullptr);
  EXPECT_EQ(a11y->role(), QAccessible::Button);
  EXPECT_EQ(a11y->text(QAccessible::Name), "Disconnect");
}

TEST_F(LauncherWindowTest, EqualRowsChangeNothingOtherRowsReplaceTheModel) {
  const std::vector<LauncherConnection> rows = {{"c1", "Ann"}, {"c2", "Bob"}};
  window_->set_connections(rows);
  // Mark the instance: a rebuilt row is a new one without the mark.
  must("ConnectionRow0")->setProperty("test_mark", true);
  window_->set_connections(rows);
  EXPECT_TRUE(must("ConnectionRow0")->property("test_mark").toBool());

  window_->set_connections({{"c1", "Ann"}, {"c3", "Cleo"}});
  EXPECT_FALSE(must("ConnectionRow0")->property("test_mark").isValid());
  EXPECT_EQ(find_item(must("ConnectionRow1"), "ConnectionLabel")->property("text"), "Cleo");
  EXPECT_EQ(must("ConnectionsCard")->height(), 118);
  window_->set_connections({});
  EXPECT_EQ(item("ConnectionsCard"), nullptr);
  EXPECT_EQ(qwin()->property("window_height").toInt(), 218);
}

// --- prompt ----------------------------------------------------------------

TEST_F(LauncherWindowTest, PromptLabelsAndCountdown) {
  const struct {
    int kind;
    const char* accept;
    const char* decline;
  } labels[] = {{1, "Allow", "Deny"}, {2, "Join", "Decline"}, {7, "Join", "Decline"}};
  for (const auto& c : labels) {
    window_->set_prompt_kind(c.kind);
    EXPECT_EQ(must("AcceptButton")->property("text").toString(), c.accept) << c.kind;
    EXPECT_EQ(must("DeclineButton")->property("text").toString(), c.decline) << c.kind;
  }
  const struct {
    int seconds;
    const char* shown;
  } countdown[] = {{1, "1 s"}, {42, "42 s"}, {900, "900 s"}, {0, ""}, {-3, ""}};
  for (const auto& c : countdown) {
    window_->set_prompt_seconds_left(c.seconds);
    EXPECT_EQ(text_of("Countdown"), c.shown) << c.seconds;
  }
  // A change of kind keeps the card; texts change in place.
  QQuickItem* card = must("PromptCard");
  window_->set_prompt_kind(1);
  window_->set_prompt_title("Ann wants to connect to this computer");
  EXPECT_EQ(must("PromptCard"), card);
  EXPECT_EQ(text_of("PromptTitle"), "Ann wants to connect to this computer");
}

TEST_F(LauncherWindowTest, PromptButtonsStayAnchoredToTheBottom) {
  const struct {
    bool permissions;
    int content;
  } cases[] = {{false, 300}, {true, 554}};
  for (const auto& c : cases) {
    window_->set_permissions_required(c.permissions);
    window_->set_prompt_kind(1);
    QQuickItem* card = must("PromptCard");
    EXPECT_EQ(card->height(), c.content - 52);
    EXPECT_EQ(y_in(card, must("ContentArea")), 52);
    for (const char* name : {"AcceptButton", "DeclineButton", "Countdown"}) {
      EXPECT_EQ(y_in(must(name), card), c.content - 114) << name << " " << c.content;
    }
    EXPECT_EQ(must("DeclineButton")->x(), 180);
    EXPECT_EQ(must("Countdown")->x(), 332);
    window_->set_prompt_kind(0);
  }
}

TEST_F(LauncherWindowTest, PromptAnswersAndAbsorbsInputBeneath) {
  window_->set_install_available(true);
  window_->set_service_connected(true);
  window_->set_prompt_kind(1);
  show();
  // Where the Install button lies under the card.
  QQuickItem* install = must("InstallButton");
  const QPoint beneath = centre(install);
  QTest::mouseMove(qwin(), beneath);
  QTest::mouseClick(qwin(), Qt::LeftButton, Qt::NoModifier, beneath);
  QCoreApplication::processEvents();
  EXPECT_FALSE(install->property("hovered").toBool());
  EXPECT_THAT(take_events(), IsEmpty());

  click(must("AcceptButton"));
  click(must("AcceptButton"));
  click(must("DeclineButton"));
  EXPECT_THAT(take_events(), ElementsAre("accept_prompt", "accept_prompt", "decline_prompt"));
  EXPECT_TRUE(must("AcceptButton")->property("primary").toBool());
  EXPECT_FALSE(must("DeclineButton")->property("primary").toBool());
}

// Whether the window's keyboard focus is on one of the card's buttons.
bool focus_in_card(QQuickWindow* win, QQuickItem* card) {
  for (QQuickItem* i = win->activeFocusItem(); i != nullptr; i = i->parentItem()) {
    if (i == card) return i != win->activeFocusItem();
  }
  return false;
}

TEST_F(LauncherWindowTest, PromptTakesTheKeyboardAsItTakesThePointer) {
  // A connected operator, the unattended card and the Computer ID's Copy
  // button lie under a join prompt.
  window_->set_computer_id("123456789");
  window_->set_connections({{"c1", "Ann from Acme"}});
  window_->set_unattended_available(true);
  window_->set_service_connected(true);
  show();
  // The person had tabbed to Disconnect before the prompt came.
  QQuickItem* disconnect = must("DisconnectButton");
  for (int i = 0; i < 4 && !disconnect->property("keyboardFocus").toBool(); ++i) {
    key(Qt::Key_Tab);
  }
  ASSERT_TRUE(disconnect->property("keyboardFocus").toBool());
  window_->set_prompt_kind(2);
  QCoreApplication::processEvents();
  QQuickItem* card = must("PromptCard");
  ASSERT_NE(card, nullptr);
  EXPECT_FALSE(disconnect->property("keyboardFocus").toBool());
  // No button of the card has the focus yet; Space and Return go nowhere.
  key(Qt::Key_Space);
  key(Qt::Key_Return);
  EXPECT_THAT(take_events(), IsEmpty());

  // Tab only ever reaches the card's two buttons, each showing its ring.
  QQuickItem* accept = must("AcceptButton");
  QQuickItem* decline = must("DeclineButton");
  for (int i = 0; i < 6; ++i) {
    key(i == 5 ? Qt::Key_Backtab : Qt::Key_Tab);
    ASSERT_TRUE(focus_in_card(qwin(), card)) << "Tab left the card at step " << i;
    QQuickItem* focused = accept->property("keyboardFocus").toBool() ? accept : decline;
    EXPECT_TRUE(focused->property("keyboardFocus").toBool());
    EXPECT_EQ(pixel(grab(), at(focused, 0, focused->height() / 2)), rgb(0xE8EBEF))
        << "no visible focus on " << focused->objectName().toStdString();
  }
  const bool on_accept = accept->property("keyboardFocus").toBool();
  key(Qt::Key_Space);
  key(Qt::Key_A);
  EXPECT_THAT(take_events(), ElementsAre(on_accept ? "accept_prompt" : "decline_prompt"));

  // Once the prompt is gone the cards beneath take the keyboard again.
  window_->set_prompt_kind(0);
  QCoreApplication::processEvents();
  for (int i = 0; i < 4 && !disconnect->property("keyboardFocus").toBool(); ++i) {
    key(Qt::Key_Tab);
  }
  EXPECT_TRUE(disconnect->property("keyboardFocus").toBool());
}

// --- install ---------------------------------------------------------------

TEST_F(LauncherWindowTest, InstallButtonRules) {
  window_->set_install_available(true);
  show();
  const struct {
    bool connected, installing, enabled;
    const char* label;
    const char* description;
  } cases[] = {
      {false, false, false, "Install",
       "Keeps this Computer ID after a restart and reaches the login screen."},
      {true, false, true, "Install",
       "Keeps this Computer ID after a restart and reaches the login screen."},
      {true, true, false, "Installing...",
       "Installing. An administrator of this computer confirms it."},
      {false, true, false, "Installing...",
       "Installing. An administrator of this computer confirms it."},
  };
  for (const auto& c : cases) {
    window_->set_service_connected(c.connected);
    window_->set_installing(c.installing);
    QQuickItem* button = must("InstallButton");
    EXPECT_EQ(button->isEnabled(), c.enabled) << c.connected << c.installing;
    EXPECT_EQ(button->property("text").toString(), c.label);
    EXPECT_EQ(text_of("InstallDescription"), c.description);
    click(button);
    EXPECT_EQ(take_events().size(), c.enabled ? 1u : 0u) << c.connected << c.installing;
  }
}

TEST_F(LauncherWindowTest, InstallMessageBox) {
  window_->set_install_available(true);
  show();
  EXPECT_EQ(item("InstallMessageBox"), nullptr);
  window_->set_install_message("The installation failed.");
  QQuickItem* box = must("InstallMessageBox");
  QQuickItem* card = must("InstallCard");
  EXPECT_EQ(box->mapToItem(card, QPointF(0, 0)), QPointF(24, 70));
  EXPECT_EQ(card->height(), 130);
  EXPECT_EQ(text_of("MessageText"), "The installation failed.");
  const QImage image = grab();
  EXPECT_TRUE(blended_near(image.pixel(at(box, 4, 3)), 0x1FFF4757, 0x0A0C0E))
      << std::hex << image.pixel(at(box, 4, 3));
  EXPECT_EQ(pixel(image, at(box, 0, 23)), rgb(0xFF4757));
  window_->set_install_message("");
  EXPECT_EQ(item("InstallMessageBox"), nullptr);
  EXPECT_EQ(must("InstallCard")->height(), 78);
}

// --- join ------------------------------------------------------------------

TEST_F(LauncherWindowTest, JoinRule) {
  window_->set_join_available(true);
  const struct {
    bool locked, joining;
    const char* text;
    bool enabled;
  } cases[] = {
      {false, false, "", false}, {false, false, "t", true}, {true, false, "", true},
      {false, true, "t", false}, {true, true, "", false},
  };
  for (const auto& c : cases) {
    window_->set_join_token_locked(c.locked);
    window_->set_joining(c.joining);
    must("TokenField")->setProperty("text", QString::fromUtf8(c.text));
    EXPECT_EQ(must("JoinButton")->isEnabled(), c.enabled)
        << c.locked << c.joining << "'" << c.text << "'";
    EXPECT_EQ(must("TokenField")->isEnabled(), !c.locked && !c.joining);
    EXPECT_EQ(must("JoinButton")->property("text").toString(), c.joining ? "Joining..." : "Join");
  }
}

TEST_F(LauncherWindowTest, JoinActionClearsSetsFiresThenEmptiesTheField) {
  window_->set_join_available(true);
  window_->set_join_message("a registration token is required");
  show();
  QQuickItem* card = must("JoinCard");
  EXPECT_EQ(card->height(), 176);
  EXPECT_EQ(must("JoinMessageBox")->mapToItem(card, QPointF(0, 0)), QPointF(24, 100));
  // Join does not wait for the link to the service.
  window_->set_service_connected(false);
  must("TokenField")->setProperty("text", QStringLiteral(" tok en "));
  std::vector<std::string> seen_at_callback;
  LauncherCallbacks callbacks;
  callbacks.join_with_token = [&](const std::string& token) {
    seen_at_callback.push_back(token);
    seen_at_callback.push_back(qwin()->property("join_message").toString().toStdString());
    seen_at_callback.push_back(qwin()->property("joining").toBool() ? "joining" : "idle");
  };
  window_->set_callbacks(callbacks);
  click(must("JoinButton"));
  EXPECT_THAT(seen_at_callback, ElementsAre(" tok en ", "", "joining"));
  EXPECT_EQ(must("TokenField")->property("text").toString(), "");
  EXPECT_EQ(item("JoinMessageBox"), nullptr);
  EXPECT_FALSE(must("JoinButton")->isEnabled());
}

TEST_F(LauncherWindowTest, LockedTokenJoinsWithAnEmptyText) {
  window_->set_join_available(true);
  window_->set_join_token_locked(true);
  show();
  click(must("JoinButton"));
  EXPECT_THAT(take_events(), ElementsAre("join_with_token:"));
}

// --- unattended access -----------------------------------------------------

class LauncherUnattendedTest : public LauncherWindowTest {
 protected:
  void SetUp() override {
    LauncherWindowTest::SetUp();
    window_->set_unattended_available(true);
    window_->set_service_connected(true);
    show();
  }
  void open_editor() { window_->set_password_editor_open(true); }
  void fill(const QString& password, const QString& repeat) {
    must("NewPasswordField")->setProperty("text", password);
    must("RepeatPasswordField")->setProperty("text", repeat);
  }
};

TEST_F(LauncherUnattendedTest, StatusRowFollowsTheState) {
  const struct {
    bool on;
    const char* status;
    qreal status_width, button_x;
    const char* button;
  } cases[] = {
      {false, "Off. Someone at this computer allows every connection.", 288, 298, "Set a password"},
      {true, "On. Whoever knows the password connects without asking.", 200, 210,
       "Change password"},
  };
  for (const auto& c : cases) {
    window_->set_unattended_enabled(c.on);
    EXPECT_EQ(text_of("UnattendedStatus"), c.status);
    EXPECT_EQ(must("UnattendedStatus")->width(), c.status_width);
    EXPECT_EQ(must("PasswordButton")->x(), c.button_x);
    EXPECT_EQ(must("PasswordButton")->property("text").toString(), c.button);
    EXPECT_EQ(item("TurnOffButton") != nullptr, c.on);
  }
  click(must("TurnOffButton"));
  click(must("PasswordButton"));
  EXPECT_THAT(take_events(), ElementsAre("set_unattended:", "set_password_editor_open:true"));
  // Opening is the controller's decision.
  EXPECT_EQ(item("PasswordEditor"), nullptr);
}

struct SaveCase {
  const char* name;
  const char* password;
  const char* repeat;
  bool connected, pending;
  bool save_enabled, repeat_error;
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class LauncherSaveRule : public LauncherUnattendedTest,
                         public ::testing::WithParamInterface<SaveCase> {};

TEST_P(LauncherSaveRule, CountsCharactersAsPeopleSeeThem) {
  const SaveCase& c = GetParam();
  open_editor();
  window_->set_service_connected(c.connected);
  window_->set_unattended_pending(c.pending);
  fill(QString::fromUtf8(c.password), QString::fromUtf8(c.repeat));
  EXPECT_EQ(must("SaveButton")->isEnabled(), c.save_enabled);
  EXPECT_EQ(must("RepeatPasswordField")->property("error").toBool(), c.repeat_error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherSaveRule,
    ::testing::Values(
        SaveCase{"seven", "abcdefg", "abcdefg", true, false, false, false},
        SaveCase{"eight", "abcdefgh", "abcdefgh", true, false, true, false},
        // e + combining acute is one character: eight, not nine.
        SaveCase{"combining_mark", "abcdefge\xCC\x81", "abcdefge\xCC\x81", true, false, true,
                 false},
        SaveCase{"combining_mark_seven", "abcdefe\xCC\x81", "abcdefe\xCC\x81", true, false, false,
                 false},
        // Eight two-byte letters.
        SaveCase{"two_byte_letters",
                 "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6",
                 "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6", true, false,
                 true, false},
        // A family emoji sequence (man, ZWJ, woman, ZWJ, girl) counts once.
        SaveCase{"emoji_sequence_seven",
                 "abcdef\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
                 "abcdef\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
                 true, false, false, false},
        SaveCase{"trailing_blank", "abcdefgh", "abcdefgh ", true, false, false, true},
        SaveCase{"case_differs", "abcdefgh", "ABCDEFGH", true, false, false, true},
        SaveCase{"repeat_empty", "abcdefgh", "", true, false, false, false},
        SaveCase{"not_connected", "abcdefgh", "abcdefgh", false, false, false, false},
        SaveCase{"pending", "abcdefgh", "abcdefgh", true, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherUnattendedTest, SaveSendsTheTypedPasswordAndEmptiesBothFields) {
  open_editor();
  QQuickItem* card = must("UnattendedCard");
  EXPECT_EQ(card->height(), 174);
  type_into(find_item(must("NewPasswordField"), "Input"), "correct horse");
  type_into(find_item(must("RepeatPasswordField"), "Input"), "correct horse");
  click(must("SaveButton"));
  EXPECT_THAT(take_events(), ElementsAre("set_unattended:correct horse"));
  EXPECT_EQ(must("NewPasswordField")->property("text").toString(), "");
  EXPECT_EQ(must("RepeatPasswordField")->property("text").toString(), "");
  EXPECT_NE(item("PasswordEditor"), nullptr) << "the controller closes the editor";
}

TEST_F(LauncherUnattendedTest, CancelEmptiesTheFieldsThenAsksToClose) {
  open_editor();
  fill("abcdefgh", "abcdefgh");
  LauncherCallbacks callbacks;
  std::vector<std::string> seen;
  callbacks.set_password_editor_open = [&](bool open) {
    seen.push_back(must("NewPasswordField")->property("text").toString().toStdString());
    seen.push_back(open ? "open" : "close");
  };
  window_->set_callbacks(callbacks);
  click(must("CancelButton"));
  EXPECT_THAT(seen, ElementsAre("", "close"));
  // Closed and opened again by the controller: a fresh editor.
  window_->set_password_editor_open(false);
  EXPECT_EQ(item("PasswordEditor"), nullptr);
  open_editor();
  EXPECT_EQ(must("NewPasswordField")->property("text").toString(), "");
}

TEST_F(LauncherUnattendedTest, PendingAndDisconnectedDisableTheRightControls) {
  window_->set_unattended_enabled(true);
  const struct {
    bool connected, pending;
    bool change_buttons, fields_and_cancel;
  } cases[] = {
      {true, false, true, true},
      {true, true, false, false},
      {false, false, false, true},
  };
  for (const auto& c : cases) {
    window_->set_service_connected(c.connected);
    window_->set_unattended_pending(c.pending);
    window_->set_password_editor_open(false);
    EXPECT_EQ(must("PasswordButton")->isEnabled(), c.change_buttons);
    EXPECT_EQ(must("TurnOffButton")->isEnabled(), c.change_buttons);
    window_->set_password_editor_open(true);
    fill("abcdefgh", "abcdefgh");
    EXPECT_EQ(must("SaveButton")->isEnabled(), c.change_buttons);
    EXPECT_EQ(must("SaveButton")->property("text").toString(),
              c.pending ? "Waiting for an administrator..." : "Save");
    EXPECT_EQ(must("NewPasswordField")->isEnabled(), c.fields_and_cancel);
    EXPECT_EQ(must("RepeatPasswordField")->isEnabled(), c.fields_and_cancel);
    EXPECT_EQ(must("CancelButton")->isEnabled(), c.fields_and_cancel);
  }
}

TEST_F(LauncherUnattendedTest, MessageBoxMovesWithTheEditor) {
  window_->set_unattended_message("The administrator prompt could not be shown.");
  QQuickItem* card = must("UnattendedCard");
  EXPECT_EQ(card->height(), 130);
  EXPECT_EQ(must("UnattendedMessageBox")->mapToItem(card, QPointF(0, 0)), QPointF(24, 70));
  open_editor();
  EXPECT_EQ(card->height(), 226);
  EXPECT_EQ(must("UnattendedMessageBox")->mapToItem(card, QPointF(0, 0)), QPointF(24, 166));
}

// --- permissions -----------------------------------------------------------

TEST_F(LauncherWindowTest, PermissionRowsShowTheirState) {
  window_->set_permissions_required(true);
  window_->set_service_connected(true);
  window_->set_has_accessibility(true);
  show();
  const QImage image = grab();
  const struct {
    const char* row;
    bool granted;
    const char* badge;
    const char* request;
    unsigned frame;
  } cases[] = {
      {"ScreenRecordingRow", false, "Required", "Request Access", 0x2A313C},
      {"AccessibilityRow", true, "Granted", "Already enabled", 0},
  };
  for (const auto& c : cases) {
    QQuickItem* row = must(c.row);
    EXPECT_EQ(find_item(row, "BadgeText")->property("text").toString(), c.badge);
    EXPECT_EQ(find_item(row, "RequestButton")->property("text").toString(), c.request);
    EXPECT_EQ(find_item(row, "RequestButton")->isEnabled(), !c.granted);
    EXPECT_EQ(find_item(row, "SettingsButton")->isEnabled(), !c.granted);
    const QRgb frame = image.pixel(at(row, 0, 60));
    if (c.granted) {
      EXPECT_TRUE(blended_near(frame, 0x66B8FF3E, 0x0A0C0E)) << std::hex << frame;
    } else {
      EXPECT_EQ(frame & 0xFFFFFFu, rgb(c.frame));
    }
    QQuickItem* badge_text = find_item(row, "BadgeText");
    EXPECT_NEAR(badge_text->x(), (124 - badge_text->width()) / 2, 0.01);
  }
  // Screen Recording's badge is amber over its own tint.
  QQuickItem* badge = find_item(must("ScreenRecordingRow"), "Badge");
  EXPECT_TRUE(blended_near(image.pixel(at(badge, 12, 11)), 0x1AFFC845, 0x14181F))
      << std::hex << image.pixel(at(badge, 12, 11));
}

TEST_F(LauncherWindowTest, PermissionButtonsFireTheirOwnCallback) {
  window_->set_permissions_required(true);
  window_->set_service_connected(true);
  show();
  const struct {
    const char* row;
    const char* button;
    const char* event;
  } cases[] = {
      {"ScreenRecordingRow", "RequestButton", "request_screen_recording"},
      {"ScreenRecordingRow", "SettingsButton", "open_screen_recording_settings"},
      {"AccessibilityRow", "RequestButton", "request_accessibility"},
      {"AccessibilityRow", "SettingsButton", "open_accessibility_settings"},
  };
  for (const auto& c : cases) {
    click(find_item(must(c.row), c.button));
    EXPECT_THAT(take_events(), ElementsAre(c.event)) << c.row << " " << c.button;
  }
  window_->set_service_connected(false);
  for (const auto& c : cases) {
    QQuickItem* button = find_item(must(c.row), c.button);
    EXPECT_FALSE(button->isEnabled());
    click(button);
  }
  EXPECT_THAT(take_events(), IsEmpty());
}

}  // namespace
}  // namespace pelm_agent::ui::testing
