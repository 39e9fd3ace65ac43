// The window's controls as the twips table places them: each frame's names, texts,
// geometry and creation order (the tab order follows it). What they do is wired in Form1.cpp.
#include "Form1.h"

#include "DesktopNotifier.h"
#include "DeviceBox.h"
#include "PictureBox.h"
#include "Ranges.h"
#include "SavedTakeLabel.h"
#include "StatusBar.h"
#include "Twips.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

#include <algorithm>

namespace tarvendo {
namespace {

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

void Form1::buildControls()
{
    buildInputFrame();
    buildOutputFrame();
    buildDisplays();
    buildEffectsFrame();
    buildTakeRow();
    buildSourceRows();
    buildStatusBar();
    buildTimersAndSaveDialog();

    cboRecLine->raise();
    sldVol->raise();
}

void Form1::buildInputFrame()
{
    frmInp = place<QGroupBox>(this, "frmInp", m_twips.rect(120, 150, 5190, 1665));
    frmInp->setTitle("输入");
    lblDev = label(frmInp, "lblDev", "设备:", m_twips.rect(375, 345, 765, 240));
    cboDev = place<DeviceBox>(frmInp, "cboDev", m_twips.rect(1125, 300, 3615, 315));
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
    sldVol->setRange(MixerRanges::volumeRaw.lowest, MixerRanges::volumeRaw.highest);
    sldVol->setSingleStep(1);
    sldVol->setPageStep(2000);
    fitVolumeText();
}

void Form1::buildOutputFrame()
{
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
}

void Form1::buildDisplays()
{
    picFreq = blackBox(this, "picFreq", m_twips.rect(233, 3825, 1545, 325));
    picAmpl = blackBox(this, "picAmpl", m_twips.rect(1883, 3825, 1545, 325));
    cmdDo = place<QPushButton>(this, "cmdDo", m_twips.rect(3683, 3825, 1515, 315));
    cmdDo->setText("开始录音");
    cmdDo->setFont(m_twips.font(songTiFamilies(), 9));
    lblVUchL = label(this, "lblVUchL", "左声道:", m_twips.rect(270, 4350, 600, 195));
    picVUL = place<PictureBox>(this, "picVUL", m_twips.rect(1470, 4350, 3690, 195));
    lblVUchR = label(this, "lblVUchR", "右声道:", m_twips.rect(270, 4575, 600, 195));
    picVUR = place<PictureBox>(this, "picVUR", m_twips.rect(1470, 4575, 3690, 195));
}

void Form1::buildEffectsFrame()
{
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
}

void Form1::buildTakeRow()
{
    chkMonitor = place<QCheckBox>(this, "chkMonitor", m_twips.rect(270, kTakeRowTop + 38, 1500, 240));
    chkMonitor->setText("监听");
    chkMonitor->setToolTip("录音前显示输入电平 (Ctrl+M)");
    cmdPause = place<QPushButton>(this, "cmdPause", m_twips.rect(2093, kTakeRowTop, 1335, 315));
    cmdPause->setText("暂停");
    cmdPause->setToolTip("暂停或继续录音 (Ctrl+P)");
    cmdPause->setEnabled(false);
    cmdTimed = place<QPushButton>(this, "cmdTimed", m_twips.rect(3683, kTakeRowTop, 1515, 315));
    cmdTimed->setText("定时录音...");
}

void Form1::buildSourceRows()
{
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
        sldSource[i]->setRange(TakeRanges::sourceGainPercent.lowest, TakeRanges::sourceGainPercent.highest);
        sldSource[i]->setPageStep(10);
        sldSource[i]->setValue(100);
        sldSource[i]->setToolTip("这个来源在录音中的音量");
        lblSourcePer[i] = label(frmSources, QByteArray("lblSourcePer" + index).constData(), "100%", m_twips.rect(4770, top, 480, 240));
        lblSourcePer[i]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    }
    frmSources->hide();
}

void Form1::buildStatusBar()
{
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
    m_notifier = new platform::DesktopNotifier(this);
    m_notifier->setObjectName("m_notifier");
    // Qt's status bar needs a few pixels more around its line of text than the table's bar
    // has, or the descenders are cut ("Bytes" lost the tail of its y): as tall as its text,
    // and a table pixel more for faces whose descenders reach below their line at 2x.
    sbar->resize(sbar->width(), std::max(sbar->height(), sbar->minimumSizeHint().height() + m_twips.pixels(15)));
}

void Form1::buildTimersAndSaveDialog()
{
    tmrVis = new QTimer(this);
    tmrVis->setObjectName("tmrVis");
    tmrVis->setInterval(kDisplayTickMs);
    tmrWait = new QTimer(this);
    tmrWait->setObjectName("tmrWait");
    tmrWait->setTimerType(Qt::PreciseTimer);

    dlg = new QFileDialog(this);
    dlg->setObjectName("dlg");
    // Overwriting is asked about once the final name (with ".wav") is known.
    dlg->setOption(QFileDialog::DontConfirmOverwrite);
    dlg->setAcceptMode(QFileDialog::AcceptSave);
    dlg->setFileMode(QFileDialog::AnyFile);
}

void Form1::fitVolumeText()
{
    const int right = m_twips.rect(4245, 1125, 435, 195).right();
    const int sliderEnd = frmInp->mapFrom(this, sldVol->geometry().topRight()).x();
    lblVolPer->adjustSize();
    lblVolPer->move(std::max(right - lblVolPer->width() + 1, sliderEnd + 1 + m_twips.pixels(15)), lblVolPer->y());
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

} // namespace tarvendo
