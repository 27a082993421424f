// The System Permissions window: card states, the status line rule, the five
// callbacks by pointer, keyboard and accessibility, and its size limits.
#include <QAccessible>
#include <QCoreApplication>
#include <QKeyEvent>

#include "pelm-agent/src/ui/windows/agent_permissions_window.hpp"
#include "pelm-agent/tests/windows/windows_fixture.hpp"

namespace pelm_agent::ui::testing {
namespace {

class PermissionsWindowTest : public WindowFixture {
 protected:
  void SetUp() override {
    auto created = AgentPermissionsWindow::create();
    ASSERT_TRUE(created.has_value()) << created.error();
    window_ = std::move(*created);
    win_ = window_->window();
    PermissionsCallbacks c;
    c.request_screen_recording = [this] { events_.push_back("request_screen_recording"); };
    c.open_screen_recording_settings = [this] {
      events_.push_back("open_screen_recording_settings");
    };
    c.request_accessibility = [this] { events_.push_back("request_accessibility"); };
    c.open_accessibility_settings = [this] { events_.push_back("open_accessibility_settings"); };
    c.later = [this] { events_.push_back("later"); };
    window_->set_callbacks(std::move(c));
  }
  void TearDown() override {
    window_.reset();
    WindowFixture::TearDown();
  }

  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(events_);
    return out;
  }

  std::unique_ptr<AgentPermissionsWindow> window_;
  std::vector<std::string> events_;
};

TEST_F(PermissionsWindowTest, NewWindowWaitsForStateWithEverythingButLaterDisabled) {
  EXPECT_FALSE(win_->isVisible());
  EXPECT_EQ(win_->title(), "System Permissions - PelmAgent");
  for (const char* card : {"ScreenRecordingCard", "AccessibilityCard"}) {
    SCOPED_TRACE(card);
    EXPECT_EQ(text_of(in(card, "BadgeLabel")), "Required");
    EXPECT_EQ(label_of(in(card, "PrimaryButton")), "Request Access");
    EXPECT_FALSE(in(card, "PrimaryButton")->isEnabled());
    EXPECT_FALSE(in(card, "SecondaryButton")->isEnabled());
  }
  EXPECT_EQ(text_of(must("StatusLine")), "Connecting securely to PelmService...");
  EXPECT_EQ(must("StatusLine")->property("color").value<QColor>(), QColor("#8A939E"));
  EXPECT_TRUE(must("LaterButton")->isEnabled());

  // The disabled look on the screen, and "Later" works before any state.
  show();
  const QImage image = grab();
  QQuickItem* secondary = in("ScreenRecordingCard", "SecondaryButton");
  EXPECT_TRUE(near(pixel_of(image, at(secondary, 4, 4)), 0x14181F));
  click(secondary);
  click(in("AccessibilityCard", "PrimaryButton"));
  EXPECT_THAT(take(), ::testing::IsEmpty());
  click(must("LaterButton"));
  EXPECT_THAT(take(), ::testing::ElementsAre("later"));
}

TEST_F(PermissionsWindowTest, CardStatesFollowKnownGrantedAndRestart) {
  struct Case {
    bool known, granted, restart;
    const char* badge;
    const char* primary;
    bool primary_enabled, secondary_enabled;
  };
  const Case cases[] = {
      {false, false, false, "Required", "Request Access", false, false},
      {false, true, false, "Granted", "Already enabled", false, false},
      {false, false, true, "Required", "Restart PelmAgent", false, false},
      {true, false, false, "Required", "Request Access", true, true},
      {true, true, false, "Granted", "Already enabled", false, false},
      {true, false, true, "Required", "Restart PelmAgent", true, true},
      {true, true, true, "Granted", "Restart PelmAgent", true, false},
  };
  QQuickItem* card = must("ScreenRecordingCard");
  QQuickItem* other = must("AccessibilityCard");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.known << c.granted << c.restart);
    window_->set_status_known(c.known);
    window_->set_screen_recording_granted(c.granted);
    window_->set_restart_required(c.restart);
    window_->set_accessibility_granted(false);
    EXPECT_EQ(text_of(in("ScreenRecordingCard", "BadgeLabel")), c.badge);
    EXPECT_EQ(in("ScreenRecordingCard", "BadgeLabel")->property("color").value<QColor>(),
              QColor(c.granted ? "#B8FF3E" : "#FFC845"));
    EXPECT_EQ(card->property("border").value<QObject*>()->property("color").value<QColor>(),
              c.granted ? QColor::fromRgba(0x66B8FF3E) : QColor("#2A313C"));
    EXPECT_EQ(label_of(in("ScreenRecordingCard", "PrimaryButton")), c.primary);
    EXPECT_EQ(in("ScreenRecordingCard", "PrimaryButton")->isEnabled(), c.primary_enabled);
    EXPECT_EQ(in("ScreenRecordingCard", "SecondaryButton")->isEnabled(), c.secondary_enabled);
    // The restart flag never reaches the Accessibility card.
    EXPECT_EQ(label_of(in("AccessibilityCard", "PrimaryButton")), "Request Access");
    EXPECT_EQ(in("AccessibilityCard", "PrimaryButton")->isEnabled(), c.known);
    EXPECT_EQ(text_of(in("AccessibilityCard", "BadgeLabel")), "Required");
    (void)other;
  }
  // Accessibility granted before any state: the badge does not wait.
  window_->set_status_known(false);
  window_->set_accessibility_granted(true);
  EXPECT_EQ(text_of(in("AccessibilityCard", "BadgeLabel")), "Granted");
  EXPECT_EQ(label_of(in("AccessibilityCard", "PrimaryButton")), "Already enabled");
  EXPECT_FALSE(in("AccessibilityCard", "PrimaryButton")->isEnabled());
}

// The Accessibility card tells its two parts apart: input (the badge) and
// the accessibility queries, so that a granted badge never stands for
// queries that are refused.
TEST_F(PermissionsWindowTest, TheAccessibilityCardSaysWhetherInputAndQueriesAreAllowed) {
  const std::string description =
      "Lets PelmAgent send mouse and keyboard input during an authorized remote session.";
  const std::string fix =
      "Missing: this session's X server has no XTEST extension, through which input is posted. "
      "Use an X server that has it turned on.";
  const std::string note =
      "Input is allowed; accessibility queries are refused while the desktop's accessibility is "
      "off. Turn on assistive technologies to allow them.";
  struct Case {
    bool known, input, queries;
    const char* badge;
    const std::string& text;
  };
  const Case cases[] = {
      {true, true, true, "Granted", description},   {true, true, false, "Granted", note},
      {true, false, true, "Required", fix},         {true, false, false, "Required", fix},
      {false, true, false, "Granted", description},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.known << c.input << c.queries);
    window_->set_status_known(c.known);
    window_->set_accessibility_granted(c.input);
    window_->set_accessibility_queries_allowed(c.queries);
    EXPECT_EQ(text_of(in("AccessibilityCard", "BadgeLabel")), c.badge);
    EXPECT_EQ(text_of(in("AccessibilityCard", "CardDescription")), QString::fromStdString(c.text));
  }
}

TEST_F(PermissionsWindowTest, StatusLineShowsTheRestartInstructionOnlyWhenKnownAndRequired) {
  struct Case {
    bool known, restart;
    const char* text;
    const char* colour;
  };
  const Case cases[] = {
      {false, false, "Screen Recording is missing", "#8A939E"},
      {false, true, "Screen Recording is missing", "#8A939E"},
      {true, false, "Screen Recording is missing", "#8A939E"},
      {true, true, "Grant Screen Recording, then click Restart PelmAgent.", "#FFC845"},
  };
  window_->set_status_text("Screen Recording is missing");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.known << c.restart);
    window_->set_status_known(c.known);
    window_->set_restart_required(c.restart);
    EXPECT_EQ(text_of(must("StatusLine")), c.text);
    EXPECT_EQ(must("StatusLine")->property("color").value<QColor>(), QColor(c.colour));
    // Read out as displayed.
    EXPECT_EQ(a11y(must("StatusLine"))->text(QAccessible::Name), c.text);
  }
  // A long text is elided on the screen but read out in full; an empty one
  // leaves the line blank.
  window_->set_restart_required(false);
  const std::string long_text(400, 'x');
  window_->set_status_text(long_text);
  EXPECT_TRUE(must("StatusLine")->property("truncated").toBool());
  EXPECT_EQ(str(a11y(must("StatusLine"))->text(QAccessible::Name)), long_text);
  window_->set_status_text("");
  EXPECT_EQ(text_of(must("StatusLine")), "");
}

TEST_F(PermissionsWindowTest, EachButtonRaisesItsCallbackByClickKeyAndDefaultAction) {
  struct Route {
    const char* card;
    const char* button;
    const char* event;
  };
  const Route routes[] = {
      {"ScreenRecordingCard", "PrimaryButton", "request_screen_recording"},
      {"ScreenRecordingCard", "SecondaryButton", "open_screen_recording_settings"},
      {"AccessibilityCard", "PrimaryButton", "request_accessibility"},
      {"AccessibilityCard", "SecondaryButton", "open_accessibility_settings"},
  };
  window_->set_status_known(true);
  show();
  for (const Route& r : routes) {
    SCOPED_TRACE(r.event);
    QQuickItem* button = in(r.card, r.button);
    click(button);
    EXPECT_THAT(take(), ::testing::ElementsAre(r.event));
    // A click leaves the keyboard focus alone: no focus ring.
    EXPECT_FALSE(button->property("keyboardFocus").toBool());
    a11y(button)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_THAT(take(), ::testing::ElementsAre(r.event));
  }
  // The restart button raises the request callback too.
  window_->set_screen_recording_granted(true);
  window_->set_restart_required(true);
  click(in("ScreenRecordingCard", "PrimaryButton"));
  EXPECT_THAT(take(), ::testing::ElementsAre("request_screen_recording"));
  // Disabled: neither a click nor the default action raises anything.
  QQuickItem* secondary = in("ScreenRecordingCard", "SecondaryButton");
  ASSERT_FALSE(secondary->isEnabled());
  click(secondary);
  a11y(secondary)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_THAT(take(), ::testing::IsEmpty());
}

TEST_F(PermissionsWindowTest, TabReachesTheEnabledButtonsInOrderAndSpaceOrReturnActivates) {
  show();
  // Before any state only "Later" takes the focus.
  EXPECT_EQ(focus_owner(), "");
  key(Qt::Key_Tab);
  EXPECT_EQ(focus_owner(), "LaterButton");
  EXPECT_TRUE(must("LaterButton")->property("keyboardFocus").toBool());
  key(Qt::Key_Space);
  EXPECT_THAT(take(), ::testing::ElementsAre("later"));

  window_->set_status_known(true);
  std::vector<std::string> order;
  for (int i = 0; i < 5; ++i) {
    key(Qt::Key_Tab);
    QQuickItem* focused = win_->activeFocusItem();
    QQuickItem* button = focused ? focused->parentItem() : nullptr;
    QQuickItem* card = button ? button->parentItem() : nullptr;
    order.push_back(str((card && card != win_->contentItem() ? card->objectName() + "/" : "") +
                        (button ? button->objectName() : QString())));
  }
  EXPECT_THAT(order, ::testing::ElementsAre("ScreenRecordingCard/PrimaryButton",
                                            "ScreenRecordingCard/SecondaryButton",
                                            "AccessibilityCard/PrimaryButton",
                                            "AccessibilityCard/SecondaryButton", "LaterButton"));
  // On the Screen Recording request button: Return and Shift+Space activate,
  // the keypad's Enter and Escape are passed on.
  key(Qt::Key_Tab);
  ASSERT_TRUE(in("ScreenRecordingCard", "PrimaryButton")->property("keyboardFocus").toBool());
  key(Qt::Key_Return);
  key(Qt::Key_Enter, Qt::KeypadModifier);
  QTest::keyClick(win_, Qt::Key_Space, Qt::ShiftModifier);
  key(Qt::Key_Escape);
  EXPECT_THAT(take(),
              ::testing::ElementsAre("request_screen_recording", "request_screen_recording"));
  // A held Space: the key's repeated presses activate as often as they come.
  for (bool repeated : {false, true, true}) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ", repeated);
    QCoreApplication::sendEvent(win_, &press);
  }
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " ");
  QCoreApplication::sendEvent(win_, &release);
  EXPECT_EQ(take().size(), 3u);
  // Disabled while focused: Space raises nothing.
  window_->set_screen_recording_granted(true);
  key(Qt::Key_Space);
  EXPECT_THAT(take(), ::testing::IsEmpty());
}

TEST_F(PermissionsWindowTest, SizeLimitsAndWideningKeepTheRightEdgeDistances) {
  EXPECT_EQ(win_->width(), 600);
  EXPECT_EQ(win_->height(), 470);
  EXPECT_EQ(win_->minimumWidth(), 560);
  EXPECT_EQ(win_->minimumHeight(), 470);
  EXPECT_EQ(win_->maximumHeight(), 520);
  for (int width : {560, 600, 900}) {
    SCOPED_TRACE(width);
    win_->setWidth(width);
    QCoreApplication::processEvents();
    QQuickItem* card = must("ScreenRecordingCard");
    EXPECT_EQ(card->width(), width - 56);
    EXPECT_EQ(must("HeaderBand")->width(), width);
    EXPECT_EQ(must("StatusLine")->width(), width - 160);
    EXPECT_EQ(must("LaterButton")->x(), width - 112);
    QQuickItem* badge = in("ScreenRecordingCard", "Badge");
    EXPECT_EQ(card->width() - (badge->x() + badge->width()), 20);
    EXPECT_EQ(in("ScreenRecordingCard", "PrimaryButton")->x(), 20);
    EXPECT_EQ(in("ScreenRecordingCard", "SecondaryButton")->x(), 188);
  }
}

TEST_F(PermissionsWindowTest, GrantedCardIsDrawnLimeAndTheOtherStaysAmber) {
  window_->set_status_known(true);
  window_->set_screen_recording_granted(true);
  show();
  const QImage image = grab();
  // Badge fills at alpha 0x1a over the card, in the middle of the pill's
  // left end (away from its label).
  auto badge_fill = [&](const char* card) {
    QQuickItem* badge = in(card, "Badge");
    return pixel_of(image, at(badge, 12, 11));
  };
  EXPECT_TRUE(blended_near(badge_fill("ScreenRecordingCard"), 0x1AB8FF3E, 0x14181F));
  EXPECT_TRUE(blended_near(badge_fill("AccessibilityCard"), 0x1AFFC845, 0x14181F));
  // The granted card's primary button is disabled; the other is lime.
  EXPECT_TRUE(
      near(pixel_of(image, at(in("ScreenRecordingCard", "PrimaryButton"), 4, 4)), 0x14181F));
  EXPECT_TRUE(near(pixel_of(image, at(in("AccessibilityCard", "PrimaryButton"), 4, 4)), 0xB8FF3E));
}

TEST_F(PermissionsWindowTest, PublishesTextsAndButtonsInTreeOrder) {
  window_->set_status_known(true);
  std::vector<std::string> seen;
  for (const A11yEntry& e : published()) {
    if (e.role == QAccessible::Button) seen.push_back("button:" + str(e.name));
    if (e.role == QAccessible::StaticText) seen.push_back(str(e.name));
  }
  EXPECT_THAT(seen, ::testing::ElementsAre(
                        "PelmAgent System Permissions", "Allow remote screen viewing and control",
                        "macOS requires these permissions before PelmAgent can share the screen or "
                        "control this Mac.",
                        "Screen Recording", "Required",
                        "Missing: this session's X display cannot be read. Sign in to a "
                        "session whose display this account may open.",
                        "button:Request Access", "Request Access", "button:Open System Settings",
                        "Open System Settings", "Accessibility", "Required",
                        "Missing: this session's X server has no XTEST extension, through which "
                        "input is posted. Use an X server that has it turned on.",
                        "button:Request Access", "Request Access", "button:Open System Settings",
                        "Open System Settings", "Connecting securely to PelmService...",
                        "button:Later", "Later"));
}

TEST_F(PermissionsWindowTest, CloseRequestGoesToTheHandlerAndOnlyHides) {
  int asked = 0;
  window_->set_close_requested([&] {
    ++asked;
    return CloseAnswer::hide;
  });
  show();
  win_->close();
  QCoreApplication::processEvents();
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(win_->isVisible());
  // Still the same window with its values.
  window_->set_status_text("kept");
  window_->show();
  EXPECT_TRUE(win_->isVisible());
  EXPECT_EQ(window_->status_text(), "kept");
}

}  // namespace
}  // namespace pelm_agent::ui::testing
