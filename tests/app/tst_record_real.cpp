// Recording through the window from real ALSA devices: a file-fed PCM with known
// samples, and a PulseAudio server of the test's own fed in real time.
#include "AlsaTestConfig.h"
#include "Form1.h"
#include "KnownSignal.h"
#include "ModalCatcher.h"
#include "PulseServer.h"
#include "TempDir.h"
#include "wav_reader.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <algorithm>
#include <cstring>

using tarvendo::Form1;
using tarvendo::test::ModalCatcher;
using tarvendo::testing::AlsaTestConfig;
using tarvendo::testing::KnownSignal;
using tarvendo::testing::PulseServer;
using tarvendo::testing::TempDir;

namespace {

// The recorded samples of a finished file, strictly as its header describes them.
std::vector<int16_t> samplesOf(const std::string& path)
{
    const auto v = tarvendo::test::parseWav(path);
    std::vector<int16_t> samples;
    if (!v.valid || v.dataOffset + v.dataSize > v.bytes.size())
        return samples;
    samples.resize(v.dataSize / 2);
    std::memcpy(samples.data(), v.bytes.data() + v.dataOffset, samples.size() * 2);
    return samples;
}

} // namespace

class TestRecordReal : public QObject {
    Q_OBJECT

    template <typename T>
    static T* control(Form1& form, const char* name)
    {
        auto* c = form.findChild<T*>(name);
        if (!c)
            qFatal("no control %s", name);
        return c;
    }

    // Chooses the device the way a user's click does.
    static bool chooseDevice(Form1& form, const QString& name)
    {
        auto* dev = control<QComboBox>(form, "cboDev");
        const int index = dev->findText(name);
        if (index < 0)
            return false;
        dev->setCurrentIndex(index);
        emit dev->activated(index);
        return true;
    }

private slots:
    void fileDeviceRecordsExactlyItsSamples()
    {
        TempDir dir("tarvendo-window-file");
        const KnownSignal signal(0xF11E'0001, 2);
        QVERIFY(signal.writeRawFile(dir.file("input.raw"), 441000));
        AlsaTestConfig config(dir.file("test.conf"));
        config.addFileCapture("tarvendo_file", "Tarvendo file source", dir.file("input.raw"));
        QVERIFY(config.apply());

        Form1 form;
        form.show();
        ModalCatcher catcher;
        QVERIFY(chooseDevice(form, "Tarvendo file source"));
        QCOMPARE(control<QComboBox>(form, "cboRecLine")->count(), 0);
        const std::string out = dir.file("take.wav");
        control<QLineEdit>(form, "txtFile")->setText(QString::fromStdString(out));
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        QVERIFY(form.recorder().IsRecording());
        QTRY_VERIFY_WITH_TIMEOUT(form.recordedMs() >= 1500, 10000);
        // For a person to look at: the window while it records.
        if (const QByteArray shot = qgetenv("TARVENDO_SCREENSHOT"); !shot.isEmpty())
            form.grab().save(QString::fromLocal8Bit(shot));
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        QVERIFY(!form.recorder().IsRecording());
        QVERIFY(catcher.boxes.empty());

        const auto samples = samplesOf(out);
        const std::size_t frames = samples.size() / 2;
        QVERIFY2(frames >= 66150, qPrintable(QString::number(frames)));
        // Past the end of its file the PCM gives whatever it likes.
        QCOMPARE(signal.matchingFrames(samples, 0), std::min<std::size_t>(frames, 441000));
    }

    void pulseSourceRecordsInRealTime()
    {
        PulseServer server;
        QVERIFY2(server.start(), server.error().c_str());
        TempDir dir("tarvendo-window-pulse");
        AlsaTestConfig config(dir.file("test.conf"));
        config.addPulse("tarvendo_pulse", "Tarvendo test server", server.serverAddress(), server.sourceName());
        QVERIFY(config.apply());
        const auto volumeBefore = server.sourceVolume();

        Form1 form;
        form.show();
        ModalCatcher catcher;
        QVERIFY(chooseDevice(form, "Tarvendo test server"));
        auto* lines = control<QComboBox>(form, "cboRecLine");
        QVERIFY(lines->findText("Capture") >= 0);
        QCOMPARE(lines->currentText(), QString("Capture"));
        QCOMPARE(server.sourceVolume(), volumeBefore); // choosing the device changes nothing
        QCOMPARE(control<QSlider>(form, "sldVol")->value(), 65535);
        QCOMPARE(control<QLabel>(form, "lblVolPer")->text(), QString("100%"));

        control<QSlider>(form, "sldVol")->setValue(32767);
        const auto volume = server.sourceVolume();
        QVERIFY(!volume.empty());
        QCOMPARE(volume.front(), uint32_t(32767));
        control<QSlider>(form, "sldVol")->setValue(65535);

        const std::string out = dir.file("live.wav");
        control<QLineEdit>(form, "txtFile")->setText(QString::fromStdString(out));
        const KnownSignal signal(0x9A15'0001, 2);
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        QVERIFY(form.recorder().IsRecording());
        QVERIFY(server.startFeeding(signal));
        QElapsedTimer wall;
        wall.start();
        QTest::qWait(2500);
        const uint64_t fedBeforeStop = server.framesFed();
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        const qint64 ranMs = wall.elapsed();
        const uint64_t fedInAll = server.stopFeeding();
        QVERIFY(catcher.boxes.empty());

        const auto samples = samplesOf(out);
        const std::size_t start = signal.findStart(samples);
        QVERIFY2(start != KnownSignal::npos, "the signal never arrived");
        const std::size_t frames = samples.size() / 2 - start;
        QCOMPARE(signal.matchingFrames(samples, start), frames);
        // Everything fed before the stop was pressed arrived, but what was still on its
        // way through the server; nothing arrived that was not fed.
        QVERIFY2(frames <= fedInAll && frames + 44100 / 5 >= fedBeforeStop,
                 qPrintable(QString("%1 recorded, %2 fed before the stop").arg(frames).arg(fedBeforeStop)));
        QVERIFY2(std::abs(double(samples.size() / 2) / 44.1 - double(ranMs)) < 300.0,
                 qPrintable(QString("%1 frames in %2 ms").arg(samples.size() / 2).arg(ranMs)));
    }
};

QTEST_MAIN(TestRecordReal)
#include "tst_record_real.moc"
