#include "Form1.h"

#include "QualityDialog.h"

#include "About.h"
#include "CutTakesNotice.h"
#include "DesktopNotifier.h"
#include "DeviceBox.h"
#include "DeviceChoice.h"
#include "DeviceLevelDelegate.h"
#include "MessageBox.h"
#include "PairDialog.h"
#include "PictureBox.h"
#include "Preferences.h"
#include "Ranges.h"
#include "SavedTakeLabel.h"
#include "acm/FormatCatalogue.h"
#include "Twips.h"
#include "chooser/FormatChooserDialog.h"
#include "frmFXOpts.h"
#include "WaveInRecorder.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QStatusBar>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QMenu>
#include <QShortcut>
#include <QStandardPaths>
#include <QUrl>
#include "StatusBar.h"
#include "StatusText.h"
#include <QGuiApplication>
#include <QMoveEvent>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QRegularExpressionValidator>
#include <QAbstractItemView>

#include <algorithm>
#include <utility>
#include <functional>
#include <cmath>
#include <cstdio>
#include <syslog.h>

namespace tarvendo {
namespace {

const QString kTitleHint = QStringLiteral("提示");
constexpr int kDefaultRate = 44100;
// Typing a rate gives a valid one at each digit: monitoring follows once the typing rests.
constexpr int kMonitorRestartMs = 400;
// A stop waits this long for the disk to complete the file; a slower disk completes it
// in the background and the window hears of it then.
constexpr auto kStopGrace = std::chrono::milliseconds(100);

} // namespace

Form1::Form1(std::unique_ptr<CaptureEngine> engine, platform::FormatChooser chooser, QWidget* parent)
    : QWidget(parent), m_engine(std::move(engine)), m_chooser(std::move(chooser))
{
    setObjectName("Form1");
    setWindowTitle("Tarvendo");
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    m_twips = Twips::forWindow(QSize(kWindowWidth, kWindowHeight), screen());
    setFont(m_twips.font(desktopSansFamilies(), Twips::kTablePoints));
    buildControls();
    connectControls();
    // The window ends with its status bar, which may be taller than the table's.
    setFixedSize(m_twips.pixels(kWindowWidth), sbar->geometry().bottom() + 1);
    Form_Load();
}

Form1::~Form1()
{
    Form_Unload();
}

void Form1::connectControls()
{
    static_cast<DeviceBox*>(cboDev)->beforePopup = [this] { RefreshDevices(); };
    for (int i = 0; i < 2; ++i)
        connect(sldSource[i], &QSlider::valueChanged, this, [this, i] { sldSource_Scroll(i); });
    sbarSaved->clicked = [this] {
        openOnDesktop(QFileInfo(QString::fromStdString(m_takePath.string())).absolutePath(),
                      "没有找到可以打开文件夹的程序。");
    };

    auto* startStop = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), this);
    startStop->setObjectName("startStopShortcut");
    connect(startStop, &QShortcut::activated, cmdDo, &QPushButton::click);
    auto* monitor = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_M), this);
    monitor->setObjectName("monitorShortcut");
    connect(monitor, &QShortcut::activated, chkMonitor, &QCheckBox::click);
    auto* pause = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_P), this);
    pause->setObjectName("pauseShortcut");
    connect(pause, &QShortcut::activated, cmdPause, &QPushButton::click);

    sbar->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(sbar, &QWidget::customContextMenuRequested, this, [this](QPoint at) {
        QMenu menu(this);
        menu.setObjectName("sbarMenu");
        QAction* folder = menu.addAction("打开所在文件夹");
        QAction* play = menu.addAction("播放录音");
        const QString lastTake = QString::fromStdString(m_takePath.string());
        const bool ready = !lastTake.isEmpty() && !m_session->isRecording();
        folder->setEnabled(ready);
        play->setEnabled(ready);
        const QAction* chosen = menu.exec(sbar->mapToGlobal(at));
        if (chosen == folder)
            openOnDesktop(QFileInfo(lastTake).absolutePath(), "没有找到可以打开文件夹的程序。");
        else if (chosen == play)
            openOnDesktop(lastTake, "没有找到可以播放录音的程序。");
    });

    connect(cmdDo, &QPushButton::clicked, this, &Form1::cmdDo_Click);
    connect(cmdBrowse, &QPushButton::clicked, this, &Form1::cmdBrowse_Click);
    connect(tmrVis, &QTimer::timeout, this, &Form1::tmrVis_Timer);
    // activated: a choice made by the user, also of the item already shown.
    connect(cboDev, &QComboBox::activated, this, &Form1::cboDev_Click);
    connect(cboDev, &QComboBox::currentTextChanged, cboDev, &QWidget::setToolTip);
    connect(cboRecLine, &QComboBox::currentIndexChanged, this, [this] {
        if (!m_fillingLines)
            cboRecLine_Click();
    });
    // Every move by the user (drag, click on the track, keys); code sets it with signals blocked.
    connect(sldVol, &QSlider::valueChanged, this, &Form1::sldVol_Scroll);
    for (int i = 0; i < 4; ++i)
        connect(chkFX[i], &QCheckBox::clicked, this, [this, i] { chkFX_Click(i); });
    connect(Command1, &QPushButton::clicked, this, &Form1::Command1_Click);
    connect(chkMonitor, &QCheckBox::clicked, this, &Form1::chkMonitor_Click);
    connect(cmdPause, &QPushButton::clicked, this, &Form1::cmdPause_Click);
    connect(cmdTimed, &QPushButton::clicked, this, &Form1::cmdTimed_Click);
    connect(cmdPair, &QPushButton::clicked, this, &Form1::cmdPair_Click);
    tmrWait->setSingleShot(true);
    connect(tmrWait, &QTimer::timeout, this, &Form1::sessionTick);
    auto* monitorRestart = new QTimer(this);
    monitorRestart->setSingleShot(true);
    monitorRestart->setInterval(kMonitorRestartMs);
    connect(monitorRestart, &QTimer::timeout, this, &Form1::restartMonitor);
    connect(cmdSelFmt, &QPushButton::clicked, this, &Form1::cmdSelFmt_Click);
    // Only a choice made in the open list is a list click: a typed rate that
    // happens to match an entry must not open the chooser when the box loses focus.
    connect(cboSamplerate, &QComboBox::activated, this, [this] {
        if (std::exchange(m_rateFromList, false))
            cboSamplerate_Click();
    });
    cboSamplerate->view()->installEventFilter(this);
    // A click on a meter puts its clip light out.
    picVUL->installEventFilter(this);
    picVUR->installEventFilter(this);
    cboSamplerate->view()->viewport()->installEventFilter(this);
    // Whatever way text reaches the box (keys, paste, an input method), it stays a rate.
    cboSamplerate->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,5}"), cboSamplerate));
    // Any change of the box, also by code; loading is kept out by blnLoaded.
    connect(chkStereo, &QCheckBox::toggled, this, &Form1::chkStereo_Click);
    connect(cmdFXOpts, &QPushButton::clicked, this, [this] {
        frmFXOpts::ShowEx(effects(), this);
        m_prefs->saveEffects(effects()); // the session lives on after a close from inside the window
    });
    connect(cboSamplerate, &QComboBox::editTextChanged, this, [this, monitorRestart](const QString& text) {
        int32_t rate = 0;
        if (m_blnLoaded && RecordingSession::parseRate(text.toStdString(), rate)) {
            m_prefs->setRate(text);
            monitorRestart->start();
            if (fileType() != FileType::Wav)
                ShowFormatText(); // the rate it is encoded at may have moved
        }
    });
    connect(chkStereo, &QCheckBox::toggled, this, [this](bool on) {
        if (m_blnLoaded) {
            m_prefs->setStereo(on);
            restartMonitor();
        }
    });
    // A drag moves the window many times a second; its place is kept once it rests.
    m_positionSaver = new QTimer(this);
    m_positionSaver->setSingleShot(true);
    m_positionSaver->setInterval(500);
    connect(m_positionSaver, &QTimer::timeout, this, [this] { m_prefs->setPosition(pos()); });
    cboSamplerate->lineEdit()->installEventFilter(this);

}

void Form1::Form_Load()
{
    if (!m_engine)
        m_engine = std::make_unique<WaveInRecorder>();
    m_session = std::make_unique<RecordingSession>(std::move(m_engine));
    m_prefs = std::make_unique<Preferences>();
    platform::setFormatChooser(m_chooser ? m_chooser : platform::FormatChooser(&platform::chooseFormatInDialog));
    setHookMessageBox([](const std::string& text, const std::string& title) {
        showExclamation(nullptr, QString::fromStdString(text), QString::fromStdString(title));
    });
    m_session->setTakeEnded([this](const TakeSummary& summary) { takeEnded(summary); });
    m_session->setDropoutsChanged([this](const CaptureEngine::Dropouts& d) { dropoutsChanged(d); });
    m_session->setMonitoringEnded([this](const std::string& reason) { monitoringEnded(reason); });
    m_session->setSourceLost([this](const SourceLoss& loss) { sourceLost(loss); });
    m_session->setStartFailed([this](const StartOutcome& outcome) { startFailed(outcome); });
    m_session->setDiskSlow([this](bool slow) { diskSlow(slow); });
    m_session->selectDevice(-1); // the list chooses
    recorder().setDevicesChanged([this] { RefreshDevices(); });
    m_clsSmoothL.SmoothNew(3);
    m_clsSmoothR.SmoothNew(3);
    m_refresh = std::make_unique<DisplayRefresh>(*picFreq, *picAmpl, *picVUL, *picVUR, m_clsVisual, m_clsSmoothL,
                                                 m_clsSmoothR);
    // The take's size as its encoder wrote it: the disk is not asked 40 times a second.
    m_refresh->setFileSizeReader([this](const std::filesystem::path&) -> std::optional<std::uintmax_t> {
        return std::uintmax_t(std::max<int64_t>(m_session->fileBytes(), 0));
    });

    cboSamplerate->setEditText(QString::number(kDefaultRate));
    chkStereo->setChecked(true);
    m_blnLoaded = true;
    ShowFormatText();
    FillDevices();
    effects().setSamplerate(kDefaultRate);
    effects().setChannels(channelCount());
    RestoreSettings();
    tmrVis->start();
    // Nothing captures at first run: only a user who switched monitoring on finds it on.
    startMonitor();
    tellOfCutTakes(this);
}

void Form1::RestoreSettings()
{
    // Choosing the device selects its current line, which is then remembered: read first.
    const auto line = m_prefs->line();
    // Each value on its own: one that no longer applies keeps its start-up default.
    if (const auto rate = m_prefs->rate()) {
        const QSignalBlocker quiet(cboSamplerate);
        cboSamplerate->setEditText(*rate);
        effects().setSamplerate(rate->toInt());
    }
    if (const auto stereo = m_prefs->stereo()) {
        const QSignalBlocker quiet(chkStereo);
        chkStereo->setChecked(*stereo);
        effects().setChannels(channelCount());
    }
    if (const auto format = m_prefs->format()) {
        // Only a format the codecs still offer for this rate and channel count.
        for (const auto& offered : platform::formatsFor(cboSamplerate->currentText().toInt(), channelCount())) {
            if (QByteArray(reinterpret_cast<const char*>(offered.block.data()), qsizetype(offered.block.size())) ==
                format->block) {
                encoder()->SetFormat(offered.block.data(), int32_t(offered.block.size()),
                                     format->formatId.toStdString(), format->formatTag.toStdString());
                ShowFormatText();
                break;
            }
        }
    }
    m_quality = m_prefs->quality();
    if (const auto file = m_prefs->outputFile()) {
        txtFile->setText(*file);
        ShowFormatText();
    }
    for (int i = 0; i < 2; ++i) {
        if (const auto percent = m_prefs->sourceGainPercent(i)) {
            const QSignalBlocker quiet(sldSource[i]);
            sldSource[i]->setValue(*percent);
            sldSource_Scroll(i);
        }
    }
    if (const auto id = m_prefs->deviceId()) {
        // A pair chosen through the dialog is added to the list again.
        if (const int32_t index = deviceIndexOf(*id); index >= 0) {
            cboDev->setCurrentIndex(index);
            cboDev_Click();
        }
    }
    if (line && cboDev->currentIndex() >= 0) {
        const int index = cboRecLine->findText(*line);
        if (index >= 0)
            cboRecLine->setCurrentIndex(index);
    }
    if (const auto used = m_prefs->effectsUsed()) {
        for (int i = 0; i < 4; ++i)
            chkFX[i]->setChecked(*used & (1 << i));
        effects().setEffectsUsed(*used);
    }
    m_prefs->restoreEffects(effects());
    if (const auto on = m_prefs->monitoring()) {
        const QSignalBlocker quiet(chkMonitor);
        chkMonitor->setChecked(*on);
    }
    if (const auto at = m_prefs->position(); at && !onWayland() && usablePosition(*at))
        move(*at);
    m_settingsRestored = true;
}

void Form1::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    if (m_blnLoaded && isVisible() && !onWayland())
        m_positionSaver->start();
}

bool Form1::onWayland()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

bool Form1::usablePosition(QPoint topLeft) const
{
    // The title bar's left part, where a user grabs the window, lies on one screen.
    const QRect grip(topLeft, QSize(std::min(width(), 100), 20));
    const auto screens = QGuiApplication::screens();
    return std::any_of(screens.begin(), screens.end(),
                       [&](const QScreen* screen) { return screen->availableGeometry().contains(grip); });
}

void Form1::Form_Unload()
{
    if (m_unloaded)
        return;
    m_unloaded = true;
    tmrVis->stop();
    tmrWait->stop();
    static_cast<DeviceBox*>(cboDev)->stopLevels();
    // The take's stop must not bring monitoring back.
    if (m_session) {
        m_session->stopMonitoring();
        if (m_session->isArmed())
            m_session->requestStop();
    }
    // Nobody is left to answer a box: what went wrong goes to the terminal and the system log.
    if (m_session && m_session->isRecording())
        logUnsaved(m_session->stop());
    // The session itself lives as long as the window: a close from inside a modal
    // window's loop returns into code that still uses it.
}

void Form1::logUnsaved(const TakeSummary& summary)
{
    if (summary.saved)
        return;
    const std::string text = "Tarvendo: " + summary.path + ": 文件未能完整保存: " + summary.reason;
    std::fprintf(stderr, "%s\n", text.c_str());
    ::syslog(LOG_ERR, "%s", text.c_str());
}

void Form1::stopOnSignals(StopSignals& stopSignals)
{
    auto* notifier = new QSocketNotifier(stopSignals.fd(), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this, &stopSignals] {
        stopSignals.take();
        // The take is complete when the window closes; whatever modal window is open
        // leaves its loop when the quit reaches it, and finds the session still there.
        m_quitOnClose = true;
        if (close())
            QCoreApplication::quit();
    });
}

void Form1::closeEvent(QCloseEvent* event)
{
    if (m_session && !m_unloaded && (m_session->isRecording() || m_session->isSaving())) {
        // What the stop would say goes to the log: nobody stays to read a box.
        m_closing = true;
        if (m_session->isRecording()) {
            m_session->stopMonitoring();
            m_session->requestStop(kStopGrace);
        }
        if (m_session->isSaving()) {
            if (std::exchange(m_closeAsked, true)) {
                // A second close: the take's record stays, and the next start mends the file.
                const std::string text = "Tarvendo: " + m_takePath.string() + ": 退出时录音文件尚未写完，下次启动时修复";
                std::fprintf(stderr, "%s\n", text.c_str());
                ::syslog(LOG_WARNING, "%s", text.c_str());
                std::_Exit(1);
            }
            sbar->showMessage("正在把录音写入磁盘，写完后窗口自动关闭。再次关闭将立即退出（下次启动时修复录音文件）。");
            event->ignore();
            return;
        }
    }
    Form_Unload();
    event->accept();
}

void Form1::wakeDisplay()
{
    if (!m_unloaded && !tmrVis->isActive())
        tmrVis->start();
}

void Form1::tmrVis_Timer()
{
    if (!m_session)
        return;
    const bool take = m_session->isRecording();
    const bool capturing = m_session->isCapturing();
    // Nothing on screen to draw on (minimised, unmapped): the texts alone, which the title
    // shows too, four times a second.
    const bool onScreen = windowHandle() && windowHandle()->isExposed();
    if (const int interval = onScreen ? kDisplayTickMs : kHiddenTickMs; tmrVis->interval() != interval)
        tmrVis->setInterval(interval); // restarts it: only when it changes
    const StatusTexts& texts =
        take ? (onScreen ? m_refresh->recordingTick(m_session->waveData(), channelCount(), m_takePath, m_session->recordedMs())
                         : m_refresh->recordingTexts(m_takePath, m_session->recordedMs()))
        : capturing && onScreen ? m_refresh->monitorTick(m_session->waveData(), channelCount())
                                : m_refresh->idleTick();
    if (frmSources->isVisible()) {
        for (int i = 0; i < 2; ++i) {
            const int level = capturing && m_session->sourceCount() == 2 ? m_session->sourcePeak(i) : 0;
            if (barSource[i]->value() != level)
                barSource[i]->setValue(level);
        }
    }
    // Only a text that changed reaches its panel; the bar keeps its layout while the number fits.
    if (texts.fileSize != m_shownTexts.fileSize) {
        m_shownTexts.fileSize = texts.fileSize;
        sbar->setPanelText(sbarPanel1, QString::fromStdString(texts.fileSize));
    }
    const bool lengthChanged = texts.length != m_shownTexts.length;
    if (lengthChanged) {
        m_shownTexts.length = texts.length;
        sbar->setPanelText(sbarPanel2, QString::fromStdString(texts.length));
    }
    // The title carries the length: it is built again only when the length or the activity moved.
    if (const TakeState now = m_session->state(); lengthChanged || now != m_tickedActivity) {
        m_tickedActivity = now;
        showState();
    }
    // Idle ticks draw nothing and the texts are shown: nothing to tick for until the next take.
    if (!take && !capturing)
        tmrVis->stop();
}

void Form1::showState()
{
    // The taskbar shows the title: what runs, and for how long.
    QString title = QStringLiteral("Tarvendo");
    QString state;
    const TakeState now = m_session ? m_session->state() : TakeState::Idle;
    if (isTake(now)) {
        const QString length = QString::fromStdString(FormatDuration(m_session->recordedMs()));
        if (now == TakeState::Paused) {
            state = "已暂停";
            title += " - 已暂停 " + length;
        } else if (now == TakeState::WaitingForSound) {
            state = "等待声音";
            title += " - 等待声音 " + length;
        } else {
            title += " - 录音中 " + length;
        }
    } else if (now == TakeState::Armed) {
        state = "等待 " + QString::fromStdString(countdownText(m_session->startsIn().value_or(std::chrono::milliseconds(0))));
        title += " - " + state;
    } else if (now == TakeState::Monitoring) {
        state = "监听中";
        title += " - " + state;
    }
    if (windowTitle() != title)
        setWindowTitle(title);
    if (sbarState->text() != state)
        sbarState->setText(state);
    sbarState->setVisible(!state.isEmpty());
}

void Form1::showTakeControls()
{
    const TakeState now = m_session->state();
    const bool busy = isTake(now) || now == TakeState::Armed;
    cmdDo->setText(now == TakeState::Armed ? "取消等待" : isTake(now) ? "停止录音" : "开始录音");
    cmdPause->setText(now == TakeState::Paused ? "继续" : "暂停");
    cmdPause->setEnabled(isTake(now));
    cmdTimed->setEnabled(!busy);
    EnableFrames(!busy);
}

void Form1::chkMonitor_Click()
{
    m_prefs->setMonitoring(chkMonitor->isChecked());
    if (chkMonitor->isChecked())
        startMonitor();
    else
        m_session->stopMonitoring();
    wakeDisplay();
    showState();
}

std::optional<int32_t> Form1::captureRate() const
{
    int32_t rate = 0;
    if (cboDev->currentIndex() < 0 || !RecordingSession::parseRate(cboSamplerate->currentText().toStdString(), rate))
        return std::nullopt;
    return rate;
}

void Form1::startMonitor()
{
    if (!m_session || m_unloaded || !chkMonitor->isChecked())
        return;
    // Without a device or a rate it waits for them: choosing one starts it.
    const std::optional<int32_t> rate = captureRate();
    if (!rate)
        return;
    const bool wasCapturing = m_session->isCapturing();
    const StartOutcome outcome = m_session->startMonitoring(*rate, channelCount());
    if (!outcome.ok()) {
        monitoringEnded(outcome.reason);
        return;
    }
    if (!wasCapturing)
        m_refresh->resetClips();
    hideSaved();
    wakeDisplay();
    showState();
}

void Form1::restartMonitor()
{
    if (!m_session || m_session->isRecording() || !chkMonitor->isChecked())
        return;
    m_session->stopMonitoring();
    startMonitor();
}

void Form1::monitoringEnded(const std::string& reason)
{
    {
        const QSignalBlocker quiet(chkMonitor);
        chkMonitor->setChecked(false);
    }
    sbar->showMessage("无法监听" + (reason.empty() ? QString() : "：" + QString::fromStdString(reason)), 5000);
    wakeDisplay();
    showState();
}

void Form1::cmdPause_Click()
{
    if (m_session->isPaused())
        m_session->resume();
    else
        m_session->pause();
    showTakeControls();
    showState();
}

void Form1::cmdTimed_Click()
{
    if (m_session->isRecording() || m_session->isArmed())
        return;
    VoiceStart levels;
    if (const auto stored = m_prefs->voiceStart())
        VoiceStart::parse(stored->toStdString(), levels);
    frmTimed dialog(m_timed, levels, this);
    if (dialog.exec() != QDialog::Accepted || m_unloaded)
        return;
    m_timed = dialog.chosen();
    const VoiceStart chosenLevels = dialog.voiceLevels();
    m_prefs->setVoiceStart(QString("%1,%2").arg(chosenLevels.thresholdDbfs).arg(chosenLevels.holdSeconds));
    TakePlan plan = planFromControls();
    if (m_timed.start == TimedTake::Start::After)
        plan.startAfter = m_timed.startAfter;
    else if (m_timed.start == TimedTake::Start::At)
        plan.startAt = m_timed.startAt;
    if (m_timed.stop == TimedTake::Stop::After)
        plan.stopAfterSeconds = double(m_timed.stopAfter.count());
    else if (m_timed.stop == TimedTake::Stop::At)
        plan.stopAt = m_timed.stopAt;
    plan.voice = m_timed.voice;
    beginTake(plan);
}

void Form1::sessionTick()
{
    const bool wasArmed = m_session->isArmed();
    const std::optional<std::chrono::milliseconds> next = m_session->tick();
    if (wasArmed && m_session->isRecording())
        takeStarted();
    else if (wasArmed && !m_session->isArmed())
        showTakeControls(); // it could not start: the notice follows
    if (next)
        tmrWait->start(int(next->count()));
    else
        tmrWait->stop();
    showState();
}

void Form1::startFailed(const StartOutcome& outcome)
{
    showTakeControls();
    showState();
    showRefusal(outcome);
}

void Form1::diskSlow(bool slow)
{
    if (slow)
        sbar->showMessage("磁盘写入缓慢：录音暂存在内存中，继续录音");
    else
        sbar->clearMessage();
}

void Form1::FillDevices()
{
    cboDev->setCurrentIndex(-1);
    RefreshDevices();
}

void Form1::RefreshDevices()
{
    if (!m_session || m_session->isRecording() || m_session->isArmed())
        return;
    const int old = cboDev->currentIndex();
    const std::string oldId = old >= 0 ? recorder().DeviceId(old) : std::string();
    const std::string oldKey = oldId.empty() ? cboDev->currentText().toStdString() : oldId;
    // The device the user chose, back after a server restart or a replug, is chosen again.
    const auto remembered = m_settingsRestored ? m_prefs->deviceId() : std::nullopt;
    const std::string chosenKey = remembered ? remembered->toStdString() : std::string();
    const int32_t count = recorder().DeviceCount(); // once: a frozen server answers each ask late
    int keep = -1;
    int chosen = -1;
    const QSignalBlocker quiet(cboDev);
    cboDev->clear();
    bool anySource = false;
    for (int32_t i = 0; i < count; ++i) {
        const QString name = QString::fromStdString(recorder().DeviceName(i));
        const std::string source = recorder().DeviceSource(i);
        cboDev->addItem(name);
        if (!source.empty()) {
            cboDev->setItemData(i, QString::fromStdString(source), DeviceLevelDelegate::SourceRole);
            anySource = true;
        }
        if (old >= 0 || !chosenKey.empty()) {
            const std::string key = DeviceChoice::rememberedName(recorder(), i);
            if (old >= 0 && keep < 0 && key == oldKey)
                keep = i;
            if (chosen < 0 && !chosenKey.empty() && key == chosenKey)
                chosen = i;
        }
    }
    const bool chosenAgain = keep < 0 && chosen >= 0;
    if (chosenAgain)
        keep = chosen;
    // The recorder follows its selection by id; the list shows the same one.
    cboDev->setCurrentIndex(keep);
    int widest = 0;
    for (int i = 0; i < cboDev->count(); ++i)
        widest = std::max(widest, cboDev->view()->fontMetrics().horizontalAdvance(cboDev->itemText(i)));
    cboDev->view()->setMinimumWidth(widest + 2 * cboDev->view()->frameWidth() + 24 +
                                    (anySource ? DeviceLevelDelegate::kReservedWidth : 0));
    cboDev->setToolTip(cboDev->currentText());
    if (chosenAgain) {
        cboRecLine->clear();
        showSources();
        m_session->stopMonitoring();
        if (m_session->selectDevice(keep))
            FillRecLines();
        startMonitor();
    } else if (old >= 0 && keep < 0) {
        cboRecLine->clear();
        m_session->stopMonitoring();
        m_session->selectDevice(-1);
        showState();
    }
    showSources();
}

void Form1::cboDev_Click()
{
    if (cboDev->currentIndex() >= 0)
        m_prefs->setDeviceId(QString::fromStdString(DeviceChoice::rememberedName(recorder(), cboDev->currentIndex())));
    cboRecLine->clear();
    // The running device is given up before another is chosen; monitoring follows the choice.
    m_session->stopMonitoring();
    if (cboDev->currentIndex() >= 0 && m_session->selectDevice(cboDev->currentIndex()))
        FillRecLines();
    else
        showExclamation(this, "Couldn't select device!");
    showSources();
    startMonitor();
}

int32_t Form1::deviceIndexOf(const QString& id)
{
    const int before = recorder().DeviceCount();
    const std::optional<int32_t> index = DeviceChoice::findRemembered(recorder(), id.toStdString());
    // A pair added for it: the list shows it too.
    if (index && recorder().DeviceCount() != before)
        RefreshDevices();
    return index.value_or(-1);
}

void Form1::cmdPair_Click()
{
    if (m_session->isRecording())
        return;
    RefreshDevices();
    frmPair::Choices inputs;
    frmPair::Choices monitors;
    for (int32_t i = 0; i < cboDev->count(); ++i) {
        const CaptureEngine::SourceKind kind = recorder().DeviceKind(i);
        if (kind == CaptureEngine::SourceKind::Input)
            inputs.emplace_back(recorder().DeviceName(i), recorder().DeviceId(i));
        else if (kind == CaptureEngine::SourceKind::Monitor)
            monitors.emplace_back(recorder().DeviceName(i), recorder().DeviceId(i));
    }
    if (inputs.empty() || monitors.empty()) {
        showExclamation(this, "需要声音服务器的一个输入和一个输出的监听。", kTitleHint);
        return;
    }
    frmPair dialog(inputs, monitors, this);
    if (dialog.exec() != QDialog::Accepted || m_unloaded)
        return;
    const int32_t index = deviceIndexOf(QString::fromStdString(dialog.chosenPairId()));
    if (index < 0) {
        showExclamation(this, "这两个来源不能一起录音。", kTitleHint);
        return;
    }
    cboDev->setCurrentIndex(index);
    cboDev_Click();
}

void Form1::showSources()
{
    const std::vector<std::string> names = recorder().SelectedSourceNames();
    const bool two = cboDev->currentIndex() >= 0 && names.size() == 2;
    if (two) {
        for (int i = 0; i < 2; ++i) {
            const QString name = QString::fromStdString(names[size_t(i)]);
            lblSource[i]->setText(lblSource[i]->fontMetrics().elidedText(name, Qt::ElideRight, lblSource[i]->width()));
            lblSource[i]->setToolTip(name);
        }
    }
    if (two == frmSources->isVisible())
        return;
    // The window grows by the row while a pair is chosen; the rest stays where it was.
    const int extra = two ? kSourcesHeight : 0;
    frmSources->setVisible(two);
    sbar->move(0, m_twips.pixels(kStatusBarTop + extra));
    setFixedSize(m_twips.pixels(kWindowWidth), sbar->geometry().bottom() + 1);
}

void Form1::sldSource_Scroll(int source)
{
    const int percent = sldSource[source]->value();
    m_session->setSourceGain(source, float(percent) / 100.0f);
    lblSourcePer[source]->setText(QString::number(percent) + "%");
    if (m_blnLoaded && m_settingsRestored)
        m_prefs->setSourceGainPercent(source, percent);
}

void Form1::sourceLost(const SourceLoss& loss)
{
    sbarSourceLost->setText("已丢失: " + QString::fromStdString(loss.name));
    sbarSourceLost->setToolTip(QString::fromStdString(loss.reason));
    sbarSourceLost->show();
}

void Form1::reportSourcesLost(const TakeSummary& summary)
{
    for (const SourceLoss& loss : summary.sourcesLost) {
        const std::vector<std::string>& names = m_session->sourceNames();
        QString text = QString("录音中“%1”在 %2 处丢失，").arg(QString::fromStdString(loss.name),
                                                           QString::fromStdString(FormatDuration(loss.atMs)));
        const QString other = names.size() == 2 ? QString::fromStdString(names[loss.source == 0 ? 1 : 0]) : QString();
        text += other.isEmpty() ? QString("之后只录了另一个来源。") : QString("之后只录了“%1”。").arg(other);
        showExclamation(this, text, kTitleHint);
    }
}

void Form1::FillRecLines()
{
    m_fillingLines = true;
    cboRecLine->clear();
    const int32_t count = recorder().MixerLineCount();
    for (int32_t i = 0; i < count; ++i)
        cboRecLine->addItem(QString::fromStdString(recorder().MixerLineName(i)));
    cboRecLine->setCurrentIndex(-1);
    m_fillingLines = false;
    // Selecting the current line acts as the user's choice; outside the list nothing is selected.
    const int32_t current = recorder().SelectedMixerLine();
    if (current >= 0 && current < count)
        cboRecLine->setCurrentIndex(current);
}

void Form1::cboRecLine_Click()
{
    if (cboRecLine->currentIndex() < 0)
        return;
    if (!recorder().SelectMixerLine(cboRecLine->currentIndex()))
        showExclamation(this, "Couldn't select mixer line!");
    else
        m_prefs->setLine(cboRecLine->currentText());
    const QSignalBlocker quiet(sldVol);
    sldVol->setValue(recorder().MixerLineVolume());
    sldVol_Scroll();
}

void Form1::sldVol_Scroll()
{
    const int value = sldVol->value();
    recorder().setMixerLineVolume(value);
    lblVolPer->setText(QString::number(volumePercentShown(value)) + "%");
    fitVolumeText();
}

bool Form1::eventFilter(QObject* watched, QEvent* event)
{
    if ((watched == picVUL || watched == picVUR) && event->type() == QEvent::MouseButtonPress && m_refresh)
        m_refresh->clearClip(watched == picVUL ? 0 : 1);
    if (watched == cboSamplerate->view()->viewport() && event->type() == QEvent::MouseButtonRelease)
        m_rateFromList = true;
    if (watched == cboSamplerate->view() && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Select)
            m_rateFromList = true;
    }
    if (watched == cboSamplerate->view() && event->type() == QEvent::Hide)
        QTimer::singleShot(0, this, [this] { m_rateFromList = false; });
    if (watched == cboSamplerate->lineEdit() && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const QString typed = key->text();
        if (key->key() == Qt::Key_Backspace || typed.isEmpty() || !typed.at(0).isPrint())
            return false; // backspace always, and keys that type nothing
        const bool digit = typed.size() == 1 && typed.at(0) >= '0' && typed.at(0) <= '9';
        return !digit || cboSamplerate->currentText().size() == 5;
    }
    return QWidget::eventFilter(watched, event);
}

void Form1::cmdSelFmt_Click()
{
    if (const FileType type = fileType(); type != FileType::Wav) {
        frmQuality choice(type, m_quality, this);
        if (choice.exec() == QDialog::Accepted && !m_unloaded) {
            m_quality = choice.chosen();
            m_prefs->setQuality(m_quality);
        }
        if (!m_unloaded)
            ShowFormatText();
        return;
    }
    const int32_t rate = cboSamplerate->currentText().toInt();
    if (encoder()->SelectFormat(rate, channelCount(), this, "选择声音输出格式") == EncoderWAV::kOk) {
        const auto block = encoder()->formatBlock();
        m_prefs->setFormat({QByteArray(reinterpret_cast<const char*>(block.data()), qsizetype(block.size())),
                            QString::fromStdString(encoder()->FormatTag()),
                            QString::fromStdString(encoder()->FormatID())});
    }
    ShowFormatText();
}

void Form1::cboSamplerate_Click()
{
    if (!m_blnLoaded)
        return;
    // The WAV format is chosen anew for the rate; the other types only say how they encode it.
    if (fileType() == FileType::Wav)
        cmdSelFmt_Click();
    else
        ShowFormatText();
    int32_t rate = 0;
    if (RecordingSession::parseRate(cboSamplerate->currentText().toStdString(), rate))
        effects().setSamplerate(rate);
}

void Form1::chkStereo_Click()
{
    if (!m_blnLoaded)
        return;
    if (fileType() == FileType::Wav)
        cmdSelFmt_Click();
    else
        ShowFormatText();
    effects().setChannels(channelCount());
}

void Form1::chkFX_Click(int Index)
{
    const int32_t bit = 1 << Index;
    const int32_t used = effects().EffectsUsed();
    effects().setEffectsUsed(chkFX[Index]->isChecked() ? (used | bit) : (used & ~bit));
    m_prefs->setEffectsUsed(effects().EffectsUsed());
}

void Form1::Command1_Click()
{
    if (!m_about)
        m_about = new About(this);
    m_about->show();
    m_about->raise();
}

void Form1::showStopped()
{
    wakeDisplay();
    showTakeControls();
    showState();
}

void Form1::takeEnded(const TakeSummary& summary)
{
    if (m_closing) {
        logUnsaved(summary);
        if (m_closeAsked && close() && m_quitOnClose)
            QCoreApplication::quit();
        return;
    }
    showStopped();
    if (summary.deviceStopFailed || summary.end == TakeEnd::Stopped || summary.end == TakeEnd::TimeUp) {
        if (summary.deviceStopFailed) {
            // The take has ended all the same; the reason (a device that stopped answering) follows.
            QString text = "此时无法停止录音!";
            if (!summary.reason.empty())
                text += "\n" + QString::fromStdString(summary.reason);
            showExclamation(this, text, kTitleHint);
        }
        if (!summary.saved) {
            QString text = "文件未能完整保存!";
            if (!summary.reason.empty())
                text += "\n" + QString::fromStdString(summary.reason);
            showExclamation(this, text, kTitleHint);
        }
    } else {
        showExclamation(this, endText(summary));
    }
    showSaved(summary);
    reportDropouts(summary);
    reportSourcesLost(summary);
}

QString Form1::endText(const TakeSummary& summary)
{
    QString text;
    switch (summary.end) {
    case TakeEnd::WriteFailed:
        text = "Write error (no disk space left?)!";
        break;
    case TakeEnd::SizeLimit:
        text = "文件已达到 WAV 格式的大小上限 (4 GB)，录音已停止。";
        break;
    case TakeEnd::CodecFailed:
        text = summary.saved ? "编码器出错，录音已停止。已转换的录音已保存。" : "编码器出错，录音已停止。";
        break;
    case TakeEnd::DeviceStopped:
        text = summary.saved ? "录音设备已停止工作，录音已结束，文件已保存。" : "录音设备已停止工作，录音已结束。";
        break;
    case TakeEnd::DiskTooSlow:
        text = summary.saved ? "磁盘写入太慢，录音已停止。已录下的内容都已保存。" : "磁盘写入太慢，录音已停止。";
        break;
    case TakeEnd::Stopped:
    case TakeEnd::TimeUp:
        break;
    }
    if (!summary.reason.empty())
        text += "\n(" + QString::fromStdString(summary.reason) + ")";
    if (!summary.saved)
        text += "\n文件未能完整保存。";
    return text;
}

void Form1::reportDropouts(const TakeSummary& summary)
{
    if (summary.dropouts.count <= 0)
        return;
    showExclamation(this,
                    QString("录音过程中丢失了 %1 次音频，共约 %2 毫秒。")
                        .arg(summary.dropouts.count)
                        .arg(summary.dropoutMs),
                    kTitleHint);
}

void Form1::dropoutsChanged(const CaptureEngine::Dropouts& dropouts)
{
    sbarDropouts->setText(QString("丢失: %1 次").arg(dropouts.count));
    sbarDropouts->show();
}

FileType Form1::fileType() const
{
    return fileTypeOfPath(txtFile->text().toStdString()).value_or(FileType::Wav);
}

void Form1::ShowFormatText()
{
    if (const FileType type = fileType(); type != FileType::Wav)
        txtWAVFmt->setText(QString::fromStdString(fileTypeText(type, m_quality, cboSamplerate->currentText().toInt())));
    else
        txtWAVFmt->setText(QString::fromStdString(encoder()->FormatTag()) + " - " +
                           QString::fromStdString(encoder()->FormatID()));
    // The family name matters most: show the text from its start, all of it on hover.
    txtWAVFmt->setCursorPosition(0);
    txtWAVFmt->setToolTip(txtWAVFmt->text());
}

void Form1::EnableFrames(bool enabled)
{
    frmOut->setEnabled(enabled);
    frmInp->setEnabled(enabled);
}

int16_t Form1::channelCount() const
{
    return chkStereo->isChecked() ? 2 : 1;
}

QString Form1::firstFolder()
{
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    return !music.isEmpty() && QFileInfo(music).isDir() ? music : QDir::homePath();
}

bool Form1::askReplace(const QString& path)
{
    const auto answer =
        QMessageBox::question(this, windowTitle(), QString("“%1”已存在。\n要替换它吗？").arg(QFileInfo(path).fileName()),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    return answer == QMessageBox::Yes;
}

void Form1::cmdBrowse_Click()
{
    // The WAV entry first and as it always was; then the files people share.
    static constexpr FileType kTypes[] = {FileType::Wav, FileType::Mp3, FileType::Flac, FileType::Opus};
    const QStringList filters = {
        QString::fromStdString(encoder()->Encoder_Description()) + " (*." +
            QString::fromStdString(encoder()->Encoder_Extension()) + ")",
        "MP3 文件 (*.mp3)", "FLAC 无损 (*.flac)", "Opus 文件 (*.opus)"};
    const FileType last = m_prefs->fileType().value_or(FileType::Wav);
    const QString suggested = QString(".") + fileTypeName(last);
    dlg->setDirectory(m_prefs->outputFolder().value_or(firstFolder()));
    dlg->selectFile("录音 " + QDateTime::currentDateTime().toString("yyyy-MM-dd HH-mm-ss") + suggested);
    // Qt's own dialog: the suggested name is selected, so typing replaces it.
    QTimer::singleShot(0, dlg, [this] {
        if (auto* name = dlg->findChild<QLineEdit*>("fileNameEdit")) {
            name->setFocus();
            name->selectAll();
        }
    });
    dlg->setNameFilters(filters);
    dlg->selectNameFilter(filters[int(std::find(std::begin(kTypes), std::end(kTypes), last) - std::begin(kTypes))]);
    if (dlg->exec() != QDialog::Accepted || dlg->selectedFiles().isEmpty() || m_unloaded)
        return;
    QString name = dlg->selectedFiles().constFirst();
    if (name.isEmpty())
        return;
    // A typed extension of a known type decides; anything else gets the chosen entry's.
    const auto chosenFilter = filters.indexOf(dlg->selectedNameFilter());
    FileType type = kTypes[chosenFilter < 0 ? 0 : chosenFilter];
    if (const auto typed = fileTypeOfPath(name.toStdString()))
        type = *typed;
    else
        name += QString(".") + fileTypeName(type);
    if (QFileInfo::exists(name) && (!askReplace(name) || m_unloaded))
        return;
    txtFile->setText(name);
    m_replaceAsked = name;
    m_prefs->setOutputFile(name);
    m_prefs->setFileType(type);
    ShowFormatText();
}

void Form1::cmdDo_Click()
{
    if (m_session->isArmed()) {
        m_session->requestStop(); // the wait is cancelled; the yes was for the planned take
        showTakeControls();
        showState();
    } else if (m_session->isRecording()) {
        m_session->requestStop(kStopGrace);
        showStopped();
        if (m_session->isSaving())
            sbar->showMessage("正在把录音写入磁盘…");
    } else {
        beginTake(planFromControls());
    }
}

TakePlan Form1::planFromControls() const
{
    TakePlan plan;
    plan.device = cboDev->currentIndex();
    plan.settings.outputPath = txtFile->text().toStdString();
    plan.settings.type = fileType();
    plan.settings.quality = m_quality;
    int32_t rate = 0;
    plan.settings.samplerateHz = RecordingSession::parseRate(cboSamplerate->currentText().toStdString(), rate) ? rate : 0;
    plan.settings.channels = channelCount();
    // The save dialog already asked about this file; a take recorded since then is asked about again.
    plan.settings.overwrite = m_replaceAsked == txtFile->text();
    return plan;
}

void Form1::beginTake(TakePlan plan)
{
    StartOutcome outcome = m_session->begin(plan);
    if (outcome.step == StartStep::OutputExists) {
        // Asked now, while the user is here, also for a take that starts later.
        if (!askReplace(txtFile->text()) || m_unloaded)
            return;
        plan.settings.overwrite = true;
        outcome = m_session->begin(plan);
    }
    m_replaceAsked.clear();
    if (!outcome.ok()) {
        showRefusal(outcome);
        return;
    }
    m_takePath = plan.settings.outputPath;
    if (m_session->isRecording())
        takeStarted();
    showTakeControls();
    sessionTick();
}

void Form1::takeStarted()
{
    sbarDropouts->hide();
    hideSaved();
    sbarSourceLost->hide();
    m_refresh->resetClips();
    if (!m_session->unmendableReason().empty())
        sbar->showMessage(QString::fromStdString(m_session->unmendableReason()), 10000);
    wakeDisplay();
    showTakeControls();
    showState();
}

void Form1::showRefusal(const StartOutcome& outcome)
{
    const QString reason = outcome.reason.empty() ? QString() : "\n" + QString::fromStdString(outcome.reason);
    switch (outcome.step) {
    case StartStep::Ok:
    case StartStep::AlreadyRecording:
        return;
    case StartStep::NoOutputFile:
        showExclamation(this, "没有指定输出文件!", kTitleHint);
        return;
    case StartStep::NoDevice:
        showExclamation(this, "没有选择硬件设备!", kTitleHint);
        return;
    case StartStep::BadRate:
        showExclamation(this, "无效的取样率!", kTitleHint);
        return;
    case StartStep::BadLength:
        showExclamation(this, "录音时长必须大于 0!", kTitleHint);
        return;
    case StartStep::StillSaving:
        showExclamation(this, "上一段录音还在写入磁盘，请稍候再开始。", kTitleHint);
        return;
    case StartStep::OutputExists:
        // Only a timed take meets this at its time: the file appeared during the wait.
        showExclamation(this, QString("“%1”已存在，定时录音没有开始。").arg(QFileInfo(txtFile->text()).fileName()), kTitleHint);
        return;
    case StartStep::DeviceFailed:
        showExclamation(this, "不能启动录音功能!" + reason, kTitleHint);
        return;
    case StartStep::OutputIsTerminal:
    case StartStep::OutputUnusable:
    case StartStep::EncoderFailed:
        showExclamation(this, "无法初始化编码器!" + reason, kTitleHint);
        return;
    }
}

void Form1::showSaved(const TakeSummary& summary)
{
    if (!summary.saved || m_unloaded)
        return;
    const QFileInfo file(QString::fromStdString(summary.path));
    const QString length = QString::fromStdString(FormatDuration(summary.durationMs));
    sbarSaved->setTake(file.fileName(), length);
    sbarSaved->setToolTip(file.absoluteFilePath() + "\n单击打开所在文件夹");
    sbarPanel1->hide();
    sbarPanel2->hide();
    sbarSaved->show();
    m_notifier->notify("录音已保存",
                       (file.fileName() + " (" + length + ")\n" + file.absolutePath()).toHtmlEscaped());
}

void Form1::hideSaved()
{
    if (sbarSaved->isHidden())
        return;
    sbarSaved->hide();
    sbarPanel1->show();
    sbarPanel2->show();
}

void Form1::openOnDesktop(const QString& path, const QString& noProgram)
{
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        showExclamation(this, noProgram + "\n" + path, kTitleHint);
}

} // namespace tarvendo
