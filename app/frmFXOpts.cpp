#include "frmFXOpts.h"

#include "PictureBox.h"
#include "Ranges.h"
#include "Rounding.h"
#include "clsDSP.h"
#include "modDraw.h"

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>

#include <algorithm>
#include <cmath>

namespace tarvendo {
namespace {

constexpr Colour RGB(std::uint32_t red, std::uint32_t green, std::uint32_t blue)
{
    return red | (green << 8) | (blue << 16);
}

constexpr Colour kCurveBack = RGB(24, 31, 44);
constexpr Colour kCurveGrid = RGB(94, 88, 66);
constexpr Colour kCurveStart = RGB(167, 158, 131);
constexpr Colour kCurveTop = RGB(188, 34, 1);
constexpr Colour kCurveMiddle = RGB(225, 168, 34);
constexpr Colour kCurveBottom = RGB(0, 204, 0);

using R = EffectRanges;

// Slider positions per unit of the value they set.
constexpr int32_t kWhole = 1;
constexpr int32_t kTenths = 10;
// Gaps around the run-time band controls.
constexpr int kBandGapTwips = 300;
constexpr int kBandLabelIndentTwips = 225;
// Ticks only where a slider is tall enough to carry them.
constexpr int kTickedSliderTwips = 360;

// The window is this much wider than its table says, for the phase shifter's values
// beside its sliders; the equaliser page keeps its width, over which its bands spread.
constexpr int kValueColumnTwips = 360;
constexpr int kPageWidthTwips = 6225;
// A value starts this far right of its slider.
constexpr int kValueGapTwips = 90;
// The band values sit between the curve's box and the band sliders.
constexpr int kBandValueTopTwips = 570;
constexpr int kBandValueHeightTwips = 255;

QString indexedName(const char* name, int index)
{
    return QStringLiteral("%1(%2)").arg(QLatin1String(name)).arg(index);
}

// Arrow keys move 1, page keys 5.
QSlider* slider(QWidget* parent, const char* name, const Twips& twips, QRect geometryTwips, int lowest, int highest,
                int tickInterval)
{
    auto* s = new QSlider(Qt::Horizontal, parent);
    s->setObjectName(QLatin1String(name));
    s->setGeometry(twips.rect(geometryTwips.x(), geometryTwips.y(), geometryTwips.width(), geometryTwips.height()));
    s->setRange(lowest, highest);
    s->setSingleStep(1);
    s->setPageStep(5);
    if (geometryTwips.height() >= kTickedSliderTwips) {
        s->setTickPosition(QSlider::TicksBelow);
        s->setTickInterval(tickInterval);
    }
    return s;
}

// Sized to its text, as labels are where no size is given, and a table pixel taller for
// faces whose descenders reach below their line at 2x.
QLabel* label(QWidget* parent, const char* name, const QString& text, const Twips& twips, int leftTwips, int topTwips)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    l->move(twips.pixels(leftTwips), twips.pixels(topTwips));
    l->adjustSize();
    l->resize(l->width(), l->height() + twips.pixels(15));
    return l;
}

QWidget* page(QWidget* parent, const char* name, const Twips& twips,
              int widthTwips = kPageWidthTwips + kValueColumnTwips)
{
    auto* p = new QWidget(parent);
    p->setObjectName(QLatin1String(name));
    p->setGeometry(twips.rect(195, 480, widthTwips, 3090));
    return p;
}

// Right of the slider, on its caption's line.
QLabel* valueLabel(QWidget* parent, const char* name, const Twips& twips, const QSlider* slider, int topTwips)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QLatin1String(name));
    l->move(slider->geometry().right() + 1 + twips.pixels(kValueGapTwips), twips.pixels(topTwips));
    return l;
}

void showText(QLabel* label, const QString& text)
{
    label->setText(text);
    label->adjustSize();
}

// At least `decimals` places, up to two where the value lies between them, so a setting
// read from a file shows as the processor holds it.
QString number(double value, int decimals)
{
    for (; decimals < 2; ++decimals) {
        const double scaled = value * std::pow(10.0, decimals);
        if (std::abs(scaled - std::nearbyint(scaled)) < 1e-3)
            break;
    }
    const double scale = std::pow(10.0, decimals);
    double shown = std::nearbyint(value * scale) / scale;
    if (shown == 0.0)
        shown = 0.0; // no "-0.00"
    return QString::number(shown, 'f', decimals);
}

// A gain above 0 as it shows, with its plus.
QString signedNumber(double value, int decimals)
{
    const QString text = number(value, decimals);
    const bool shownAboveZero =
        value > 0 && std::any_of(text.begin(), text.end(), [](QChar c) { return c >= u'1' && c <= u'9'; });
    return shownAboveZero ? QStringLiteral("+") + text : text;
}

float tenths(int position)
{
    return static_cast<float>(position / double(kTenths));
}

QString bandText(int32_t frequencyHz)
{
    if (frequencyHz <= 1000)
        return QString::number(frequencyHz) + QStringLiteral(" Hz");
    return QString::number(frequencyHz / 1000) + QStringLiteral(" kHz");
}

} // namespace

frmFXOpts::frmFXOpts(QWidget* owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("frmFXOpts"));
    setWindowTitle(QStringLiteral("特效设置"));
    // A tool window is kept off the taskbar; only the close box is offered.
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
                   | Qt::MSWindowsFixedSizeDialogHint);
    m_twips = Twips::forWindow(QSize(6585 + kValueColumnTwips, 3750), owner ? owner->screen() : screen());
    // 9-point SimSun, or the installed face that stands in for it.
    setFont(m_twips.font(songTiFamilies(), 9));
    setFixedSize(m_twips.size(6585 + kValueColumnTwips, 3750));
    buildControls();
}

frmFXOpts::~frmFXOpts() = default;

void frmFXOpts::buildControls()
{
    strip = new QTabWidget(this);
    strip->setObjectName(QStringLiteral("strip"));
    strip->setGeometry(m_twips.rect(90, 105, 6405 + kValueColumnTwips, 3540));
    // The tabs only choose; the pages are the window's own widgets laid over the strip.
    const struct {
        const char* caption;
        const char* key;
    } tabs[] = {{"回响", "ECHO"}, {"周相移动", "SHIFT"}, {"均衡器", "EQ"}, {"放大器", "AMPL"}};
    for (const auto& tab : tabs) {
        const int index = strip->addTab(new QWidget, QString::fromUtf8(tab.caption));
        strip->tabBar()->setTabData(index, QString::fromLatin1(tab.key));
    }
    cmdDefaults = new QPushButton(QStringLiteral("恢复默认"), strip);
    cmdDefaults->setObjectName(QStringLiteral("cmdDefaults"));
    cmdDefaults->setToolTip(QStringLiteral("把四种特效的设置恢复为默认值"));
    // Enter on a slider must not reset everything: no button of this window is a default one.
    cmdDefaults->setAutoDefault(false);
    strip->setCornerWidget(cmdDefaults, Qt::TopRightCorner);

    picReverb = page(this, "picReverb", m_twips);
    lblReverbLen = label(picReverb, "lblReverbLen", QStringLiteral("长度 (毫秒):"), m_twips, 780, 420);
    sldReverbLen = slider(picReverb, "sldReverbLen", m_twips, QRect(1770, 390, 3615, 405),
                          R::echoLengthSliderMs.lowestPosition(kWhole), R::echoLengthSliderMs.highestPosition(kWhole), 100);
    lbl1ms = label(picReverb, "lbl1ms", QStringLiteral("1 ms"), m_twips, 1875, 765);
    lbl1000ms = label(picReverb, "lbl1000ms", QStringLiteral("1000 ms"), m_twips, 4650, 765);
    lblReverbFactor = label(picReverb, "lblReverbFactor", QStringLiteral("音效增强:"), m_twips, 780, 1185);
    sldReverbAmp = slider(picReverb, "sldReverbAmp", m_twips, QRect(1770, 1170, 3615, 405),
                          R::echoAmpSlider.lowestPosition(kTenths), R::echoAmpSlider.highestPosition(kTenths), 1);
    lblReverbLenValue = valueLabel(picReverb, "lblReverbLenValue", m_twips, sldReverbLen, 420);
    lblReverbAmpValue = valueLabel(picReverb, "lblReverbAmpValue", m_twips, sldReverbAmp, 1185);

    picShift = page(this, "picShift", m_twips);
    const struct {
        const char* labelName;
        const char* caption;
        const char* sliderName;
        const char* valueName;
        int top;
        EffectRange<float> range;
        int32_t positionsPerUnit;
        int tickInterval;
        QLabel** labelField;
        QSlider** sliderField;
        QLabel** valueField;
    } shift[] = {
        {"lblShDry", "Dry:", "sldShDry", "lblShDryValue", 255, R::phaserDry, kTenths, 1, &lblShDry, &sldShDry,
         &lblShDryValue},
        {"lblShWet", "Wet:", "sldShWet", "lblShWetValue", 570, R::phaserWet, kTenths, 1, &lblShWet, &sldShWet,
         &lblShWetValue},
        {"lblShFb", "回放:", "sldShFb", "lblShFbValue", 885, R::phaserFeedback, kTenths, 1, &lblShFb, &sldShFb,
         &lblShFbValue},
        {"lblSwpRt", "扫描速度:", "sldShSwpRate", "lblShSwpRateValue", 1200, R::phaserSweepRateHz, kTenths, 1,
         &lblSwpRt, &sldShSwpRate, &lblShSwpRateValue},
        {"lblShSwpRange", "扫描范围:", "sldShSwpRange", "lblShSwpRangeValue", 1515, R::phaserSweepRangeOctaves,
         kTenths, 1, &lblShSwpRange, &sldShSwpRange, &lblShSwpRangeValue},
        {"lblShFreq", "频率:", "sldShFreq", "lblShFreqValue", 1830, R::phaserFrequencyHz, kWhole, 10, &lblShFreq,
         &sldShFreq, &lblShFreqValue},
    };
    for (const auto& row : shift) {
        *row.labelField = label(picShift, row.labelName, QString::fromUtf8(row.caption), m_twips, 270, row.top);
        *row.sliderField = slider(picShift, row.sliderName, m_twips, QRect(1530, row.top, 4125, 270),
                                  row.range.lowestPosition(row.positionsPerUnit),
                                  row.range.highestPosition(row.positionsPerUnit), row.tickInterval);
        *row.valueField = valueLabel(picShift, row.valueName, m_twips, *row.sliderField, row.top);
    }

    picEQ = page(this, "picEQ", m_twips, kPageWidthTwips);
    picEQAmp = new PictureBox(picEQ);
    picEQAmp->setObjectName(QStringLiteral("picEQAmp"));
    picEQAmp->setGeometry(m_twips.rect(1935, 225, 2715, 345));
    picEQAmp->setBackColor(kCurveBack);
    lbl12DB = label(picEQ, "lbl12DB", QStringLiteral("[-12;12] dB"), m_twips, 450, 300);
    sldEQ.push_back(createBandSlider(0));
    lblEQID.push_back(createBandLabel(0));
    lblEQValue.push_back(createBandValueLabel(0));

    picAmpl = page(this, "picAmpl", m_twips);
    lblAmplBy = label(picAmpl, "lblAmplBy", QStringLiteral("增强:"), m_twips, 585, 525);
    sldAmplDB = slider(picAmpl, "sldAmplDB", m_twips, QRect(1560, 525, 3690, 390), R::amplifyDB.lowestPosition(kWhole),
                       R::amplifyDB.highestPosition(kWhole), 1);
    lblAmplDB = label(picAmpl, "lblAmplDB", QStringLiteral("dB"), m_twips, 5490, 525);
    lblAmplDB->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    connect(strip, &QTabWidget::currentChanged, this, &frmFXOpts::strip_Click);
    connect(cmdDefaults, &QPushButton::clicked, this, &frmFXOpts::cmdDefaults_Click);
    // valueChanged covers a click on the track, a drag and the keys; code places sliders with signals blocked.
    connect(sldReverbLen, &QSlider::valueChanged, this, &frmFXOpts::sldReverbLen_Scroll);
    connect(sldReverbAmp, &QSlider::valueChanged, this, &frmFXOpts::sldReverbAmp_Scroll);
    connect(sldShDry, &QSlider::valueChanged, this, &frmFXOpts::sldShDry_Scroll);
    connect(sldShWet, &QSlider::valueChanged, this, &frmFXOpts::sldShWet_Scroll);
    connect(sldShFb, &QSlider::valueChanged, this, &frmFXOpts::sldShFb_Scroll);
    connect(sldShSwpRate, &QSlider::valueChanged, this, &frmFXOpts::sldShSwpRate_Scroll);
    connect(sldShSwpRange, &QSlider::valueChanged, this, &frmFXOpts::sldShSwpRange_Scroll);
    connect(sldShFreq, &QSlider::valueChanged, this, &frmFXOpts::sldShFreq_Scroll);
    connect(sldAmplDB, &QSlider::valueChanged, this, &frmFXOpts::sldAmplDB_Scroll);
}

// Later elements copy element 0; InitEqualizerControls places them.
QSlider* frmFXOpts::createBandSlider(int Index)
{
    auto* s = new QSlider(Qt::Vertical, picEQ);
    s->setObjectName(indexedName("sldEQ", Index));
    if (Index == 0) {
        s->setGeometry(m_twips.rect(0, 825, 525, 1515));
        // A band slider's position is the gain negated: the top is the highest gain.
        s->setRange(-R::bandGainDB.highestPosition(kWhole), -R::bandGainDB.lowestPosition(kWhole));
        s->setSingleStep(1);
        s->setPageStep(5);
        s->setTickPosition(QSlider::TicksRight);
        s->setTickInterval(1);
    } else {
        const QSlider* first = sldEQ.front();
        s->setGeometry(first->geometry());
        s->setRange(first->minimum(), first->maximum());
        s->setSingleStep(first->singleStep());
        s->setPageStep(first->pageStep());
        s->setTickPosition(first->tickPosition());
        s->setTickInterval(first->tickInterval());
    }
    // The lowest position is at the top, and the up keys move towards it: top is +12 dB.
    s->setInvertedAppearance(true);
    s->setInvertedControls(true);
    s->installEventFilter(this);
    connect(s, &QSlider::valueChanged, this, [this, s] {
        const auto it = std::find(sldEQ.begin(), sldEQ.end(), s);
        if (it != sldEQ.end())
            sldEQ_Scroll(static_cast<int>(it - sldEQ.begin()));
    });
    return s;
}

QLabel* frmFXOpts::createBandLabel(int Index)
{
    auto* l = new QLabel(picEQ);
    l->setObjectName(indexedName("lblEQID", Index));
    l->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    l->move(Index == 0 ? 0 : lblEQID.front()->x(), m_twips.pixels(2325));
    return l;
}

// Centred over its band's slider and the gap beside it; InitEqualizerControls places it.
QLabel* frmFXOpts::createBandValueLabel(int Index)
{
    auto* l = new QLabel(picEQ);
    l->setObjectName(indexedName("lblEQValue", Index));
    l->setAlignment(Qt::AlignCenter);
    l->resize(sldEQ.front()->width() + m_twips.pixels(kBandGapTwips), m_twips.pixels(kBandValueHeightTwips));
    return l;
}

void frmFXOpts::ShowEx(clsDSP& dsp, QWidget* owner)
{
    // The owner may go while the window is open; the pointer then clears.
    QPointer<frmFXOpts> form = new frmFXOpts(owner);
    form->Load(dsp);
    if (owner)
        form->centreOn(*owner->window());
    form->exec(); // application-modal; the event loop keeps running the owner's timers

    delete form.data();
}

// Frames are taken to be as thick as the owner's, which the window manager has already
// drawn; Qt's own guess before the first show is a fixed size that may not be there.
void frmFXOpts::centreOn(const QWidget& owner)
{
    const QRect ownerFrame = owner.frameGeometry();
    const QSize frameExtra = ownerFrame.size() - owner.geometry().size();
    const QSize frameSize = size() + frameExtra;
    QPoint topLeft = ownerFrame.center() - QPoint(frameSize.width() / 2, frameSize.height() / 2);
    if (const QScreen* screen = owner.screen()) {
        const QRect area = screen->availableGeometry();
        const int right = std::max(area.left(), area.right() + 1 - frameSize.width());
        const int bottom = std::max(area.top(), area.bottom() + 1 - frameSize.height());
        topLeft = QPoint(std::clamp(topLeft.x(), area.left(), right), std::clamp(topLeft.y(), area.top(), bottom));
    }
    move(topLeft);
}

void frmFXOpts::Load(clsDSP& processor)
{
    dsp = &processor;
    eqPoints.assign(static_cast<size_t>(dsp->EqualizerBands()), EqPoint{});

    strip_Click();
    placeSliders();

    // The one write on opening: a gain outside the slider's range comes back limited to it.
    sldAmplDB_Scroll();

    InitEqualizerControls();
    showValues();
}

void frmFXOpts::placeSliders()
{
    const QSignalBlocker b1(sldReverbLen), b2(sldReverbAmp), b3(sldShDry), b4(sldShWet), b5(sldShFb),
        b6(sldShSwpRate), b7(sldShSwpRange), b8(sldShFreq), b9(sldAmplDB);
    sldReverbLen->setValue(dsp->EchoLength());
    sldReverbAmp->setValue(roundHalfEven(double(dsp->EchoAmp()) * 10.0));
    sldShDry->setValue(roundHalfEven(double(dsp->PhaseShiftDry()) * 10.0));
    sldShWet->setValue(roundHalfEven(double(dsp->PhaseShiftWet()) * 10.0));
    sldShFb->setValue(roundHalfEven(double(dsp->PhaseShiftFeedback()) * 10.0));
    sldShSwpRate->setValue(roundHalfEven(double(dsp->PhaseShiftSweepRate()) * 10.0));
    sldShSwpRange->setValue(roundHalfEven(double(dsp->PhaseShiftSweepRange()) * 10.0));
    sldShFreq->setValue(roundHalfEven(double(dsp->PhaseShiftFrequency())));
    sldAmplDB->setValue(dsp->AmplifyDB());
}

// What the processor holds, which may lie beyond a slider's reach (an echo of 5 s set
// on the command line): the label says so while the slider stands at its end.
void frmFXOpts::showValues()
{
    if (!dsp)
        return;
    showText(lblReverbLenValue, QString::number(dsp->EchoLength()) + QStringLiteral(" ms"));
    showText(lblReverbAmpValue, number(dsp->EchoAmp(), 2));
    showText(lblShDryValue, number(dsp->PhaseShiftDry(), 2));
    showText(lblShWetValue, number(dsp->PhaseShiftWet(), 2));
    showText(lblShFbValue, number(dsp->PhaseShiftFeedback(), 2));
    showText(lblShSwpRateValue, number(dsp->PhaseShiftSweepRate(), 1) + QStringLiteral(" Hz"));
    showText(lblShSwpRangeValue, number(dsp->PhaseShiftSweepRange(), 1) + QStringLiteral(" 八度"));
    showText(lblShFreqValue, number(dsp->PhaseShiftFrequency(), 0) + QStringLiteral(" Hz"));
    const size_t bands = std::min(lblEQValue.size(), static_cast<size_t>(dsp->EqualizerBands()));
    for (size_t i = 0; i < bands; ++i)
        lblEQValue[i]->setText(signedNumber(dsp->EqualizerBandGainDB(static_cast<int32_t>(i)), 0)
                               + QStringLiteral(" dB"));
}

// What the processor starts with, for as many bands as this one has (the band count is
// not the window's to change); the effects switched on stay on.
void frmFXOpts::cmdDefaults_Click()
{
    if (!dsp)
        return;
    clsDSP fresh;
    fresh.setEqualizerBands(dsp->EqualizerBands());
    dsp->setEchoLength(fresh.EchoLength());
    dsp->setEchoAmp(fresh.EchoAmp());
    dsp->setPhaseShiftDry(fresh.PhaseShiftDry());
    dsp->setPhaseShiftWet(fresh.PhaseShiftWet());
    dsp->setPhaseShiftFeedback(fresh.PhaseShiftFeedback());
    dsp->setPhaseShiftSweepRate(fresh.PhaseShiftSweepRate());
    dsp->setPhaseShiftSweepRange(fresh.PhaseShiftSweepRange());
    dsp->setPhaseShiftFrequency(fresh.PhaseShiftFrequency());
    dsp->setAmplifyDB(fresh.AmplifyDB());
    for (int32_t i = 0; i < dsp->EqualizerBands(); ++i)
        dsp->setEqualizerBandGainDB(i, fresh.EqualizerBandGainDB(i));
    placeSliders();
    sldAmplDB_Scroll();
    InitEqualizerControls();
    showValues();
}

double frmFXOpts::CosineInterpolate(double a, double b, double t) noexcept
{
    const double m = (1.0 - std::cos(t * 3.14159265358979)) / 2.0;
    return (1.0 - m) * a + m * b;
}

bool frmFXOpts::eventFilter(QObject* watched, QEvent* event)
{
    const bool press = event->type() == QEvent::MouseButtonPress;
    const bool release = event->type() == QEvent::MouseButtonRelease;
    if (press || release) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const auto it = std::find(sldEQ.begin(), sldEQ.end(), watched);
        if (it != sldEQ.end() && mouse->button() == Qt::RightButton) {
            // Taking the press keeps the release on this slider.
            if (release)
                sldEQ_MouseUp(static_cast<int>(it - sldEQ.begin()), mouse->button());
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void frmFXOpts::strip_Click()
{
    const QString key = strip->tabBar()->tabData(strip->currentIndex()).toString();
    QWidget* shown = nullptr;
    if (key == QLatin1String("ECHO"))
        shown = picReverb;
    else if (key == QLatin1String("SHIFT"))
        shown = picShift;
    else if (key == QLatin1String("EQ"))
        shown = picEQ;
    else if (key == QLatin1String("AMPL"))
        shown = picAmpl;
    if (!shown)
        return;
    for (QWidget* p : {picReverb, picShift, picEQ, picAmpl})
        p->setVisible(p == shown);
}

void frmFXOpts::sldReverbLen_Scroll()
{
    if (!dsp)
        return;
    dsp->setEchoLength(sldReverbLen->value());
    showValues();
}

void frmFXOpts::sldReverbAmp_Scroll()
{
    if (!dsp)
        return;
    dsp->setEchoAmp(tenths(sldReverbAmp->value()));
    showValues();
}

void frmFXOpts::sldShDry_Scroll()
{
    if (!dsp)
        return;
    dsp->setPhaseShiftDry(tenths(sldShDry->value()));
    showValues();
}

void frmFXOpts::sldShWet_Scroll()
{
    if (!dsp)
        return;
    dsp->setPhaseShiftWet(tenths(sldShWet->value()));
    showValues();
}

void frmFXOpts::sldShFb_Scroll()
{
    if (!dsp)
        return;
    dsp->setPhaseShiftFeedback(tenths(sldShFb->value()));
    showValues();
}

void frmFXOpts::sldShSwpRate_Scroll()
{
    if (!dsp)
        return;
    dsp->setPhaseShiftSweepRate(tenths(sldShSwpRate->value()));
    showValues();
}

void frmFXOpts::sldShSwpRange_Scroll()
{
    if (!dsp)
        return;
    dsp->setPhaseShiftSweepRange(tenths(sldShSwpRange->value()));
    showValues();
}

// Down to -10 Hz as the scale reads; the processor never sweeps from below 1 Hz.
void frmFXOpts::sldShFreq_Scroll()
{
    if (!dsp)
        return;
    dsp->setPhaseShiftFrequency(static_cast<float>(sldShFreq->value()));
    showValues();
}

void frmFXOpts::sldAmplDB_Scroll()
{
    if (dsp)
        dsp->setAmplifyDB(sldAmplDB->value());
    lblAmplDB->setText(QString::number(sldAmplDB->value()) + QStringLiteral(" dB"));
    lblAmplDB->adjustSize();
}

void frmFXOpts::sldEQ_Scroll(int Index)
{
    if (!dsp || Index >= dsp->EqualizerBands())
        return;
    dsp->setEqualizerBandGainDB(Index, static_cast<float>(-sldEQ[static_cast<size_t>(Index)]->value()));
    DrawEqualizerCurve();
    showValues();
}

void frmFXOpts::sldEQ_MouseUp(int Index, Qt::MouseButton button)
{
    if (button != Qt::RightButton)
        return;
    QSlider* s = sldEQ[static_cast<size_t>(Index)];
    {
        const QSignalBlocker block(s);
        s->setValue(0);
    }
    sldEQ_Scroll(Index);
}

void frmFXOpts::InitEqualizerControls()
{
    const int bands = dsp->EqualizerBands();
    const size_t count = static_cast<size_t>(bands);

    // Band slider 0 ends one band's share of the page from its left edge.
    QSlider* first = sldEQ.front();
    first->move(roundHalfEven(double(picEQ->contentsRect().width()) / bands - first->width()), first->y());
    lblEQID.front()->move(first->x() + m_twips.pixels(kBandLabelIndentTwips), lblEQID.front()->y());
    lblEQValue.front()->move(first->x() - m_twips.pixels(kBandGapTwips / 2), m_twips.pixels(kBandValueTopTwips));

    // Reopening finds the band controls already there; only what is missing is made,
    // and bands beyond a smaller count are unloaded.
    while (sldEQ.size() > std::max<size_t>(count, 1)) {
        delete sldEQ.back();
        sldEQ.pop_back();
        delete lblEQID.back();
        lblEQID.pop_back();
        delete lblEQValue.back();
        lblEQValue.pop_back();
    }
    while (sldEQ.size() < count) {
        const int index = static_cast<int>(sldEQ.size());
        sldEQ.push_back(createBandSlider(index));
        lblEQID.push_back(createBandLabel(index));
        lblEQValue.push_back(createBandValueLabel(index));
    }
    for (size_t i = 1; i < sldEQ.size(); ++i) {
        const QSlider* previous = sldEQ[i - 1];
        sldEQ[i]->move(previous->x() + previous->width() + m_twips.pixels(kBandGapTwips), sldEQ[i]->y());
        lblEQID[i]->move(sldEQ[i]->x() + m_twips.pixels(kBandLabelIndentTwips), lblEQID[i]->y());
        lblEQValue[i]->move(sldEQ[i]->x() - m_twips.pixels(kBandGapTwips / 2), lblEQValue.front()->y());
        sldEQ[i]->setVisible(true);
        lblEQID[i]->setVisible(true);
        lblEQValue[i]->setVisible(true);
    }

    for (int i = 0; i < bands; ++i) {
        QSlider* s = sldEQ[static_cast<size_t>(i)];
        {
            const QSignalBlocker block(s);
            s->setValue(roundHalfEven(-double(dsp->EqualizerBandGainDB(i))));
        }
        QLabel* l = lblEQID[static_cast<size_t>(i)];
        l->setText(bandText(dsp->EqualizerBandFrequency(i)));
        l->adjustSize();
    }

    DrawEqualizerCurve();
}

void frmFXOpts::DrawEqualizerCurve()
{
    if (!dsp)
        return;
    const int bands = static_cast<int>(eqPoints.size());
    if (bands == 0 || static_cast<int>(sldEQ.size()) < bands)
        return;

    picEQAmp->setBackColor(kCurveBack); // clears
    const int h = roundHalfEven(picEQAmp->innerHeight());
    const int w = roundHalfEven(picEQAmp->innerWidth());
    const int step = roundHalfEven(double(w - 10) / bands);

    for (int k = 1; k <= bands; ++k) {
        const QSlider* s = sldEQ[static_cast<size_t>(k - 1)];
        EqPoint& point = eqPoints[static_cast<size_t>(k - 1)];
        point.x = double(step) * k - 4.0;
        point.y = h / 2.0 + (double(s->value()) / s->maximum()) * h / 2.0;
    }

    picEQAmp->clear();
    picEQAmp->setPenColor(kCurveGrid);
    for (const EqPoint& point : eqPoints) {
        const int x = roundHalfEven(point.x);
        picEQAmp->moveTo(x, 2);
        picEQAmp->lineTo(x, h - 2);
    }

    // The start is a single point; from there the curve is one joined trace.
    picEQAmp->setPenColor(kCurveStart);
    const int startX = roundHalfEven(eqPoints.front().x);
    const int startY = roundHalfEven(eqPoints.front().y);
    picEQAmp->fillRect(startX, startY, startX + 1, startY + 1, kCurveStart);
    picEQAmp->moveTo(startX, startY);

    // Fifths of a pixel, each piece coloured by the height it reaches.
    const int pieces = 5 * step;
    for (int k = 1; k < bands; ++k) {
        const EqPoint& from = eqPoints[static_cast<size_t>(k - 1)];
        const EqPoint& to = eqPoints[static_cast<size_t>(k)];
        for (int j = 0; j <= pieces; ++j) {
            const double t = pieces > 0 ? double(j) / pieces : 0.0;
            const double y = CosineInterpolate(from.y, to.y, t);
            const int f = roundHalfEven(y - 0.5);
            picEQAmp->setPenColor(
                GetGradientColor(float(h), float(f), kCurveTop, kCurveMiddle, kCurveBottom));
            picEQAmp->lineTo(roundHalfEven(from.x + j / 5.0), f);
        }
    }
}

} // namespace tarvendo
