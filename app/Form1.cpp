#include "Form1.h"

#include "QualityDialog.h"

#include "About.h"
#include "CutTakesNotice.h"
#include "DesktopNotifier.h"
#include "DeviceLevelDelegate.h"
#include "MessageBox.h"
#include "PairDialog.h"
#include "PictureBox.h"
#include "Preferences.h"
#include "acm/FormatCatalogue.h"
#include "Twips.h"
#include "chooser/FormatChooserDialog.h"
#include "frmFXOpts.h"
#include "WaveInRecorder.h"
#include "pulse/PulsePeakMeter.h"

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
// The take's own row (monitoring, pause, timed takes) sits between the effects and the status bar.
constexpr int kTakeRowTop = 6000;
constexpr int kStatusBarTop = 6390;
constexpr int kWindowWidth = 5430;
constexpr int kWindowHeight = kStatusBarTop + 240;
// The per-source row of a pair goes between the take's row and the status bar.
constexpr int kSourceRowHeight = 300;
constexpr int kSourcesHeight = 2 * kSourceRowHeight;
// Typing a rate gives a valid one at each digit: monitoring follows once the typing rests.
constexpr int kMonitorRestartMs = 400;
// A timed take opens its device this long before its time, writing nothing: opening takes
// a good part of a second with some servers, and a take that runs on from monitoring
// begins on the buffer it is started in.
constexpr auto kDeviceLead = std::chrono::seconds(1);

template <typename W>
W* place(QWidget* parent, const char* name, QRect geometry)
{
    auto* widget = new W(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(geometry);
    return widget;
}

// A label is at least as wide as its text: a wide face would lose its last letters.
QLabel* label(QWidget* parent, const char* name, const QString& text, QRect geometry)
{
    auto* l = place<QLabel>(parent, name, geometry);
    l->setText(text);
    l->resize(std::max(l->width(), l->sizeHint().width()), l->height());
    return l;
}


// The device list, rebuilt each time it opens: a sound server that started
// after the program, or a device plugged in meanwhile, is there when the user looks.
// While it is open each source the server serves shows its live level, so the user
// sees which input hears them.
class DeviceBox : public QComboBox {
public:
    explicit DeviceBox(QWidget* parent) : QComboBox(parent), m_levelTimer(new QTimer(this))
    {
        view()->setItemDelegate(new DeviceLevelDelegate(view()->itemDelegate(), view()));
        m_levelTimer->setObjectName("tmrDeviceLevels");
        m_levelTimer->setInterval(100);
        connect(m_levelTimer, &QTimer::timeout, this, [this] { showLevels(); });
    }
    std::function<void()> beforePopup;
    void showPopup() override
    {
        if (beforePopup)
            beforePopup();
        QComboBox::showPopup();
        const std::vector<std::string> sources = listedSources();
        if (!sources.empty() && m_meter.start(sources))
            m_levelTimer->start();
    }
    void hidePopup() override
    {
        stopLevels();
        QComboBox::hidePopup();
    }
    void stopLevels()
    {
        m_levelTimer->stop();
        m_meter.stop();
        for (int i = 0; i < count(); ++i)
            setItemData(i, QVariant(), DeviceLevelDelegate::LevelRole);
    }

private:
    std::vector<std::string> listedSources() const
    {
        std::vector<std::string> sources;
        for (int i = 0; i < count(); ++i) {
            const QVariant source = itemData(i, DeviceLevelDelegate::SourceRole);
            if (source.isValid())
                sources.push_back(source.toString().toStdString());
        }
        return sources;
    }
    void showLevels()
    {
        // However the list closed, its streams end with it.
        if (!view()->isVisible()) {
            stopLevels();
            return;
        }
        // Rebuilt while open: the sources now listed.
        if (const auto sources = listedSources(); sources != m_meter.sources() && !m_meter.start(sources)) {
            stopLevels();
            return;
        }
        for (int i = 0; i < count(); ++i) {
            const QVariant source = itemData(i, DeviceLevelDelegate::SourceRole);
            const auto level = source.isValid() ? m_meter.level(source.toString().toStdString()) : std::nullopt;
            setItemData(i, level ? QVariant(*level) : QVariant(), DeviceLevelDelegate::LevelRole);
        }
    }

    platform::pulse::PulsePeakMeter m_meter;
    QTimer* m_levelTimer;
};

// The format box in the button colour, as a box the user does not type into.
const char* const kFormatBoxStyle = "background-color: palette(button);";

// The spectrum and waveform boxes: black, cleared with a solid black fill.
PictureBox* blackBox(QWidget* parent, const char* name, QRect geometry)
{
    auto* box = place<PictureBox>(parent, name, geometry);
    box->setBackColor(0x000000);
    box->setFillColor(0x000000);
    box->setFillSolid(true);
    return box;
}

} // namespace

// The last saved take: "已保存: NAME (LENGTH)", the name shortened in its middle to fit
// the bar. A click opens its folder.
class SavedTakeLabel : public QLabel {
public:
    explicit SavedTakeLabel(QWidget* parent) : QLabel(parent)
    {
        setCursor(Qt::PointingHandCursor);
        // It takes the room of the panels it stands in for; the name is fitted into that.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    std::function<void()> clicked;
    void setTake(const QString& fileName, const QString& length)
    {
        m_fileName = fileName;
        m_length = length;
        fit();
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        fit();
    }
    void changeEvent(QEvent* event) override
    {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::FontChange)
            fit();
    }
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton)
            event->accept();
        else
            QLabel::mousePressEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && clicked)
            clicked();
        else
            QLabel::mouseReleaseEvent(event);
    }

private:
    void fit()
    {
        const QString before = QStringLiteral("已保存: ");
        const QString after = " (" + m_length + ")";
        const int roomPx = contentsRect().width() - fontMetrics().horizontalAdvance(before + after);
        setText(before + fontMetrics().elidedText(m_fileName, Qt::ElideMiddle, std::max(roomPx, 0)) + after);
    }

    QString m_fileName;
    QString m_length;
};

Form1::Form1(std::unique_ptr<CaptureEngine> engine, platform::FormatChooser chooser, QWidget* parent)
    : QWidget(parent), m_engine(std::move(engine)), m_chooser(std::move(chooser))
{
    setObjectName("Form1");
    setWindowTitle("Tarvendo");
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    m_twips = Twips::forWindow(QSize(kWindowWidth, kWindowHeight), screen());
    setFont(m_twips.font(desktopSansFamilies(), Twips::kTablePoints));
    buildControls();
    // The window ends with its status bar, which may be taller than the table's.
    setFixedSize(m_twips.pixels(kWindowWidth), sbar->geometry().bottom() + 1);
    Form_Load();
}

Form1::~Form1()
{
    Form_Unload();
}

void Form1::buildControls()
{
    frmInp = place<QGroupBox>(this, "frmInp", m_twips.rect(120, 150, 5190, 1665));
    frmInp->setTitle("输入");
    lblDev = label(frmInp, "lblDev", "设备:", m_twips.rect(375, 345, 765, 240));
    auto* devices = place<DeviceBox>(frmInp, "cboDev", m_twips.rect(1125, 300, 3615, 315));
    devices->beforePopup = [this] { RefreshDevices(); };
    cboDev = devices;
    // Names are shown whole in the open list, however narrow the closed box.
    cboDev->view()->setTextElideMode(Qt::ElideNone);
    cmdPair = place<QPushButton>(frmInp, "cmdPair", m_twips.rect(4770, 300, 315, 315));
    cmdPair->setText("+");
    cmdPair->setToolTip("同时录两个来源（麦克风和电脑声音）...");
    lblLine = label(frmInp, "lblLine", "线路:", m_twips.rect(375, 735, 615, 240));
    lblVol = label(frmInp, "lblVol", "声音:", m_twips.rect(375, 1125, 690, 240));
    lblVolPer = label(frmInp, "lblVolPer", "100%", m_twips.rect(4245, 1125, 435, 195));
    lblVolPer->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    // Children of the window, over the input frame, so they stay usable while it is disabled.
    cboRecLine = place<QComboBox>(this, "cboRecLine", m_twips.rect(1245, 845, 3615, 315));
    sldVol = place<QSlider>(this, "sldVol", m_twips.rect(1245, 1250, 3090, 345));
    sldVol->setOrientation(Qt::Horizontal);
    sldVol->setRange(0, 65535);
    sldVol->setSingleStep(1);
    sldVol->setPageStep(2000);
    fitVolumeText();

    frmOut = place<QGroupBox>(this, "frmOut", m_twips.rect(120, 1950, 5190, 1665));
    frmOut->setTitle("输出");
    picOutXP = place<QWidget>(frmOut, "picOutXP", m_twips.rect(75, 225, 5040, 1365));
    txtFile = place<QLineEdit>(picOutXP, "txtFile", m_twips.rect(150, 75, 4290, 285));
    txtFile->setReadOnly(true);
    cmdBrowse = place<QPushButton>(picOutXP, "cmdBrowse", m_twips.rect(4500, 75, 465, 285));
    cmdBrowse->setText("...");
    lblSamplerate = label(picOutXP, "lblSamplerate", "取样:", m_twips.rect(150, 510, 420, 195));
    cboSamplerate = place<QComboBox>(picOutXP, "cboSamplerate", m_twips.rect(1200, 450, 1290, 315));
    cboSamplerate->setEditable(true);
    cboSamplerate->setInsertPolicy(QComboBox::NoInsert);
    // A typed number is that number: "1" must not become "11025" when the box loses focus.
    cboSamplerate->setCompleter(nullptr);
    cboSamplerate->addItems({"44100", "22050", "11025", "8000"});
    chkStereo = place<QCheckBox>(picOutXP, "chkStereo", m_twips.rect(2625, 495, 1365, 240));
    chkStereo->setText("立体声");
    lblWAVFmt = label(picOutXP, "lblWAVFmt", "WAV 格式:", m_twips.rect(150, 930, 810, 195));
    txtWAVFmt = place<QLineEdit>(picOutXP, "txtWAVFmt", m_twips.rect(1200, 900, 3240, 285));
    txtWAVFmt->setReadOnly(true);
    txtWAVFmt->setStyleSheet(kFormatBoxStyle);
    cmdSelFmt = place<QPushButton>(picOutXP, "cmdSelFmt", m_twips.rect(4500, 900, 465, 285));
    cmdSelFmt->setText("...");

    picFreq = blackBox(this, "picFreq", m_twips.rect(233, 3825, 1545, 325));
    picAmpl = blackBox(this, "picAmpl", m_twips.rect(1883, 3825, 1545, 325));
    cmdDo = place<QPushButton>(this, "cmdDo", m_twips.rect(3683, 3825, 1515, 315));
    cmdDo->setText("开始录音");
    cmdDo->setFont(m_twips.font(songTiFamilies(), 9));
    lblVUchL = label(this, "lblVUchL", "左声道:", m_twips.rect(270, 4350, 600, 195));
    picVUL = place<PictureBox>(this, "picVUL", m_twips.rect(1470, 4350, 3690, 195));
    lblVUchR = label(this, "lblVUchR", "右声道:", m_twips.rect(270, 4575, 600, 195));
    picVUR = place<PictureBox>(this, "picVUR", m_twips.rect(1470, 4575, 3690, 195));

    frmEffects = place<QGroupBox>(this, "frmEffects", m_twips.rect(233, 4950, 4965, 990));
    frmEffects->setTitle("特效/滤镜");
    const struct {
        const char* name;
        const char* caption;
        QRect geometry;
    } fx[4] = {{"chkFX(0)", "回声", m_twips.rect(300, 300, 1215, 240)},
               {"chkFX(1)", "周相移动", m_twips.rect(300, 600, 1215, 240)},
               {"chkFX(2)", "放大器", m_twips.rect(1650, 300, 1215, 240)},
               {"chkFX(3)", "均衡器", m_twips.rect(1650, 600, 1215, 240)}};
    for (int i = 0; i < 4; ++i) {
        chkFX[i] = place<QCheckBox>(frmEffects, fx[i].name, fx[i].geometry);
        chkFX[i]->setText(QString::fromUtf8(fx[i].caption));
    }
    cmdFXOpts = place<QPushButton>(frmEffects, "cmdFXOpts", m_twips.rect(3525, 300, 1215, 315));
    cmdFXOpts->setText("设置");
    cmdFXOpts->setFont(m_twips.font(songTiFamilies(), 9));
    Command1 = place<QPushButton>(this, "Command1", m_twips.rect(3840, 5640, 1215, 255));
    Command1->setText("关于");

    chkMonitor = place<QCheckBox>(this, "chkMonitor", m_twips.rect(270, kTakeRowTop + 38, 1500, 240));
    chkMonitor->setText("监听");
    chkMonitor->setToolTip("录音前显示输入电平 (Ctrl+M)");
    cmdPause = place<QPushButton>(this, "cmdPause", m_twips.rect(2093, kTakeRowTop, 1335, 315));
    cmdPause->setText("暂停");
    cmdPause->setToolTip("暂停或继续录音 (Ctrl+P)");
    cmdPause->setEnabled(false);
    cmdTimed = place<QPushButton>(this, "cmdTimed", m_twips.rect(3683, kTakeRowTop, 1515, 315));
    cmdTimed->setText("定时录音...");

    frmSources = place<QWidget>(this, "frmSources", m_twips.rect(0, kStatusBarTop, kWindowWidth, kSourcesHeight));
    for (int i = 0; i < 2; ++i) {
        const int top = i * kSourceRowHeight + 30;
        const QByteArray index = "(" + QByteArray::number(i) + ")";
        lblSource[i] = label(frmSources, QByteArray("lblSource" + index).constData(), QString(), m_twips.rect(270, top, 1140, 240));
        barSource[i] = place<QProgressBar>(frmSources, QByteArray("barSource" + index).constData(), m_twips.rect(1470, top + 30, 1800, 180));
        barSource[i]->setRange(0, 32768);
        barSource[i]->setTextVisible(false);
        sldSource[i] = place<QSlider>(frmSources, QByteArray("sldSource" + index).constData(), m_twips.rect(3390, top, 1350, 240));
        sldSource[i]->setOrientation(Qt::Horizontal);
        sldSource[i]->setRange(0, 400);
        sldSource[i]->setPageStep(10);
        sldSource[i]->setValue(100);
        sldSource[i]->setToolTip("这个来源在录音中的音量");
        lblSourcePer[i] = label(frmSources, QByteArray("lblSourcePer" + index).constData(), "100%", m_twips.rect(4770, top, 480, 240));
        lblSourcePer[i]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        connect(sldSource[i], &QSlider::valueChanged, this, [this, i] { sldSource_Scroll(i); });
    }
    frmSources->hide();

    sbar = place<StatusBar>(this, "sbar", m_twips.rect(0, kStatusBarTop, kWindowWidth, 240));
    sbar->setSizeGripEnabled(false);
    sbarPanel1 = new QLabel("文件大小: 0 字节", sbar);
    sbarPanel1->setObjectName("sbarPanel1");
    sbarPanel2 = new QLabel("长度: 0:00", sbar);
    sbarPanel2->setObjectName("sbarPanel2");
    sbar->addPanel(sbarPanel1, 1);
    sbar->addPanel(sbarPanel2, 1);
    sbarDropouts = new QLabel(sbar);
    sbarDropouts->setObjectName("sbarDropouts");
    sbar->addWidget(sbarDropouts);
    sbarDropouts->hide();
    sbarSourceLost = new QLabel(sbar);
    sbarSourceLost->setObjectName("sbarSourceLost");
    sbar->addWidget(sbarSourceLost);
    sbarSourceLost->hide();
    sbarState = new QLabel(sbar);
    sbarState->setObjectName("sbarState");
    sbarState->setContentsMargins(0, 0, m_twips.pixels(60), 0);
    sbar->addWidget(sbarState);
    sbarState->hide();
    sbarSaved = new SavedTakeLabel(sbar);
    sbarSaved->setObjectName("sbarSaved");
    sbar->insertWidget(0, sbarSaved, 2);
    sbarSaved->hide();
    sbarSaved->clicked = [this] {
        openOnDesktop(QFileInfo(QString::fromStdString(m_takePath.string())).absolutePath(),
                      "没有找到可以打开文件夹的程序。");
    };
    m_notifier = new platform::DesktopNotifier(this);
    m_notifier->setObjectName("m_notifier");
    // Qt's status bar needs a few pixels more around its line of text than the table's bar
    // has, or the descenders are cut ("Bytes" lost the tail of its y): as tall as its text,
    // and a table pixel more for faces whose descenders reach below their line at 2x.
    sbar->resize(sbar->width(), std::max(sbar->height(), sbar->minimumSizeHint().height() + m_twips.pixels(15)));

    tmrVis = new QTimer(this);
    tmrVis->setObjectName("tmrVis");
    tmrVis->setInterval(25);
    tmrWait = new QTimer(this);
    tmrWait->setObjectName("tmrWait");
    tmrWait->setTimerType(Qt::PreciseTimer);

    dlg = new QFileDialog(this);
    dlg->setObjectName("dlg");
    // Overwriting is asked about once the final name (with ".wav") is known.
    dlg->setOption(QFileDialog::DontConfirmOverwrite);
    dlg->setAcceptMode(QFileDialog::AcceptSave);
    dlg->setFileMode(QFileDialog::AnyFile);

    cboRecLine->raise();
    sldVol->raise();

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
    connect(tmrWait, &QTimer::timeout, this, &Form1::waitTick);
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

void Form1::fitVolumeText()
{
    const int right = m_twips.rect(4245, 1125, 435, 195).right();
    const int sliderEnd = frmInp->mapFrom(this, sldVol->geometry().topRight()).x();
    lblVolPer->adjustSize();
    lblVolPer->move(std::max(right - lblVolPer->width() + 1, sliderEnd + 1 + m_twips.pixels(15)), lblVolPer->y());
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
        bool found = false;
        for (int i = 0; i < cboDev->count() && !found; ++i) {
            const std::string stable = recorder().DeviceId(i);
            if (QString::fromStdString(stable.empty() ? recorder().DeviceName(i) : stable) == *id) {
                cboDev->setCurrentIndex(i);
                cboDev_Click();
                found = true;
            }
        }
        // A pair chosen through the dialog is added to the list again.
        if (const int32_t pair = found ? -1 : deviceIndexOf(*id); pair >= 0) {
            cboDev->setCurrentIndex(pair);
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
    m_startAt.reset();
    static_cast<DeviceBox*>(cboDev)->stopLevels();
    // The take's stop must not bring monitoring back.
    if (m_session)
        m_session->stopMonitoring();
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
        // The take is complete when close() returns; whatever modal window is open
        // leaves its loop when the quit reaches it, and finds the session still there.
        close();
        QCoreApplication::quit();
    });
}

void Form1::closeEvent(QCloseEvent* event)
{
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
    const StatusTexts& texts = take        ? m_refresh->recordingTick(m_session->waveData(), channelCount(), m_takePath,
                                                                      m_session->recordedMs())
                               : capturing ? m_refresh->monitorTick(m_session->waveData(), channelCount())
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
    // A timed take ends at its length (the file holds exactly that) or at its clock time.
    if (take && (m_session->reachedFrameLimit() || (m_stopAt && std::chrono::system_clock::now() >= *m_stopAt))) {
        stopSequence();
        return;
    }
    // The title carries the length: it is built again only when the length or the activity moved.
    if (const Activity now = activity(); lengthChanged || now != m_tickedActivity) {
        m_tickedActivity = now;
        showState();
    }
    // Idle ticks draw nothing and the texts are shown: nothing to tick for until the next take.
    if (!take && !capturing)
        tmrVis->stop();
}

Form1::Activity Form1::activity() const
{
    if (!m_session)
        return Activity::Idle;
    if (m_session->isRecording())
        return m_session->isPaused()          ? Activity::Paused
               : m_session->waitingForSound() ? Activity::WaitingForSound
                                              : Activity::Recording;
    return m_session->isMonitoring() && m_session->isCapturing() ? Activity::Monitoring : Activity::Idle;
}

void Form1::showState()
{
    // The taskbar shows the title: what runs, and for how long.
    QString title = QStringLiteral("Tarvendo");
    QString state;
    const Activity now = activity();
    if (now == Activity::Paused || now == Activity::WaitingForSound || now == Activity::Recording) {
        const QString length = QString::fromStdString(FormatDuration(m_session->recordedMs()));
        if (now == Activity::Paused) {
            state = "已暂停";
            title += " - 已暂停 " + length;
        } else if (now == Activity::WaitingForSound) {
            state = "等待声音";
            title += " - 等待声音 " + length;
        } else {
            title += " - 录音中 " + length;
        }
    } else if (m_startAt) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*m_startAt -
                                                                                std::chrono::system_clock::now());
        state = "等待 " + QString::fromStdString(countdownText(left));
        title += " - " + state;
    } else if (now == Activity::Monitoring) {
        state = "监听中";
        title += " - " + state;
    }
    if (windowTitle() != title)
        setWindowTitle(title);
    if (sbarState->text() != state)
        sbarState->setText(state);
    sbarState->setVisible(!state.isEmpty());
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
    if (!m_session->isRecording())
        return;
    if (m_session->isPaused()) {
        m_session->resume();
        cmdPause->setText("暂停");
    } else {
        m_session->pause();
        cmdPause->setText("继续");
    }
    showState();
}

void Form1::cmdTimed_Click()
{
    if (m_session->isRecording() || waiting())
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
    if (m_timed.stop == TimedTake::Stop::After && m_timed.stopAfter.count() <= 0) {
        showExclamation(this, "录音时长必须大于 0!", kTitleHint);
        return;
    }
    m_stopAfter = m_timed.stop == TimedTake::Stop::After ? std::optional(m_timed.stopAfter) : std::nullopt;
    m_stopAtClock = m_timed.stop == TimedTake::Stop::At ? std::optional(m_timed.stopAt) : std::nullopt;
    m_session->setVoiceStart(m_timed.voice);
    if (m_timed.start == TimedTake::Start::Now) {
        startSequence();
        return;
    }
    // Asked now, while the user is here: at its time a question would hold the take
    // back until someone came to answer it.
    if (!confirmUnattendedStart()) {
        forgetPlan();
        return;
    }
    const auto now = std::chrono::system_clock::now();
    m_startAt = m_timed.start == TimedTake::Start::After ? now + m_timed.startAfter
                                                          : nextOccurrence(m_timed.startAt, now);
    cmdDo->setText("取消等待");
    cmdTimed->setEnabled(false);
    EnableFrames(false);
    tmrWait->start(250);
    waitTick();
}

void Form1::waitTick()
{
    if (!m_startAt) {
        tmrWait->stop();
        return;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*m_startAt - std::chrono::system_clock::now());
    if (left.count() <= 0) {
        endWait();
        startSequence();
        endDeviceLead();
        showState();
        return;
    }
    if (left <= kDeviceLead && !m_session->isCapturing()) {
        // A device that refuses now is reported by the start itself, at its time.
        if (const std::optional<int32_t> rate = captureRate())
            m_deviceLead = m_session->startMonitoring(*rate, channelCount()).ok();
    }
    // The last stretch on one precise timer: the take starts within a buffer of its time.
    tmrWait->start(left.count() < 300 ? int(left.count()) : 250);
    showState();
}

void Form1::endDeviceLead()
{
    // The take runs on from the device; without the user's monitoring nothing comes back after it.
    if (std::exchange(m_deviceLead, false) && !chkMonitor->isChecked())
        m_session->stopMonitoring();
}

void Form1::endWait()
{
    m_startAt.reset();
    tmrWait->stop();
    cmdDo->setText("开始录音");
    cmdTimed->setEnabled(true);
    EnableFrames(true);
}

void Form1::forgetPlan()
{
    m_stopAfter.reset();
    m_stopAtClock.reset();
    m_session->setVoiceStart(std::nullopt);
}

void Form1::cancelWait()
{
    // The yes was for the planned take; a start by hand asks again.
    if (std::exchange(m_replaceForPlan, false))
        m_replaceAsked.clear();
    endDeviceLead();
    endWait();
    forgetPlan();
    showState();
}

void Form1::FillDevices()
{
    cboDev->setCurrentIndex(-1);
    RefreshDevices();
}

void Form1::RefreshDevices()
{
    if (!m_session || m_session->isRecording())
        return;
    const int old = cboDev->currentIndex();
    const QString oldName = cboDev->currentText();
    const std::string oldId = old >= 0 ? recorder().DeviceId(old) : std::string();
    const int32_t count = recorder().DeviceCount();
    int keep = -1;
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
        if (old >= 0 && keep < 0 && (oldId.empty() ? name == oldName : recorder().DeviceId(i) == oldId))
            keep = i;
    }
    // The device the user chose, back after a server restart or a replug, is chosen again.
    bool chosenAgain = false;
    if (keep < 0 && m_settingsRestored) {
        if (const auto chosen = m_prefs->deviceId()) {
            for (int32_t i = 0; i < count && keep < 0; ++i) {
                const std::string stable = recorder().DeviceId(i);
                if (!stable.empty() && QString::fromStdString(stable) == *chosen)
                    keep = i;
            }
            chosenAgain = keep >= 0;
        }
    }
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
        if (recorder().SelectDevice(keep))
            FillRecLines();
        startMonitor();
    } else if (old >= 0 && keep < 0) {
        cboRecLine->clear();
        m_session->stopMonitoring();
        showState();
    }
    showSources();
}

void Form1::cboDev_Click()
{
    if (cboDev->currentIndex() >= 0) {
        const std::string id = recorder().DeviceId(cboDev->currentIndex());
        m_prefs->setDeviceId(id.empty() ? cboDev->currentText() : QString::fromStdString(id));
    }
    cboRecLine->clear();
    // The running device is given up before another is chosen; monitoring follows the choice.
    m_session->stopMonitoring();
    if (recorder().SelectDevice(cboDev->currentIndex()))
        FillRecLines();
    else
        showExclamation(this, "Couldn't select device!");
    showSources();
    startMonitor();
}

int32_t Form1::deviceIndexOf(const QString& id)
{
    if (!id.contains('+'))
        return -1;
    const int32_t added = recorder().AddDevicePair(id.toStdString());
    if (added < 0)
        return -1;
    RefreshDevices();
    for (int i = 0; i < cboDev->count(); ++i) {
        if (QString::fromStdString(recorder().DeviceId(i)) == id)
            return i;
    }
    return -1;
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
    lblVolPer->setText(QString::number(static_cast<int>(double(value) / sldVol->maximum() * 100)) + "%");
    fitVolumeText();
}

// A style sheet reads "palette(button)" once, when it is applied: a new desktop
// palette applies the format box's again.
void Form1::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange && txtWAVFmt) {
        txtWAVFmt->setStyleSheet(QString());
        txtWAVFmt->setStyleSheet(kFormatBoxStyle);
    }
    QWidget::changeEvent(event);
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
    m_stopAt.reset();
    // A timed or sound-started plan was for its one take.
    forgetPlan();
    cmdDo->setText("开始录音");
    cmdPause->setText("暂停");
    cmdPause->setEnabled(false);
    cmdTimed->setEnabled(true);
    EnableFrames(true);
    showState();
}

void Form1::takeEnded(const TakeSummary& summary)
{
    showStopped();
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
    case TakeEnd::Stopped:
        break;
    }
    if (!summary.reason.empty())
        text += "\n(" + QString::fromStdString(summary.reason) + ")";
    if (!summary.saved)
        text += "\n文件未能完整保存。";
    showSaved(summary);
    showExclamation(this, text);
    reportDropouts(summary);
    reportSourcesLost(summary);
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

bool Form1::takeInputsReady(int32_t& rate)
{
    if (txtFile->text().isEmpty()) {
        showExclamation(this, "没有指定输出文件!", kTitleHint);
        return false;
    }
    if (cboDev->currentIndex() == -1) {
        showExclamation(this, "没有选择硬件设备!", kTitleHint);
        return false;
    }
    if (!RecordingSession::parseRate(cboSamplerate->currentText().toStdString(), rate)) {
        showExclamation(this, "无效的取样率!", kTitleHint);
        return false;
    }
    return true;
}

bool Form1::confirmUnattendedStart()
{
    int32_t rate = 0;
    if (!takeInputsReady(rate) || m_unloaded)
        return false;
    const QString path = txtFile->text();
    if (m_replaceAsked == path || !QFileInfo::exists(path))
        return true;
    if (!askReplace(path) || m_unloaded)
        return false;
    m_replaceAsked = path;
    m_replaceForPlan = true;
    return true;
}

void Form1::cmdDo_Click()
{
    if (waiting())
        cancelWait();
    else if (m_session->isRecording())
        stopSequence();
    else
        startSequence();
}

void Form1::startSequence()
{
    // A timed or sound-started plan is for this take alone, whether it starts or not.
    const std::optional<std::chrono::seconds> stopAfter = std::exchange(m_stopAfter, std::nullopt);
    const std::optional<ClockTime> stopAtClock = std::exchange(m_stopAtClock, std::nullopt);
    struct ForgetVoice {
        RecordingSession& session;
        ~ForgetVoice()
        {
            if (!session.isRecording())
                session.setVoiceStart(std::nullopt);
        }
    } forgetVoice{*m_session};
    TakeSettings settings;
    if (!takeInputsReady(settings.samplerateHz))
        return;
    settings.channels = channelCount();
    settings.outputPath = txtFile->text().toStdString();
    settings.type = fileType();
    settings.quality = m_quality;
    // The dialog already asked about this file; a take recorded since then is asked about again.
    settings.overwrite = m_replaceAsked == txtFile->text();
    m_replaceAsked.clear();
    m_replaceForPlan = false;
    if (stopAfter)
        settings.frameLimit = int64_t(stopAfter->count()) * settings.samplerateHz;

    StartOutcome outcome = m_session->start(settings);
    if (outcome.step == StartStep::OutputExists) {
        if (!askReplace(txtFile->text()) || m_unloaded)
            return;
        settings.overwrite = true;
        outcome = m_session->start(settings);
    }
    switch (outcome.step) {
    case StartStep::Ok:
        break;
    case StartStep::DeviceFailed: {
        QString text = "不能启动录音功能!";
        if (!outcome.reason.empty())
            text += "\n" + QString::fromStdString(outcome.reason);
        showExclamation(this, text, kTitleHint);
        return;
    }
    case StartStep::BadRate:
        showExclamation(this, "无效的取样率!", kTitleHint);
        return;
    default: {
        QString text = "无法初始化编码器!";
        if (!outcome.reason.empty())
            text += "\n" + QString::fromStdString(outcome.reason);
        showExclamation(this, text, kTitleHint);
        return;
    }
    }
    sbarDropouts->hide();
    hideSaved();
    sbarSourceLost->hide();
    m_refresh->resetClips();
    if (!m_session->unmendableReason().empty())
        sbar->showMessage(QString::fromStdString(m_session->unmendableReason()), 10000);
    m_takePath = settings.outputPath;
    if (stopAtClock)
        m_stopAt = nextOccurrence(*stopAtClock, std::chrono::system_clock::now());
    wakeDisplay();
    cmdDo->setText("停止录音");
    cmdPause->setEnabled(true);
    cmdTimed->setEnabled(false);
    EnableFrames(false);
    showState();
}

void Form1::stopSequence()
{
    const TakeSummary summary = m_session->stop();
    showStopped();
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
    showSaved(summary);
    reportDropouts(summary);
    reportSourcesLost(summary);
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
