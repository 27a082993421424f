// The header band, the Computer ID row with its copy action, and the busy
// spinner's motion.
#include <QClipboard>

#include "pelm-agent/tests/launcher_window/window_fixture.hpp"

namespace pelm_agent::ui::testing {
namespace {

TEST_F(LauncherWindowTest, ProductNameCarriesTheVersion) {
  EXPECT_EQ(text_of("ProductName"), "ZedeVIV");
  window_->set_version("0.1.351");
  EXPECT_EQ(text_of("ProductName"), "ZedeVIV 0.1.351");
  window_->set_version("");
  EXPECT_EQ(text_of("ProductName"), "ZedeVIV");
}

TEST_F(LauncherWindowTest, HeaderColoursAndOnlineDot) {
  show();
  QImage image = grab();
  EXPECT_EQ(pixel(image, centre(must("OnlineDot"))), rgb(0x555C66));
  EXPECT_EQ(pixel(image, at(must("HeaderBand"), 300, 10)), rgb(0x11141A));
  EXPECT_EQ(pixel(image, at(must("HeaderBand"), 300, 51)), rgb(0x1F242D));
  EXPECT_EQ(pixel(image, at(must("IdField"), 5, 30)), rgb(0x14181F));
  EXPECT_EQ(pixel(image, at(must("IdField"), 0, 30)), rgb(0x2A313C));
  // The mark's centre is filled.
  EXPECT_EQ(pixel(image, centre(must("ProductMark"))), rgb(0xB8FF3E));

  window_->set_online(true);
  image = grab();
  EXPECT_EQ(pixel(image, centre(must("OnlineDot"))), rgb(0xB8FF3E));
}

TEST_F(LauncherWindowTest, LongTextsAreElidedOnOneLine) {
  const std::string long_text(400, 'w');
  window_->set_status_line(long_text);
  window_->set_update_notice(long_text);
  for (const char* name : {"StatusLine", "UpdateNotice"}) {
    QQuickItem* text = must(name);
    EXPECT_TRUE(text->property("truncated").toBool()) << name;
    EXPECT_EQ(text->property("lineCount").toInt(), 1) << name;
  }
}

TEST_F(LauncherWindowTest, IdTextIsHiddenNotDestroyedWithoutAnId) {
  QQuickItem* wrapper = must("IdTextWrapper");
  QQuickItem* text = must("IdText");
  EXPECT_TRUE(wrapper->clip());
  EXPECT_EQ(wrapper->width(), 0);
  window_->set_computer_id("123 456 789");
  EXPECT_FALSE(wrapper->clip());
  EXPECT_EQ(must("IdText"), text);
  EXPECT_EQ(text->property("text").toString(), "123 456 789");
  // The person can neither focus nor edit the ID.
  EXPECT_TRUE(text->property("readOnly").toBool());
  EXPECT_FALSE(text->isEnabled());
}

TEST_F(LauncherWindowTest, CopyPutsTheWholeIdOnTheClipboardAndLeavesNoSelection) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText("before");
  window_->copy_computer_id();
  EXPECT_EQ(clipboard->text(), "before") << "nothing to copy without an ID";

  window_->set_computer_id("123 456 789");
  show();
  QQuickItem* copy = must("CopyButton");
  EXPECT_EQ(copy->size(), QSizeF(70, 30));
  EXPECT_EQ(copy->mapToItem(must("IdField"), QPointF(0, 0)), QPointF(350, 16));
  click(copy);
  EXPECT_EQ(clipboard->text(), "123 456 789");
  QQuickItem* text = must("IdText");
  EXPECT_EQ(text->property("selectedText").toString(), "");
  EXPECT_EQ(text->property("cursorPosition").toInt(), 11);
}

TEST_F(LauncherWindowTest, ClickOnTheIdPlacesNoCursor) {
  window_->set_computer_id("123 456 789");
  show();
  QQuickItem* text = must("IdText");
  QTest::mouseDClick(qwin(), Qt::LeftButton, Qt::NoModifier, centre(text));
  QCoreApplication::processEvents();
  EXPECT_FALSE(text->hasActiveFocus());
  EXPECT_EQ(text->property("selectedText").toString(), "");
}

// The band covers the ring's outer part at 9.1 to 11 px from the centre;
// probe at 10.5 px, outside the ring's 8..10 px border.
bool lime_at(const QImage& image, QPointF centre, double degrees_clockwise_from_top) {
  const double a = degrees_clockwise_from_top * M_PI / 180.0;
  const QPoint p(static_cast<int>(std::floor(centre.x() + 10.5 * std::sin(a))),
                 static_cast<int>(std::floor(centre.y() - 10.5 * std::cos(a))));
  const QRgb c = image.pixel(p);
  return qGreen(c) > 200 && qRed(c) > 130 && qBlue(c) < 120;
}

TEST_F(LauncherWindowTest, SpinnerTurnsClockwiseOnceEvery900ms) {
  // A second window: every spinner of the process shows the same angle.
  auto other = AgentLauncherWindow::create();
  ASSERT_TRUE(other.has_value());
  show();
  (*other)->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed((*other)->window()));
  QQuickItem* spinner = must("IdSpinner");
  EXPECT_EQ(spinner->size(), QSizeF(24, 24));
  const QPointF c = spinner->mapToScene(QPointF(12, 12));
  QQuickItem* other_spinner = find_item((*other)->window()->contentItem(), "IdSpinner");
  ASSERT_NE(other_spinner, nullptr);
  const QPointF oc = other_spinner->mapToScene(QPointF(12, 12));

  const struct {
    std::int64_t tick;
    double lime_at_degrees, dark_at_degrees;
  } cases[] = {
      {0, 40, 140},      // starts at 12 o'clock, 79.2 degrees long
      {225, 130, 40},    // a quarter turn later
      {900, 40, 140},    // a whole turn: back at the start
      {1125, 130, 230},  // the tick wraps every 900 ms
  };
  for (const auto& k : cases) {
    set_spinner_tick_for_tests(k.tick);
    const QImage image = grab();
    const QImage other_image = (*other)->window()->grabWindow();
    EXPECT_TRUE(lime_at(image, c, k.lime_at_degrees)) << k.tick;
    EXPECT_FALSE(lime_at(image, c, k.dark_at_degrees)) << k.tick;
    EXPECT_TRUE(lime_at(other_image, oc, k.lime_at_degrees)) << k.tick;
  }
  // The ring itself is there all round.
  set_spinner_tick_for_tests(0);
  const QImage image = grab();
  const QRgb ring = image.pixel(QPoint(static_cast<int>(c.x()), static_cast<int>(c.y() + 9)));
  EXPECT_TRUE(near(ring, 0x2A313C)) << std::hex << ring;
}

}  // namespace
}  // namespace pelm_agent::ui::testing
