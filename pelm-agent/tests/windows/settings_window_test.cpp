// The settings window: page selection by the navigation items, the frame's
// markers and geometry, the local state of the pages (lost with the page),
// and what it publishes to assistive technology.
#include "pelm-agent/src/ui/windows/agent_settings_window.hpp"
#include "pelm-agent/tests/windows/windows_fixture.hpp"

namespace pelm_agent::ui::testing {
namespace {

class SettingsWindowTest : public WindowFixture {
 protected:
  void SetUp() override {
    auto created = AgentSettingsWindow::create();
    ASSERT_TRUE(created.has_value()) << created.error();
    window_ = std::move(*created);
    win_ = window_->window();
  }
  void TearDown() override {
    window_.reset();
    WindowFixture::TearDown();
  }

  int current_page() const { return win_->property("current_page").toInt(); }
  QColor body(const char* name) const { return must(name)->property("color").value<QColor>(); }
  bool checked(const char* row) const { return must(row)->property("checked").toBool(); }
  void click_switch(const char* row) { click(in(row, "Switch")); }

  std::unique_ptr<AgentSettingsWindow> window_;
};

const char* const kPages[] = {"GeneralPage", "ConnectionPage", "SecurityPage", "AboutPage"};

TEST_F(SettingsWindowTest, NewWindowShowsGeneralWithItsMarkers) {
  EXPECT_FALSE(win_->isVisible());
  EXPECT_EQ(win_->title(), "PelmAgent - Settings");
  EXPECT_EQ(current_page(), 0);
  EXPECT_NE(item("GeneralPage"), nullptr);
  EXPECT_EQ(body("NavItem1"), QColor("#14181F"));
  QQuickItem* marker = in("NavItem1", "SelectionMarker");
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->mapToItem(must("NavItem1"), QPointF(0, 0)).x(), 104);
  for (const char* other : {"NavItem2", "NavItem3", "NavItem4"}) {
    EXPECT_EQ(find_item(must(other), "SelectionMarker"), nullptr) << other;
  }
  // Strip: the mark and no text, a bright active "S", a grey "?".
  EXPECT_NE(find_item(must("StripButton1"), "StripMark"), nullptr);
  EXPECT_EQ(text_of(in("StripButton1", "StripLabel")), "");
  EXPECT_EQ(find_item(must("StripButton1"), "ActiveMarker"), nullptr);
  EXPECT_NE(find_item(must("StripButton2"), "ActiveMarker"), nullptr);
  EXPECT_EQ(find_item(must("StripButton2"), "StripMark"), nullptr);
  EXPECT_EQ(in("StripButton2", "StripLabel")->property("color").value<QColor>(), QColor("#E8EBEF"));
  EXPECT_EQ(in("StripButton3", "StripLabel")->property("color").value<QColor>(), QColor("#8A939E"));
  // Drawn: the lime bar through the middle of the selected item, not at its
  // left edge; the active bar through the middle of strip button 2.
  show();
  const QImage image = grab();
  QQuickItem* item1 = must("NavItem1");
  EXPECT_TRUE(near(pixel_of(image, at(item1, 104, 17)), 0xB8FF3E));
  EXPECT_TRUE(near(pixel_of(image, at(item1, 1, 17)), 0x14181F));
  EXPECT_TRUE(near(pixel_of(image, at(must("StripButton2"), 23, 24)), 0xE8EBEF));
  EXPECT_TRUE(near(pixel_of(image, at(must("StripButton2"), 2, 2)), 0x11141A));
}

TEST_F(SettingsWindowTest, NavigationItemsSelectTheirPageAndMoveTheSelection) {
  show();
  for (int k : {2, 3, 1, 0, 2}) {
    SCOPED_TRACE(k);
    const std::string nav = "NavItem" + std::to_string(k + 1);
    click(must(nav.c_str()));
    EXPECT_EQ(current_page(), k);
    for (int p = 0; p < 4; ++p) {
      EXPECT_EQ(item(kPages[p]) != nullptr, p == k) << kPages[p];
      const std::string other = "NavItem" + std::to_string(p + 1);
      EXPECT_EQ(find_item(must(other.c_str()), "SelectionMarker") != nullptr, p == k);
      if (p == k) {
        EXPECT_EQ(body(other.c_str()), QColor("#14181F"));
      }
    }
  }
  // Clicking the selected item keeps the very same page.
  QQuickItem* page = must("SecurityPage");
  click(must("NavItem3"));
  QCoreApplication::processEvents();
  EXPECT_EQ(item("SecurityPage"), page);
}

TEST_F(SettingsWindowTest, HoverColoursOnlyUnselectedItemsAndStripButtons) {
  show();
  hover(must("NavItem1"));
  EXPECT_EQ(body("NavItem1"), QColor("#14181F"));
  hover(must("NavItem2"));
  EXPECT_EQ(body("NavItem2"), QColor("#1F242D"));
  EXPECT_EQ(body("NavItem1"), QColor("#14181F"));
  hover(must("StripButton3"));
  EXPECT_EQ(body("StripButton3"), QColor("#14181F"));
  EXPECT_EQ(body("NavItem2").alpha(), 0);
  // A click on a strip button changes nothing.
  click(must("StripButton3"));
  EXPECT_EQ(current_page(), 0);
  hover(must("HeaderBar"));
  EXPECT_EQ(body("StripButton3").alpha(), 0);
}

TEST_F(SettingsWindowTest, FrameGeometryAtMinimumAndPreferredSizes) {
  EXPECT_EQ(win_->width(), 940);
  EXPECT_EQ(win_->height(), 620);
  EXPECT_EQ(win_->minimumWidth(), 760);
  EXPECT_EQ(win_->minimumHeight(), 560);
  struct Case {
    int w, h;
  };
  for (const Case c : {Case{760, 560}, Case{940, 620}, Case{1300, 900}}) {
    SCOPED_TRACE(c.w);
    win_->resize(c.w, c.h);
    QCoreApplication::processEvents();
    EXPECT_EQ(must("ContentArea")->width(), c.w - 258);
    EXPECT_EQ(must("ContentArea")->height(), c.h - 57);
    EXPECT_EQ(must("GeneralPage")->width(), c.w - 258);
    EXPECT_EQ(must("GeneralPage")->height(), c.h - 57);
    EXPECT_EQ(must("WindowCaption")->width(), c.w - 224);
    EXPECT_EQ(must("StripButton3")->y(), c.h - 105);
    EXPECT_EQ(must("FooterLine")->y(), c.h - 105);
    EXPECT_EQ(must("StatusBar")->y(), c.h - 22);
    QQuickItem* badge = must("ToolkitBadge");
    EXPECT_EQ(c.w - (badge->x() + badge->width()), 13);
  }
}

TEST_F(SettingsWindowTest, PagesStartFromTheirDefaultsEveryTimeTheyAreCreated) {
  show();
  struct Row {
    int page;
    const char* row;
    bool initial;
    bool divider;
  };
  const Row rows[] = {
      {0, "NotificationsRow", true, true},    {0, "TrayRow", true, true},
      {0, "CompactRow", false, false},        {0, "OpenSettingsRow", false, false},
      {1, "HardwareEncodingRow", true, true}, {1, "AdaptiveQualityRow", true, false},
      {2, "ConfirmationRow", true, true},     {2, "ClipboardRow", true, true},
      {2, "UnattendedRow", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.row);
    const std::string nav = "NavItem" + std::to_string(r.page + 1);
    click(must(nav.c_str()));
    EXPECT_EQ(checked(r.row), r.initial);
    EXPECT_EQ(find_item(must(r.row), "RowDivider") != nullptr, r.divider);
    click_switch(r.row);
    EXPECT_EQ(checked(r.row), !r.initial);
    // Away and back: a new page with the initial value.
    click(must(r.page == 3 ? "NavItem1" : "NavItem4"));
    click(must(nav.c_str()));
    EXPECT_EQ(checked(r.row), r.initial);
  }
}

TEST_F(SettingsWindowTest, OnlyTheSwitchAreaTogglesAndTheKnobTravels) {
  show();
  click(in("NotificationsRow", "RowTitle"));
  click(in("NotificationsRow", "RowDescription"));
  EXPECT_TRUE(checked("NotificationsRow"));
  QQuickItem* knob = in("NotificationsRow", "Knob");
  EXPECT_EQ(knob->x(), 21);
  click_switch("NotificationsRow");
  EXPECT_FALSE(checked("NotificationsRow"));
  QTRY_COMPARE(knob->x(), 3.0);
  EXPECT_EQ(in("NotificationsRow", "Switch")->property("color").value<QColor>(), QColor("#2A313C"));
  click_switch("NotificationsRow");
  QTRY_COMPARE(knob->x(), 21.0);
  EXPECT_EQ(in("NotificationsRow", "Switch")->property("color").value<QColor>(), QColor("#B8FF3E"));
}

TEST_F(SettingsWindowTest, StrategyChooserKeepsExactlyOneSelected) {
  show();
  click(must("NavItem2"));
  auto selected = [&] {
    std::string out;
    for (const char* o : {"OptionAutomatic", "OptionDirect", "OptionRelay"}) {
      if (must(o)->property("selected").toBool()) out += o;
    }
    return out;
  };
  EXPECT_EQ(selected(), "OptionAutomatic");
  click(must("OptionDirect"));
  EXPECT_EQ(selected(), "OptionDirect");
  click(must("OptionDirect"));
  EXPECT_EQ(selected(), "OptionDirect");
  // Hover fills only an unselected option.
  hover(must("OptionRelay"));
  EXPECT_EQ(body("OptionRelay"), QColor("#1F242D"));
  hover(must("OptionDirect"));
  EXPECT_EQ(body("OptionDirect"), QColor::fromRgba(0x1AB8FF3E));
  click(must("NavItem1"));
  click(must("NavItem2"));
  EXPECT_EQ(selected(), "OptionAutomatic");
}

TEST_F(SettingsWindowTest, UpdateCheckButtonChangesOnlyItsTextUntilThePageIsMadeAgain) {
  show();
  click(must("NavItem4"));
  EXPECT_EQ(text_of(must("UpdateLabel")), "Check for updates");
  click(must("UpdateButton"));
  EXPECT_EQ(text_of(must("UpdateLabel")), "You're up to date");
  click(must("UpdateButton"));
  EXPECT_EQ(text_of(must("UpdateLabel")), "You're up to date");
  EXPECT_EQ(text_of(must("InfoValue2")), "Placeholder (not persisted)");
  EXPECT_EQ(must("InfoValue2")->property("color").value<QColor>(), QColor("#FFC845"));
  click(must("NavItem3"));
  click(must("NavItem4"));
  EXPECT_EQ(text_of(must("UpdateLabel")), "Check for updates");
}

TEST_F(SettingsWindowTest, EveryPageFitsTheSmallestContentArea) {
  win_->resize(760, 560);
  for (int k = 0; k < 4; ++k) {
    win_->setProperty("current_page", k);
    QCoreApplication::processEvents();
    QQuickItem* page = must(kPages[k]);
    ASSERT_NE(page, nullptr);
    const QRectF bounds = page->childrenRect();
    EXPECT_LE(bounds.bottom(), 503) << kPages[k];
    EXPECT_LE(bounds.right(), 502) << kPages[k];
    if (k == 2) {
      EXPECT_EQ(must("Notice")->y() + must("Notice")->height(), 388);
    }
    if (k == 3) {
      EXPECT_EQ(must("AboutCard")->y() + must("AboutCard")->height(), 310);
    }
  }
}

TEST_F(SettingsWindowTest, PublishesOnlyTextsAndTakesNoFocus) {
  std::vector<std::string> texts;
  for (const A11yEntry& e : published()) {
    EXPECT_EQ(e.role, QAccessible::StaticText) << str(e.name);
    texts.push_back(str(e.name));
  }
  ASSERT_GE(texts.size(), 14u);
  EXPECT_THAT(std::vector<std::string>(texts.begin(), texts.begin() + 14),
              ::testing::ElementsAre("PelmAgent", "Settings", "", "S", "?", "SETTINGS", "General",
                                     "1", "Connection", "2", "Security", "3", "About", "4"));
  EXPECT_THAT(texts, ::testing::Contains("Local UI preview"));
  EXPECT_THAT(texts, ::testing::Contains("Show connection notifications"));
  EXPECT_THAT(texts, ::testing::Contains("Agent UI \u00B7 Local settings"));
  EXPECT_THAT(texts, ::testing::Not(::testing::Contains("Require local confirmation")));
  show();
  key(Qt::Key_Tab);
  key(Qt::Key_Tab);
  EXPECT_EQ(focus_owner(), "");
  key(Qt::Key_Space);
  EXPECT_TRUE(checked("NotificationsRow"));
}

}  // namespace
}  // namespace pelm_agent::ui::testing
