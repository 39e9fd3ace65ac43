// Recording through the window from real ALSA devices: a file-fed PCM with known
// samples, and a PulseAudio server of the test's own fed in real time.
#include "AlsaTestConfig.h"
#include "FindControl.h"
#include "Form1.h"
#include "KnownSignal.h"
#include "ModalCatcher.h"
#include "Process.h"
#include "PulseServer.h"
#include "PictureBox.h"
#include "pulse/PulseCaptureStream.h"
#include "TempDir.h"
#include "wav_reader.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QListWidget>
#include <QProcess>
#include <QTreeWidget>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <optional>
#include <sys/wait.h>
#include <cstring>
#include <regex>
#include <thread>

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
    // Callers rely on an empty vector to mean an unusable file. A header that does not parse, or a
    // data chunk that claims to reach past the bytes on disk, gives no samples instead of a read
    // out of bounds.
    const auto v = tarvendo::test::parseWav(path);
    std::vector<int16_t> samples;
    if (!v.valid || v.dataOffset + v.dataSize > v.bytes.size())
        return samples;
    // The data is taken as 16-bit samples with the channels interleaved, without a look at the
    // format fields, so this suits PCM takes. For a stereo take, size() / 2 of the result is the
    // number of frames; an odd last byte is dropped.
    samples.resize(v.dataSize / 2);
    std::memcpy(samples.data(), v.bytes.data() + v.dataOffset, samples.size() * 2);
    return samples;
}

// The signal's frame that recorded frame `at` holds, looked for among [from, to); npos when none.
std::size_t signalFrameAt(const KnownSignal& signal, std::span<const int16_t> recorded, std::size_t at,
                          std::size_t from, std::size_t to)
{
    // A linear search that takes the first candidate where four frames in a row agree. Callers use
    // it when the source has been playing for a while and a take may begin or resume at any frame
    // of the signal, not at its beginning.
    for (std::size_t candidate = from; candidate < to; ++candidate) {
        // The span is cut four frames past `at`, so a matching candidate is not followed to the
        // end of a long take. With fewer than four frames left after `at`, no candidate can reach
        // 4 and the result is npos.
        if (signal.matchingFrames(recorded.subspan(0, std::min(recorded.size(), (at + 4) * 2)), at, candidate) >= 4)
            return candidate;
    }
    return KnownSignal::npos;
}

} // namespace

// A PulseAudio server of the test's own, listed to ALSA as "Tarvendo test server".
struct PulseDevice {
    // The config file lies inside `dir`, so `dir` has to be declared before `config`: members are
    // built in declaration order, whatever the order of this list.
    explicit PulseDevice(const char* dirPrefix) : dir(dirPrefix), config(dir.file("test.conf")) {}
    bool start()
    {
        // The server comes first, because the ALSA entry written next is made from its address and
        // source name. Callers must check the result before they choose the device in a window.
        if (!server.start())
            return false;
        config.addPulse("tarvendo_pulse", "Tarvendo test server", server.serverAddress(), server.sourceName());
        return config.apply();
    }
    // Members go in reverse order at the end: the ALSA configuration first, then its directory,
    // then the server.
    PulseServer server;
    TempDir dir;
    AlsaTestConfig config;
};

// Each test sets up its own sound source, drives a real Form1 by clicks and control values, and
// then judges the finished file, mostly by comparing its samples with a KnownSignal. Qt Test runs
// the slots in declaration order in one process, so process-wide state such as the client
// environment and the settings path carries over unless a test undoes it.
class TestRecordReal : public QObject {
    Q_OBJECT

    QTemporaryDir m_config;

    template <typename T>
    static T* control(Form1& form, const char* name)
    {
        return tarvendo::test::control<T>(form, name);
    }

    // Chooses the device the way a user's click does.
    static bool chooseDevice(Form1& form, const QString& name)
    {
        // A name that is not listed gives false and leaves the current choice alone, so callers
        // wrap this in QVERIFY to find out that a device is missing.
        auto* dev = control<QComboBox>(form, "cboDev");
        const int index = dev->findText(name);
        if (index < 0)
            return false;
        dev->setCurrentIndex(index);
        // QComboBox emits activated() for a user's choice but not for setCurrentIndex(), so it is
        // emitted by hand; without it, slots connected to that signal would not run.
        emit dev->activated(index);
        return true;
    }

private slots:
    // No test reads or writes the user's settings.
    void initTestCase() { QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_config.path()); }
    // The simplest path through the window: the device reads its samples from a file, so the take
    // can be compared from its very first frame, with no search for where the signal starts.
    void fileDeviceRecordsExactlyItsSamples()
    {
        TempDir dir("tarvendo-window-file");
        // The signal follows from its seed and channel count, so the same object that writes the
        // input can later check the take. 441000 frames are ten seconds at 44100 Hz, well beyond
        // the 1.5 seconds waited for below.
        const KnownSignal signal(0xF11E'0001, 2);
        QVERIFY(signal.writeRawFile(dir.file("input.raw"), 441000));
        AlsaTestConfig config(dir.file("test.conf"));
        config.addFileCapture("tarvendo_file", "Tarvendo file source", dir.file("input.raw"));
        QVERIFY(config.apply());

        Form1 form;
        form.show();
        ModalCatcher catcher;
        QVERIFY(chooseDevice(form, "Tarvendo file source"));
        // This device offers no recording lines, so the line list has to stay empty, unlike the
        // PulseAudio device further down, which shows "Capture".
        QCOMPARE(control<QComboBox>(form, "cboRecLine")->count(), 0);
        const std::string out = dir.file("take.wav");
        control<QLineEdit>(form, "txtFile")->setText(QString::fromStdString(out));
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        QVERIFY(form.recorder().IsRecording());
        // The macro runs the event loop between its checks, so the window keeps working while the
        // take grows; a plain sleep here would block the window's thread.
        QTRY_VERIFY_WITH_TIMEOUT(form.recordedMs() >= 1500, 10000);
        // For a person to look at: the window while it records.
        if (const QByteArray shot = qgetenv("TARVENDO_SCREENSHOT"); !shot.isEmpty())
            form.grab().save(QString::fromLocal8Bit(shot));
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        QVERIFY(!form.recorder().IsRecording());
        // A message box during the take would have been caught and stored, so an empty list means
        // that start and stop both went through without a complaint.
        QVERIFY(catcher.boxes.empty());

        const auto samples = samplesOf(out);
        const std::size_t frames = samples.size() / 2;
        // 1500 ms at 44100 Hz are 66150 frames, so the file must hold at least what the window had
        // reported as recorded before the stop.
        QVERIFY2(frames >= 66150, qPrintable(QString::number(frames)));
        // Past the end of its file the PCM gives whatever it likes.
        QCOMPARE(signal.matchingFrames(samples, 0), std::min<std::size_t>(frames, 441000));
    }

    // Named in the save dialog, a take is the file its name says: an MP3 file that
    // ffprobe calls mp3, a FLAC file that decodes to exactly the samples a WAV take holds.
    void aTakeSavedAsMp3OrFlacFromTheSaveDialogIsThatFile()
    {
        // Both names go through the same steps with a fresh window each time; only the extension
        // typed into the save dialog differs, and the checks at the end of the loop depend on it.
        TempDir dir("tarvendo-window-types");
        const KnownSignal signal(0xF11E'0002, 2);
        QVERIFY(signal.writeRawFile(dir.file("input.raw"), 441000));
        AlsaTestConfig config(dir.file("test.conf"));
        config.addFileCapture("tarvendo_file", "Tarvendo file source", dir.file("input.raw"));
        QVERIFY(config.apply());

        for (const QString& name : {QString("take.mp3"), QString("take.flac")}) {
            Form1 form;
            form.show();
            ModalCatcher catcher;
            QVERIFY(chooseDevice(form, "Tarvendo file source"));
            // The handler must be in place before cmdBrowse is clicked, since it answers the
            // dialog which that click opens. A QVERIFY that fails in here returns from the lambda
            // alone; the check of txtFile after the click then shows that no path came back.
            catcher.onDialog = [&](QWidget* w) {
                auto* fd = qobject_cast<QFileDialog*>(w);
                QVERIFY(fd);
                fd->setDirectory(QString::fromStdString(dir.path()));
                // "fileNameEdit" is the object name of the name field in Qt's own file dialog. A
                // native dialog of the desktop has no such child widget, and the next check would
                // fail.
                auto* edit = fd->findChild<QLineEdit*>("fileNameEdit");
                QVERIFY(edit);
                edit->setText(name);
                // QFileDialog makes accept() protected while QDialog has it public, so the call
                // goes through the base class; being virtual, it still runs the file dialog's own
                // version.
                static_cast<QDialog*>(fd)->accept();
            };
            QTest::mouseClick(control<QPushButton>(form, "cmdBrowse"), Qt::LeftButton);
            const QString out = QString::fromStdString(dir.file(name.toStdString()));
            QCOMPARE(control<QLineEdit>(form, "txtFile")->text(), out);
            QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
            QVERIFY(form.recorder().IsRecording());
            QTRY_VERIFY_WITH_TIMEOUT(form.recordedMs() >= 1500, 10000);
            QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
            QVERIFY(!form.recorder().IsRecording());
            QVERIFY(catcher.boxes.empty());

            QProcess probe;
            // The options make ffprobe print bare key=value lines without section headers, which
            // is why plain contains() checks are enough below.
            probe.start("ffprobe", {"-v", "error", "-show_entries", "format=format_name:stream=codec_name,sample_rate,channels",
                                    "-of", "default=nw=1", out});
            QVERIFY(probe.waitForFinished(20000));
            const QString info = QString::fromUtf8(probe.readAllStandardOutput());
            if (name.endsWith(".mp3")) {
                // The newline after "format_name=mp3" demands the whole value, so a longer format
                // name that merely begins with mp3 does not pass.
                QVERIFY2(info.contains("format_name=mp3\n") && info.contains("codec_name=mp3") &&
                             info.contains("sample_rate=44100") && info.contains("channels=2"),
                         qPrintable(info));
                // MP3 is lossy, so its samples cannot be compared with the signal; the sample
                // check below is for the FLAC take.
                continue;
            }
            QVERIFY2(info.contains("format_name=flac") && info.contains("codec_name=flac"), qPrintable(info));
            QProcess decode;
            // FLAC is lossless, so decoding to raw 16-bit little-endian samples on standard output
            // must give back the very samples of the input. Anything ffmpeg prints as an error
            // fails the take, even if samples came out.
            decode.start("ffmpeg", {"-v", "error", "-i", out, "-f", "s16le", "-"});
            QVERIFY(decode.waitForFinished(20000));
            QCOMPARE(QString::fromUtf8(decode.readAllStandardError()), QString());
            const QByteArray pcm = decode.readAllStandardOutput();
            std::vector<int16_t> samples(size_t(pcm.size()) / 2);
            std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
            const std::size_t frames = samples.size() / 2;
            QVERIFY2(frames >= 66150, qPrintable(QString::number(frames)));
            // The comparison starts at frame 0 of both and is capped at 441000, the length of the
            // input file, as in the WAV test above.
            QCOMPARE(signal.matchingFrames(samples, 0), std::min<std::size_t>(frames, 441000));
        }
    }

    void pulseSourceRecordsInRealTime()
    {
        PulseDevice device("tarvendo-window-pulse");
        QVERIFY2(device.start(), device.server.error().c_str());
        PulseServer& server = device.server;
        TempDir& dir = device.dir;
        // Read before the window exists, to be compared after the device has been chosen: choosing
        // must leave the volume of the server's source as it was.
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

        // The slider's value reaches the server as it stands: 32767 set here is expected back as
        // 32767 from the source's first channel.
        control<QSlider>(form, "sldVol")->setValue(32767);
        const auto volume = server.sourceVolume();
        QVERIFY(!volume.empty());
        QCOMPARE(volume.front(), uint32_t(32767));
        // Back to full before the take. At a reduced volume the server would scale the samples and
        // the exact comparison with the signal would fail.
        control<QSlider>(form, "sldVol")->setValue(65535);

        const std::string out = dir.file("live.wav");
        control<QLineEdit>(form, "txtFile")->setText(QString::fromStdString(out));
        const KnownSignal signal(0x9A15'0001, 2);
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        QVERIFY(form.recorder().IsRecording());
        // Feeding starts after the recording does, so the take begins with whatever the source
        // gave before the signal. That is why findStart() is needed below and why `start` is
        // subtracted from the frame count.
        QVERIFY(server.startFeeding(signal));
        QElapsedTimer wall;
        wall.start();
        QTest::qWait(2500);
        // Taken before the click, while the total is taken after the stop. The two bracket what
        // the take may hold: no more than was fed in all, and no less than was fed before the
        // stop, minus what was still in transit.
        const uint64_t fedBeforeStop = server.framesFed();
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        const qint64 ranMs = wall.elapsed();
        const uint64_t fedInAll = server.stopFeeding();
        QVERIFY(catcher.boxes.empty());

        const auto samples = samplesOf(out);
        const std::size_t start = signal.findStart(samples);
        QVERIFY2(start != KnownSignal::npos, "the signal never arrived");
        // Counts frames from the signal's start to the end of the file. The check below allows
        // 44100 / 5 = 8820 frames, or 200 ms, for sound still on its way when the button was
        // pressed.
        const std::size_t frames = samples.size() / 2 - start;
        // The match has to run to the last frame, so one dropped or repeated frame anywhere in the
        // take makes the two counts differ.
        QCOMPARE(signal.matchingFrames(samples, start), frames);
        // Everything fed before the stop was pressed arrived, but what was still on its
        // way through the server; nothing arrived that was not fed.
        QVERIFY2(frames <= fedInAll && frames + 44100 / 5 >= fedBeforeStop,
                 qPrintable(QString("%1 recorded, %2 fed before the stop").arg(frames).arg(fedBeforeStop)));
        // Real time is checked on the whole file, the part before the signal included: 44.1 frames
        // make a millisecond, so 110250 frames count as 2500 ms, and the clock may differ from
        // that by less than 300 ms.
        QVERIFY2(std::abs(double(samples.size() / 2) / 44.1 - double(ranMs)) < 300.0,
                 qPrintable(QString("%1 frames in %2 ms").arg(samples.size() / 2).arg(ranMs)));
    }

    // The desktop's sources by their descriptions, each recording its own signal;
    // the list following sources that come and go, and a server restart.
    void soundServerSourcesThroughTheWindow()
    {
        TempDir dir("tarvendo-window-sources");
        PulseServer server;
        QVERIFY2(server.start(), server.error().c_str());
        QVERIFY2(server.addPipeSource("mic_a", "前置麦克风") >= 0, server.error().c_str());
        QVERIFY2(server.addPipeSource("line_b", "Line In B") >= 0, server.error().c_str());
        QVERIFY2(server.addNullSink("speakers", "内置扬声器") >= 0, server.error().c_str());
        // This has to come before the window is built, because the window's client looks for its
        // server through the environment of this process.
        server.exportClientEnvironment();
        // QVERIFY returns from the test when it fails, so the environment is cleared in a
        // destructor. Otherwise a failure here would leave later tests pointed at a server that
        // has gone.
        struct Cleanup {
            ~Cleanup() { PulseServer::clearClientEnvironment(); }
        } cleanup;
        const KnownSignal signalA(0xA0A0'0001, 2), signalB(0xB0B0'0002, 2);
        // The two sources get different signals, so a take from the wrong source cannot pass for
        // the right one.
        QVERIFY(server.startFeedingSource("mic_a", signalA));
        QVERIFY(server.startFeedingSource("line_b", signalB));

        Form1 form;
        form.show();
        ModalCatcher catcher;
        auto* dev = control<QComboBox>(form, "cboDev");
        // Entry 0 stands for the default input and carries its name in brackets. The real sources
        // must come after it, hence > 0 below, and an output's monitor comes after the inputs.
        QVERIFY2(dev->itemText(0).startsWith("默认输入 ("), qPrintable(dev->itemText(0)));
        QVERIFY(dev->findText("前置麦克风") > 0);
        QVERIFY(dev->findText("Line In B") > 0);
        QVERIFY(dev->findText("内置扬声器 的监听") > dev->findText("Line In B"));

        // Each source records exactly its own signal.
        for (const auto& [name, signal] : {std::pair{QString("前置麦克风"), &signalA}, {QString("Line In B"), &signalB}}) {
            QVERIFY(chooseDevice(form, name));
            QCOMPARE(control<QComboBox>(form, "cboRecLine")->count(), 1); // no ports: one line, the source
            const std::string out = dir.file(name.toStdString() + ".wav");
            control<QLineEdit>(form, "txtFile")->setText(QString::fromStdString(out));
            QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
            QVERIFY(form.recorder().IsRecording());
            QTRY_VERIFY_WITH_TIMEOUT(form.recordedMs() >= 700, 5000);
            QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
            const auto samples = samplesOf(out);
            // The source has its own signal from before the window opened, and the take is matched
            // from the point findStart() gives through to its last frame.
            const std::size_t start = signal->findStart(samples);
            QVERIFY2(start != KnownSignal::npos, qPrintable(name + ": not its own signal"));
            QCOMPARE(signal->matchingFrames(samples, start), samples.size() / 2 - start);
        }
        QVERIFY(catcher.boxes.empty());

        // A source plugged in shows up within a second; the choice stays.
        const int usb = server.addPipeSource("usb_c", "USB 耳机麦克风");
        QVERIFY(usb >= 0);
        // Nothing is clicked between adding the source and this check, so the list has to follow
        // the server by itself. The next line makes sure that refilling it did not move the
        // choice.
        QTRY_VERIFY_WITH_TIMEOUT(dev->findText("USB 耳机麦克风") > 0, 1000);
        QCOMPARE(dev->currentText(), QString("Line In B"));

        // Pulled out in the middle of a take: the take ends with the message and a whole file.
        QVERIFY(server.startFeedingSource("usb_c", signalA));
        QVERIFY(chooseDevice(form, "USB 耳机麦克风"));
        const std::string cut = dir.file("usb.wav");
        control<QLineEdit>(form, "txtFile")->setText(QString::fromStdString(cut));
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(form.recordedMs() >= 500, 5000);
        // The value from addPipeSource() is the module's index, so unloading it takes away just
        // this source while the server and the other sources go on.
        QVERIFY(server.unloadModule(usb));
        QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), size_t(1), 3000);
        QVERIFY(catcher.boxes[0].text.contains("录音设备已停止工作"));
        QVERIFY(!form.recorder().IsRecording());
        QTRY_COMPARE_WITH_TIMEOUT(dev->findText("USB 耳机麦克风"), -1, 1000);
        const auto v = tarvendo::test::parseWav(cut);
        QVERIFY(v.valid);
        // The data chunk must end exactly where the file ends: a header left with provisional
        // sizes, or bytes written after the chunk was closed, would break this.
        QCOMPARE(v.bytes.size(), v.dataOffset + v.dataSize);
        // 44100 * 4 / 2 is 88200 bytes, half a second of 16-bit stereo, which matches the 500 ms
        // waited for before the source was pulled out.
        QVERIFY(v.dataSize >= 44100 * 4 / 2);

        // The server goes and comes back: the list falls back, then recovers with the
        // chosen source chosen again, and records from it with nothing chosen anew.
        QVERIFY(chooseDevice(form, "前置麦克风"));
        server.kill();
        QTRY_VERIFY_WITH_TIMEOUT(dev->findText("前置麦克风") < 0, 2000);
        // The sources were modules of the process that was killed, so mic_a has to be added and
        // fed again after the restart. The name and description must be the same as before for the
        // window to find its former choice.
        QVERIFY2(server.start(), server.error().c_str());
        QVERIFY(server.addPipeSource("mic_a", "前置麦克风") >= 0);
        server.exportClientEnvironment();
        QVERIFY(server.startFeedingSource("mic_a", signalA));
        dev->showPopup(); // opening the list looks again
        dev->hidePopup();
        QTRY_VERIFY_WITH_TIMEOUT(dev->findText("前置麦克风") > 0, 2000);
        QCOMPARE(dev->currentText(), QString("前置麦克风"));
        const std::string again = dir.file("again.wav");
        control<QLineEdit>(form, "txtFile")->setText(QString::fromStdString(again));
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        QVERIFY(form.recorder().IsRecording());
        QTRY_VERIFY_WITH_TIMEOUT(form.recordedMs() >= 500, 5000);
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        const auto samples = samplesOf(again);
        // Opening the list meters the sources, so the source has played on: the take holds
        // the signal from wherever it then was, unbroken.
        const std::span<const int16_t> take(samples);
        // The search covers what has been fed to mic_a since the restart. The take's frame 0 may
        // hold a signal frame far from the beginning, so findStart() would not do here.
        const std::size_t from = signalFrameAt(signalA, take, 0, 0, server.framesFedTo("mic_a"));
        QVERIFY2(from != KnownSignal::npos, qPrintable(QString::fromStdString(signalA.describe(take))));
        QCOMPARE(signalA.matchingFrames(take, 0, from), samples.size() / 2);
        // The one box is still the one from the unplugged source; losing the server while nothing
        // was being recorded must not bring up another.
        QCOMPARE(catcher.boxes.size(), size_t(1));
    }

    // "麦克风 + 电脑声音": the default source (a pipe source fed one signal) with the
    // default output's monitor (what a player plays into it): both in one file, a level
    // and a volume for each, one lost mid-take, the choice remembered.
    void aCallRecordedFromTheMicrophoneAndTheComputersSound()
    {
        TempDir dir("tarvendo-window-call");
        PulseServer server;
        QVERIFY2(server.start(), server.error().c_str());
        // The module index is kept because the output is unloaded in the middle of a take later
        // on, to make the second source vanish.
        const int speakers = server.addNullSink("speakers", "内置扬声器");
        QVERIFY2(speakers >= 0, server.error().c_str());
        QVERIFY2(server.makeDefault("sink", "speakers"), server.error().c_str());
        server.exportClientEnvironment();
        struct Cleanup {
            std::vector<pid_t> players;
            ~Cleanup()
            {
                // The player is a child process with a minute of sound to play, so it is killed
                // rather than waited for; waitpid() then reaps it so that no zombie stays behind.
                // This also runs when a QVERIFY has returned early.
                for (pid_t pid : players) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                }
                PulseServer::clearClientEnvironment();
            }
        } cleanup;
        const KnownSignal voiceSignal(0xCA11'0001, 2), callSignal(0xCA11'0002, 2);
        // A quarter of full scale each: their sum never saturates, so the microphone can be
        // taken out of the take exactly, leaving the call as the mix read it.
        const auto quarter = [](const KnownSignal& signal, uint64_t first, size_t count) {
            // frames() gives any stretch of the signal by position. Feeding and checking both go
            // through this lambda, so the rounding of the division is the same on both sides. Each
            // sample lies within -8192 and 8191, so a sum of two reaches -16384 at the lowest and
            // stays inside 16 bits.
            std::vector<int16_t> frames = signal.frames(first, count);
            for (int16_t& v : frames)
                v = int16_t(v / 4);
            return frames;
        };
        QVERIFY(server.startListening(server.sourceName()));
        // The server asks for a run of frames by position and count and gets raw bytes: two
        // channels of two bytes, so four bytes a frame.
        QVERIFY(server.startFeeding([&](uint64_t first, size_t count) {
            const std::vector<int16_t> f = quarter(voiceSignal, first, count);
            return std::string(reinterpret_cast<const char*>(f.data()), f.size() * 2);
        }));
        // The other side of the call, played into the output as a player would.
        const std::string played = dir.file("call.raw");
        {
            const std::vector<int16_t> f = quarter(callSignal, 0, 44100 * 60);
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before pacat opens it. A minute of frames outlasts the takes below that
            // need the call.
            std::ofstream(played, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size() * 2));
        }
        const pid_t player = tarvendo::testing::spawnProcess(
            {"pacat", "--playback", "--raw", "--format=s16le", "--rate=44100", "--channels=2", "--device=speakers",
             played},
            tarvendo::testing::environmentWith({}), dir.file("pacat.log"));
        QVERIFY(player > 0);
        cleanup.players.push_back(player);
        // Output longer than one character means that pactl lists at least one playing stream, so
        // the player has reached the server; an empty listing would leave at most a newline.
        QTRY_VERIFY_WITH_TIMEOUT(server.pactl({"list", "short", "sink-inputs"}).output.size() > 1, 5000);
        QTest::qWait(1000); // pacat fills its buffer first

        Form1 form;
        form.show();
        ModalCatcher catcher;
        auto* dev = control<QComboBox>(form, "cboDev");
        auto* sources = control<QWidget>(form, "frmSources");
        // Measured before the two-source entry is chosen, since the window has to grow to make
        // room for the panel that then appears.
        const int heightBefore = form.height();
        QVERIFY(!sources->isVisible());
        QCOMPARE(dev->itemText(dev->count() - 1), QString("麦克风 + 电脑声音"));
        QVERIFY(chooseDevice(form, "麦克风 + 电脑声音"));
        QVERIFY(sources->isVisible());
        QVERIFY(form.height() > heightBefore);
        QCOMPARE(control<QLabel>(form, "lblSource(0)")->text(), QString("麦克风"));
        QCOMPARE(control<QLabel>(form, "lblSource(1)")->text(), QString("电脑声音"));

        // Both at their full volume: the microphone is in the take unbroken, and what is
        // left is the call.
        const std::string both = dir.file("call.wav");
        control<QLineEdit>(form, "txtFile")->setText(QString::fromStdString(both));
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        QVERIFY(form.session().isRecording());
        QCOMPARE(form.session().sourceCount(), 2);
        int loudest[2] = {0, 0};
        // The comma expression runs on every poll, so both peaks are collected for as long as the
        // take runs. A single reading at the end could catch a bar at a low moment.
        QTRY_VERIFY_WITH_TIMEOUT((loudest[0] = std::max(loudest[0], control<QProgressBar>(form, "barSource(0)")->value()),
                                  loudest[1] = std::max(loudest[1], control<QProgressBar>(form, "barSource(1)")->value()),
                                  form.recordedMs() >= 4000),
                                 9000);
        QVERIFY2(loudest[0] > 4096 && loudest[1] > 4096, "each source's level moves");
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        QVERIFY(catcher.boxes.empty());
        const auto take = samplesOf(both);
        const size_t frames = take.size() / 2;
        QVERIFY(frames > 44100 * 3);
        constexpr size_t kSpan = 2048;
        // Finds where in the signal a stretch of `in` comes from, by sliding kSpan frames of the
        // left channel over the lags [from, to) and keeping the largest sum of products. It works
        // on a mix too, where an exact comparison of samples cannot.
        const auto correlate = [&](const std::vector<int16_t>& in, size_t at, const KnownSignal& signal, uint64_t from,
                                   uint64_t to, double* strength = nullptr) {
            // kSpan frames are added past `to`, so that the last lag still has a full window to be
            // compared with.
            const std::vector<int16_t> wanted = quarter(signal, from, size_t(to - from) + kSpan);
            double best = -1e300, energyIn = 0, energyWanted = 0;
            uint64_t found = from;
            for (uint64_t lag = from; lag < to; ++lag) {
                double sum = 0;
                for (size_t k = 0; k < kSpan; ++k)
                    sum += double(in[(at + k) * 2]) * wanted[size_t(lag - from + k) * 2];
                if (sum > best)
                    best = sum, found = lag;
            }
            // The sum is scaled by the energy of both windows, so `strength` is 1 for identical
            // shapes and near 0 for unrelated ones, whatever their loudness. A silent window gives
            // 0 / 0, which is not a number and so fails the > 0.5 checks.
            for (size_t k = 0; k < kSpan; ++k) {
                energyIn += double(in[(at + k) * 2]) * in[(at + k) * 2];
                energyWanted += double(wanted[size_t(found - from + k) * 2]) * wanted[size_t(found - from + k) * 2];
            }
            if (strength)
                *strength = best / std::sqrt(energyIn * energyWanted);
            // An offset, not a position: recorded frame k holds signal frame k + offset. If frame
            // 44100 matches signal frame 100000, the result is 55900. Should the found frame be
            // smaller than `at`, the unsigned value wraps, and adding a k of at least `at` wraps
            // it back.
            return found - at;
        };
        const size_t probeAt = 44100;
        const uint64_t fed = server.framesFed();
        // The microphone was being fed long before the take, so the search is limited to the last
        // 20 seconds fed, 882000 lags of 2048 products each. The condition keeps the unsigned
        // subtraction from wrapping when less has been fed.
        const uint64_t v0 = correlate(take, probeAt, voiceSignal, fed > 44100 * 20 ? fed - 44100 * 20 : 0, fed);
        std::vector<int16_t> rest(take.size());
        size_t cut = 0;
        // One offset serves the whole take, which is the point: if the microphone slipped by even
        // one frame somewhere, the wrong samples would be subtracted from there on and its sound
        // would remain in `rest`.
        for (size_t k = 0; k < frames; ++k) {
            const std::vector<int16_t> v = quarter(voiceSignal, v0 + k, 1);
            for (unsigned c = 0; c < 2; ++c) {
                // The difference is taken in 32 bits and clamped, since with a wrong offset it
                // need not fit into 16 bits, and a wrapped value would distort the correlations
                // that follow.
                const int32_t r = take[k * 2 + c] - v[c];
                rest[k * 2 + c] = int16_t(std::clamp(r, -32768, 32767));
            }
        }
        // Where the microphone were cut, repeated or shifted, taking it out would leave it in.
        for (size_t at = probeAt; at + kSpan < frames; at += 11025) {
            const std::vector<int16_t> v = quarter(voiceSignal, v0 + at, kSpan);
            double sum = 0, energyRest = 0, energyVoice = 0;
            for (size_t k = 0; k < kSpan; ++k) {
                sum += double(rest[(at + k) * 2]) * v[k * 2];
                energyRest += double(rest[(at + k) * 2]) * rest[(at + k) * 2];
                energyVoice += double(v[k * 2]) * v[k * 2];
            }
            // Adds one for each window, a quarter of a second apart, in which more than a tenth of
            // the correlation with the microphone is left. The absolute value matters: samples
            // subtracted in the wrong place stay behind with the opposite sign.
            cut += std::abs(sum / std::sqrt(energyRest * energyVoice)) > 0.1;
        }
        QCOMPARE(cut, size_t(0));
        // The call is in what is left, from where the take began to its end, at one
        // offset within 5 ms: nothing of it dropped, repeated or drifting away.
        double strength = 0;
        // The player started at frame 0 of its signal shortly before the window opened, so the
        // first 20 seconds of the call are enough to search.
        const uint64_t c0 = correlate(rest, probeAt, callSignal, 0, 44100 * 20, &strength);
        QVERIFY2(strength > 0.5, qPrintable(QString::number(strength)));
        size_t probes = 0;
        for (size_t at = probeAt + 11025; at + kSpan < frames; at += 11025, ++probes) {
            const uint64_t near = at + c0;
            // The search reaches 441 frames, 10 ms, to either side of the expected place, while
            // only 220 frames, just under 5 ms, are accepted. A call that moved a little too far
            // is thus still found and reported with the size of its move.
            const uint64_t lag = correlate(rest, at, callSignal, near > 441 ? near - 441 : 0, near + 441, &strength);
            QVERIFY2(strength > 0.5, qPrintable(QString("%1 at frame %2").arg(strength).arg(at)));
            QVERIFY2(std::abs(int64_t(lag) - int64_t(c0)) <= 220,
                     qPrintable(QString("the call moved by %1 frames at frame %2").arg(int64_t(lag) - int64_t(c0)).arg(at)));
        }
        // Guards against a loop that checked next to nothing. Four seconds are 176400 frames,
        // which gives 11 probes from frame 55125 on in steps of 11025; ten need a little over
        // three and a half seconds.
        QVERIFY(probes >= 10);

        // The second source's volume at 0: the take is the microphone alone.
        auto* secondVolume = control<QSlider>(form, "sldSource(1)");
        secondVolume->setValue(0);
        QCOMPARE(control<QLabel>(form, "lblSourcePer(1)")->text(), QString("0%"));
        const std::string alone = dir.file("alone.wav");
        control<QLineEdit>(form, "txtFile")->setText(QString::fromStdString(alone));
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        catcher.answer = QMessageBox::Yes;
        QTRY_VERIFY_WITH_TIMEOUT(form.recordedMs() >= 1000, 5000);
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        const auto quiet = samplesOf(alone);
        // 88200 samples are one second of stereo. The checks below start at frame 22050, so about
        // half a second is left for them.
        QVERIFY(quiet.size() > 44100 * 2);
        const uint64_t q0 = correlate(quiet, 22050, voiceSignal, server.framesFed() > 44100 * 20 ? server.framesFed() - 44100 * 20 : 0,
                                      server.framesFed());
        size_t notVoice = 0;
        // With the other source at 0 the mix must pass the microphone through bit for bit, so
        // samples are compared for equality here instead of by correlation. The part before frame
        // 22050, where the offset was measured, is not compared.
        for (size_t k = 22050; k < quiet.size() / 2; ++k) {
            const std::vector<int16_t> v = quarter(voiceSignal, q0 + k, 1);
            notVoice += quiet[k * 2] != v[0] || quiet[k * 2 + 1] != v[1];
        }
        QCOMPARE(notVoice, size_t(0));
        // Back to full, so that the second source is really part of the next take before it is
        // taken away.
        secondVolume->setValue(100);

        // The output goes away mid-take: the take goes on with the microphone; the status
        // bar says which went, and the stop says when.
        const std::string lost = dir.file("lost.wav");
        control<QLineEdit>(form, "txtFile")->setText(QString::fromStdString(lost));
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(form.recordedMs() >= 1000, 5000);
        // Read before the unloading, while seenAt is read once the label shows. The moment of the
        // loss that the window reports has to lie between the two.
        const int64_t unloadedAt = form.recordedMs();
        QVERIFY(server.unloadModule(speakers));
        auto* lostLabel = control<QLabel>(form, "sbarSourceLost");
        QTRY_VERIFY_WITH_TIMEOUT(lostLabel->isVisible(), 3000);
        const int64_t seenAt = form.recordedMs();
        QCOMPARE(lostLabel->text(), QString("已丢失: 电脑声音"));
        QVERIFY(form.session().isRecording());
        QTRY_VERIFY_WITH_TIMEOUT(form.recordedMs() >= 2500, 5000);
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        QCOMPARE(catcher.boxes.size(), size_t(1));
        // When it went: between the unloading and the status bar's word, in whole seconds.
        bool saidWhen = false;
        // The lower bound is rounded down and the upper one up to whole seconds: with 1040 and
        // 1830 ms, both 0:01 and 0:02 are accepted. The minute is fixed at 0, which holds for a
        // take of a few seconds.
        for (int64_t second = unloadedAt / 1000; second <= (seenAt + 999) / 1000; ++second)
            saidWhen = saidWhen || catcher.boxes[0].text.contains(QString("录音中“电脑声音”在 0:%1 处丢失").arg(second, 2, 10, QChar('0')));
        QVERIFY2(saidWhen && catcher.boxes[0].text.contains("之后只录了“麦克风”"), qPrintable(catcher.boxes[0].text));
        const auto v = tarvendo::test::parseWav(lost);
        QVERIFY(v.valid);
        // 352800 bytes are two seconds of 16-bit stereo. The output was unloaded soon after the
        // first second, so this length shows that the take went on without it; it also keeps the
        // subtraction for `tail` from going below zero.
        QVERIFY(v.dataSize >= 44100 * 4 * 2);
        // After the loss the microphone alone, unbroken to the end.
        const auto lostTake = samplesOf(lost);
        // Only the last second is compared, well after the loss, so sound of the call recorded
        // before it cannot count against the take.
        const size_t tail = lostTake.size() / 2 - 44100;
        const uint64_t t0 = correlate(lostTake, tail, voiceSignal, 0, server.framesFed());
        size_t notAlone = 0;
        for (size_t k = tail; k < lostTake.size() / 2; ++k) {
            const std::vector<int16_t> voiceAlone = quarter(voiceSignal, t0 + k, 1);
            notAlone += lostTake[k * 2] != voiceAlone[0] || lostTake[k * 2 + 1] != voiceAlone[1];
        }
        QCOMPARE(notAlone, size_t(0));

        // The choice and the volumes are remembered like any device.
        secondVolume->setValue(70);
        form.close();
        // The output was unloaded above, so it is added and made the default again before the
        // second window is built; the combined entry needs an output to listen to.
        QVERIFY(server.addNullSink("speakers", "内置扬声器") >= 0);
        QVERIFY(server.makeDefault("sink", "speakers"));
        Form1 again;
        QCOMPARE(control<QComboBox>(again, "cboDev")->currentText(), QString("麦克风 + 电脑声音"));
        QCOMPARE(control<QSlider>(again, "sldSource(1)")->value(), 70);
        // The slider counts in percent and the session in factors, so 70 has to arrive as 0.7
        // without anyone touching the slider of the new window.
        QCOMPARE(again.session().sourceGain(1), 0.7f);
    }

    // Here the whole server dies, not just one source, and the device is reached through ALSA. The
    // take has to end by itself: the stop button is not pressed at any point.
    void aSoundServerThatVanishesEndsTheRecordingWithAValidFile()
    {
        PulseDevice device("tarvendo-window-vanish");
        QVERIFY2(device.start(), device.server.error().c_str());
        PulseServer& server = device.server;
        TempDir& dir = device.dir;

        Form1 form;
        form.show();
        ModalCatcher catcher;
        QVERIFY(chooseDevice(form, "Tarvendo test server"));
        const std::string out = dir.file("cut.wav");
        control<QLineEdit>(form, "txtFile")->setText(QString::fromStdString(out));
        const KnownSignal signal(0xDEAD'0001, 2);
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        QVERIFY(server.startFeeding(signal));
        QTest::qWait(800);
        server.kill();
        // The macro keeps the event loop running, so the window can learn of the failure and put
        // up its message. One box is expected, not one for each failed read.
        QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), size_t(1), 5000);
        QVERIFY(catcher.boxes[0].text.contains("录音设备已停止工作"));
        QVERIFY(!form.recorder().IsRecording());
        // The button is back at its starting text, so the window has left the recording state
        // along with the recorder and could start another take.
        QCOMPARE(control<QPushButton>(form, "cmdDo")->text(), QString("开始录音"));

        const auto samples = samplesOf(out);
        QVERIFY(!samples.empty());
        const std::size_t start = signal.findStart(samples);
        QVERIFY(start != KnownSignal::npos);
        // Whatever reached the file before the server died must be the signal without a gap, right
        // up to the last frame the header accounts for.
        QCOMPARE(signal.matchingFrames(samples, start), samples.size() / 2 - start);
    }

    // A sound server that stops answering mid-take (SIGSTOP): the window goes on
    // drawing, the stop button still ends the take in time and says why, the file
    // holds what came before, and the device list does not hang on the server.
    void aFrozenServerNeverFreezesTheWindow()
    {
        PulseDevice device("tarvendo-window-frozen");
        QVERIFY2(device.start(), device.server.error().c_str());
        PulseServer& server = device.server;
        // A stopped process has to be continued even when a check fails and returns early. This is
        // declared after `device` and so runs before the server is torn down, but before `form`,
        // so the window is destroyed while the server is still frozen.
        struct Thaw {
            PulseServer& server;
            ~Thaw() { server.thaw(); }
        } thawAtTheEnd{server};

        Form1 form;
        form.show();
        QVERIFY(chooseDevice(form, "Tarvendo test server"));
        const std::string out = device.dir.file("frozen.wav");
        control<QLineEdit>(form, "txtFile")->setText(QString::fromStdString(out));
        const KnownSignal signal(0xDEAD'0003, 2);
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        QVERIFY(server.startFeeding(signal));
        QTRY_VERIFY_WITH_TIMEOUT(form.recordedMs() >= 600, 10000);

        server.freeze();
        // The window's own timer keeps its pace while the capture thread waits on the server.
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        qint64 longestGap = 0;
        QTimer beat;
        // The timer fires on the window's own thread, so anything that blocks this thread delays
        // the next beat and shows up as a gap. With a beat every 10 ms, the limit of 250 ms below
        // is 25 beats missed in a row.
        QObject::connect(&beat, &QTimer::timeout, [&] {
            longestGap = std::max(longestGap, clock.elapsed() - last);
            last = clock.elapsed();
        });
        beat.start(10);
        QTest::qWait(1000);
        beat.stop();
        QVERIFY2(longestGap < 250, qPrintable(QString("the window stood still for %1 ms").arg(longestGap)));

        ModalCatcher catcher;
        clock.restart();
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        // The click is handled before mouseClick() returns, so this time includes whatever waiting
        // the stop does on the server that no longer answers.
        const qint64 stopMs = clock.elapsed();
        QVERIFY2(stopMs < 2000, qPrintable(QString("the stop took %1 ms").arg(stopMs)));
        QTRY_COMPARE(catcher.boxes.size(), size_t(1));
        // Only the first line is compared in full; the reason follows further down in the text and
        // is looked for separately.
        QCOMPARE(catcher.boxes[0].text.split('\n').value(0), QString("此时无法停止录音!"));
        QVERIFY2(catcher.boxes[0].text.contains("录音设备没有响应"), qPrintable(catcher.boxes[0].text));
        QCOMPARE(control<QPushButton>(form, "cmdDo")->text(), QString("开始录音"));

        // The list opens while the server is still frozen, without waiting on it for long.
        auto* dev = control<QComboBox>(form, "cboDev");
        clock.restart();
        dev->showPopup();
        // Opening the list makes the window look for devices again, so this measures how long that
        // takes while the server is silent.
        const qint64 listMs = clock.elapsed();
        dev->hidePopup();
        QVERIFY2(listMs < 2000, qPrintable(QString("the device list took %1 ms").arg(listMs)));
        qInfo("frozen server: longest pause of the window %lld ms, stop %lld ms, device list %lld ms", longestGap,
              stopMs, listMs);

        const auto samples = samplesOf(out);
        QVERIFY(samples.size() >= 44100u); // at least the half second before the freeze
        const std::size_t start = signal.findStart(samples);
        QVERIFY(start != KnownSignal::npos);
        // A stop that reports an error must still leave a file whose header fits its data, with
        // the signal unbroken from its start to the last frame.
        QCOMPARE(signal.matchingFrames(samples, start), samples.size() / 2 - start);
    }

    // A server that drops what a stalled reader left (here a window busy for four
    // seconds, the server holding one): the status bar counts it while the take goes
    // on, and the take's end says how much was lost, close to what the file shows.
    void aLossTheServerDoesNotTellIsCountedAndMeasured()
    {
        PulseServer server;
        QVERIFY2(server.start(), server.error().c_str());
        server.exportClientEnvironment();
        // 176400 bytes are one second of 16-bit stereo. It is set before the window opens its
        // stream, and the setting is static, so it would apply to later tests as well if the
        // destructor below did not put it back to 0.
        tarvendo::platform::pulse::PulseCaptureStream::setServerBufferForTest(44100 * 4);
        struct Cleanup {
            ~Cleanup()
            {
                PulseServer::clearClientEnvironment();
                tarvendo::platform::pulse::PulseCaptureStream::setServerBufferForTest(0);
            }
        } cleanup;
        TempDir dir("tarvendo-window-loss");
        const KnownSignal signal(0x1055'0001, 2);
        QVERIFY(server.startFeeding(signal));

        Form1 form;
        form.show();
        ModalCatcher catcher;
        // The default entry shows a name in brackets that may not be the source's technical name,
        // so the first entry of the list is taken when the exact text is not found.
        QVERIFY(chooseDevice(form, "默认输入 (" + QString::fromStdString(server.sourceName()) + ")") ||
                chooseDevice(form, control<QComboBox>(form, "cboDev")->itemText(0)));
        const std::string out = dir.file("loss.wav");
        control<QLineEdit>(form, "txtFile")->setText(QString::fromStdString(out));
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        QVERIFY(form.recorder().IsRecording());
        QTRY_VERIFY_WITH_TIMEOUT(form.recordedMs() >= 1000, 10000);
        auto* dropouts = control<QLabel>(form, "sbarDropouts");
        QVERIFY(!dropouts->isVisible());
        // The lambda runs on the window's thread once qWait() turns the event loop, and holds that
        // thread for four seconds. With room for one second at the server, about three seconds of
        // sound are bound to be lost.
        QTimer::singleShot(0, [] { std::this_thread::sleep_for(std::chrono::seconds(4)); });
        QTest::qWait(100);
        QTRY_VERIFY_WITH_TIMEOUT(dropouts->isVisible(), 10000);
        QCOMPARE(dropouts->text(), QString("丢失: 1 次"));
        // Lets sound from after the gap reach the file; the measurement below needs the last 1000
        // frames to be an unbroken piece of the signal.
        QTest::qWait(500);
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        server.stopFeeding();
        QTRY_COMPARE(catcher.boxes.size(), size_t(1));
        const QString told = catcher.boxes[0].text;
        std::smatch m;
        const std::string toldText = told.toStdString();
        // The text must name exactly one loss, and the group captures the milliseconds that are
        // compared with the file below.
        QVERIFY2(std::regex_search(toldText, m, std::regex("录音过程中丢失了 1 次音频，共约 (\\d+) 毫秒。")),
                 qPrintable(told));

        // The truth from the samples: the take ends on the signal's frame that many
        // frames later than it would have with nothing lost.
        const auto samples = samplesOf(out);
        const std::size_t frames = samples.size() / 2;
        const std::size_t start = signal.findStart(samples);
        QVERIFY(start != KnownSignal::npos);
        constexpr std::size_t kTail = 1000;
        QVERIFY(frames > start + kTail);
        // The signal frame the tail would begin on if nothing had been lost. With start 0 and
        // 100000 frames this is 99000; if the tail really matches at 231300, then 132300 frames,
        // or 3000 ms, are missing.
        const uint64_t tailAt = frames - kTail - start;
        uint64_t tailSignal = tailAt;
        // The tail counts as found only when all of its 1000 frames agree. The limit of 20 seconds
        // ends the search when the take does not finish on the signal at all, which the next check
        // reports.
        while (tailSignal < tailAt + 20 * 44100 && signal.matchingFrames(samples, frames - kTail, tailSignal) < kTail)
            ++tailSignal;
        QVERIFY2(tailSignal < tailAt + 20 * 44100, "the take does not end on the signal");
        const double truthMs = double(tailSignal - tailAt) * 1000.0 / 44100;
        QVERIFY2(truthMs > 1000, qPrintable(QString("only %1 ms lost: the server held it").arg(truthMs)));
        const double toldMs = std::stod(m[1].str());
        qInfo("a loss the server did not tell: told %.0f ms, the file lost %.1f ms", toldMs, truthMs);
        // The window can only estimate the loss, so 5 percent is allowed: 150 ms on a loss of
        // three seconds.
        QVERIFY2(std::abs(toldMs - truthMs) <= truthMs * 0.05,
                 qPrintable(QString("told %1 ms, the file lost %2 ms").arg(toldMs).arg(truthMs)));
    }

    // What a new user does: device, line and volume; 22050 Hz mono in MS ADPCM; echo
    // and equaliser on and tuned in the effects window while recording; stop.
    // Monitoring, a take started from it, a pause and a resume, back to monitoring: the
    // file holds one unbroken run of the source's signal up to the pause and one from the
    // resume on, and nothing of what the source played while the take was paused.
    void monitoringAndAPauseThroughTheWindowFromAServerSource()
    {
        TempDir dir("tarvendo-window-pause");
        PulseServer server;
        QVERIFY2(server.start(), server.error().c_str());
        QVERIFY2(server.addPipeSource("mic_a", "前置麦克风") >= 0, server.error().c_str());
        server.exportClientEnvironment();
        struct Cleanup {
            ~Cleanup() { PulseServer::clearClientEnvironment(); }
        } cleanup;
        const KnownSignal signal(0x9A05'E001, 2);
        QVERIFY(server.startFeedingSource("mic_a", signal));
        // A settings directory of its own, so that a device or format remembered from an earlier
        // test does not reach this window. It is set before Form1 is built.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(dir.file("config")));

        Form1 form;
        form.show();
        ModalCatcher catcher;
        QVERIFY(chooseDevice(form, "前置麦克风"));
        // Choosing a device must not start capturing; that begins with the monitor box below. The
        // level picture of the idle window is kept so that a later change shows sound coming in.
        QVERIFY(!form.session().isCapturing());
        const QImage quiet = control<tarvendo::PictureBox>(form, "picVUL")->image();
        auto* monitor = control<QCheckBox>(form, "chkMonitor");
        // A check box takes clicks on its mark and its text, not on the empty space after them, so
        // the click goes 8 pixels from the left edge and not to the middle of the widget.
        QTest::mouseClick(monitor, Qt::LeftButton, {}, QPoint(8, monitor->height() / 2));
        QVERIFY(form.session().isCapturing());
        QCOMPARE(form.windowTitle(), QString("Tarvendo - 监听中"));
        QTRY_VERIFY_WITH_TIMEOUT(control<tarvendo::PictureBox>(form, "picVUL")->image() != quiet, 3000);

        const std::string out = dir.file("paused.wav");
        control<QLineEdit>(form, "txtFile")->setText(QString::fromStdString(out));
        auto* pause = control<QPushButton>(form, "cmdPause");
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(form.recordedMs() >= 1500, 5000);
        QTest::mouseClick(pause, Qt::LeftButton);
        QTRY_VERIFY(form.windowTitle().startsWith("Tarvendo - 已暂停 "));
        const int64_t recordedAtPause = form.recordedMs();
        QTest::qWait(1000);
        // The source goes on playing during this second, so an unchanged time shows that the pause
        // keeps sound out of the take and not just off the display.
        QCOMPARE(form.recordedMs(), recordedAtPause);
        QTest::mouseClick(pause, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(form.recordedMs() >= recordedAtPause + 1500, 5000);
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        // The stop ends the take but not the capture: monitoring was on before the recording, so
        // the window returns to it and to its title.
        QVERIFY(form.session().isCapturing());
        QCOMPARE(form.windowTitle(), QString("Tarvendo - 监听中"));
        QVERIFY(catcher.boxes.empty());

        const auto samples = samplesOf(out);
        const std::span<const int16_t> take(samples);
        const std::size_t fed = server.framesFedTo("mic_a");
        // The source was playing while the window merely monitored, so the take starts somewhere
        // inside the signal and its first frame has to be looked for among all frames fed.
        const std::size_t first = signalFrameAt(signal, take, 0, 0, fed);
        QVERIFY2(first != KnownSignal::npos, "the take is not the source's signal");
        // The length of the first unbroken run, which is also the index of the first frame after
        // the resume. It has to be shorter than the take, or no break was recorded.
        const std::size_t before = signal.matchingFrames(take, 0, first);
        QVERIFY2(before >= 44100 && before < samples.size() / 2,
                 qPrintable(QString::fromStdString(signal.describe(take, 0, first))));
        // The search starts at the signal frame that would have come next without a pause, so a
        // match further on tells how much was left out.
        const std::size_t resumed = signalFrameAt(signal, take, before, first + before, fed);
        QVERIFY2(resumed != KnownSignal::npos, "the take does not pick the signal up again");
        QCOMPARE(signal.matchingFrames(take, before, resumed), samples.size() / 2 - before);
        // With first 30000, before 70000 and resumed 145000, 45000 frames were skipped, about 1020
        // ms. The bounds of 800 and 1500 ms leave room around the one-second wait for sound in
        // transit.
        const double pausedMs = double(resumed - first - before) / 44.1;
        QVERIFY2(pausedMs > 800 && pausedMs < 1500, qPrintable(QString("%1 ms left out").arg(pausedMs)));
        form.close();
    }

    // A single take made with a chosen format, two effects and a changed volume. The effects and
    // the lossy codec alter the samples, so the file is judged by what ffprobe says of its stream
    // and not against the signal.
    void aWholeSessionInMsAdpcmWithEffects()
    {
        PulseDevice device("tarvendo-window-session");
        QVERIFY2(device.start(), device.server.error().c_str());
        PulseServer& server = device.server;
        TempDir& dir = device.dir;

        Form1 form;
        form.show();
        ModalCatcher catcher;
        int effectsPolls = 0;
        QString chooserPick; // the format the next chooser takes; empty cancels it
        // Serves two kinds of dialog, told apart by object name. It is called again and again
        // while a dialog stays open, so the effects window counts its calls: the first sets the
        // band, the hundredth closes the window.
        catcher.onDialog = [&](QWidget* w) {
            if (w->objectName() == "frmFXOpts") {
                if (++effectsPolls == 1) {
                    auto* band = w->findChild<QSlider*>("sldEQ(2)");
                    QVERIFY(band);
                    band->setValue(band->minimum()); // the top of an inverted band slider: +12 dB
                }
                if (effectsPolls == 100) // about half a second of recording with the window open
                    qobject_cast<QDialog*>(w)->reject();
                return;
            }
            auto* families = w->findChild<QListWidget*>("lstFormatTag");
            auto* formats = w->findChild<QTreeWidget*>("lstFormat");
            QVERIFY(families && formats);
            if (chooserPick.isEmpty()) {
                qobject_cast<QDialog*>(w)->reject();
                return;
            }
            // The family is selected before the format is looked up, since the list of formats
            // belongs to the family chosen.
            families->setCurrentItem(families->findItems("Microsoft ADPCM", Qt::MatchExactly).value(0));
            const auto matches = formats->findItems(chooserPick, Qt::MatchExactly, 0);
            if (matches.isEmpty()) {
                // The dialog is closed before QFAIL, because QFAIL returns from the lambda and the
                // modal dialog would otherwise stay open.
                qobject_cast<QDialog*>(w)->reject();
                QFAIL("the chooser does not offer the format");
            }
            formats->setCurrentItem(matches.first());
            QTest::mouseClick(w->findChild<QPushButton*>("cmdOK"), Qt::LeftButton);
        };

        QVERIFY(chooseDevice(form, "Tarvendo test server"));
        QCOMPARE(control<QComboBox>(form, "cboRecLine")->currentText(), QString("Capture"));
        control<QSlider>(form, "sldVol")->setValue(60000);

        auto* rates = control<QComboBox>(form, "cboSamplerate");
        rates->setCurrentIndex(rates->findText("22050"));
        // Emitted by hand as in chooseDevice(). chooserPick is still empty here, so the handler
        // cancels the chooser that opens; it is filled on the next line, before the click that
        // opens the chooser again.
        emit rates->activated(rates->currentIndex()); // opens the chooser: cancelled
        chooserPick = "22.050 kHz, 4 Bit, Mono";
        QTest::mouseClick(control<QCheckBox>(form, "chkStereo"), Qt::LeftButton); // opens it again: MS ADPCM
        QCOMPARE(control<QLineEdit>(form, "txtWAVFmt")->text(), QString("Microsoft ADPCM - 22.050 kHz, 4 Bit, Mono"));
        QTest::mouseClick(control<QCheckBox>(form, "chkFX(0)"), Qt::LeftButton);
        QTest::mouseClick(control<QCheckBox>(form, "chkFX(3)"), Qt::LeftButton);
        // The effects in use are a bit mask over the check box indices: 0 and 3 give 1 + 8 = 9.
        QCOMPARE(form.effects().EffectsUsed(), 9);

        const std::string out = dir.file("session.wav");
        control<QLineEdit>(form, "txtFile")->setText(QString::fromStdString(out));
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        QVERIFY(form.recorder().IsRecording());
        QVERIFY(server.startFeeding(KnownSignal(0x5E55'1011, 2)));
        QTest::qWait(500);
        QTest::mouseClick(control<QPushButton>(form, "cmdFXOpts"), Qt::LeftButton);
        // The click comes back only when the effects window has been closed, which the handler
        // does on its hundredth call, so the count must have been reached by now.
        QVERIFY(effectsPolls >= 100);
        QCOMPARE(form.effects().EqualizerBandGainDB(2), 12.0f);
        // The modal effects window was open in the meantime, and the take has to have gone on
        // behind it.
        QVERIFY(form.recorder().IsRecording());
        QTest::qWait(500);
        QTest::mouseClick(control<QPushButton>(form, "cmdDo"), Qt::LeftButton);
        server.stopFeeding();
        QVERIFY(catcher.boxes.empty());

        QProcess probe;
        probe.start("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels,duration", "-of",
                                "default=nw=1", QString::fromStdString(out)});
        QVERIFY(probe.waitForFinished(20000));
        const QString info = QString::fromUtf8(probe.readAllStandardOutput());
        QVERIFY2(info.contains("codec_name=adpcm_ms") && info.contains("sample_rate=22050") &&
                     info.contains("channels=1"),
                 qPrintable(info));
        // Takes the text between "duration=" and the end of its line; a missing or unreadable
        // value becomes 0 and fails the check. The waits add up to about 1.5 seconds, and the
        // bounds leave room for slow dialogs.
        const double seconds = info.section("duration=", 1).section('\n', 0, 0).toDouble();
        QVERIFY2(seconds > 1.0 && seconds < 3.5, qPrintable(info));
    }
};

// Supplies main() with an application object and runs the slots. The class uses Q_OBJECT inside a
// .cpp file, so its moc output has to be included after it.
QTEST_MAIN(TestRecordReal)
#include "tst_record_real.moc"
