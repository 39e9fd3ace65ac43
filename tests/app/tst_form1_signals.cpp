// A stop signal (what a logout sends) while a modal window of the recorder is
// open: the take is completed and the program exits with status 0. Each case
// runs the window in a child process of its own, since the signal ends the
// whole program; under the sanitizers a use of anything the close released
// fails the child.
#include "ChineseTexts.h"
#include "FindControl.h"
#include "Form1.h"
#include "ScriptedEngine.h"
#include "StopSignals.h"
#include "chooser/FormatChooserDialog.h"
#include "wav_reader.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cstring>

using tarvendo::Form1;
using tarvendo::test::ScriptedEngine;

namespace {

constexpr int kBufferSamples = 5120;

// The child: sets up a take as the case asks, opens the case's window, and sends
// itself SIGTERM once that window is up. Returns what the program's main would.
int runChild(const QString& which, const QString& dir)
{
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir + "/config");
    tarvendo::installChineseTranslations(*QCoreApplication::instance());
    tarvendo::StopSignals stopSignals;
    auto owned = std::make_unique<ScriptedEngine>();
    ScriptedEngine* engine = owned.get();
    Form1 form(std::move(owned), &tarvendo::platform::chooseFormatInDialog);
    form.stopOnSignals(stopSignals);
    form.show();

    auto control = [&form](const char* name) { return tarvendo::test::control<QWidget>(form, name); };
    auto press = [&](const char* name) { static_cast<QPushButton*>(control(name))->click(); };
    auto deliver = [engine] { engine->deliver(std::vector<int16_t>(kBufferSamples, 1234)); };
    static_cast<QLineEdit*>(control("txtFile"))->setText(dir + "/take.wav");
    static_cast<QComboBox*>(control("cboDev"))->setCurrentIndex(0);

    // Once the case's window is up, the signal; a window that never comes fails the child.
    bool sent = false;
    QTimer watcher;
    watcher.setInterval(10);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        QWidget* about = form.findChild<QWidget*>("About");
        const bool up = QApplication::activeModalWidget() || (which == "about" && about && about->isVisible());
        if (up && !sent) {
            sent = true;
            ::raise(SIGTERM);
        }
    });
    QTimer::singleShot(20000, [] {
        std::fputs("the case's window never opened\n", stderr);
        std::_Exit(3);
    });

    QTimer::singleShot(0, [&] {
        watcher.start();
        press("cmdDo"); // a take: the first in every case
        deliver();
        deliver();
        if (which == "effects") {
            press("cmdFXOpts");
        } else if (which == "about") {
            press("Command1");
        } else if (which == "take-ended") {
            engine->failDevice("Input/output error");
        } else {
            press("cmdDo"); // these windows open between takes: the first take is complete
            if (which == "chooser")
                press("cmdSelFmt");
            else if (which == "replace")
                press("cmdDo");
            else if (which == "file dialog")
                press("cmdBrowse");
        }
    });
    return QApplication::exec();
}

} // namespace

class TestForm1Signals : public QObject {
    Q_OBJECT

private slots:
    void aStopSignalWithAWindowOpenCompletesTheTakeAndExits_data()
    {
        QTest::addColumn<QString>("which");
        for (const char* which : {"effects", "chooser", "replace", "take-ended", "about", "file dialog"})
            QTest::newRow(which) << QString::fromLatin1(which);
    }

    void aStopSignalWithAWindowOpenCompletesTheTakeAndExits()
    {
        QFETCH(QString, which);
        QTemporaryDir dir;
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {"--child", which, dir.path()});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        const auto v = tarvendo::test::parseWav((dir.path() + "/take.wav").toStdString());
        QVERIFY(v.valid);
        QCOMPARE(v.dataSize, uint32_t(2 * kBufferSamples * 2));
        QCOMPARE(v.riffSize, uint32_t(v.bytes.size() - 8));
        QCOMPARE(v.bytes.size(), size_t(v.dataOffset + v.dataSize));
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0)
        return runChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    TestForm1Signals test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_form1_signals.moc"
