// The window on a real X server, driven by real X input (xdotool): keys reach
// whatever widget the desktop gives focus to, clicks land where the layout put
// the controls. Run under xvfb-run.
#include "FindControl.h"
#include "Form1.h"
#include "ModalCatcher.h"
#include "ScriptedEngine.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using tarvendo::Form1;
using tarvendo::test::ModalCatcher;
using tarvendo::test::ScriptedEngine;

class TestForm1X11 : public QObject {
    Q_OBJECT

    std::unique_ptr<Form1> m_form;
    QTemporaryDir m_config;
    int m_chooserCalls = 0;

    template <typename T>
    T* control(const char* name)
    {
        return tarvendo::test::control<T>(*m_form, name);
    }

    static bool xdotool(const QStringList& args)
    {
        QProcess p;
        p.start("xdotool", args);
        return p.waitForFinished(10000) && p.exitCode() == 0;
    }

    // A real click at the widget's point, through the X server.
    bool click(QWidget* w, QPoint at = {})
    {
        const QPoint global = w->mapToGlobal(at.isNull() ? w->rect().center() : at);
        const bool ok = xdotool({"mousemove", QString::number(global.x()), QString::number(global.y()), "click", "1"});
        QTest::qWait(150);
        return ok;
    }
    bool type(const QString& text)
    {
        const bool ok = xdotool({"type", "--delay", "30", text});
        QTest::qWait(150);
        return ok;
    }
    bool keys(const QString& combo)
    {
        const bool ok = xdotool({"key", combo});
        QTest::qWait(100);
        return ok;
    }

private slots:
    // xdotool may remap a key for its first use; a fresh X server's first keys can
    // arrive before the client has read the new map.
    void initTestCase()
    {
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_config.path());
        QVERIFY(xdotool({"key", "shift"}));
        QTest::qWait(300);
    }

    void init()
    {
        m_chooserCalls = 0;
        m_form = std::make_unique<Form1>(std::make_unique<ScriptedEngine>(),
                                         [this](int32_t, int16_t, void*, const std::string&) {
                                             ++m_chooserCalls;
                                             return std::optional<tarvendo::platform::ChosenFormat>();
                                         });
        m_form->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
        m_form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
        QCOMPARE(m_chooserCalls, 0);
    }
    void cleanup() { m_form.reset(); }

    void typedKeysStayARate_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::newRow("letters") << "8abc" << "8000"; // "8" completes to the list's "8000"
        QTest::newRow("more than five digits") << "100000" << "10000";
        QTest::newRow("mixed") << "2a2-0.5x0" << "22050";
    }
    void typedKeysStayARate()
    {
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        auto* rates = control<QComboBox>("cboSamplerate");
        QVERIFY(click(rates->lineEdit()));
        QTRY_VERIFY(rates->hasFocus() || rates->lineEdit()->hasFocus());
        QVERIFY(keys("ctrl+a"));
        QVERIFY(keys("BackSpace"));
        QTRY_COMPARE(rates->currentText(), QString());
        QVERIFY(type(typed));
        QTRY_COMPARE(rates->currentText(), shown);
        QCOMPARE(m_chooserCalls, 0);
    }

    // A typed rate that matches an entry, then a click elsewhere: the click does
    // its own work, and no chooser opens as if the list had been used.
    void typingIsNoListClick()
    {
        auto* rates = control<QComboBox>("cboSamplerate");
        QVERIFY(click(rates->lineEdit()));
        QVERIFY(keys("ctrl+a"));
        QVERIFY(type("8000"));
        ModalCatcher catcher;
        QVERIFY(click(control<QPushButton>("cmdDo")));
        QTRY_COMPARE(catcher.boxes.size(), size_t(1));
        QCOMPARE(catcher.boxes[0].text, QString("没有指定输出文件!"));
        QCOMPARE(m_chooserCalls, 0);
        QCOMPARE(rates->currentText(), QString("8000"));

        // The same after a completion ("1" becomes "11025") and a click on the stereo box,
        // whose own click asks for a format once.
        QVERIFY(click(rates->lineEdit()));
        QVERIFY(keys("ctrl+a"));
        QVERIFY(type("1"));
        auto* stereo = control<QCheckBox>("chkStereo");
        const bool wasStereo = stereo->isChecked();
        QVERIFY(click(stereo, QPoint(8, stereo->height() / 2)));
        QTRY_COMPARE(stereo->isChecked(), !wasStereo);
        QCOMPARE(m_chooserCalls, 1);
    }

    void choosingFromTheListIsAListClick()
    {
        auto* rates = control<QComboBox>("cboSamplerate");
        QVERIFY(click(rates, QPoint(rates->width() - 6, rates->height() / 2))); // the arrow
        QAbstractItemView* list = rates->view();
        QTRY_VERIFY(list->isVisible());
        const QModelIndex item = list->model()->index(1, 0); // "22050"
        QVERIFY(click(list->viewport(), list->visualRect(item).center()));
        QTRY_COMPARE(m_chooserCalls, 1);
        QCOMPARE(rates->currentText(), QString("22050"));
        QCOMPARE(m_form->effects().samplerate(), 22050);
    }
};

QTEST_MAIN(TestForm1X11)
#include "tst_form1_x11.moc"
