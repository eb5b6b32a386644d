/*
 * Tests the password and message dialogs as Qt widgets. ExecWith runs each dialog modally and
 * plays scripted key and mouse events inside its event loop. The password tests share one fixture
 * dialog with the close password "12345", which is reused across exec calls. They check its texts
 * and size, the result code for each kind of entry and each way of closing, the digit-only masked
 * field, and that the dialog is centred. The message tests check that the width follows the text
 * and the font, and that the OK button is centred.
 */
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "dialog_runner.h"
#include "driver/driver.h"
#include "ui/message_dialog.h"
#include "ui/password_dialog.h"

namespace rodirazid {
namespace {

using testing::ExecWith;

class PasswordDialogTest : public ::testing::Test {
 protected:
  // Every fixture test starts with this password unless it sets another.
  PasswordDialogTest() { dialog.SetClosePassword("12345"); }

  // Types `keys` into the field, then presses OK.
  int Enter(const QString& keys) {
    // The lambda captures keys by reference, which is valid because ExecWith runs it before exec
    // returns.
    return ExecWith(dialog, [&] {
      QTest::keyClicks(dialog.field(), keys);
      QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
    });
  }

  PasswordDialog dialog;
};

TEST_F(PasswordDialogTest, TextsAndSize) {
  EXPECT_EQ(dialog.windowTitle(), "Закрытый доступ");
  EXPECT_EQ(dialog.okButton()->text(), "ОК");
  EXPECT_EQ(dialog.cancelButton()->text(), "Отмена");
  EXPECT_EQ(dialog.size(), QSize(281, 93));
  EXPECT_NE(dialog.findChild<QLabel*>(), nullptr);
  EXPECT_EQ(dialog.findChild<QLabel*>()->text(), "Введите пароль для доступа");
}

TEST_F(PasswordDialogTest, ResultsByEntry) {
  struct Case {
    QString keys;
    int result;
  };
  const Case cases[] = {
      {"12345", PasswordDialog::kAccepted},
      {"1234", PasswordDialog::kWrongPassword},  // the blank fifth position never matches
      {"", PasswordDialog::kWrongPassword},
      {"54321", PasswordDialog::kWrongPassword},
  };
  for (const auto& c : cases) {
    // The dialog is reused across cases, so the field is cleared before each entry.
    dialog.field()->clear();
    EXPECT_EQ(Enter(c.keys), c.result) << c.keys.toStdString();
  }
}

TEST_F(PasswordDialogTest, CancelEscapeAndTitleBarGiveTwoWhateverTheEntry) {
  // Cancel, Escape and a window close all give kCancelled, even with the right password typed.
  EXPECT_EQ(ExecWith(dialog,
                     [&] {
                       QTest::keyClicks(dialog.field(), "12345");
                       QTest::mouseClick(dialog.cancelButton(), Qt::LeftButton);
                     }),
            PasswordDialog::kCancelled);
  EXPECT_EQ(ExecWith(dialog, [&] { QTest::keyClick(dialog.field(), Qt::Key_Escape); }),
            PasswordDialog::kCancelled);
  EXPECT_EQ(ExecWith(dialog, [&] { dialog.close(); }), PasswordDialog::kCancelled);
}

TEST_F(PasswordDialogTest, FieldTakesFiveDigitsOnlyAndShowsStars) {
  ExecWith(dialog, [&] {
    // Only digits are kept, so "1a2 b3-4." leaves "1234", and the field shows one star for each of
    // them.
    QTest::keyClicks(dialog.field(), "1a2 b3-4.");
    EXPECT_EQ(dialog.field()->text(), "1234");
    EXPECT_EQ(dialog.field()->displayText(), "****");
    QTest::keyClicks(dialog.field(), "56");  // the sixth digit is refused
    EXPECT_EQ(dialog.field()->text(), "12345");
    EXPECT_EQ(dialog.field()->displayText(), "*****");
    // None of these actions closes the dialog, so it is rejected here to end exec.
    dialog.reject();
  });
}

TEST_F(PasswordDialogTest, OpensEmptyEveryTimeSoEnterAloneNeverPasses) {
  EXPECT_EQ(Enter("12345"), PasswordDialog::kAccepted);
  // The next use: the right entry of the last time is gone, and Enter alone is refused.
  EXPECT_EQ(ExecWith(dialog,
                     [&] {
                       EXPECT_EQ(dialog.field()->text(), "");
                       EXPECT_EQ(dialog.field()->displayText(), "");
                       // Return on the empty field gives kWrongPassword, which shows the earlier
                       // right entry was not kept.
                       QTest::keyClick(dialog.field(), Qt::Key_Return);
                     }),
            PasswordDialog::kWrongPassword);
  // The field has the focus once the window system has given it to the dialog.
  ExecWith(dialog, [&] {
    // qWaitFor keeps processing events for up to 5 s until the field gets the focus.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.field()->hasFocus(); }, 5000));
    QTest::keyClicks(dialog.field(), "12345");
    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
  });
  EXPECT_EQ(dialog.result(), PasswordDialog::kAccepted);
}

TEST(PasswordDialog, OpensCentredOnTheScreenAlsoOverAHiddenWindow) {
  QWidget hiddenMain;
  // The parent is never shown and sits in a corner, so centring on it would put the dialog far
  // from the screen centre.
  hiddenMain.setGeometry(0, 0, 200, 100);  // a corner, and never shown
  PasswordDialog dialog(&hiddenMain);
  QPoint centre;
  ExecWith(dialog, [&] {
    centre = dialog.frameGeometry().center();
    dialog.reject();
  });
  // The available geometry leaves out panels, so its centre is the point the dialog is compared
  // with.
  const QPoint screen = QGuiApplication::primaryScreen()->availableGeometry().center();
  // The window manager's frame, when there is one, may shift it by its title bar.
  EXPECT_LE((centre - screen).manhattanLength(), 40)
      << centre.x() << "," << centre.y() << " vs " << screen.x() << "," << screen.y();
}

TEST_F(PasswordDialogTest, EnterKeyPressesOk) {
  EXPECT_EQ(ExecWith(dialog,
                     [&] {
                       QTest::keyClicks(dialog.field(), "12345");
                       QTest::keyClick(dialog.field(), Qt::Key_Return);
                     }),
            PasswordDialog::kAccepted);
}

TEST_F(PasswordDialogTest, EmptyPasswordAcceptsAnyEntry) {
  // With an empty close password, both an empty entry and "987" are accepted.
  dialog.SetClosePassword("");
  EXPECT_EQ(Enter(""), PasswordDialog::kAccepted);
  EXPECT_EQ(Enter("987"), PasswordDialog::kAccepted);
}

TEST(MessageDialog, WidthIsTenPixelsPerCharacterWithTheButtonCentred) {
  struct Case {
    QString text;
    int width;
    int buttonX;
  };
  // Width is 10 px per character, and the 72 px button sits at (width - 72) / 2. The first text
  // has 15 characters: 150 px wide, button at 39. The second has 39: 390 px, button at 159.
  const Case cases[] = {
      {"Порт уже занят!", 150, 39},
      {"Неправильный пароль. В доступе отказано", 390, 159},
      {"Не правильный пароль.", 210, 69},
      {"Порт уже занят. Смените его.", 280, 104},
  };
  MessageDialog dialog;
  EXPECT_EQ(dialog.windowTitle(), "advsm");
  EXPECT_EQ(dialog.okButton()->text(), "ОК");
  for (const auto& c : cases) {
    dialog.LayOut(c.text);
    EXPECT_EQ(dialog.size(), QSize(c.width, 73)) << c.text.toStdString();
    EXPECT_EQ(dialog.label()->text(), c.text);
    // The label starts at x 2 and is as wide as the dialog.
    EXPECT_EQ(dialog.label()->geometry(), QRect(2, 16, c.width, 20));
    EXPECT_EQ(dialog.okButton()->geometry().x(), c.buttonX);
    EXPECT_EQ(dialog.okButton()->geometry().y(), 41);
    EXPECT_EQ(dialog.okButton()->width(), 72);
  }
}

// Every text the message dialog shows, drawn with the font the system resolves for the
// dialog's "Times New Roman", fits inside the dialog; so does the password dialog's label.
TEST(MessageDialog, EveryMessageFitsWithTheInstalledFont) {
  MessageDialog dialog;
  const QFontInfo resolved(dialog.label()->font());
  // fonts-liberation (scripts/deps) gives a face with the same metrics as the design's.
  EXPECT_EQ(resolved.family(), "Liberation Serif") << "install fonts-liberation";
  const QFontMetrics metrics(dialog.label()->font());
  // These are the message texts from driver.h.
  for (const char* text : {kCsmPortBusyText, kWrongCloseText, kPortBusyText, kStopRefusedText}) {
    const QString q = QString::fromUtf8(text);
    dialog.LayOut(q);
    const int drawn = metrics.horizontalAdvance(q);
    // The 4 px allowance matches the label's 2 px offset on each side.
    EXPECT_LE(drawn, dialog.width() - 4) << text << ": " << drawn << " px in " << dialog.width();
    // With the designed face the width stays the designed 10 pixels per character.
    EXPECT_EQ(dialog.width(), 10 * q.size()) << text;
  }
  PasswordDialog password;
  const QLabel* label = password.findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(label->text()), label->width());
}

TEST(MessageDialog, AWiderFaceWidensTheDialogInsteadOfClipping) {
  MessageDialog dialog;
  QFont wide = dialog.label()->font();
  wide.setPointSize(24);
  dialog.label()->setFont(wide);
  const QString text = QString::fromUtf8(kStopRefusedText);
  dialog.LayOut(text);
  EXPECT_LE(QFontMetrics(wide).horizontalAdvance(text), dialog.width() - 4);
  // The button is centred with integer division, even on the widened dialog.
  EXPECT_EQ(dialog.okButton()->geometry().x(), (dialog.width() - 72) / 2);
}

TEST(MessageDialog, ShortTextStillLeavesRoomForTheButton) {
  MessageDialog dialog;
  dialog.LayOut("Нет");
  // Three characters would give only 30 px, so the width becomes 76, the 72 px button plus 2 px on
  // each side, with the button at x 2.
  EXPECT_EQ(dialog.width(), 76);
  EXPECT_EQ(dialog.okButton()->geometry().x(), 2);
}

TEST(MessageDialog, ShowTextReturnsWhenOkIsPressed) {
  MessageDialog dialog;
  bool wasVisible = false;
  // The timer is queued before ShowText and fires inside its event loop. It records that the
  // dialog is showing, then presses OK.
  QTimer::singleShot(0, &dialog, [&] {
    wasVisible = dialog.isVisible();
    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
  });
  // ShowText blocks until the dialog closes, so the checks below see the state after OK was
  // pressed.
  dialog.ShowText("Порт уже занят!");
  EXPECT_TRUE(wasVisible);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

}  // namespace
}  // namespace rodirazid
