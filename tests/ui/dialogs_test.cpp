#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "dialog_runner.h"
#include "ui/message_dialog.h"
#include "ui/password_dialog.h"

namespace rodirazid {
namespace {

using testing::ExecWith;

class PasswordDialogTest : public ::testing::Test {
 protected:
  PasswordDialogTest() { dialog.SetClosePassword("12345"); }

  // Types `keys` into the field, then presses OK.
  int Enter(const QString& keys) {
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
    dialog.field()->clear();
    EXPECT_EQ(Enter(c.keys), c.result) << c.keys.toStdString();
  }
}

TEST_F(PasswordDialogTest, CancelEscapeAndTitleBarGiveTwoWhateverTheEntry) {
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
    QTest::keyClicks(dialog.field(), "1a2 b3-4.");
    EXPECT_EQ(dialog.field()->text(), "1234");
    EXPECT_EQ(dialog.field()->displayText(), "****");
    QTest::keyClicks(dialog.field(), "56");  // the sixth digit is refused
    EXPECT_EQ(dialog.field()->text(), "12345");
    EXPECT_EQ(dialog.field()->displayText(), "*****");
    dialog.reject();
  });
}

TEST_F(PasswordDialogTest, EntryIsKeptAndSelectedOnTheNextUse) {
  EXPECT_EQ(Enter("1234"), PasswordDialog::kWrongPassword);
  ExecWith(dialog, [&] {
    EXPECT_EQ(dialog.field()->text(), "1234");
    EXPECT_EQ(dialog.field()->selectedText(), "1234");
    EXPECT_TRUE(dialog.field()->hasFocus());
    QTest::keyClicks(dialog.field(), "12345");  // replaces the selection
    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
  });
  EXPECT_EQ(dialog.result(), PasswordDialog::kAccepted);
  EXPECT_EQ(dialog.field()->text(), "12345");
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
    EXPECT_EQ(dialog.label()->geometry(), QRect(2, 16, c.width, 20));
    EXPECT_EQ(dialog.okButton()->geometry().x(), c.buttonX);
    EXPECT_EQ(dialog.okButton()->geometry().y(), 41);
    EXPECT_EQ(dialog.okButton()->width(), 72);
  }
}

TEST(MessageDialog, ShortTextStillLeavesRoomForTheButton) {
  MessageDialog dialog;
  dialog.LayOut("Нет");
  EXPECT_EQ(dialog.width(), 76);
  EXPECT_EQ(dialog.okButton()->geometry().x(), 2);
}

TEST(MessageDialog, ShowTextReturnsWhenOkIsPressed) {
  MessageDialog dialog;
  bool wasVisible = false;
  QTimer::singleShot(0, &dialog, [&] {
    wasVisible = dialog.isVisible();
    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
  });
  dialog.ShowText("Порт уже занят!");
  EXPECT_TRUE(wasVisible);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

}  // namespace
}  // namespace rodirazid
