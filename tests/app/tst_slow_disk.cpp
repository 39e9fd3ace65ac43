// The window with a disk that stalls: its timer keeps ticking through a stall, the take
// keeps every frame, a stop frees the window at once and says when the file is done,
// and a close waits for the disk (a second close leaves at once, tested elsewhere: it
// ends the process). The stall is a fault of the file's own writes and syncs.
#include "FindControl.h"
#include "Form1.h"
#include "ModalCatcher.h"
#include "ScriptedEngine.h"
#include "wav_reader.h"

#include <QApplication>
#include <QComboBox>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <mutex>

using tarvendo::Form1;
using tarvendo::test::ScriptedEngine;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Holds every write and sync of the file while shut, for at most `longest`.
class DiskGate {
public:
    void shut()
    {
        std::lock_guard lock(m_mutex);
        m_shut = true;
        m_until = Clock::now() + m_longest;
    }
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_shut = false;
        }
        m_opened.notify_all();
    }
    void pass()
    {
        std::unique_lock lock(m_mutex);
        if (m_shut)
            m_blocked = true;
        m_opened.wait_until(lock, m_until, [this] { return !m_shut; });
    }
    bool blocked()
    {
        std::lock_guard lock(m_mutex);
        return m_blocked;
    }
    void setLongest(std::chrono::milliseconds longest) { m_longest = longest; }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_shut = false;
    bool m_blocked = false;
    Clock::time_point m_until;
    std::chrono::milliseconds m_longest{5000};
};

// A known ramp per buffer, so the file can be checked frame for frame.
std::vector<int16_t> bufferNumber(int n)
{
    std::vector<int16_t> samples(4410); // 50 ms of 44.1 kHz stereo
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t((n * 7919 + int(i)) % 30000 - 15000);
    return samples;
}

} // namespace

class TestSlowDisk : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    ScriptedEngine* m_engine = nullptr;
    std::unique_ptr<Form1> m_form;
    DiskGate m_gate;
    int m_delivered = 0;
    QTimer m_feed; // the device's buffers, on the window's thread as the real engine posts them
    std::vector<Clock::time_point> m_ticks;

    template <typename T>
    T* control(const char* name)
    {
        return tarvendo::test::control<T>(*m_form, name);
    }
    QString path(const QString& name) const { return m_dir->filePath(name); }
    void press() { QTest::mouseClick(control<QPushButton>("cmdDo"), Qt::LeftButton); }

    void startTake(const QString& file)
    {
        control<QLineEdit>("txtFile")->setText(path(file));
        control<QComboBox>("cboDev")->setCurrentIndex(1);
        press();
        QVERIFY(m_form->session().isRecording());
        m_feed.start();
    }

    // A take running for a moment, then the disk stops answering: a write or sync is held.
    void stallMidTake(const QString& file)
    {
        startTake(file);
        QTest::qWait(300);
        m_gate.shut();
        QTRY_VERIFY_WITH_TIMEOUT(m_gate.blocked(), 3000);
    }

    // Every buffer delivered is in the file, in order, nothing else.
    void checkFileHoldsEveryBuffer(const QString& file)
    {
        const auto v = tarvendo::test::parseWav(path(file).toStdString());
        QVERIFY(v.valid);
        QCOMPARE(qint64(v.dataSize), qint64(m_delivered) * 4410 * 2);
        const auto* data = reinterpret_cast<const int16_t*>(v.bytes.data() + v.dataOffset);
        for (int n = 0; n < m_delivered; ++n) {
            const std::vector<int16_t> expected = bufferNumber(n);
            QVERIFY2(std::equal(expected.begin(), expected.end(), data + size_t(n) * 4410),
                     qPrintable(QString("buffer %1 of %2").arg(n).arg(m_delivered)));
        }
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir->filePath("config"));
        auto engine = std::make_unique<ScriptedEngine>();
        m_engine = engine.get();
        m_form = std::make_unique<Form1>(std::move(engine));
        m_form->show();
        {
            const QSignalBlocker quiet(control<QCheckBox>("chkStereo"));
            control<QCheckBox>("chkStereo")->setChecked(true);
        }
        m_gate.open();
        m_gate.setLongest(5000ms);
        tarvendo::FileFaults faults;
        faults.beforeWrite = [this] { m_gate.pass(); };
        faults.beforeSync = [this] { m_gate.pass(); };
        m_form->session().setFileFaults(faults);
        m_delivered = 0;
        m_ticks.clear();
        m_feed.setInterval(50);
        QObject::disconnect(&m_feed, nullptr, nullptr, nullptr);
        connect(&m_feed, &QTimer::timeout, this, [this] {
            if (m_engine->recording)
                m_engine->deliver(bufferNumber(m_delivered++));
        });
        connect(control<QTimer>("tmrVis"), &QTimer::timeout, this, [this] { m_ticks.push_back(Clock::now()); });
    }
    void cleanup()
    {
        m_feed.stop();
        m_gate.open();
        if (m_form && m_form->session().isSaving())
            QTRY_VERIFY_WITH_TIMEOUT(!m_form->session().isSaving(), 20000);
        m_form.reset();
    }

    // A 5 s stall mid-take: the window's timer never waits more than 250 ms, the
    // status bar says the disk is slow, and the file gets every frame.
    void aStallMidTakeLeavesTheWindowTickingAndLosesNothing()
    {
        startTake("stall.wav");
        QTest::qWait(500);
        m_gate.shut();
        const Clock::time_point stalled = Clock::now();
        m_ticks.clear();
        QTRY_VERIFY_WITH_TIMEOUT(m_gate.blocked(), 3000);
        QTest::qWait(4000);
        QVERIFY2(m_form->session().isRecording(), "the take goes on into the queue");
        QVERIFY2(control<QStatusBar>("sbar")->currentMessage().contains("磁盘写入缓慢"),
                 qPrintable(control<QStatusBar>("sbar")->currentMessage()));
        QTRY_VERIFY_WITH_TIMEOUT(Clock::now() - stalled > 5500ms, 3000); // past the stall's end
        m_gate.open();
        QTest::qWait(300);

        QVERIFY(m_ticks.size() > 20);
        auto widest = Clock::duration::zero();
        for (size_t i = 1; i < m_ticks.size(); ++i)
            widest = std::max(widest, m_ticks[i] - m_ticks[i - 1]);
        QVERIFY2(widest <= 250ms,
                 qPrintable(QString("the window froze for %1 ms")
                                .arg(std::chrono::duration_cast<std::chrono::milliseconds>(widest).count())));

        press();
        QTRY_VERIFY_WITH_TIMEOUT(!m_form->session().isSaving(), 10000);
        QTRY_VERIFY(control<QLabel>("sbarSaved")->isVisible());
        checkFileHoldsEveryBuffer("stall.wav");
    }

    // A stop on a stalled disk frees the window at once; the saved notice comes when the
    // disk answers, and the file is complete.
    void aStopOnAStalledDiskReturnsAtOnceAndTellsWhenTheFileIsDone()
    {
        stallMidTake("stop.wav");
        QTest::qWait(300);
        const Clock::time_point pressed = Clock::now();
        press();
        const auto took = Clock::now() - pressed;
        QVERIFY2(took < 2000ms, "the stop did not wait for the disk");
        QVERIFY(m_form->session().isSaving());
        QCOMPARE(control<QPushButton>("cmdDo")->text(), QString("开始录音"));
        QVERIFY(!control<QLabel>("sbarSaved")->isVisible());
        m_feed.stop();
        m_gate.open();
        QTRY_VERIFY_WITH_TIMEOUT(control<QLabel>("sbarSaved")->isVisible(), 10000);
        QVERIFY(!m_form->session().isSaving());
        checkFileHoldsEveryBuffer("stop.wav");
    }

    // Closing while the disk still holds the file waits for it, with a word, then closes.
    void aCloseWaitsForTheDiskWithANotice()
    {
        stallMidTake("close.wav");
        m_feed.stop();
        QVERIFY2(!m_form->close(), "the close waits");
        QVERIFY(m_form->isVisible());
        QVERIFY(control<QStatusBar>("sbar")->currentMessage().contains("写完后窗口自动关闭"));
        m_gate.open();
        QTRY_VERIFY_WITH_TIMEOUT(!m_form->isVisible(), 10000);
        checkFileHoldsEveryBuffer("close.wav");
    }
};

QTEST_MAIN(TestSlowDisk)
#include "tst_slow_disk.moc"
