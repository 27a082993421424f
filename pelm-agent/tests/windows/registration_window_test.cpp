// The registration window: the stage rule, the form's requests and rules,
// the Agent ID panel's copy feedback, keyboard order and accessibility.
#include <QClipboard>
#include <QGuiApplication>
#include <QQmlProperty>

#include "pelm-agent/src/ui/windows/agent_registration_window.hpp"
#include "pelm-agent/tests/windows/windows_fixture.hpp"

namespace pelm_agent::ui::testing {
namespace {

class RegistrationWindowTest : public WindowFixture {
 protected:
  void SetUp() override {
    auto created = AgentRegistrationWindow::create();
    ASSERT_TRUE(created.has_value()) << created.error();
    window_ = std::move(*created);
    win_ = window_->window();
    RegistrationCallbacks c;
    c.register_with_token = [this](const std::string& gateway, const std::string& token) {
      events_.push_back("register_with_token:" + gateway + "|" + token + "|stage=" +
                        std::to_string(window_->stage()) + "|error=" + window_->error_message());
    };
    c.request_agent_id = [this](const std::string& gateway) {
      events_.push_back("request_agent_id:" + gateway + "|stage=" +
                        std::to_string(window_->stage()) + "|error=" + window_->error_message());
    };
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

  // The text input inside a field of the form.
  QQuickItem* input_of(const char* field) const { return in(field, "Input"); }
  QString field_text(const char* field) const { return must(field)->property("text").toString(); }

  std::unique_ptr<AgentRegistrationWindow> window_;
  std::vector<std::string> events_;
};

TEST_F(RegistrationWindowTest, StageSelectsExactlyOnePanelAndTheCaption) {
  // Nobody has written to it yet.
  EXPECT_FALSE(win_->isVisible());
  EXPECT_EQ(win_->title(), "Registration - PelmAgent");
  EXPECT_EQ(text_of(must("Title")), "Pelm Agent");
  struct Case {
    int stage;
    const char* panel;  // nullptr: none
    const char* caption;
  };
  const Case cases[] = {
      {0, "FormPanel", "Machine registration"}, {1, "ProgressPanel", "Connecting"},
      {2, "AgentIdPanel", "Tenant approval"},   {3, nullptr, "Tenant approval"},
      {-1, nullptr, "Tenant approval"},         {0, "FormPanel", "Machine registration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    window_->set_stage(c.stage);
    QCoreApplication::processEvents();
    int present = 0;
    for (const char* panel : {"FormPanel", "ProgressPanel", "AgentIdPanel"}) {
      const bool exists = item(panel) != nullptr;
      present += exists ? 1 : 0;
      EXPECT_EQ(exists, c.panel && std::string(c.panel) == panel) << panel;
    }
    EXPECT_LE(present, 1);
    EXPECT_EQ(text_of(must("StageCaption")), c.caption);
  }
}

TEST_F(RegistrationWindowTest, TitleAddsTheVersionWithOneBlank) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Pelm Agent"}, {"0.1.351", "Pelm Agent 0.1.351"}, {" x ", "Pelm Agent  x "}};
  for (const auto& [version, title] : cases) {
    window_->set_agent_version(version);
    EXPECT_EQ(text_of(must("Title")), title);
  }
}

TEST_F(RegistrationWindowTest, FormIsFreshAfterLeavingStageZeroButKeptWhenZeroIsWrittenAgain) {
  window_->set_gateway_url("wss://gw.test/register");
  type_into(input_of("TokenField"), "secret-1");
  EXPECT_EQ(field_text("TokenField"), "secret-1");
  QQuickItem* form = must("FormPanel");
  window_->set_stage(0);
  EXPECT_EQ(item("FormPanel"), form);
  EXPECT_EQ(field_text("TokenField"), "secret-1");

  window_->set_stage(1);
  QCoreApplication::processEvents();
  window_->set_stage(0);
  QCoreApplication::processEvents();
  EXPECT_EQ(field_text("TokenField"), "");
  EXPECT_EQ(field_text("GatewayField"), "wss://gw.test/register");
}

TEST_F(RegistrationWindowTest, ButtonsFollowGatewayTokenAndLock) {
  struct Case {
    const char* gateway;
    bool token_locked;
    const char* typed;
    bool can_register, can_request_id;
  };
  const Case cases[] = {
      {"", false, "", false, false},         {"", false, "tok", false, false},
      {"", true, "", false, false},          {"wss://g", false, "", false, true},
      {"wss://g", false, "tok", true, true}, {"wss://g", true, "", true, true},
      {"   ", false, " ", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "'" << c.gateway << "' " << c.token_locked << " '" << c.typed << "'");
    window_->set_stage(1);
    QCoreApplication::processEvents();
    window_->set_gateway_url(c.gateway);
    window_->set_token_locked(false);
    window_->set_stage(0);
    QCoreApplication::processEvents();
    if (*c.typed) type_into(input_of("TokenField"), c.typed);
    window_->set_token_locked(c.token_locked);
    EXPECT_EQ(must("RegisterButton")->isEnabled(), c.can_register);
    EXPECT_EQ(must("AgentIdButton")->isEnabled(), c.can_request_id);
  }
}

TEST_F(RegistrationWindowTest, TypingIntoTheGatewayFieldWritesTheProperty) {
  type_into(input_of("GatewayField"), "wss://a");
  EXPECT_EQ(window_->gateway_url(), "wss://a");
  EXPECT_TRUE(must("AgentIdButton")->isEnabled());
  // And the other way round.
  window_->set_gateway_url("wss://b");
  EXPECT_EQ(field_text("GatewayField"), "wss://b");
  type_into(input_of("GatewayField"), "/x");
  EXPECT_EQ(window_->gateway_url(), "wss://b/x");
}

TEST_F(RegistrationWindowTest, RegisterClearsTheErrorMovesToStageOneAndPassesValuesUnchanged) {
  window_->set_gateway_url(" wss://gw ");
  window_->set_error_message("Registration failed");
  show();
  type_into(input_of("TokenField"), " tok en ");
  click(must("RegisterButton"));
  EXPECT_THAT(take(),
              ::testing::ElementsAre("register_with_token: wss://gw | tok en |stage=1|error="));
  EXPECT_EQ(window_->stage(), 1);
  QCoreApplication::processEvents();
  EXPECT_EQ(item("FormPanel"), nullptr);

  window_->set_error_message("again");
  window_->set_stage(0);
  QCoreApplication::processEvents();
  click(must("AgentIdButton"));
  EXPECT_THAT(take(), ::testing::ElementsAre("request_agent_id: wss://gw |stage=1|error="));

  // A locked token needs no typing and passes the empty token.
  window_->set_token_locked(true);
  window_->set_stage(0);
  QCoreApplication::processEvents();
  click(must("RegisterButton"));
  EXPECT_THAT(take(), ::testing::ElementsAre("register_with_token: wss://gw ||stage=1|error="));
}

TEST_F(RegistrationWindowTest, ErrorLineComesAndGoesWithTheMessageAndColoursBothFields) {
  show();
  EXPECT_EQ(item("ErrorBox"), nullptr);
  window_->set_error_message("The registration token was refused.");
  QCoreApplication::processEvents();
  QQuickItem* box = must("ErrorBox");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->mapToItem(must("FormPanel"), QPointF(0, 0)), QPointF(32, 269));
  EXPECT_EQ(text_of(must("ErrorText")), "The registration token was refused.");
  for (const char* field : {"GatewayField", "TokenField"}) {
    EXPECT_EQ(must(field)->property("border").value<QObject*>()->property("color").value<QColor>(),
              QColor("#FF4757"))
        << field;
  }
  const QImage image = grab();
  EXPECT_TRUE(near(pixel_of(image, at(box, 0, 23)), 0xFF4757, 40));
  window_->set_error_message("");
  QCoreApplication::processEvents();
  EXPECT_EQ(item("ErrorBox"), nullptr);
  EXPECT_EQ(
      must("TokenField")->property("border").value<QObject*>()->property("color").value<QColor>(),
      QColor("#2A313C"));
}

TEST_F(RegistrationWindowTest, LocksDisableTheFieldsAndChangeHintsAndPlaceholder) {
  EXPECT_EQ(text_of(must("GatewayHint")), "WebSocket endpoint for the registration gateway");
  EXPECT_EQ(text_of(must("TokenHint")), "Create a token from Tenants in the Web UI");
  EXPECT_EQ(must("TokenField")->property("placeholder_text").toString(),
            "Paste tenant registration token");
  EXPECT_TRUE(must("GatewayField")
                  ->property("placeholder_text")
                  .toString()
                  .startsWith(QStringLiteral("wss://")));
  window_->set_gateway_url("wss://fixed");
  window_->set_gateway_locked(true);
  window_->set_token_locked(true);
  EXPECT_FALSE(must("GatewayField")->isEnabled());
  EXPECT_FALSE(must("TokenField")->isEnabled());
  EXPECT_EQ(text_of(must("GatewayHint")), "Set by the PelmAgent installer");
  EXPECT_EQ(text_of(must("TokenHint")), "A protected token was provided during installation");
  EXPECT_EQ(text_of(in("TokenField", "Placeholder")), "Provided during installation");
  EXPECT_EQ(field_text("GatewayField"), "wss://fixed");
  // Disabled fields ignore typing.
  type_into(input_of("GatewayField"), "zz");
  EXPECT_EQ(window_->gateway_url(), "wss://fixed");
  EXPECT_TRUE(must("RegisterButton")->isEnabled());
  EXPECT_TRUE(must("AgentIdButton")->isEnabled());
}

TEST_F(RegistrationWindowTest, TabOrderSkipsLockedFieldsAndDisabledButtons) {
  show();
  auto tab_through = [&](int steps) {
    std::vector<std::string> order;
    for (int i = 0; i < steps; ++i) {
      key(Qt::Key_Tab);
      order.push_back(str(focus_owner()));
    }
    return order;
  };
  window_->set_gateway_url("wss://g");
  EXPECT_EQ(focus_owner(), "");
  // No token typed: "Register with token" is disabled and skipped.
  EXPECT_THAT(tab_through(3),
              ::testing::ElementsAre("GatewayField", "TokenField", "AgentIdButton"));
  // Return in a field submits nothing; Space on the Agent ID button does.
  key(Qt::Key_Tab);
  ASSERT_EQ(focus_owner(), "GatewayField");
  key(Qt::Key_Return);
  EXPECT_THAT(take(), ::testing::IsEmpty());
  window_->set_gateway_locked(true);
  window_->set_token_locked(true);
  win_->contentItem()->forceActiveFocus();
  EXPECT_THAT(tab_through(2), ::testing::ElementsAre("RegisterButton", "AgentIdButton"));
  key(Qt::Key_Space);
  EXPECT_THAT(take(), ::testing::ElementsAre("request_agent_id:wss://g|stage=1|error="));
}

TEST_F(RegistrationWindowTest, FormFieldsPublishPlaceholderAndOnlyThePlainOneAValue) {
  window_->set_gateway_url("wss://visible");
  type_into(input_of("TokenField"), "hidden-token");
  for (const A11yEntry& e : published()) {
    EXPECT_FALSE(e.name.contains("hidden-token")) << str(e.name);
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(e.object);
    if (node) {
      EXPECT_FALSE(node->text(QAccessible::Value).contains("hidden-token"));
    }
  }
  QAccessibleInterface* gateway = a11y(input_of("GatewayField"));
  ASSERT_NE(gateway, nullptr);
  EXPECT_EQ(gateway->role(), QAccessible::EditableText);
  EXPECT_EQ(gateway->text(QAccessible::Value), "wss://visible");
}

TEST_F(RegistrationWindowTest, ProgressPanelPublishesThreeTextsAndAProgressIndicator) {
  window_->set_stage(1);
  QCoreApplication::processEvents();
  std::vector<std::string> seen;
  for (const A11yEntry& e : published()) {
    if (e.role == QAccessible::ProgressBar) seen.push_back("<progress>");
    if (e.role == QAccessible::StaticText) seen.push_back(str(e.name));
  }
  EXPECT_THAT(seen, ::testing::ElementsAre(
                        "Pelm Agent", "Connecting", "Registering this machine",
                        "PelmAgent is contacting the registration gateway. Keep this window open.",
                        "<progress>", "Waiting for a response..."));
  show();
  key(Qt::Key_Tab);
  EXPECT_EQ(focus_owner(), "");
}

TEST_F(RegistrationWindowTest, ExpiryLineShowsTheTextUnchangedOrTheWaitingLine) {
  window_->set_stage(2);
  QCoreApplication::processEvents();
  const std::pair<const char*, const char*> cases[] = {
      {"", "Waiting for approval..."},
      {" ", "Expires:  "},
      {"2026-12-15T11:00:00Z", "Expires: 2026-12-15T11:00:00Z"}};
  for (const auto& [expires, line] : cases) {
    window_->set_expires_at(expires);
    EXPECT_EQ(text_of(must("ExpiryLine")), line);
  }
}

TEST_F(RegistrationWindowTest, CopyPutsExactlyTheIdOnTheClipboardAndShowsCopiedUntilTheTimer) {
  window_->set_stage(2);
  QCoreApplication::processEvents();
  show();
  QQuickItem* copy = must("CopyButton");
  EXPECT_FALSE(copy->isEnabled());
  QGuiApplication::clipboard()->setText("before");
  click(copy);
  EXPECT_EQ(label_of(copy), "Copy Agent ID");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");

  window_->set_agent_register_id("AB12-CD34");
  ASSERT_TRUE(copy->isEnabled());
  click(copy);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "AB12-CD34");
  EXPECT_EQ(must("IdField")->property("selectedText").toString(), "AB12-CD34");
  EXPECT_EQ(label_of(copy), "Copied");
  EXPECT_EQ(a11y(copy)->text(QAccessible::Name), "Copied");

  // A new ID keeps the feedback and the clipboard until the next click.
  window_->set_agent_register_id("EF56-GH78");
  EXPECT_EQ(text_of(must("IdField")), "EF56-GH78");
  EXPECT_EQ(label_of(copy), "Copied");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "AB12-CD34");
  // The label returns once the feedback period is over.
  QTRY_COMPARE_WITH_TIMEOUT(label_of(copy), QStringLiteral("Copy Agent ID"), 10000);

  // A panel made anew starts idle.
  click(copy);
  EXPECT_EQ(label_of(copy), "Copied");
  window_->set_stage(1);
  QCoreApplication::processEvents();
  window_->set_stage(2);
  QCoreApplication::processEvents();
  EXPECT_EQ(label_of(must("CopyButton")), "Copy Agent ID");
}

TEST_F(RegistrationWindowTest, FeedbackTimerRunsOnePointSixSecondsOncePerClick) {
  window_->set_agent_register_id("ID");
  window_->set_stage(2);
  QCoreApplication::processEvents();
  QObject* panel = must("AgentIdPanel");
  EXPECT_EQ(panel->property("feedback_ms").toInt(), 1600);
  QObject* timer = panel->findChild<QObject*>(QStringLiteral("FeedbackTimer"));
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->property("interval").toInt(), 1600);
  EXPECT_FALSE(timer->property("running").toBool());
  show();
  click(must("CopyButton"));
  EXPECT_TRUE(timer->property("running").toBool());
  // When it fires the label returns and the timer stays stopped.
  QTRY_COMPARE_WITH_TIMEOUT(label_of(must("CopyButton")), QStringLiteral("Copy Agent ID"), 10000);
  EXPECT_FALSE(timer->property("running").toBool());
  EXPECT_FALSE(panel->property("timer_running").toBool());
}

TEST_F(RegistrationWindowTest, AgentIdPanelPublishesItsFieldAndButtonAndTabsToThem) {
  window_->set_agent_register_id("AB12");
  window_->set_stage(2);
  QCoreApplication::processEvents();
  QAccessibleInterface* field = a11y(must("IdField"));
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->role(), QAccessible::EditableText);
  EXPECT_EQ(field->text(QAccessible::Name), "One-time Agent ID");
  EXPECT_EQ(field->text(QAccessible::Value), "AB12");
  EXPECT_TRUE(field->state().readOnly);
  show();
  key(Qt::Key_Tab);
  EXPECT_EQ(focus_owner(), "IdField");
  // Typing changes nothing in the read-only field.
  key(Qt::Key_Z);
  key(Qt::Key_Backspace);
  EXPECT_EQ(text_of(must("IdField")), "AB12");
  key(Qt::Key_Tab);
  EXPECT_EQ(focus_owner(), "CopyButton");
  key(Qt::Key_Return);
  EXPECT_EQ(label_of(must("CopyButton")), "Copied");
}

TEST_F(RegistrationWindowTest, IdFieldKeepsTheTextThatAssistiveTechnologySets) {
  window_->set_agent_register_id("AB12-CD34");
  window_->set_stage(2);
  QCoreApplication::processEvents();
  QAccessibleInterface* field = a11y(must("IdField"));
  ASSERT_NE(field, nullptr);
  ASSERT_NE(field->textInterface(), nullptr);
  // Qt's bridge for Quick items takes the selection request without
  // selecting; it must at least leave the text alone.
  field->textInterface()->setSelection(0, 2, 6);
  EXPECT_EQ(text_of(must("IdField")), "AB12-CD34");

  field->setText(QAccessible::Value, "ZZ99");
  EXPECT_EQ(text_of(must("IdField")), "ZZ99");
  EXPECT_EQ(field->text(QAccessible::Value), "ZZ99");
  // The property keeps its value; a later ID no longer replaces the text.
  window_->set_agent_register_id("NEW-ID");
  EXPECT_EQ(text_of(must("IdField")), "ZZ99");
  EXPECT_TRUE(must("CopyButton")->isEnabled());
  show();
  click(must("CopyButton"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "ZZ99");
  // A new panel follows the property again.
  window_->set_stage(1);
  QCoreApplication::processEvents();
  window_->set_stage(2);
  QCoreApplication::processEvents();
  EXPECT_EQ(text_of(must("IdField")), "NEW-ID");
}

TEST_F(RegistrationWindowTest, GeometryAtTheMinimumSize) {
  EXPECT_EQ(win_->width(), 640);
  EXPECT_EQ(win_->height(), 420);
  EXPECT_EQ(win_->minimumWidth(), 600);
  EXPECT_EQ(win_->minimumHeight(), 420);
  win_->resize(600, 420);
  QCoreApplication::processEvents();
  QQuickItem* caption = must("StageCaption");
  EXPECT_EQ(caption->x(), 422);
  EXPECT_EQ(caption->x() + caption->width(), 580);
  EXPECT_EQ(must("Title")->x() + must("Title")->width(), 274);
  EXPECT_EQ(must("RegisterButton")->y(), 420 - 104);
  window_->set_stage(2);
  QCoreApplication::processEvents();
  EXPECT_EQ(must("IdBlock")->width(), 456);
  EXPECT_EQ(must("IdField")->width(), 428);
  EXPECT_EQ(must("CopyButton")->x(), 160);
  QQuickItem* spinner = must("BusySpinner");
  EXPECT_EQ(spinner->y() + spinner->height(), 324);
  EXPECT_EQ(must("AgentIdPanel")->height(), 368);
}

}  // namespace
}  // namespace pelm_agent::ui::testing
