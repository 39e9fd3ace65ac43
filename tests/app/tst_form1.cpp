#include "Noise.h"
#include "ChineseTexts.h"
#include "FindControl.h"
#include "Form1.h"
#include "ModalCatcher.h"
#include "PictureBox.h"
#include "ScriptedEngine.h"
#include "wav_reader.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QDialogButtonBox>
#include "Preferences.h"
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include "acm/AcmStream.h"
#include "chooser/FormatChooserDialog.h"
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStatusBar>
#include <QListWidget>
#include <QProcess>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QDateTime>
#include <QSpinBox>
#include <QTime>
#include <QTimer>
#include <QApplication>
#include <QTimeEdit>
#include <QRadioButton>

#include <cmath>
#include <csignal>
#include <sys/stat.h>
#include <cstring>
#include <random>

using tarvendo::Form1;
using tarvendo::test::ModalCatcher;
using tarvendo::test::ScriptedEngine;

namespace {

using tarvendo::testing::noise;

} // namespace

class TestForm1 : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir; // a fresh folder per test: no take meets another's file
    ScriptedEngine* m_engine = nullptr;
    std::unique_ptr<Form1> m_form;
    QStringList m_chooserTitles; // every call of the window's format chooser

    template <typename T>
    T* control(const char* name)
    {
        return tarvendo::test::control<T>(*m_form, name);
    }
    QString path(const QString& name) const { return m_dir->filePath(name); }

    // Sets what a recording needs and presses the button.
    void prepare(const QString& file, int device, const QString& rate, bool stereo)
    {
        control<QLineEdit>("txtFile")->setText(file);
        control<QComboBox>("cboDev")->setCurrentIndex(device);
        control<QComboBox>("cboSamplerate")->setEditText(rate);
        // Settings as they stand, without the format chooser a click would open.
        const QSignalBlocker quiet(control<QCheckBox>("chkStereo"));
        control<QCheckBox>("chkStereo")->setChecked(stereo);
    }
    void press() { QTest::mouseClick(control<QPushButton>("cmdDo"), Qt::LeftButton); }

    // Buffers of noise, one every 30 ms, until the take stops by itself (at most 20).
    void deliverUntilTheTakeStops(unsigned seed)
    {
        for (int i = 0; i < 20 && m_engine->recording; ++i) {
            m_engine->deliver(noise(5120, seed + unsigned(i)));
            QTest::qWait(30);
        }
    }

    // The timed-take dialog, set as a user sets it: start after a delay, stop after a length.
    void armTimedStart(int seconds, int stopAfterSeconds)
    {
        QTimer::singleShot(0, [seconds, stopAfterSeconds] {
            auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            QVERIFY(dlg);
            QTest::mouseClick(dlg->findChild<QRadioButton*>("optStartAfter"), Qt::LeftButton, {}, QPoint(8, 8));
            dlg->findChild<QTimeEdit*>("timStartAfter")->setTime(QTime(0, 0).addSecs(seconds));
            QTest::mouseClick(dlg->findChild<QRadioButton*>("optStopAfter"), Qt::LeftButton, {}, QPoint(8, 8));
            dlg->findChild<QTimeEdit*>("timStopAfter")->setTime(QTime(0, 0).addSecs(stopAfterSeconds));
            QTest::mouseClick(dlg->findChild<QPushButton*>("cmdOK"), Qt::LeftButton);
        });
        QTest::mouseClick(control<QPushButton>("cmdTimed"), Qt::LeftButton);
    }

    // Types a name into the save dialog's name box and presses its accept button, as a user would.
    static void typeAndAccept(QFileDialog* fd, const QString& name)
    {
        auto* edit = fd->findChild<QLineEdit*>("fileNameEdit");
        QVERIFY(edit);
        edit->setText(name);
        static_cast<QDialog*>(fd)->accept();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(tarvendo::installChineseTranslations(*QCoreApplication::instance()));
        // A desktop whose text is the table's own 8.25 points: the table's pixels exactly.
        QFont tableText = QApplication::font();
        tableText.setPointSizeF(8.25);
        QApplication::setFont(tableText);
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        // Each test starts as a first run, and no test touches the user's settings.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir->filePath("config"));
        auto engine = std::make_unique<ScriptedEngine>();
        m_engine = engine.get();
        m_chooserTitles.clear();
        m_form = std::make_unique<Form1>(std::move(engine), [this](int32_t rate, int16_t channels, void* owner,
                                                                   const std::string& title) {
            m_chooserTitles << QString::fromStdString(title);
            return tarvendo::platform::chooseFormatInDialog(rate, channels, owner, title);
        });
        m_form->show();
    }
    void cleanup() { m_form.reset(); }

    void loadsWithTheDefaults()
    {
        QCOMPARE(m_form->windowTitle(), QString("Tarvendo"));
        QCOMPARE(control<QComboBox>("cboSamplerate")->currentText(), QString("44100"));
        QVERIFY(control<QCheckBox>("chkStereo")->isChecked());
        QCOMPARE(control<QLineEdit>("txtWAVFmt")->text(), QString("PCM - 44.1 kHz 16 Bit Stereo"));
        QCOMPARE(control<QLineEdit>("txtFile")->text(), QString());
        auto* dev = control<QComboBox>("cboDev");
        QCOMPARE(dev->count(), 3);
        QCOMPARE(dev->itemText(1), QString("USB Microphone"));
        QCOMPARE(dev->currentIndex(), -1);
        QCOMPARE(control<QPushButton>("cmdDo")->text(), QString("开始录音"));
        QCOMPARE(control<QLabel>("sbarPanel1")->text(), QString("文件大小: 0 字节"));
        QCOMPARE(control<QLabel>("sbarPanel2")->text(), QString("长度: 0:00"));
        QCOMPARE(m_form->effects().samplerate(), 44100);
        QCOMPARE(m_form->effects().Channels(), int16_t(2));
        QCOMPARE(m_form->waveData().size(), size_t(1024));
        QVERIFY(m_form->isLoaded());
    }

    void placesControlsAtTheirTwipsPositions_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("pixels");
        QTest::newRow("frmInp") << "frmInp" << QRect(8, 10, 346, 111);
        QTest::newRow("cboDev in frame") << "cboDev" << QRect(75, 20, 241, 21);
        QTest::newRow("cboRecLine on window") << "cboRecLine" << QRect(83, 56, 241, 21);
        QTest::newRow("sldVol on window") << "sldVol" << QRect(83, 83, 206, 23);
        QTest::newRow("txtFile in panel") << "txtFile" << QRect(10, 5, 286, 19);
        QTest::newRow("cmdDo") << "cmdDo" << QRect(246, 255, 101, 21);
        QTest::newRow("picVUR") << "picVUR" << QRect(98, 305, 246, 13);
        QTest::newRow("Command1") << "Command1" << QRect(256, 376, 81, 17);
        // The status bar sits below the take's row (monitoring, pause, timed takes), as tall
        // as its line of text needs: the table's 16 pixels cut the descenders.
        QTest::newRow("sbar") << "sbar" << QRect(0, 426, 362, 19);
    }
    void placesControlsAtTheirTwipsPositions()
    {
        QFETCH(QString, name);
        QFETCH(QRect, pixels);
        auto* w = m_form->findChild<QWidget*>(name);
        QVERIFY2(w, qPrintable(name));
        QCOMPARE(w->geometry(), pixels);
    }

    void startChecksInOrder_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("device");
        QTest::addColumn<QString>("rate");
        QTest::addColumn<bool>("engineStarts");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("fileCreated");
        QTest::newRow("no file") << "" << 1 << "44100" << true << "没有指定输出文件!" << false;
        QTest::newRow("no device before a bad rate") << "a.wav" << -1 << "" << true << "没有选择硬件设备!" << false;
        QTest::newRow("empty rate") << "a.wav" << 0 << "" << true << "无效的取样率!" << false;
        QTest::newRow("rate not whole") << "a.wav" << 0 << "12a" << true << "无效的取样率!" << false;
        QTest::newRow("rate above 96000") << "a.wav" << 0 << "96001" << true << "无效的取样率!" << false;
        // One range of rates for every caller: what no device opens at is no rate.
        QTest::newRow("rate 0") << "a.wav" << 0 << "0" << true << "无效的取样率!" << false;
        QTest::newRow("rate 999") << "a.wav" << 0 << "999" << true << "无效的取样率!" << false;
        // The device runs before the file is touched.
        QTest::newRow("capture fails") << "a.wav" << 0 << "44100" << false << "不能启动录音功能!" << false;
    }
    void startChecksInOrder()
    {
        QFETCH(QString, file);
        QFETCH(int, device);
        QFETCH(QString, rate);
        QFETCH(bool, engineStarts);
        QFETCH(QString, message);
        QFETCH(bool, fileCreated);
        const QString target = file.isEmpty() ? QString() : path(file);
        prepare(target, device, rate, true);
        m_engine->startSucceeds = engineStarts;
        ModalCatcher catcher;
        press();
        QCOMPARE(catcher.boxes.size(), size_t(1));
        QCOMPARE(catcher.boxes[0].text, message);
        QCOMPARE(catcher.boxes[0].title, QString("提示"));
        QCOMPARE(catcher.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(control<QPushButton>("cmdDo")->text(), QString("开始录音"));
        QVERIFY(control<QGroupBox>("frmOut")->isEnabled());
        QCOMPARE(QFile::exists(path("a.wav")), fileCreated);
        QCOMPARE(m_engine->recording, false);
        QCOMPARE(m_engine->starts, engineStarts ? 0 : 1);
    }

    void recordingDisablesOnlyTheSettingsFrames()
    {
        prepare(path("rec.wav"), 2, "22050", false);
        ModalCatcher catcher;
        press();
        QVERIFY(catcher.boxes.empty());
        QCOMPARE(m_engine->startedRate, 22050);
        QCOMPARE(m_engine->startedChannels, int16_t(1));
        QCOMPARE(m_form->effects().samplerate(), 22050);
        QCOMPARE(m_form->effects().Channels(), int16_t(1));
        QCOMPARE(control<QPushButton>("cmdDo")->text(), QString("停止录音"));
        QVERIFY(!control<QGroupBox>("frmInp")->isEnabled());
        QVERIFY(!control<QGroupBox>("frmOut")->isEnabled());
        QVERIFY(!control<QPushButton>("cmdBrowse")->isEnabled());
        for (const char* stays : {"cboRecLine", "sldVol", "frmEffects", "cmdFXOpts", "Command1", "cmdDo"})
            QVERIFY2(m_form->findChild<QWidget*>(stays)->isEnabled(), stays);
        press();
        QCOMPARE(control<QPushButton>("cmdDo")->text(), QString("开始录音"));
        QVERIFY(control<QGroupBox>("frmInp")->isEnabled());
        QVERIFY(catcher.boxes.empty());
    }

    // Every delivered byte reaches the file in order, and the length follows the
    // byte total rather than a sum of rounded shares.
    void recordsEveryBufferAndCountsTimeFromTheByteTotal()
    {
        prepare(path("rec.wav"), 0, "44100", true);
        press();
        std::vector<int16_t> all;
        for (unsigned i = 0; i < 100; ++i) {
            auto samples = noise(5120, i);
            all.insert(all.end(), samples.begin(), samples.end());
            m_engine->deliver(samples);
        }
        QCOMPARE(m_form->recordedMs(), int64_t(5805)); // 1024000 bytes at 176400 per second
        QCOMPARE(m_form->bytesPerSec(), 176400);
        press();
        QCOMPARE(m_form->recordedMs(), int64_t(0));
        QCOMPARE(m_form->bytesPerSec(), 0);
        const auto v = tarvendo::test::parseWav(path("rec.wav").toStdString());
        QVERIFY(v.valid);
        QCOMPARE(size_t(v.dataSize), all.size() * 2);
        QCOMPARE(std::memcmp(v.bytes.data() + v.dataOffset, all.data(), all.size() * 2), 0);
    }

    void theStatusBarAndMetersFollowTheRecording()
    {
        auto* size = control<QLabel>("sbarPanel1");
        auto* length = control<QLabel>("sbarPanel2");
        QTRY_COMPARE(size->text(), QString("文件大小: 0 Bytes"));
        QCOMPARE(length->text(), QString("长度: 0:00"));
        prepare(path("bar.wav"), 0, "44100", true);
        press();
        for (unsigned i = 0; i < 100; ++i)
            m_engine->deliver(std::vector<int16_t>(5120, 16000)); // half scale in both channels
        // 46 + 1024000 bytes on disk, 5.805 s of audio.
        QTRY_COMPARE(size->text(), QString("文件大小: 1000 KB"));
        QTRY_COMPARE(length->text(), QString("长度: 0:06")); // 5.805 s rounds to 6
        const QImage meter = control<tarvendo::PictureBox>("picVUL")->image();
        // A level just under one half: a bar to about mid-width in the gradient's middle colour.
        const QColor inside = meter.pixelColor(meter.width() / 10, meter.height() / 2);
        const QColor beyond = meter.pixelColor(meter.width() * 9 / 10, meter.height() / 2);
        QVERIFY2(inside.red() > 180 && inside.green() > 140 && inside.blue() < 80, qPrintable(inside.name()));
        QVERIFY2(beyond != inside, qPrintable(beyond.name()));
        press();
        QTRY_COMPARE(size->text(), QString("文件大小: 0 Bytes"));
        QCOMPARE(length->text(), QString("长度: 0:00"));
    }

    void theSizeIsWhatTheTakeWroteWhereverItsFileWent()
    {
        auto* size = control<QLabel>("sbarPanel1");
        prepare(path("size.wav"), 0, "44100", true);
        press();
        m_engine->deliver(std::vector<int16_t>(5120, 1000));
        QTRY_COMPARE(size->text(), QString("文件大小: 10 KB")); // 46 + 10240 bytes
        // The path names nothing now; the take goes on into the file it opened.
        QVERIFY(QFile::rename(path("size.wav"), path("moved.wav")));
        for (unsigned i = 0; i < 99; ++i)
            m_engine->deliver(std::vector<int16_t>(5120, 1000));
        QTRY_COMPARE(size->text(), QString("文件大小: 1000 KB")); // 46 + 1024000 bytes
        ModalCatcher catcher;
        press();
        QTRY_COMPARE(catcher.boxes.size(), size_t(1)); // the moved file is not called saved
        QCOMPARE(QFileInfo(path("moved.wav")).size(), qint64(46 + 1024000));
    }

    void choosingADeviceFillsTheLinesAndLoadsTheVolume()
    {
        m_engine->currentLine = 0; // "Mic" at 32767
        auto* dev = control<QComboBox>("cboDev");
        dev->setCurrentIndex(1);
        emit dev->activated(1);
        auto* lines = control<QComboBox>("cboRecLine");
        QCOMPARE(m_engine->selectedDevice, 1);
        QCOMPARE(lines->count(), 3);
        QCOMPARE(lines->itemText(2), QString("CD"));
        QCOMPARE(lines->currentIndex(), 0);
        QCOMPARE(control<QSlider>("sldVol")->value(), 32767);
        QCOMPARE(control<QLabel>("lblVolPer")->text(), QString("49%"));
        QCOMPARE(m_engine->volumes[0], 32767); // selecting must not change the volume

        lines->setCurrentIndex(1);
        QCOMPARE(m_engine->currentLine, 1);
        QCOMPARE(control<QSlider>("sldVol")->value(), 65535);
        QCOMPARE(control<QLabel>("lblVolPer")->text(), QString("100%"));
    }

    void movingTheSliderSetsTheVolume_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("percent");
        QTest::newRow("silent") << 0 << "0%";
        // The table's rule (Ranges.h): 656 is what --volume 1 sets, one step less is still 0 %.
        QTest::newRow("one step under 1%") << 655 << "0%";
        QTest::newRow("1% as --volume 1 sets it") << 656 << "1%";
        QTest::newRow("just under half") << 32767 << "49%";
        QTest::newRow("fraction dropped") << 65534 << "99%";
        QTest::newRow("full") << 65535 << "100%";
    }
    void movingTheSliderSetsTheVolume()
    {
        QFETCH(int, value);
        QFETCH(QString, percent);
        m_engine->currentLine = 2;
        auto* slider = control<QSlider>("sldVol");
        slider->setValue(value == 0 ? 1 : 0);
        slider->setValue(value); // as a drag or key press would
        QCOMPARE(m_engine->volumes[2], value);
        QCOMPARE(control<QLabel>("lblVolPer")->text(), percent);
    }

    void deviceAndLineFailuresAreReported()
    {
        ModalCatcher catcher;
        m_engine->devices.push_back("gone");
        auto* dev = control<QComboBox>("cboDev");
        emit dev->activated(7); // an index the engine refuses
        QCOMPARE(catcher.boxes.size(), size_t(1));
        QCOMPARE(catcher.boxes[0].text, QString("Couldn't select device!"));
        QCOMPARE(control<QComboBox>("cboRecLine")->count(), 0);

        m_engine->lineSelectSucceeds = false;
        m_engine->currentLine = 1;
        dev->setCurrentIndex(0);
        emit dev->activated(0);
        QCOMPARE(catcher.boxes.size(), size_t(2));
        QCOMPARE(catcher.boxes[1].text, QString("Couldn't select mixer line!"));
        QCOMPARE(control<QSlider>("sldVol")->value(), 65535); // still the current line's volume
    }

    void aCurrentLineOutsideTheListSelectsNothing()
    {
        auto* slider = control<QSlider>("sldVol");
        slider->setValue(1234);
        m_engine->currentLine = 9;
        auto* dev = control<QComboBox>("cboDev");
        dev->setCurrentIndex(0);
        emit dev->activated(0);
        QCOMPARE(control<QComboBox>("cboRecLine")->count(), 3);
        QCOMPARE(control<QComboBox>("cboRecLine")->currentIndex(), -1);
        QCOMPARE(slider->value(), 1234);
    }

    void aDeviceThatStopsEndsTheRecordingWithAValidFile()
    {
        prepare(path("gone.wav"), 0, "44100", true);
        press();
        m_engine->deliver(noise(5120, 9));
        ModalCatcher catcher;
        bool stoppedFirst = false;
        catcher.onBox = [&](const ModalCatcher::Box&) { stoppedFirst = !m_engine->recording; };
        m_engine->failDevice("Input/output error");
        QVERIFY2(catcher.boxes.empty(), "the box opens from the message loop, not inside the device's call");
        QTRY_COMPARE(catcher.boxes.size(), size_t(1));
        QVERIFY(catcher.boxes[0].text.contains("录音设备已停止工作"));
        QVERIFY(stoppedFirst);
        QCOMPARE(control<QPushButton>("cmdDo")->text(), QString("开始录音"));
        const auto v = tarvendo::test::parseWav(path("gone.wav").toStdString());
        QVERIFY(v.valid);
        QCOMPARE(v.dataSize, uint32_t(10240));
    }

    void theRateBoxTakesOnlyDigitsUpToFive_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("result");
        QTest::newRow("digits and a letter") << "" << "1a2" << "12";
        QTest::newRow("five digits are full") << "44100" << "9" << "44100";
        QTest::newRow("full even when selected") << "44100" << "!9" << "44100";
        QTest::newRow("backspace always") << "44100" << "<<1" << "4411";
        QTest::newRow("no sign, no point") << "8" << "-.+ 0" << "80";
    }
    void theRateBoxTakesOnlyDigitsUpToFive()
    {
        QFETCH(QString, start);
        QFETCH(QString, keys);
        QFETCH(QString, result);
        auto* box = control<QComboBox>("cboSamplerate");
        box->setEditText(start);
        QLineEdit* edit = box->lineEdit();
        edit->setFocus();
        edit->end(false);
        for (const QChar key : keys) {
            if (key == '<')
                QTest::keyClick(edit, Qt::Key_Backspace);
            else if (key == '!')
                edit->selectAll();
            else
                QTest::keyClicks(edit, QString(key));
        }
        QCOMPARE(box->currentText(), result);
    }

    void effectBoxesSetTheirBits()
    {
        QCOMPARE(m_form->effects().EffectsUsed(), 0);
        auto click = [this](const char* name) { QTest::mouseClick(control<QCheckBox>(name), Qt::LeftButton); };
        click("chkFX(2)"); // amplifier
        click("chkFX(0)"); // echo
        QCOMPARE(m_form->effects().EffectsUsed(), 5);
        click("chkFX(2)");
        QCOMPARE(m_form->effects().EffectsUsed(), 1);
        click("chkFX(1)");
        click("chkFX(3)");
        QCOMPARE(m_form->effects().EffectsUsed(), 11);
    }

    void theEffectsButtonOpensTheSettingsWindowWhileRecording()
    {
        prepare(path("fx.wav"), 0, "44100", true);
        press();
        ModalCatcher catcher;
        QString opened;
        int ticksWhileOpen = 0;
        catcher.onDialog = [&](QWidget* w) {
            opened = w->objectName();
            // The display and the recording go on behind the modal window.
            m_engine->deliver(noise(5120, 77));
            if (++ticksWhileOpen == 3)
                qobject_cast<QDialog*>(w)->reject();
        };
        QTest::mouseClick(control<QPushButton>("cmdFXOpts"), Qt::LeftButton);
        QCOMPARE(opened, QString("frmFXOpts"));
        QCOMPARE(m_form->recordedMs(), int64_t(174)); // three buffers of 58.05 ms
        QVERIFY(m_engine->recording);
    }

    void theFormatChooserOpensFromItsButtonsButNotAtLoad()
    {
        QVERIFY(m_chooserTitles.isEmpty()); // loading put 44100 and stereo in without asking
        ModalCatcher catcher;
        catcher.onDialog = [&](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); };

        auto* rates = control<QComboBox>("cboSamplerate");
        rates->showPopup();
        QAbstractItemView* list = rates->view();
        QTRY_VERIFY(list->isVisible());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(1, 0)).center());
        QCOMPARE(m_chooserTitles, QStringList{"选择声音输出格式"}); // "22050" chosen from the list
        QCOMPARE(rates->currentText(), QString("22050"));
        QCOMPARE(m_form->effects().samplerate(), 22050);
        QCOMPARE(control<QLineEdit>("txtWAVFmt")->text(), QString("PCM - 44.1 kHz 16 Bit Stereo"));

        // Typed, even to a list entry, is not chosen from the list.
        rates->setEditText("8000");
        emit rates->lineEdit()->editingFinished();
        QCOMPARE(m_chooserTitles.size(), 1);

        QTest::mouseClick(control<QCheckBox>("chkStereo"), Qt::LeftButton);
        QCOMPARE(m_chooserTitles.size(), 2);
        QCOMPARE(m_form->effects().Channels(), int16_t(1));

        QTest::mouseClick(control<QPushButton>("cmdSelFmt"), Qt::LeftButton);
        QCOMPARE(m_chooserTitles.size(), 3);
        QCOMPARE(control<QLineEdit>("txtWAVFmt")->text(), QString("PCM - 44.1 kHz 16 Bit Stereo"));
    }

    void aChosenFormatIsShownAndRecorded()
    {
        ModalCatcher catcher;
        catcher.onDialog = [&](QWidget* w) {
            auto* families = w->findChild<QListWidget*>("lstFormatTag");
            auto* formats = w->findChild<QTreeWidget*>("lstFormat");
            QVERIFY(families && formats);
            families->setCurrentItem(families->findItems("IMA ADPCM", Qt::MatchExactly).value(0));
            const auto matches = formats->findItems("44.100 kHz, 4 Bit, Stereo", Qt::MatchExactly, 0);
            QVERIFY(!matches.isEmpty());
            formats->setCurrentItem(matches.first());
            QTest::mouseClick(w->findChild<QPushButton*>("cmdOK"), Qt::LeftButton);
        };
        QTest::mouseClick(control<QPushButton>("cmdSelFmt"), Qt::LeftButton);
        QCOMPARE(control<QLineEdit>("txtWAVFmt")->text(), QString("IMA ADPCM - 44.100 kHz, 4 Bit, Stereo"));

        prepare(path("ima.wav"), 0, "44100", true);
        press();
        for (unsigned i = 0; i < 40; ++i)
            m_engine->deliver(noise(5120, 300 + i));
        press();
        QProcess probe;
        probe.start("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels", "-of",
                                "default=nw=1", path("ima.wav")});
        QVERIFY(probe.waitForFinished(20000));
        const QString out = QString::fromUtf8(probe.readAllStandardOutput());
        QVERIFY2(out.contains("codec_name=adpcm_ima_wav") && out.contains("sample_rate=44100") &&
                     out.contains("channels=2"),
                 qPrintable(out));
    }

    void theAboutBoxIsNotModal()
    {
        QTest::mouseClick(control<QPushButton>("Command1"), Qt::LeftButton);
        auto* about = m_form->findChild<QDialog*>("About");
        QVERIFY(about);
        QVERIFY(about->isVisible());
        QVERIFY(!about->isModal());
        QCOMPARE(about->windowTitle(), QString("Tarvendo-关于我们"));
        QVERIFY(QApplication::activeModalWidget() == nullptr);
        if (const QByteArray shot = qgetenv("TARVENDO_SCREENSHOT_ABOUT"); !shot.isEmpty())
            about->grab().save(QString::fromLocal8Bit(shot));
        auto* ok = about->findChild<QPushButton*>("Command1");
        QCOMPARE(ok->text(), QString("确定"));
        QVERIFY(ok->isDefault());
        QTest::mouseClick(ok, Qt::LeftButton);
        QVERIFY(!about->isVisible());
    }

    void lowRatesAreEncodedInPieces()
    {
        prepare(path("low.wav"), 0, "2000", false); // one second is 4000 bytes
        press();
        std::vector<int16_t> all;
        for (unsigned i = 0; i < 3; ++i) {
            auto samples = noise(5120, 50 + i);
            all.insert(all.end(), samples.begin(), samples.end());
            m_engine->deliver(samples);
        }
        QCOMPARE(m_form->recordedMs(), int64_t(7680));
        press();
        // The default output is 44.1 kHz stereo: 7.68 s of it, none of the input refused.
        const auto v = tarvendo::test::parseWav(path("low.wav").toStdString());
        QVERIFY(v.valid);
        QVERIFY2(std::abs(int(v.dataSize / 4) - 338688) <= 2, qPrintable(QString::number(v.dataSize)));
    }

    void aShortBufferReplacesTheWholeArrayButEncodesOnlyItsBytes()
    {
        prepare(path("short.wav"), 0, "44100", true);
        press();
        m_engine->deliver(noise(5120, 1));
        const auto part = noise(100, 2);
        m_engine->deliver(part);
        QCOMPARE(m_form->waveData().size(), size_t(5120));
        QCOMPARE(m_form->waveData()[99], part[99]);
        press();
        const auto v = tarvendo::test::parseWav(path("short.wav").toStdString());
        QCOMPARE(v.dataSize, uint32_t(10240 + 200));
    }

    void startingOnAnExistingTakeAsksFirst()
    {
        const QString take = path("take.wav");
        {
            QFile f(take);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("the last take");
        }
        prepare(take, 0, "44100", true);
        ModalCatcher catcher;
        catcher.answer = QMessageBox::No;
        press();
        QCOMPARE(catcher.boxes.size(), size_t(1));
        QVERIFY(catcher.boxes[0].text.contains("take.wav"));
        QCOMPARE(catcher.boxes[0].icon, QMessageBox::Question);
        QCOMPARE(m_engine->starts, 0);
        QCOMPARE(control<QPushButton>("cmdDo")->text(), QString("开始录音"));
        QFile f(take);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("the last take"));
        f.close();

        catcher.answer = QMessageBox::Yes;
        press();
        QCOMPARE(catcher.boxes.size(), size_t(2));
        QCOMPARE(m_engine->starts, 1);
        m_engine->deliver(noise(5120, 40));
        press();
        QCOMPARE(tarvendo::test::parseWav(take.toStdString()).dataSize, uint32_t(10240));
    }

    void aFailedStartLeavesTheLastTake()
    {
        const QString take = path("last.wav");
        {
            QFile f(take);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("keep me");
        }
        prepare(take, 0, "44100", true);
        m_engine->startSucceeds = false;
        m_engine->startError = "hw:1,0: Device or resource busy";
        ModalCatcher catcher;
        catcher.answer = QMessageBox::Yes; // replace it, if the device starts
        press();
        QCOMPARE(catcher.boxes.size(), size_t(2));
        QCOMPARE(catcher.boxes[1].text, QString("不能启动录音功能!\nhw:1,0: Device or resource busy"));
        QFile f(take);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("keep me"));
        QVERIFY(!m_form->encoder()->isOpen());
    }

    // Outputs that can never take a recording, and formats the capture cannot
    // feed: the reason follows on the message's second line.
    void encoderFailuresSayWhy()
    {
        QVERIFY(QDir(m_dir->path()).mkdir("folder.wav"));
        QVERIFY(::mkfifo(path("pipe.wav").toLocal8Bit().constData(), 0600) == 0);
        ModalCatcher catcher;
        for (const QString name : {"folder.wav", "pipe.wav", "missing/x.wav"}) {
            catcher.boxes.clear();
            prepare(path(name), 0, "44100", true);
            press();
            QCOMPARE(catcher.boxes.size(), size_t(1));
            const QStringList lines = catcher.boxes[0].text.split('\n');
            QCOMPARE(lines.value(0), QString("无法初始化编码器!"));
            QVERIFY2(lines.value(1).contains(m_dir->path()), qPrintable(catcher.boxes[0].text));
            QCOMPARE(m_engine->starts, 0);
        }

        catcher.boxes.clear();
        catcher.onDialog = [&](QWidget* w) {
            auto* families = w->findChild<QListWidget*>("lstFormatTag");
            auto* formats = w->findChild<QTreeWidget*>("lstFormat");
            QVERIFY(families && formats);
            families->setCurrentItem(families->findItems("MPEG Layer-3", Qt::MatchExactly).value(0));
            formats->setCurrentItem(formats->topLevelItem(0));
            QTest::mouseClick(w->findChild<QPushButton*>("cmdOK"), Qt::LeftButton);
        };
        QTest::mouseClick(control<QPushButton>("cmdSelFmt"), Qt::LeftButton);
        QVERIFY(control<QLineEdit>("txtWAVFmt")->text().startsWith("MPEG Layer-3"));
        catcher.onDialog = {};
        prepare(path("mp3.wav"), 0, "22050", true);
        press();
        QCOMPARE(catcher.boxes.size(), size_t(1));
        const QStringList lines = catcher.boxes[0].text.split('\n');
        QCOMPARE(lines.value(0), QString("无法初始化编码器!"));
        QVERIFY2(lines.value(1).contains("44100 Hz"), qPrintable(catcher.boxes[0].text));
        QVERIFY(!m_engine->recording);
        QVERIFY(!QFile::exists(path("mp3.wav")));
    }

    void aCodecFailureStopsWithAMessageAndKeepsTheAudio()
    {
        prepare(path("codec.wav"), 0, "44100", true);
        press();
        m_engine->deliver(noise(5120, 50));
        // The writer's thread converts: the first buffer is in the file before the failure is armed.
        QTRY_VERIFY(m_form->session().fileBytes() >= 46 + 10240);
        tarvendo::platform::failConversionForTesting(1);
        ModalCatcher catcher;
        m_engine->deliver(noise(5120, 51));
        QTRY_COMPARE(catcher.boxes.size(), size_t(1));
        tarvendo::platform::failConversionForTesting(0);
        QVERIFY2(catcher.boxes[0].text.startsWith("编码器出错，录音已停止。"), qPrintable(catcher.boxes[0].text));
        QVERIFY(!m_engine->recording);
        QCOMPARE(control<QPushButton>("cmdDo")->text(), QString("开始录音"));
        const auto v = tarvendo::test::parseWav(path("codec.wav").toStdString());
        QVERIFY(v.valid);
        QCOMPARE(v.dataSize, uint32_t(10240));
    }

    void dropoutsShowWhileRecordingAndAreReportedAfter()
    {
        auto* count = control<QLabel>("sbarDropouts");
        prepare(path("drop.wav"), 0, "44100", true);
        press();
        m_engine->deliver(noise(5120, 60));
        QVERIFY(count->isHidden());
        QCOMPARE(control<QLabel>("sbarPanel1")->parentWidget(), count->parentWidget());
        m_engine->drops = {2, 4410};
        m_engine->deliver(noise(5120, 61));
        QVERIFY(!count->isHidden());
        QCOMPARE(count->text(), QString("丢失: 2 次"));
        ModalCatcher catcher;
        press();
        QCOMPARE(catcher.boxes.size(), size_t(1));
        QVERIFY2(catcher.boxes[0].text.contains("2 次") && catcher.boxes[0].text.contains("100 毫秒"),
                 qPrintable(catcher.boxes[0].text));

        // A clean take starts without the count.
        m_engine->drops = {};
        catcher.answer = QMessageBox::Yes;
        press();
        QVERIFY(count->isHidden());
        press();
    }

    void aStopSignalCompletesTheTakeAndCloses()
    {
        tarvendo::StopSignals stopSignals;
        m_form->stopOnSignals(stopSignals);
        prepare(path("sig.wav"), 0, "44100", true);
        press();
        m_engine->deliver(noise(5120, 70));
        m_engine->deliver(noise(5120, 71));
        ModalCatcher catcher;
        ::raise(SIGTERM);
        QTRY_VERIFY(!m_form->isVisible());
        QVERIFY(!m_engine->recording);
        QVERIFY(catcher.boxes.empty());
        const auto v = tarvendo::test::parseWav(path("sig.wav").toStdString());
        QVERIFY(v.valid);
        QCOMPARE(v.dataSize, uint32_t(20480));
        QCOMPARE(v.riffSize, uint32_t(v.bytes.size() - 8));
    }

    void theDeviceListFollowsChangesAndKeepsTheChoice()
    {
        auto* dev = control<QComboBox>("cboDev");
        dev->setCurrentIndex(1);
        emit dev->activated(1); // "USB Microphone"
        m_engine->changeDevices({"默认设备", "Line In", "USB Microphone", "Headset"});
        QCOMPARE(dev->count(), 4);
        QCOMPARE(dev->currentText(), QString("USB Microphone"));
        // A long name is whole in the open list, however narrow the box.
        const QString longName = "USB 音频接口 (Focusrite Scarlett 2i2 第三代) 模拟立体声输入 1/2";
        m_engine->changeDevices({"默认设备", "USB Microphone", longName.toStdString()});
        QVERIFY(dev->view()->minimumWidth() >= dev->fontMetrics().horizontalAdvance(longName));
        QCOMPARE(dev->itemText(2), longName);
        m_engine->changeDevices({"默认设备", "Line In"});
        QCOMPARE(dev->count(), 2);
        QCOMPARE(dev->currentIndex(), -1);
        QCOMPARE(control<QComboBox>("cboRecLine")->count(), 0);
    }

    void theChosenDeviceIsChosenAgainWhenItComesBack()
    {
        m_engine->changeDevices({"默认设备", "USB Microphone", "Line In"}, {"@DEFAULT_SOURCE@", "usb.mic", "line.in"});
        auto* dev = control<QComboBox>("cboDev");
        dev->setCurrentIndex(1);
        emit dev->activated(1);
        // The sound server restarts: the source goes, then comes back elsewhere in the list.
        m_engine->changeDevices({"默认设备"}, {"@DEFAULT_SOURCE@"});
        QCOMPARE(dev->currentIndex(), -1);
        m_engine->selectedDevice = -1;
        m_engine->changeDevices({"默认设备", "Line In", "USB Microphone"}, {"@DEFAULT_SOURCE@", "line.in", "usb.mic"});
        QCOMPARE(dev->currentText(), QString("USB Microphone"));
        QCOMPARE(m_engine->selectedDevice, 2);
        QCOMPARE(control<QComboBox>("cboRecLine")->count(), 3);

        control<QLineEdit>("txtFile")->setText(path("back.wav"));
        ModalCatcher catcher;
        press();
        QVERIFY2(catcher.boxes.empty(), catcher.boxes.empty() ? "" : qPrintable(catcher.boxes[0].text));
        QVERIFY(m_engine->recording);
        press();
    }

    // A typed number is that number; the list's entries do not complete it.
    void aTypedRateIsNotCompletedFromTheList()
    {
        control<QLineEdit>("txtFile")->setText(path("typed.wav"));
        control<QComboBox>("cboDev")->setCurrentIndex(0);
        QApplication::setActiveWindow(m_form.get());
        QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
        auto* rate = control<QComboBox>("cboSamplerate");
        QLineEdit* typing = rate->lineEdit();
        typing->setFocus();
        QTRY_VERIFY(typing->hasFocus());
        typing->selectAll();
        QTest::keyClick(typing, Qt::Key_Backspace);
        QTest::keyClicks(typing, "1");
        // Focus leaves the box the way a user moves on.
        control<QCheckBox>("chkFX(0)")->setFocus();
        QTRY_VERIFY(!typing->hasFocus());
        QCOMPARE(rate->currentText(), QString("1"));
        ModalCatcher catcher;
        QTest::keyClick(m_form.get(), Qt::Key_R, Qt::ControlModifier);
        QTRY_COMPARE(catcher.boxes.size(), size_t(1));
        QCOMPARE(catcher.boxes[0].text, QString("无效的取样率!"));
        QCOMPARE(m_engine->starts, 0);
    }

    void aFileMovedAwayDuringTheTakeIsNotCalledSaved()
    {
        prepare(path("moved.wav"), 0, "44100", true);
        press();
        m_engine->deliver(noise(5120, 80));
        QVERIFY(QFile::rename(path("moved.wav"), path("elsewhere.wav")));
        ModalCatcher catcher;
        press();
        QTRY_COMPARE(catcher.boxes.size(), size_t(1));
        QVERIFY2(catcher.boxes[0].text.contains("已不在原处") && !catcher.boxes[0].text.contains("文件已保存"),
                 qPrintable(catcher.boxes[0].text));
        QVERIFY(catcher.boxes[0].text.contains(path("moved.wav")));
    }

    void aWriteErrorStopsFirstThenReports()
    {
        const QString full = path("full.wav");
        prepare(full, 0, "44100", true);
        press();
        m_form->encoder()->simulateDiskFullAt(46 + 1001); // half a sample frame fits
        ModalCatcher catcher;
        bool stoppedBeforeTheBox = false;
        catcher.onBox = [&](const ModalCatcher::Box&) {
            stoppedBeforeTheBox = !m_engine->recording && control<QPushButton>("cmdDo")->text() == "开始录音";
        };
        m_engine->deliver(noise(5120, 3));
        QVERIFY2(catcher.boxes.empty(), "the box opens after the buffer path has returned");
        QTRY_COMPARE(catcher.boxes.size(), size_t(1));
        QVERIFY(catcher.boxes[0].text.startsWith("Write error (no disk space left?)!\n"));
        QCOMPARE(catcher.boxes[0].title, QString("Tarvendo"));
        QVERIFY(stoppedBeforeTheBox);
        // What reached the disk is a whole number of frames, and the header says so.
        const auto v = tarvendo::test::parseWav(full.toStdString());
        QVERIFY(v.valid);
        QCOMPARE(v.dataSize, uint32_t(1000));
        QCOMPARE(v.bytes.size(), size_t(46 + 1000));
        QProcess probe;
        probe.start("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", full});
        QVERIFY(probe.waitForFinished(20000));
        QCOMPARE(QString::fromUtf8(probe.readAllStandardError()), QString());
        QCOMPARE(probe.exitCode(), 0);
        QCOMPARE(m_form->recordedMs(), int64_t(0));
        QCOMPARE(m_form->bytesPerSec(), 0);
        QVERIFY(control<QGroupBox>("frmOut")->isEnabled());
    }

    void theWavSizeLimitStopsWithAValidFile()
    {
        prepare(path("big.wav"), 0, "44100", true);
        // Before the take: during it the encoder is its writer thread's.
        m_form->encoder()->setSizeLimit(46 + 15000);
        press();
        ModalCatcher catcher;
        m_engine->deliver(noise(5120, 4));
        QVERIFY(catcher.boxes.empty());
        m_engine->deliver(noise(5120, 5));
        QTRY_COMPARE(catcher.boxes.size(), size_t(1));
        QVERIFY(catcher.boxes[0].text.contains("大小上限"));
        QVERIFY(!m_engine->recording);
        const auto v = tarvendo::test::parseWav(path("big.wav").toStdString());
        QVERIFY(v.valid);
        // Every whole frame that fits below the limit.
        QCOMPARE(v.dataSize, uint32_t(15000));
        QCOMPARE(v.bytes.size(), size_t(46 + 15000));
    }

    void aFailedStopIsReportedAndTheStopGoesOn()
    {
        prepare(path("s.wav"), 0, "44100", true);
        press();
        m_engine->deliver(noise(5120, 6));
        m_engine->stopSucceeds = false;
        ModalCatcher catcher;
        press();
        QCOMPARE(catcher.boxes.size(), size_t(1));
        QCOMPARE(catcher.boxes[0].text, QString("此时无法停止录音!"));
        QCOMPARE(catcher.boxes[0].title, QString("提示"));
        QCOMPARE(control<QPushButton>("cmdDo")->text(), QString("开始录音"));
        QCOMPARE(tarvendo::test::parseWav(path("s.wav").toStdString()).dataSize, uint32_t(10240));
    }

    void closingWhileRecordingCompletesTheFileSilently()
    {
        prepare(path("c.wav"), 0, "44100", true);
        press();
        m_engine->deliver(noise(5120, 7));
        m_engine->deliver(noise(5120, 8));
        ModalCatcher catcher;
        m_form->close();
        QVERIFY(catcher.boxes.empty());
        QVERIFY(!m_engine->recording);
        const auto v = tarvendo::test::parseWav(path("c.wav").toStdString());
        QVERIFY(v.valid);
        QCOMPARE(v.dataSize, uint32_t(20480));
    }

    // The meter's bar at about half scale: the gradient's middle colour to mid-width.
    static bool meterShowsHalfScale(const QImage& meter)
    {
        const QColor inside = meter.pixelColor(meter.width() / 10, meter.height() / 2);
        return inside.red() > 180 && inside.green() > 140 && inside.blue() < 80;
    }
    void chooseDevice(int index)
    {
        auto* dev = control<QComboBox>("cboDev");
        dev->setCurrentIndex(index);
        emit dev->activated(index);
    }
    void clickCheckBox(QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2)); }

    // Nothing captures at first run; switched on, the meters move through the effects,
    // nothing is written and the state is remembered; Ctrl+M switches it off.
    void monitoringShowsTheLevelsWithoutATake()
    {
        auto* monitor = control<QCheckBox>("chkMonitor");
        QVERIFY(monitor->isVisible());
        QVERIFY(!monitor->isChecked());
        control<QLineEdit>("txtFile")->setText(path("never.wav"));
        chooseDevice(1);
        QCOMPARE(m_engine->starts, 0);
        clickCheckBox(monitor);
        QVERIFY(monitor->isChecked());
        QVERIFY(m_engine->recording);
        QCOMPARE(m_engine->startedRate, 44100);
        QCOMPARE(m_engine->startedChannels, int16_t(2));
        QCOMPARE(m_form->windowTitle(), QString("Tarvendo - 监听中"));
        QCOMPARE(control<QLabel>("sbarState")->text(), QString("监听中"));
        // The amplifier halves what the device gives: the meters show what a take would get.
        m_form->effects().setAmplifyDB(-6);
        m_form->effects().setEffectsUsed(tarvendo::clsDSP::Amplify);
        for (int i = 0; i < 10; ++i)
            m_engine->deliver(std::vector<int16_t>(5120, 32000));
        QTRY_VERIFY(meterShowsHalfScale(control<tarvendo::PictureBox>("picVUL")->image()));
        QCOMPARE(control<QLabel>("sbarPanel1")->text(), QString("文件大小: 0 Bytes"));
        QCOMPARE(control<QLabel>("sbarPanel2")->text(), QString("长度: 0:00"));
        QVERIFY(!QFile::exists(path("never.wav")));

        // The next run finds it on, on the remembered device.
        m_form.reset();
        auto engine = std::make_unique<ScriptedEngine>();
        m_engine = engine.get();
        m_form = std::make_unique<Form1>(std::move(engine));
        m_form->show();
        QVERIFY(control<QCheckBox>("chkMonitor")->isChecked());
        QVERIFY(m_engine->recording);
        QCOMPARE(m_engine->selectedDevice, 1);

        m_form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
        QTest::keyClick(m_form.get(), Qt::Key_M, Qt::ControlModifier);
        QVERIFY(!control<QCheckBox>("chkMonitor")->isChecked());
        QVERIFY(!m_engine->recording);
        QCOMPARE(m_form->windowTitle(), QString("Tarvendo"));
    }

    // Monitoring runs on into the take (the device is not opened again) and the stop returns to it;
    // a device that cannot open says so once and monitoring goes off.
    void monitoringRunsOnIntoATakeAndBack()
    {
        prepare(path("mon.wav"), 0, "44100", true);
        emit control<QComboBox>("cboDev")->activated(0);
        clickCheckBox(control<QCheckBox>("chkMonitor"));
        QCOMPARE(m_engine->starts, 1);
        m_engine->deliver(noise(5120, 1));
        press();
        QCOMPARE(m_engine->starts, 1);
        const auto take = noise(5120, 2);
        m_engine->deliver(take);
        press();
        QVERIFY(m_engine->recording);
        QCOMPARE(m_engine->starts, 2);
        QCOMPARE(m_form->windowTitle(), QString("Tarvendo - 监听中"));
        const auto v = tarvendo::test::parseWav(path("mon.wav").toStdString());
        QVERIFY(v.valid);
        QCOMPARE(size_t(v.dataSize), take.size() * 2);
        QCOMPARE(std::memcmp(v.bytes.data() + v.dataOffset, take.data(), v.dataSize), 0);

        // Another rate, typed: monitoring follows it once the typing rests; a device that
        // refuses turns it off with a word in the status bar.
        m_engine->startSucceeds = false;
        m_engine->startError = "设备忙";
        QLineEdit* typing = control<QComboBox>("cboSamplerate")->lineEdit();
        typing->setFocus();
        typing->selectAll();
        QTest::keyClick(typing, Qt::Key_Backspace);
        QTest::keyClicks(typing, "22050");
        QTRY_VERIFY(!control<QCheckBox>("chkMonitor")->isChecked());
        QCOMPARE(m_engine->startedRate, 22050);
        QVERIFY(!m_engine->recording);
        QVERIFY2(control<QStatusBar>("sbar")->currentMessage().contains("设备忙"),
                 qPrintable(control<QStatusBar>("sbar")->currentMessage()));
        QCOMPARE(m_form->windowTitle(), QString("Tarvendo"));
    }

    // Paused, nothing is written and the title says so with the length; Ctrl+P resumes.
    void aPausedTakeWritesNothingUntilItResumes()
    {
        prepare(path("pause.wav"), 0, "44100", true);
        auto* pause = control<QPushButton>("cmdPause");
        QVERIFY(!pause->isEnabled());
        press();
        QVERIFY(pause->isEnabled());
        const auto before = noise(5120, 10);
        for (int i = 0; i < 20; ++i)
            m_engine->deliver(before);
        QTest::mouseClick(pause, Qt::LeftButton);
        QCOMPARE(pause->text(), QString("继续"));
        QTRY_COMPARE(m_form->windowTitle(), QString("Tarvendo - 已暂停 0:01"));
        QCOMPARE(control<QLabel>("sbarState")->text(), QString("已暂停"));
        for (int i = 0; i < 10; ++i)
            m_engine->deliver(std::vector<int16_t>(5120, 16000));
        QTRY_VERIFY(meterShowsHalfScale(control<tarvendo::PictureBox>("picVUL")->image()));
        QCOMPARE(m_form->recordedMs(), int64_t(1161));
        m_form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
        QTest::keyClick(m_form.get(), Qt::Key_P, Qt::ControlModifier);
        QCOMPARE(pause->text(), QString("暂停"));
        const auto after = noise(5120, 11);
        m_engine->deliver(after);
        press();
        QVERIFY(!pause->isEnabled());
        const auto v = tarvendo::test::parseWav(path("pause.wav").toStdString());
        QVERIFY(v.valid);
        QCOMPARE(size_t(v.dataSize), 21 * before.size() * 2);
        QCOMPARE(std::memcmp(v.bytes.data() + v.dataOffset + 20 * before.size() * 2, after.data(), after.size() * 2), 0);
    }

    // The dialog's delay: the title counts down, the file is untouched until the start,
    // and the take starts at its time; the big button cancels a wait.
    void aTimedTakeWaitsCountingDownThenStarts()
    {
        prepare(path("timed.wav"), 0, "44100", true);
        armTimedStart(12, 1);
        QVERIFY(!m_engine->recording);
        QVERIFY2(m_form->windowTitle().startsWith("Tarvendo - 等待 0:00:1"), qPrintable(m_form->windowTitle()));
        QCOMPARE(control<QPushButton>("cmdDo")->text(), QString("取消等待"));
        press();
        QCOMPARE(m_form->windowTitle(), QString("Tarvendo"));
        QCOMPARE(control<QPushButton>("cmdDo")->text(), QString("开始录音"));

        const auto armed = std::chrono::steady_clock::now();
        armTimedStart(2, 1);
        QVERIFY(!QFile::exists(path("timed.wav")));
        QTRY_VERIFY_WITH_TIMEOUT(m_form->session().isRecording(), 5000);
        const auto waited = std::chrono::steady_clock::now() - armed;
        QVERIFY(waited >= std::chrono::milliseconds(1900));
        QVERIFY(QFile::exists(path("timed.wav")));
        // Its length, from the dialog: one second of audio, and it stops by itself.
        deliverUntilTheTakeStops(20);
        QTRY_VERIFY(!m_engine->recording);
        const auto v = tarvendo::test::parseWav(path("timed.wav").toStdString());
        QVERIFY(v.valid);
        QCOMPARE(v.dataSize, uint32_t(44100 * 4));
    }

    // A take whose record cannot be kept runs all the same, and the status bar says a
    // crash would leave it unmended.
    void aTakeWithoutARecordSaysSo()
    {
        const QByteArray previous = qgetenv("XDG_STATE_HOME");
        QFile notAFolder(path("not-a-folder"));
        QVERIFY(notAFolder.open(QIODevice::WriteOnly));
        notAFolder.close();
        qputenv("XDG_STATE_HOME", path("not-a-folder").toUtf8());
        prepare(path("unrecorded.wav"), 0, "44100", true);
        press();
        if (previous.isNull())
            qunsetenv("XDG_STATE_HOME");
        else
            qputenv("XDG_STATE_HOME", previous);
        QVERIFY(m_engine->recording);
        const QString told = control<QStatusBar>("sbar")->currentMessage();
        QVERIFY2(told.contains("本次录音将无法修复") && told.contains(path("not-a-folder")), qPrintable(told));
        m_engine->deliver(noise(5120, 50));
        press();
        const auto v = tarvendo::test::parseWav(path("unrecorded.wav").toStdString());
        QVERIFY(v.valid);
        QCOMPARE(size_t(v.dataSize), size_t(5120 * 2));

        // With a state folder it can make, nothing is said.
        control<QStatusBar>("sbar")->clearMessage();
        prepare(path("recorded.wav"), 0, "44100", true);
        press();
        QVERIFY(m_engine->recording);
        QCOMPARE(control<QStatusBar>("sbar")->currentMessage(), QString());
        press();
    }

    // An existing file is asked about when the take is armed, while the user is there:
    // asked at its time, the question held the take back until someone answered it.
    void aTimedTakeAsksAboutAnExistingFileWhenArmed()
    {
        prepare(path("kept.wav"), 0, "44100", true);
        {
            QFile old(path("kept.wav"));
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("the last take");
        }
        ModalCatcher catcher;
        catcher.answer = QMessageBox::No;
        armTimedStart(1, 1);
        QCOMPARE(catcher.boxes.size(), size_t(1));
        QVERIFY2(catcher.boxes[0].text.contains("已存在"), qPrintable(catcher.boxes[0].text));
        QCOMPARE(control<QPushButton>("cmdDo")->text(), QString("开始录音"));
        QCOMPARE(m_form->windowTitle(), QString("Tarvendo"));

        // A yes, then a cancelled wait: a start by hand asks again.
        catcher.answer = QMessageBox::Yes;
        armTimedStart(30, 1);
        QCOMPARE(catcher.boxes.size(), size_t(2));
        QCOMPARE(control<QPushButton>("cmdDo")->text(), QString("取消等待"));
        press();
        catcher.answer = QMessageBox::No;
        press();
        QCOMPARE(catcher.boxes.size(), size_t(3));
        QVERIFY(!m_engine->recording);

        // A yes, and the take starts at its time with nothing more asked.
        catcher.answer = QMessageBox::Yes;
        armTimedStart(1, 1);
        QCOMPARE(catcher.boxes.size(), size_t(4));
        QTRY_VERIFY_WITH_TIMEOUT(m_form->session().isRecording(), 5000);
        QCOMPARE(catcher.boxes.size(), size_t(4));
        deliverUntilTheTakeStops(40);
        QTRY_VERIFY(!m_engine->recording);
        const auto v = tarvendo::test::parseWav(path("kept.wav").toStdString());
        QVERIFY(v.valid);
        QCOMPARE(v.dataSize, uint32_t(44100 * 4));
    }

    // At a clock time: the take starts within one buffer of it.
    void aTimedTakeStartsAtItsClockTime()
    {
        prepare(path("clock.wav"), 0, "44100", true);
        // A whole second two to three seconds ahead, as the dialog's clock field takes it.
        const QDateTime target = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() + 3);
        QTimer::singleShot(0, [target] {
            auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            QVERIFY(dlg);
            QTest::mouseClick(dlg->findChild<QRadioButton*>("optStartAt"), Qt::LeftButton, {}, QPoint(8, 8));
            dlg->findChild<QTimeEdit*>("timStartAt")->setTime(target.time());
            QTest::mouseClick(dlg->findChild<QPushButton*>("cmdOK"), Qt::LeftButton);
        });
        QTest::mouseClick(control<QPushButton>("cmdTimed"), Qt::LeftButton);
        QVERIFY(!m_engine->recording);
        QCOMPARE(control<QLabel>("sbarState")->text().left(3), QString("等待 "));
        const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(6);
        while (!m_form->session().isRecording() && std::chrono::system_clock::now() < deadline)
            QTest::qWait(1);
        QVERIFY(m_form->session().isRecording());
        const auto targetTime = std::chrono::system_clock::time_point(std::chrono::milliseconds(target.toMSecsSinceEpoch()));
        const auto late = std::chrono::system_clock::now() - targetTime;
        const auto oneBuffer = std::chrono::milliseconds(5120 * 1000 / 2 / 44100);
        QVERIFY2(late >= std::chrono::milliseconds(0) && late < oneBuffer,
                 qPrintable(QString("%1 ms after its time")
                                .arg(std::chrono::duration_cast<std::chrono::milliseconds>(late).count())));
        // The device was opened ahead of the time, once, and the take ran on from it.
        QVERIFY(m_engine->startedAt < targetTime);
        QCOMPARE(m_engine->starts, 1);
        press();
        QVERIFY2(!m_engine->recording, "without the user's monitoring nothing runs after the take");
    }

    // Sound-started from the dialog: it waits, saying so, writes nothing of the silence,
    // and keeps the sound with the silence just before it.
    void aSoundStartedTakeWaitsForSound()
    {
        prepare(path("voice.wav"), 0, "44100", true);
        QTimer::singleShot(0, [] {
            auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            QVERIFY(dlg);
            QTest::mouseClick(dlg->findChild<QCheckBox*>("chkVoice"), Qt::LeftButton, {}, QPoint(8, 8));
            dlg->findChild<QSpinBox*>("spnVoiceLevel")->setValue(-20);
            QTest::mouseClick(dlg->findChild<QPushButton*>("cmdOK"), Qt::LeftButton);
        });
        QTest::mouseClick(control<QPushButton>("cmdTimed"), Qt::LeftButton);
        QVERIFY(m_engine->recording);
        QTRY_COMPARE(m_form->windowTitle(), QString("Tarvendo - 等待声音 0:00"));
        QCOMPARE(control<QLabel>("sbarState")->text(), QString("等待声音"));
        for (int i = 0; i < 20; ++i)
            m_engine->deliver(std::vector<int16_t>(5120, 100)); // -50 dBFS: no sound yet
        QCOMPARE(m_form->recordedMs(), int64_t(0));
        const auto loud = noise(5120, 30);
        m_engine->deliver(loud);
        QTRY_COMPARE(m_form->windowTitle(), QString("Tarvendo - 录音中 0:01"));
        press();
        const auto v = tarvendo::test::parseWav(path("voice.wav").toStdString());
        QVERIFY(v.valid);
        // Half a second of what came before, then the sound.
        QCOMPARE(v.dataSize, uint32_t(22050 * 4 + loud.size() * 2));
        QCOMPARE(std::memcmp(v.bytes.data() + v.dataOffset + 22050 * 4, loud.data(), loud.size() * 2), 0);
        // The next take by hand is an ordinary one again.
        QVERIFY(!m_form->session().voiceStart());
    }

    void browseAppendsTheExtension_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("entry"); // the file type entry chosen in the dialog
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("format");
        const QString wav = "PCM - 44.1 kHz 16 Bit Stereo";
        QTest::newRow("no extension") << "take1" << 0 << "take1.wav" << wav;
        QTest::newRow("upper case kept") << "TAKE2.WAV" << 0 << "TAKE2.WAV" << wav;
        QTest::newRow("other extension") << "take3.wav.txt" << 0 << "take3.wav.txt.wav" << wav;
        QTest::newRow("mp3 typed") << "take4.mp3" << 0 << "take4.mp3" << "MP3 - 192 kbit/s";
        QTest::newRow("mp3 entry") << "take5" << 1 << "take5.mp3" << "MP3 - 192 kbit/s";
        QTest::newRow("flac entry") << "take6" << 2 << "take6.flac" << "FLAC - 压缩级别 5";
        QTest::newRow("opus entry, typed wav") << "take7.WAV" << 3 << "take7.WAV" << wav;
        QTest::newRow("opus at 44.1 kHz") << "take8.opus" << 0 << "take8.opus" << "Opus - 96 kbit/s（以 48 kHz 编码）";
    }
    void browseAppendsTheExtension()
    {
        QFETCH(QString, typed);
        QFETCH(int, entry);
        QFETCH(QString, shown);
        QFETCH(QString, format);
        ModalCatcher catcher;
        QString filter;
        catcher.onDialog = [&](QWidget* w) {
            auto* fd = qobject_cast<QFileDialog*>(w);
            QVERIFY(fd);
            filter = fd->nameFilters().join("|");
            if (fd->directory().absolutePath() != m_dir->path())
                fd->setDirectory(m_dir->path());
            fd->selectNameFilter(fd->nameFilters().value(entry));
            typeAndAccept(fd, typed);
        };
        QTest::mouseClick(control<QPushButton>("cmdBrowse"), Qt::LeftButton);
        QCOMPARE(filter, QString("Wave ACM Encoder (*.wav)|MP3 文件 (*.mp3)|FLAC 无损 (*.flac)|Opus 文件 (*.opus)"));
        QCOMPARE(control<QLineEdit>("txtFile")->text(), path(shown));
        QCOMPARE(control<QLineEdit>("txtWAVFmt")->text(), format);
        QVERIFY(catcher.boxes.empty());
    }

    // "..." for a shared file type is its quality, kept per type and across runs; the
    // rate box only says how it is encoded.
    void theQualityOfASharedTypeIsItsOwn()
    {
        control<QLineEdit>("txtFile")->setText(path("voice.mp3"));
        ModalCatcher catcher;
        catcher.onDialog = [&](QWidget* w) {
            QCOMPARE(w->objectName(), QString("frmQuality"));
            auto* box = w->findChild<QComboBox*>("cboQuality");
            QVERIFY(box);
            QCOMPARE(box->currentText(), QString("192 kbit/s"));
            box->setCurrentIndex(box->findText("VBR 质量 2"));
            QTest::mouseClick(w->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
        };
        QTest::mouseClick(control<QPushButton>("cmdSelFmt"), Qt::LeftButton);
        QCOMPARE(control<QLineEdit>("txtWAVFmt")->text(), QString("MP3 - VBR 质量 2"));
        QVERIFY(m_chooserTitles.empty()); // the WAV chooser stayed closed

        // Another type keeps its own default; a rate it cannot take is said, not asked about.
        control<QLineEdit>("txtFile")->setText(path("voice.opus"));
        auto* rates = control<QComboBox>("cboSamplerate");
        rates->showPopup();
        QAbstractItemView* list = rates->view();
        QTRY_VERIFY(list->isVisible());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(1, 0)).center());
        QCOMPARE(rates->currentText(), QString("22050"));
        QCOMPARE(control<QLineEdit>("txtWAVFmt")->text(), QString("Opus - 96 kbit/s（以 24 kHz 编码）"));
        QVERIFY(m_chooserTitles.empty());
        // A typed rate says so too.
        QLineEdit* typed = rates->lineEdit();
        typed->setFocus();
        typed->selectAll();
        QTest::keyClick(typed, Qt::Key_Backspace);
        QTest::keyClicks(typed, "16000");
        QCOMPARE(control<QLineEdit>("txtWAVFmt")->text(), QString("Opus - 96 kbit/s"));

        tarvendo::Preferences prefs;
        QCOMPARE(prefs.quality().mp3VbrQuality, 2);
        QCOMPARE(prefs.quality().opusBitRateKbps, 96);
    }

    void browseCancelledOrOverwriteRefusedKeepsTheFile()
    {
        control<QLineEdit>("txtFile")->setText(path("keep.wav"));
        ModalCatcher catcher;
        catcher.onDialog = [](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); };
        QTest::mouseClick(control<QPushButton>("cmdBrowse"), Qt::LeftButton);
        QCOMPARE(control<QLineEdit>("txtFile")->text(), path("keep.wav"));

        QFile existing(path("there.wav"));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.close();
        catcher.answer = QMessageBox::No;
        catcher.onDialog = [&](QWidget* w) {
            auto* fd = qobject_cast<QFileDialog*>(w);
            if (fd->directory().absolutePath() != m_dir->path())
                fd->setDirectory(m_dir->path());
            typeAndAccept(fd, "there"); // becomes there.wav, which exists
        };
        QTest::mouseClick(control<QPushButton>("cmdBrowse"), Qt::LeftButton);
        QCOMPARE(catcher.boxes.size(), size_t(1));
        QCOMPARE(control<QLineEdit>("txtFile")->text(), path("keep.wav"));

        catcher.answer = QMessageBox::Yes;
        QTest::mouseClick(control<QPushButton>("cmdBrowse"), Qt::LeftButton);
        QCOMPARE(control<QLineEdit>("txtFile")->text(), path("there.wav"));
    }
};

QTEST_MAIN(TestForm1)
#include "tst_form1.moc"
