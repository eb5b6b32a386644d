#include <gtest/gtest.h>

#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "ui/glyph.h"
#include "ui/main_window.h"
#include "ui/message_dialog.h"
#include "ui/password_dialog.h"
#include "ui/qt_driver_view.h"

namespace rodirazid {
namespace {

class DriverViewTest : public ::testing::Test {
 protected:
  ManualClock clock{EncodeDateTime({2024, 5, 17, 13, 45, 30, 0})};
  MainWindow window;
  QtDriverView view{window, clock};
};

TEST_F(DriverViewTest, GlyphRedrawsReachTheWindow) {
  view.DrawActivityGlyph(2, 3);
  EXPECT_EQ(window.activityGlyph(), DrawGlyph(QColor(255, 0, 0), 3));
  view.DrawServerGlyph(true, 16);
  EXPECT_EQ(window.serverGlyph(), DrawGlyph(QColor(0, 128, 0), 16));
  view.DrawServerGlyph(false, 0);
  EXPECT_EQ(window.serverGlyph().pixelColor(0, 8), QColor(255, 0, 0));
}

TEST_F(DriverViewTest, StatusLineGoesToTheLogAndToStandardError) {
  const QLocale locale = QLocale::system();
  const QString stamp = locale.toString(QDate(2024, 5, 17), QLocale::ShortFormat) + " " +
                        locale.toString(QDateTime(QDate(2024, 5, 17), QTime(13, 45, 30)),
                                        locale.timeFormat(QLocale::LongFormat)) +
                        " ";

  ::testing::internal::CaptureStderr();
  view.ShowStatus("Соединение установлено");
  view.ShowStatus("two\r\nlines");
  const std::string err = ::testing::internal::GetCapturedStderr();

  const QString expected = stamp + "Соединение установлено\n" + stamp + "two  lines";
  EXPECT_EQ(window.statusLog()->toPlainText(), expected);
  EXPECT_EQ(err, (expected + "\n").toStdString());  // UTF-8, one line per status
}

TEST_F(DriverViewTest, MessagesAskedForBeforeTheDialogsAreShownWhenTheyArrive) {
  view.ShowMessageText("Порт уже занят. Смените его.");
  view.ShowMessageText("second");
  EXPECT_EQ(view.AskPassword(), PasswordDialog::kCancelled);  // no dialog: nothing granted

  PasswordDialog password;
  MessageDialog message;
  QStringList shown;
  // Each time the message dialog shows, note its text and press OK.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (message.isVisible()) {
      shown << message.label()->text();
      QTest::mouseClick(message.okButton(), Qt::LeftButton);
    }
  });
  poll.start(1);
  view.AttachDialogs(password, message);
  EXPECT_EQ(shown, (QStringList{"Порт уже занят. Смените его.", "second"}));
}

}  // namespace
}  // namespace rodirazid
