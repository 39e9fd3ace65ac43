#include "TimedTake.h"

#include "Ranges.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTime>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <array>
#include <cmath>

namespace tarvendo {
namespace {

template <typename W>
W* named(const char* name, QWidget* parent)
{
    auto* w = new W(parent);
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

// A span of time shown as a clock reading, "0:01:00", as far as the table's dialog reach.
QTimeEdit* durationEdit(const char* name, QWidget* parent, std::chrono::seconds value)
{
    auto* edit = named<QTimeEdit>(name, parent);
    edit->setDisplayFormat("H:mm:ss");
    edit->setTimeRange(QTime(0, 0).addSecs(TakeRanges::dialogLengthSeconds.lowest),
                       QTime(0, 0).addSecs(TakeRanges::dialogLengthSeconds.highest));
    edit->setTime(QTime(0, 0).addSecs(int(value.count() % 86400)));
    return edit;
}

QTimeEdit* clockEdit(const char* name, QWidget* parent, ClockTime value)
{
    auto* edit = named<QTimeEdit>(name, parent);
    edit->setDisplayFormat("HH:mm:ss");
    edit->setTime(QTime(value.hour, value.minute, value.second));
    return edit;
}

QRadioButton* radio(const char* name, const char* text, QWidget* parent)
{
    auto* button = named<QRadioButton>(name, parent);
    button->setText(text);
    return button;
}

// A plain choice, then two that each take a time beside them.
QGroupBox* choiceGroup(const char* name, const char* title, QWidget* parent, std::array<QWidget*, 5> widgets)
{
    auto* group = named<QGroupBox>(name, parent);
    group->setTitle(title);
    auto* grid = new QGridLayout(group);
    grid->addWidget(widgets[0], 0, 0, 1, 2);
    grid->addWidget(widgets[1], 1, 0);
    grid->addWidget(widgets[2], 1, 1);
    grid->addWidget(widgets[3], 2, 0);
    grid->addWidget(widgets[4], 2, 1);
    return group;
}

std::chrono::seconds secondsOf(const QTimeEdit* edit)
{
    return std::chrono::seconds(QTime(0, 0).secsTo(edit->time()));
}

ClockTime clockOf(const QTimeEdit* edit)
{
    const QTime t = edit->time();
    return {t.hour(), t.minute(), t.second()};
}

} // namespace

frmTimed::frmTimed(const TimedTake& shown, const VoiceStart& voiceLevels, QWidget* parent) : QDialog(parent)
{
    setObjectName("frmTimed");
    setWindowTitle("定时录音");
    // The main window's text, at the size its controls are drawn for.
    if (parent)
        setFont(parent->window()->font());
    auto* layout = new QVBoxLayout(this);

    optStartNow = radio("optStartNow", "立即开始", this);
    optStartAfter = radio("optStartAfter", "延时开始:", this);
    timStartAfter = durationEdit("timStartAfter", this, shown.startAfter);
    optStartAt = radio("optStartAt", "定时开始:", this);
    timStartAt = clockEdit("timStartAt", this, shown.startAt);
    layout->addWidget(choiceGroup("frmStart", "开始", this, {optStartNow, optStartAfter, timStartAfter, optStartAt, timStartAt}));

    optStopByHand = radio("optStopByHand", "手动停止", this);
    optStopAfter = radio("optStopAfter", "录音时长:", this);
    timStopAfter = durationEdit("timStopAfter", this, shown.stopAfter);
    optStopAt = radio("optStopAt", "定时停止:", this);
    timStopAt = clockEdit("timStopAt", this, shown.stopAt);
    layout->addWidget(choiceGroup("frmStop", "停止", this, {optStopByHand, optStopAfter, timStopAfter, optStopAt, timStopAt}));

    auto* voice = named<QGroupBox>("frmVoice", this);
    voice->setTitle("声控录音");
    auto* voiceGrid = new QGridLayout(voice);
    chkVoice = named<QCheckBox>("chkVoice", voice);
    chkVoice->setText("有声音时才录音");
    spnVoiceLevel = named<QSpinBox>("spnVoiceLevel", voice);
    spnVoiceLevel->setRange(TakeRanges::voiceThresholdDbfs.lowestPosition(1),
                            TakeRanges::voiceThresholdDbfs.highestPosition(1));
    spnVoiceLevel->setSuffix(" dBFS");
    spnVoiceLevel->setValue(int(std::lround(voiceLevels.thresholdDbfs)));
    spnVoiceHold = named<QDoubleSpinBox>("spnVoiceHold", voice);
    spnVoiceHold->setRange(TakeRanges::voiceHoldSeconds.lowest, TakeRanges::voiceHoldSeconds.highest);
    spnVoiceHold->setDecimals(1);
    spnVoiceHold->setSingleStep(0.5);
    spnVoiceHold->setSuffix(" 秒");
    spnVoiceHold->setValue(voiceLevels.holdSeconds);
    voiceGrid->addWidget(chkVoice, 0, 0, 1, 2);
    voiceGrid->addWidget(new QLabel("声音门限:", voice), 1, 0);
    voiceGrid->addWidget(spnVoiceLevel, 1, 1);
    voiceGrid->addWidget(new QLabel("静音多久后暂停:", voice), 2, 0);
    voiceGrid->addWidget(spnVoiceHold, 2, 1);
    layout->addWidget(voice);

    auto* buttons = named<QDialogButtonBox>("cmdButtons", this);
    QPushButton* ok = buttons->addButton("开始", QDialogButtonBox::AcceptRole);
    ok->setObjectName("cmdOK");
    ok->setDefault(true);
    QPushButton* cancel = buttons->addButton("取消", QDialogButtonBox::RejectRole);
    cancel->setObjectName("cmdCancel");
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    (shown.start == TimedTake::Start::After  ? optStartAfter
     : shown.start == TimedTake::Start::At ? optStartAt
                                             : optStartNow)
        ->setChecked(true);
    (shown.stop == TimedTake::Stop::After  ? optStopAfter
     : shown.stop == TimedTake::Stop::At ? optStopAt
                                           : optStopByHand)
        ->setChecked(true);
    chkVoice->setChecked(shown.voice.has_value());
    for (QAbstractButton* b : {static_cast<QAbstractButton*>(optStartNow), static_cast<QAbstractButton*>(optStartAfter),
                               static_cast<QAbstractButton*>(optStartAt), static_cast<QAbstractButton*>(optStopByHand),
                               static_cast<QAbstractButton*>(optStopAfter), static_cast<QAbstractButton*>(optStopAt),
                               static_cast<QAbstractButton*>(chkVoice)})
        connect(b, &QAbstractButton::toggled, this, &frmTimed::enableFields);
    enableFields();
}

void frmTimed::enableFields()
{
    timStartAfter->setEnabled(optStartAfter->isChecked());
    timStartAt->setEnabled(optStartAt->isChecked());
    timStopAfter->setEnabled(optStopAfter->isChecked());
    timStopAt->setEnabled(optStopAt->isChecked());
    spnVoiceLevel->setEnabled(chkVoice->isChecked());
    spnVoiceHold->setEnabled(chkVoice->isChecked());
}

VoiceStart frmTimed::voiceLevels() const
{
    VoiceStart voice;
    voice.thresholdDbfs = spnVoiceLevel->value();
    voice.holdSeconds = spnVoiceHold->value();
    return voice;
}

TimedTake frmTimed::chosen() const
{
    TimedTake t;
    t.start = optStartAfter->isChecked() ? TimedTake::Start::After
              : optStartAt->isChecked()  ? TimedTake::Start::At
                                         : TimedTake::Start::Now;
    t.startAfter = secondsOf(timStartAfter);
    t.startAt = clockOf(timStartAt);
    t.stop = optStopAfter->isChecked() ? TimedTake::Stop::After
             : optStopAt->isChecked()  ? TimedTake::Stop::At
                                       : TimedTake::Stop::ByHand;
    t.stopAfter = secondsOf(timStopAfter);
    t.stopAt = clockOf(timStopAt);
    if (chkVoice->isChecked())
        t.voice = voiceLevels();
    return t;
}

} // namespace tarvendo
