#include "frmFXOpts.h"

#include "PictureBox.h"
#include "clsDSP.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <functional>
#include <vector>

using tarvendo::clsDSP;
using tarvendo::frmFXOpts;
using tarvendo::PictureBox;

Q_DECLARE_METATYPE(std::function<double(const clsDSP&)>)

namespace {

using Getter = std::function<double(const clsDSP&)>;

int px(int twips)
{
    return int(std::lround(twips / 15.0));
}

QRect twips(int left, int top, int width, int height)
{
    return {px(left), px(top), px(width), px(height)};
}

QRgb rgb(int red, int green, int blue)
{
    return qRgb(red, green, blue);
}

// How one modal session of the window went.
struct ModalRun {
    bool acted = false;
    bool closedByTest = false; // still open after the test's actions
    QPointer<frmFXOpts> window;
};

// Opens the window through ShowEx and, once it is the modal window, runs act on it
// as a user would; whatever act leaves open is closed so ShowEx returns.
ModalRun showEx(clsDSP& dsp, QWidget* owner, const std::function<void(frmFXOpts&)>& act)
{
    ModalRun run;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* w = qobject_cast<frmFXOpts*>(QApplication::activeModalWidget());
        if (!w || run.acted)
            return;
        run.acted = true;
        run.window = w;
        act(*w);
        if (run.window && run.window->isVisible()) {
            run.closedByTest = true;
            run.window->close();
        }
    });
    poll.start();
    // A window that never became modal must not hang the suite.
    QTimer::singleShot(10000, [] {
        if (QWidget* w = QApplication::activeModalWidget())
            w->close();
    });
    frmFXOpts::ShowEx(dsp, owner);
    return run;
}

template <typename T>
T* control(QWidget& window, const QString& name)
{
    auto* c = window.findChild<T*>(name);
    if (!c)
        qFatal("no control %s", qPrintable(name));
    return c;
}

QString band(const char* name, int index)
{
    return QStringLiteral("%1(%2)").arg(QLatin1String(name)).arg(index);
}

QStringList visiblePages(QWidget& window)
{
    QStringList shown;
    for (const char* name : {"picReverb", "picShift", "picEQ", "picAmpl"})
        if (control<QWidget>(window, name)->isVisibleTo(&window))
            shown << name;
    return shown;
}

int countNamed(QWidget& window, const QString& prefix)
{
    int n = 0;
    for (QObject* o : window.findChildren<QObject*>())
        if (o->objectName().startsWith(prefix))
            ++n;
    return n;
}

// The equaliser box's geometry as the curve is laid out on it.
struct CurveGrid {
    int h = 0;
    int step = 0;
    int x(int k) const { return step * k - 4; } // band k - 1's grid line
};

CurveGrid curveGrid(PictureBox& box, int bands)
{
    CurveGrid g;
    g.h = box.innerHeight();
    g.step = int(std::nearbyint(double(box.innerWidth() - 10) / bands));
    return g;
}

clsDSP processorAt(int rate, int16_t channels)
{
    clsDSP dsp;
    dsp.setSamplerate(rate);
    dsp.setChannels(channels);
    return dsp;
}

} // namespace

class TestFrmFXOpts : public QObject {
    Q_OBJECT

    std::unique_ptr<QWidget> m_owner;

private slots:
    void initTestCase()
    {
        // A desktop whose text is the table's own 8.25 points: the table's pixels exactly.
        QFont tableText = QApplication::font();
        tableText.setPointSizeF(8.25);
        QApplication::setFont(tableText);
    }
    void init()
    {
        m_owner = std::make_unique<QWidget>();
        // Off the screen's centre, so centring on the screen would show.
        m_owner->setGeometry(40, 30, 600, 500);
        m_owner->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_owner.get()));
    }
    void cleanup() { m_owner.reset(); }

    void cosineInterpolate_data()
    {
        QTest::addColumn<double>("a");
        QTest::addColumn<double>("b");
        QTest::addColumn<double>("t");
        QTest::addColumn<double>("expected");
        QTest::newRow("start") << 2.0 << 10.0 << 0.0 << 2.0;
        QTest::newRow("end") << 2.0 << 10.0 << 1.0 << 10.0;
        QTest::newRow("middle") << 2.0 << 10.0 << 0.5 << 6.0;
        QTest::newRow("quarter eases in") << 0.0 << 1.0 << 0.25 << (1.0 - std::sqrt(0.5)) / 2.0;
        QTest::newRow("downwards") << 19.0 << 0.0 << 0.75 << 19.0 * (1.0 - std::sqrt(0.5)) / 2.0;
    }
    void cosineInterpolate()
    {
        QFETCH(double, a);
        QFETCH(double, b);
        QFETCH(double, t);
        QFETCH(double, expected);
        QVERIFY(std::abs(frmFXOpts::CosineInterpolate(a, b, t) - expected) < 1e-12);
    }

    // Slider positions, the amplifier label, the first page and a flat curve.
    void openingWithDefaults_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("position");
        QTest::newRow("echo length") << "sldReverbLen" << 100;
        QTest::newRow("echo level") << "sldReverbAmp" << 4;
        QTest::newRow("dry") << "sldShDry" << 10;
        QTest::newRow("wet") << "sldShWet" << 10;
        QTest::newRow("feedback") << "sldShFb" << 5;
        QTest::newRow("sweep rate") << "sldShSwpRate" << 10;
        QTest::newRow("sweep range") << "sldShSwpRange" << 40;
        QTest::newRow("frequency") << "sldShFreq" << 100;
        QTest::newRow("amplifier") << "sldAmplDB" << 3;
        for (int i = 0; i < 7; ++i)
            QTest::addRow("band %d", i) << band("sldEQ", i) << 0;
    }
    void openingWithDefaults()
    {
        QFETCH(QString, name);
        QFETCH(int, position);
        clsDSP dsp = processorAt(44100, 2);
        const ModalRun run = showEx(dsp, m_owner.get(), [&](frmFXOpts& w) {
            QCOMPARE(control<QSlider>(w, name)->value(), position);
            QCOMPARE(w.windowTitle(), QStringLiteral("特效设置"));
            QCOMPARE(control<QLabel>(w, "lblAmplDB")->text(), QStringLiteral("3 dB"));
            QCOMPARE(control<QTabWidget>(w, "strip")->currentIndex(), 0);
            QCOMPARE(visiblePages(w), QStringList{"picReverb"});
        });
        QVERIFY(run.acted);
        QCOMPARE(dsp.AmplifyDB(), 3);
    }

    // Placing sliders writes nothing back, except the amplifier's one write.
    void openingReadsWithoutWriting()
    {
        clsDSP dsp = processorAt(44100, 2);
        dsp.setEchoLength(5000);
        dsp.setEchoAmp(0.25f);
        dsp.setPhaseShiftFrequency(12.5f);
        dsp.setPhaseShiftSweepRange(4.35f);
        dsp.setEqualizerBandGainDB(1, -3.5f);
        dsp.setEqualizerBandGainDB(2, 2.5f);
        dsp.setAmplifyDB(20);
        const ModalRun run = showEx(dsp, m_owner.get(), [&](frmFXOpts& w) {
            QCOMPARE(control<QSlider>(w, "sldReverbLen")->value(), 1000);
            QCOMPARE(control<QSlider>(w, "sldReverbAmp")->value(), 2);   // 2.5 to even
            QCOMPARE(control<QSlider>(w, "sldShFreq")->value(), 12);     // 12.5 to even
            // 4.35f is 4.3499999: times 10 in double stays below 43.5 (in float it would round up to 43.5).
            QCOMPARE(control<QSlider>(w, "sldShSwpRange")->value(), 43);
            QCOMPARE(control<QSlider>(w, band("sldEQ", 1))->value(), 4); // 3.5 to even
            QCOMPARE(control<QSlider>(w, band("sldEQ", 2))->value(), -2);
            QCOMPARE(control<QSlider>(w, "sldAmplDB")->value(), 12);
            QCOMPARE(control<QLabel>(w, "lblAmplDB")->text(), QStringLiteral("12 dB"));
        });
        QVERIFY(run.acted);
        QCOMPARE(dsp.EchoLength(), 5000);
        QCOMPARE(dsp.EchoAmp(), 0.25f);
        QCOMPARE(dsp.PhaseShiftFrequency(), 12.5f);
        QCOMPARE(dsp.PhaseShiftSweepRange(), 4.35f);
        QCOMPARE(dsp.EqualizerBandGainDB(1), -3.5f);
        QCOMPARE(dsp.EqualizerBandGainDB(2), 2.5f);
        QCOMPARE(dsp.AmplifyDB(), 12);
    }

    void layout_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry"); // relative to the control's parent
        QTest::addColumn<bool>("sized");     // false: only the top left is given
        // 360 twips wider than the table for the values beside the sliders; the equaliser's
        // page keeps its width, over which its bands spread.
        QTest::newRow("strip") << "strip" << twips(90, 105, 6405 + 360, 3540) << true;
        for (const char* page : {"picReverb", "picShift", "picAmpl"})
            QTest::newRow(page) << page << twips(195, 480, 6225 + 360, 3090) << true;
        QTest::newRow("picEQ") << "picEQ" << twips(195, 480, 6225, 3090) << true;
        QTest::newRow("lblReverbLen") << "lblReverbLen" << twips(780, 420, 0, 0) << false;
        QTest::newRow("sldReverbLen") << "sldReverbLen" << twips(1770, 390, 3615, 405) << true;
        QTest::newRow("lbl1ms") << "lbl1ms" << twips(1875, 765, 0, 0) << false;
        QTest::newRow("lbl1000ms") << "lbl1000ms" << twips(4650, 765, 0, 0) << false;
        QTest::newRow("lblReverbFactor") << "lblReverbFactor" << twips(780, 1185, 0, 0) << false;
        QTest::newRow("sldReverbAmp") << "sldReverbAmp" << twips(1770, 1170, 3615, 405) << true;
        const struct {
            const char* label;
            const char* slider;
            int top;
        } shift[] = {{"lblShDry", "sldShDry", 255},           {"lblShWet", "sldShWet", 570},
                     {"lblShFb", "sldShFb", 885},             {"lblSwpRt", "sldShSwpRate", 1200},
                     {"lblShSwpRange", "sldShSwpRange", 1515}, {"lblShFreq", "sldShFreq", 1830}};
        for (const auto& row : shift) {
            QTest::newRow(row.label) << row.label << twips(270, row.top, 0, 0) << false;
            QTest::newRow(row.slider) << row.slider << twips(1530, row.top, 4125, 270) << true;
        }
        QTest::newRow("picEQAmp") << "picEQAmp" << twips(1935, 225, 2715, 345) << true;
        QTest::newRow("lbl12DB") << "lbl12DB" << twips(450, 300, 0, 0) << false;
        // 6225 / 7 - 525 twips is 24.3 pixels; then 35 pixels of slider and 20 of gap each.
        for (int i = 0; i < 7; ++i) {
            QTest::addRow("sldEQ(%d)", i) << band("sldEQ", i) << QRect(24 + 55 * i, px(825), 35, 101) << true;
            QTest::addRow("lblEQID(%d)", i) << band("lblEQID", i) << QRect(39 + 55 * i, px(2325), 0, 0)
                                            << false;
        }
        // The values: right of each slider on its caption's line, above each band's slider.
        QTest::newRow("lblReverbLenValue") << "lblReverbLenValue" << twips(1770 + 3615 + 90, 420, 0, 0) << false;
        QTest::newRow("lblReverbAmpValue") << "lblReverbAmpValue" << twips(1770 + 3615 + 90, 1185, 0, 0) << false;
        for (const auto& row : shift) {
            const QString value = QString::fromLatin1(row.slider).replace(0, 3, "lbl") + "Value";
            QTest::newRow(qPrintable(value)) << value << twips(1530 + 4125 + 90, row.top, 0, 0) << false;
        }
        for (int i = 0; i < 7; ++i)
            QTest::addRow("lblEQValue(%d)", i) << band("lblEQValue", i) << QRect(14 + 55 * i, px(570), 55, px(255))
                                               << true;
        QTest::newRow("lblAmplBy") << "lblAmplBy" << twips(585, 525, 0, 0) << false;
        QTest::newRow("sldAmplDB") << "sldAmplDB" << twips(1560, 525, 3690, 390) << true;
        QTest::newRow("lblAmplDB") << "lblAmplDB" << twips(5490, 525, 0, 0) << false;
    }
    void layout()
    {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(bool, sized);
        clsDSP dsp = processorAt(44100, 2);
        const ModalRun run = showEx(dsp, m_owner.get(), [&](frmFXOpts& w) {
            QCOMPARE(w.size(), QSize(px(6585 + 360), px(3750)));
            QCOMPARE(w.minimumSize(), w.maximumSize());
            const QWidget* c = control<QWidget>(w, name);
            if (sized)
                QCOMPARE(c->geometry(), geometry);
            else
                QCOMPARE(c->pos(), geometry.topLeft());
            // Every control lies inside its parent.
            QVERIFY(c->parentWidget()->rect().contains(c->geometry()));
        });
        QVERIFY(run.acted);
    }

    void toolWindowCentredOnOwner()
    {
        clsDSP dsp = processorAt(44100, 2);
        const ModalRun run = showEx(dsp, m_owner.get(), [&](frmFXOpts& w) {
            QVERIFY(w.isModal());
            QCOMPARE(w.windowType(), Qt::Tool);
            QVERIFY(!(w.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
            QVERIFY(w.windowFlags() & Qt::WindowCloseButtonHint);
            const QPoint offset = w.frameGeometry().center() - m_owner->frameGeometry().center();
            QVERIFY2(offset.manhattanLength() <= 2, qPrintable(QStringLiteral("off by %1, %2")
                                                                   .arg(offset.x())
                                                                   .arg(offset.y())));
            QVERIFY(m_owner->isVisible());
        });
        QVERIFY(run.acted);
    }

    // The owner's timers (display, capture notifications) keep running while the window is open.
    void ownerKeepsRunning()
    {
        int ticks = 0;
        QTimer display(m_owner.get());
        display.setInterval(5);
        QObject::connect(&display, &QTimer::timeout, [&] { ++ticks; });
        display.start();
        clsDSP dsp = processorAt(44100, 2);
        int ticksWhileOpen = 0;
        const ModalRun run = showEx(dsp, m_owner.get(), [&](frmFXOpts&) {
            const int before = ticks;
            QTest::qWait(60);
            ticksWhileOpen = ticks - before;
        });
        QVERIFY(run.acted);
        QVERIFY(ticksWhileOpen >= 3);
    }

    void tabs_data()
    {
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("page");
        QTest::newRow("echo") << 0 << "回响" << "picReverb";
        QTest::newRow("phase shifter") << 1 << "周相移动" << "picShift";
        QTest::newRow("equaliser") << 2 << "均衡器" << "picEQ";
        QTest::newRow("amplifier") << 3 << "放大器" << "picAmpl";
    }
    void tabs()
    {
        QFETCH(int, tab);
        QFETCH(QString, caption);
        QFETCH(QString, page);
        clsDSP dsp = processorAt(44100, 2);
        const ModalRun run = showEx(dsp, m_owner.get(), [&](frmFXOpts& w) {
            auto* strip = control<QTabWidget>(w, "strip");
            QCOMPARE(strip->count(), 4);
            QCOMPARE(strip->tabText(tab), caption);
            // From another tab first, so every row is a change.
            strip->setCurrentIndex((tab + 1) % 4);
            QTest::mouseClick(strip->tabBar(), Qt::LeftButton, {}, strip->tabBar()->tabRect(tab).center());
            QCOMPARE(strip->currentIndex(), tab);
            QCOMPARE(visiblePages(w), QStringList{page});
        });
        QVERIFY(run.acted);
    }

    // Each slider moved by the user lands in the processor by its mapping.
    void slidersReachProcessor_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("position");
        QTest::addColumn<Getter>("read");
        QTest::addColumn<double>("expected");
        QTest::newRow("echo length ms") << "sldReverbLen" << 250 << Getter([](const clsDSP& d) {
            return d.EchoLength();
        }) << 250.0;
        QTest::newRow("echo level tenths") << "sldReverbAmp" << 7 << Getter([](const clsDSP& d) {
            return d.EchoAmp();
        }) << double(0.7f);
        QTest::newRow("dry tenths") << "sldShDry" << -3 << Getter([](const clsDSP& d) {
            return d.PhaseShiftDry();
        }) << double(-0.3f);
        QTest::newRow("wet tenths") << "sldShWet" << 5 << Getter([](const clsDSP& d) {
            return d.PhaseShiftWet();
        }) << double(0.5f);
        QTest::newRow("feedback tenths") << "sldShFb" << -9 << Getter([](const clsDSP& d) {
            return d.PhaseShiftFeedback();
        }) << double(-0.9f);
        QTest::newRow("sweep rate tenths of Hz") << "sldShSwpRate" << 15 << Getter([](const clsDSP& d) {
            return d.PhaseShiftSweepRate();
        }) << double(1.5f);
        QTest::newRow("sweep range tenths of octaves") << "sldShSwpRange" << 33 << Getter([](const clsDSP& d) {
            return d.PhaseShiftSweepRange();
        }) << double(3.3f);
        QTest::newRow("frequency Hz") << "sldShFreq" << 150 << Getter([](const clsDSP& d) {
            return d.PhaseShiftFrequency();
        }) << 150.0;
        QTest::newRow("frequency below zero stored") << "sldShFreq" << -10 << Getter([](const clsDSP& d) {
            return d.PhaseShiftFrequency();
        }) << -10.0;
        QTest::newRow("amplifier dB") << "sldAmplDB" << -5 << Getter([](const clsDSP& d) {
            return d.AmplifyDB();
        }) << -5.0;
        QTest::newRow("band 0 bottom is -12 dB") << band("sldEQ", 0) << 12 << Getter([](const clsDSP& d) {
            return d.EqualizerBandGainDB(0);
        }) << -12.0;
        QTest::newRow("band 6 negated") << band("sldEQ", 6) << -7 << Getter([](const clsDSP& d) {
            return d.EqualizerBandGainDB(6);
        }) << 7.0;
    }
    void slidersReachProcessor()
    {
        QFETCH(QString, name);
        QFETCH(int, position);
        QFETCH(Getter, read);
        QFETCH(double, expected);
        clsDSP dsp = processorAt(44100, 2);
        const ModalRun run = showEx(dsp, m_owner.get(), [&](frmFXOpts& w) {
            auto* s = control<QSlider>(w, name);
            // As a drag does: the thumb moves and, tracking, the value follows.
            s->setSliderDown(true);
            s->setSliderPosition(position);
            s->setSliderDown(false);
            QCOMPARE(read(dsp), expected);
        });
        QVERIFY(run.acted);
    }

    void amplifierLabelFollows()
    {
        clsDSP dsp = processorAt(44100, 2);
        const ModalRun run = showEx(dsp, m_owner.get(), [&](frmFXOpts& w) {
            control<QTabWidget>(w, "strip")->setCurrentIndex(3);
            auto* s = control<QSlider>(w, "sldAmplDB");
            auto* l = control<QLabel>(w, "lblAmplDB");
            s->setFocus();
            for (int i = 0; i < 2; ++i)
                QTest::keyClick(s, Qt::Key_PageDown); // 3 - 5 - 5
            QCOMPARE(s->value(), -7);
            QCOMPARE(l->text(), QStringLiteral("-7 dB"));
            QCOMPARE(dsp.AmplifyDB(), -7);
            QTest::keyClick(s, Qt::Key_Right);
            QCOMPARE(l->text(), QStringLiteral("-6 dB"));
            // Sized to its text.
            QCOMPARE(l->width(), l->sizeHint().width());
        });
        QVERIFY(run.acted);
    }

    // The up keys move a band's thumb up, towards +12 dB, by 1 and by 5.
    void bandKeys()
    {
        clsDSP dsp = processorAt(44100, 2);
        const ModalRun run = showEx(dsp, m_owner.get(), [&](frmFXOpts& w) {
            control<QTabWidget>(w, "strip")->setCurrentIndex(2);
            auto* s = control<QSlider>(w, band("sldEQ", 1));
            s->setFocus();
            QTest::keyClick(s, Qt::Key_Up);
            QCOMPARE(dsp.EqualizerBandGainDB(1), 1.0f);
            QTest::keyClick(s, Qt::Key_PageUp);
            QCOMPARE(dsp.EqualizerBandGainDB(1), 6.0f);
            QTest::keyClick(s, Qt::Key_Down);
            QCOMPARE(dsp.EqualizerBandGainDB(1), 5.0f);
        });
        QVERIFY(run.acted);
    }

    void flatCurve()
    {
        clsDSP dsp = processorAt(44100, 2);
        const ModalRun run = showEx(dsp, m_owner.get(), [&](frmFXOpts& w) {
            auto* box = control<PictureBox>(w, "picEQAmp");
            QCOMPARE(box->innerWidth(), 177);
            QCOMPARE(box->innerHeight(), 19);
            const CurveGrid g = curveGrid(*box, 7);
            QCOMPARE(g.step, 24);
            const QImage& img = box->image();
            QCOMPARE(img.pixel(0, 0), rgb(24, 31, 44));
            for (int k = 1; k <= 7; ++k) {
                QCOMPARE(img.pixel(g.x(k), 3), rgb(94, 88, 66));      // grid line
                QCOMPARE(img.pixel(g.x(k), g.h - 3), rgb(94, 88, 66)); // its last pixel
                QCOMPARE(img.pixel(g.x(k), g.h - 2), rgb(24, 31, 44));
            }
            // Mid-height 9.5 draws on row 9, just above the gradient's middle.
            for (int k = 1; k < 7; ++k) {
                QCOMPARE(img.pixel(g.x(k) + 2, 9), rgb(223, 161, 32));
                QCOMPARE(img.pixel(g.x(k) + 2, 8), rgb(24, 31, 44));
                QCOMPARE(img.pixel(g.x(k) + 2, 10), rgb(24, 31, 44));
            }
        });
        QVERIFY(run.acted);
    }

    // A band at the top gives +12 dB and lifts the curve to the top edge on its grid line;
    // a right-button release puts it back to 0 dB and redraws.
    void bandTopAndRightRelease()
    {
        clsDSP dsp = processorAt(44100, 2);
        const ModalRun run = showEx(dsp, m_owner.get(), [&](frmFXOpts& w) {
            control<QTabWidget>(w, "strip")->setCurrentIndex(2);
            auto* s = control<QSlider>(w, band("sldEQ", 2));
            auto* box = control<PictureBox>(w, "picEQAmp");
            const CurveGrid g = curveGrid(*box, 7);

            // Dragged from the middle of its track to the top.
            const QPoint middle(s->width() / 2, s->height() / 2);
            QTest::mousePress(s, Qt::LeftButton, {}, middle);
            QTest::mouseMove(s, QPoint(middle.x(), -20));
            QTest::mouseRelease(s, Qt::LeftButton, {}, QPoint(middle.x(), -20));
            QCOMPARE(s->value(), -12);
            QCOMPARE(dsp.EqualizerBandGainDB(2), 12.0f);
            {
                const QImage& img = box->image();
                QCOMPARE(img.pixel(g.x(3), 0), rgb(188, 34, 1)); // top colour
                QCOMPARE(img.pixel(g.x(3), 9), rgb(94, 88, 66)); // the flat curve is gone there
                QCOMPARE(img.pixel(g.x(6) + 2, 9), rgb(223, 161, 32));
            }

            // A left release leaves it; a right release returns it.
            QTest::mouseClick(s, Qt::LeftButton, {}, QPoint(2, s->height() - 2));
            QVERIFY(s->value() != 0);
            const float beforeRight = dsp.EqualizerBandGainDB(2);
            QTest::mousePress(s, Qt::RightButton, {}, QPoint(2, s->height() - 2));
            QCOMPARE(dsp.EqualizerBandGainDB(2), beforeRight);
            QTest::mouseRelease(s, Qt::RightButton, {}, QPoint(2, s->height() - 2));
            QCOMPARE(s->value(), 0);
            QCOMPARE(dsp.EqualizerBandGainDB(2), 0.0f);
            const QImage& img = box->image();
            QCOMPARE(img.pixel(g.x(3), 0), rgb(24, 31, 44));
            QCOMPARE(img.pixel(g.x(3) + 2, 9), rgb(223, 161, 32));
        });
        QVERIFY(run.acted);
    }

    // A release over a band already at 0 dB still writes 0 dB (the processor may have moved on).
    void rightReleaseAtZeroWrites()
    {
        clsDSP dsp = processorAt(44100, 2);
        const ModalRun run = showEx(dsp, m_owner.get(), [&](frmFXOpts& w) {
            control<QTabWidget>(w, "strip")->setCurrentIndex(2);
            dsp.setEqualizerBandGainDB(4, 3.0f);
            auto* s = control<QSlider>(w, band("sldEQ", 4));
            QCOMPARE(s->value(), 0);
            QTest::mousePress(s, Qt::RightButton);
            QTest::mouseRelease(s, Qt::RightButton);
            QCOMPARE(dsp.EqualizerBandGainDB(4), 0.0f);
        });
        QVERIFY(run.acted);
    }

    void bandLabels_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<QStringList>("labels");
        QTest::newRow("8000 Hz") << 8000
                                 << QStringList{"80 Hz", "144 Hz", "257 Hz", "462 Hz", "829 Hz", "1 kHz", "2 kHz"};
        QTest::newRow("44100 Hz") << 44100
                                  << QStringList{"80 Hz", "191 Hz", "455 Hz", "1 kHz", "2 kHz", "6 kHz", "14 kHz"};
    }
    void bandLabels()
    {
        QFETCH(int, rate);
        QFETCH(QStringList, labels);
        clsDSP dsp = processorAt(rate, 1);
        const ModalRun run = showEx(dsp, m_owner.get(), [&](frmFXOpts& w) {
            for (int i = 0; i < labels.size(); ++i) {
                auto* l = control<QLabel>(w, band("lblEQID", i));
                QCOMPARE(l->text(), labels[i]);
                QCOMPARE(l->width(), l->sizeHint().width());
                QVERIFY(l->isVisibleTo(control<QWidget>(w, "picEQ")));
            }
        });
        QVERIFY(run.acted);
    }

    // Each opening is a new window with one set of band controls, starting on the first tab.
    void reopening()
    {
        clsDSP dsp = processorAt(44100, 2);
        QPointer<frmFXOpts> first;
        ModalRun run = showEx(dsp, m_owner.get(), [&](frmFXOpts& w) {
            first = &w;
            QCOMPARE(countNamed(w, "sldEQ("), 7);
            QCOMPARE(countNamed(w, "lblEQID("), 7);
            control<QTabWidget>(w, "strip")->setCurrentIndex(2);
            control<QSlider>(w, band("sldEQ", 5))->setValue(-4);
        });
        QVERIFY(run.acted);
        QVERIFY(!first); // discarded on close
        QCOMPARE(m_owner->findChildren<frmFXOpts*>().size(), 0);
        run = showEx(dsp, m_owner.get(), [&](frmFXOpts& w) {
            QCOMPARE(countNamed(w, "sldEQ("), 7);
            QCOMPARE(countNamed(w, "lblEQID("), 7);
            for (int i = 0; i < 7; ++i)
                QCOMPARE(w.findChildren<QSlider*>(band("sldEQ", i)).size(), 1);
            QCOMPARE(control<QSlider>(w, band("sldEQ", 5))->value(), -4);
            QCOMPARE(control<QTabWidget>(w, "strip")->currentIndex(), 0);
            QCOMPARE(visiblePages(w), QStringList{"picReverb"});
        });
        QVERIFY(run.acted);
    }

    // Loading a window again keeps one control per band, also when the band count changes.
    void reloadingOneWindow_data()
    {
        QTest::addColumn<QList<int>>("bandCounts");
        QTest::newRow("same count twice") << QList<int>{7, 7};
        QTest::newRow("fewer then more") << QList<int>{7, 4, 7};
        QTest::newRow("one band") << QList<int>{1, 3};
    }
    void reloadingOneWindow()
    {
        QFETCH(QList<int>, bandCounts);
        clsDSP dsp = processorAt(22050, 1);
        frmFXOpts w(m_owner.get());
        for (int bands : bandCounts) {
            dsp.setEqualizerBands(bands);
            w.Load(dsp);
            QCOMPARE(countNamed(w, "sldEQ("), bands);
            QCOMPARE(countNamed(w, "lblEQID("), bands);
            auto* last = control<QSlider>(w, band("sldEQ", bands - 1));
            // Moving the last band reaches the processor and redraws without fault.
            last->setValue(-3);
            QCOMPARE(dsp.EqualizerBandGainDB(bands - 1), 3.0f);
        }
    }

    // Each slider moved shows its value and unit beside it.
    void valueLabels_data()
    {
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("slider");
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("text");
        const struct {
            int tab;
            const char* slider;
            const char* label;
            int position;
            const char* text;
        } rows[] = {
            {0, "sldReverbLen", "lblReverbLenValue", 120, "120 ms"},
            {0, "sldReverbLen", "lblReverbLenValue", 1, "1 ms"},
            {0, "sldReverbLen", "lblReverbLenValue", 1000, "1000 ms"},
            {0, "sldReverbAmp", "lblReverbAmpValue", 1, "0.10"},
            {0, "sldReverbAmp", "lblReverbAmpValue", 9, "0.90"},
            {1, "sldShDry", "lblShDryValue", -10, "-1.00"},
            {1, "sldShDry", "lblShDryValue", 0, "0.00"},
            {1, "sldShWet", "lblShWetValue", 3, "0.30"},
            {1, "sldShFb", "lblShFbValue", -9, "-0.90"},
            {1, "sldShSwpRate", "lblShSwpRateValue", 1, "0.1 Hz"},
            {1, "sldShSwpRate", "lblShSwpRateValue", 15, "1.5 Hz"},
            {1, "sldShSwpRange", "lblShSwpRangeValue", 30, "3.0 八度"},
            {1, "sldShSwpRange", "lblShSwpRangeValue", 45, "4.5 八度"},
            {1, "sldShFreq", "lblShFreqValue", -10, "-10 Hz"},
            {1, "sldShFreq", "lblShFreqValue", 0, "0 Hz"},
            {1, "sldShFreq", "lblShFreqValue", 150, "150 Hz"},
            {2, "sldEQ(0)", "lblEQValue(0)", -3, "+3 dB"}, // a band's position is its gain negated
            {2, "sldEQ(0)", "lblEQValue(0)", -12, "+12 dB"},
            {2, "sldEQ(6)", "lblEQValue(6)", 12, "-12 dB"},
            {2, "sldEQ(3)", "lblEQValue(3)", 1, "-1 dB"},
            {3, "sldAmplDB", "lblAmplDB", -12, "-12 dB"},
        };
        for (const auto& row : rows)
            QTest::addRow("%s at %d", row.slider, row.position)
                << row.tab << row.slider << row.position << row.label << QString::fromUtf8(row.text);
    }
    void valueLabels()
    {
        QFETCH(int, tab);
        QFETCH(QString, slider);
        QFETCH(int, position);
        QFETCH(QString, label);
        QFETCH(QString, text);
        clsDSP dsp = processorAt(44100, 2);
        const ModalRun run = showEx(dsp, m_owner.get(), [&](frmFXOpts& w) {
            control<QTabWidget>(w, "strip")->setCurrentIndex(tab);
            auto* s = control<QSlider>(w, slider);
            auto* l = control<QLabel>(w, label);
            s->setValue(position == s->value() ? position + 1 : position); // from elsewhere first
            s->setValue(position);
            QCOMPARE(l->text(), text);
            // Shown whole beside its slider, on the page, over no other control.
            QVERIFY(l->isVisible());
            QCOMPARE(l->parentWidget(), s->parentWidget());
            QVERIFY(l->parentWidget()->rect().contains(l->geometry()));
            QVERIFY(l->width() >= l->sizeHint().width());
            for (QWidget* other : l->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                if (other != l && other->isVisible())
                    QVERIFY2(!other->geometry().intersects(l->geometry()), qPrintable(other->objectName()));
        });
        QVERIFY(run.acted);
    }

    // On opening the labels show what the processor holds, also where no slider step is.
    void valuesOnOpening_data()
    {
        QTest::addColumn<bool>("changed");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QStringList>("texts");
        const QStringList labels{"lblReverbLenValue", "lblReverbAmpValue", "lblShDryValue", "lblShWetValue",
                                 "lblShFbValue", "lblShSwpRateValue", "lblShSwpRangeValue", "lblShFreqValue",
                                 band("lblEQValue", 0), band("lblEQValue", 1), band("lblEQValue", 2), "lblAmplDB"};
        QTest::newRow("defaults") << false << labels
                                  << QStringList{"100 ms", "0.40", "1.00", "1.00", "0.50", "1.0 Hz", "4.0 八度",
                                                 "100 Hz", "0 dB", "0 dB", "0 dB", "3 dB"};
        QTest::newRow("beyond the sliders' steps")
            << true << labels
            << QStringList{"5000 ms", "0.25", "-0.05", "0.33", "-0.50", "0.25 Hz", "4.35 八度", "12.5 Hz", "0 dB",
                           "-3.5 dB", "+2.5 dB", "12 dB"};
    }
    void valuesOnOpening()
    {
        QFETCH(bool, changed);
        QFETCH(QStringList, labels);
        QFETCH(QStringList, texts);
        clsDSP dsp = processorAt(44100, 2);
        if (changed) {
            dsp.setEchoLength(5000);
            dsp.setEchoAmp(0.25f);
            dsp.setPhaseShiftDry(-0.05f);
            dsp.setPhaseShiftWet(1.0f / 3.0f);
            dsp.setPhaseShiftFeedback(-0.5f);
            dsp.setPhaseShiftSweepRate(0.25f);
            dsp.setPhaseShiftSweepRange(4.35f);
            dsp.setPhaseShiftFrequency(12.5f);
            dsp.setEqualizerBandGainDB(1, -3.5f);
            dsp.setEqualizerBandGainDB(2, 2.5f);
            dsp.setAmplifyDB(20);
        }
        const ModalRun run = showEx(dsp, m_owner.get(), [&](frmFXOpts& w) {
            for (int i = 0; i < labels.size(); ++i)
                QCOMPARE(control<QLabel>(w, labels[i])->text(), texts[i]);
            if (changed) // the echo slider stops at 1000 ms; its label tells what is set
                QCOMPARE(control<QSlider>(w, "sldReverbLen")->value(), 1000);
        });
        QVERIFY(run.acted);
        // Opening wrote nothing but the amplifier's limit.
        QCOMPARE(dsp.EchoLength(), changed ? 5000 : 100);
    }

    // Keys go to the focused slider; its label follows each press.
    void keysMoveTheValue_data()
    {
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("slider");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QList<int>>("keys");
        QTest::addColumn<QStringList>("texts"); // after each key
        QTest::newRow("echo length")
            << 0 << "sldReverbLen" << "lblReverbLenValue"
            << QList<int>{Qt::Key_Right, Qt::Key_PageUp, Qt::Key_Left, Qt::Key_Home}
            << QStringList{"101 ms", "106 ms", "105 ms", "1 ms"};
        QTest::newRow("echo level") << 0 << "sldReverbAmp" << "lblReverbAmpValue"
                                    << QList<int>{Qt::Key_Up, Qt::Key_PageUp, Qt::Key_Down}
                                    << QStringList{"0.50", "0.90", "0.80"}; // page up stops at the end
        QTest::newRow("sweep rate") << 1 << "sldShSwpRate" << "lblShSwpRateValue"
                                    << QList<int>{Qt::Key_Left, Qt::Key_PageUp, Qt::Key_End}
                                    << QStringList{"0.9 Hz", "1.4 Hz", "1.5 Hz"};
        QTest::newRow("frequency") << 1 << "sldShFreq" << "lblShFreqValue"
                                   << QList<int>{Qt::Key_PageDown, Qt::Key_Home, Qt::Key_Right}
                                   << QStringList{"95 Hz", "-10 Hz", "-9 Hz"};
        QTest::newRow("band up") << 2 << band("sldEQ", 2) << band("lblEQValue", 2)
                                 << QList<int>{Qt::Key_Up, Qt::Key_PageUp, Qt::Key_Down, Qt::Key_PageDown,
                                               Qt::Key_PageDown}
                                 << QStringList{"+1 dB", "+6 dB", "+5 dB", "0 dB", "-5 dB"};
    }
    void keysMoveTheValue()
    {
        QFETCH(int, tab);
        QFETCH(QString, slider);
        QFETCH(QString, label);
        QFETCH(QList<int>, keys);
        QFETCH(QStringList, texts);
        clsDSP dsp = processorAt(44100, 2);
        const ModalRun run = showEx(dsp, m_owner.get(), [&](frmFXOpts& w) {
            control<QTabWidget>(w, "strip")->setCurrentIndex(tab);
            auto* s = control<QSlider>(w, slider);
            auto* l = control<QLabel>(w, label);
            s->setFocus();
            QCOMPARE(QApplication::focusWidget(), s);
            for (int i = 0; i < keys.size(); ++i) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key(keys[i]));
                QCOMPARE(l->text(), texts[i]);
            }
            // Enter on a slider is no click on the reset button.
            const int before = s->value();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            QCOMPARE(s->value(), before);
            QCOMPARE(l->text(), texts.last());
            QVERIFY(w.isVisible());
        });
        QVERIFY(run.acted);
        QVERIFY(run.closedByTest);
    }

    // "恢复默认" puts every setting the window edits back to a new processor's; the band
    // count and the effects switched on are the main window's and stay.
    void defaultsRestoreEverything_data()
    {
        QTest::addColumn<int>("bands");
        QTest::addColumn<int>("tab"); // the page open when it is clicked
        QTest::newRow("7 bands, on the echo page") << 7 << 0;
        QTest::newRow("4 bands, on the equaliser page") << 4 << 2;
    }
    void defaultsRestoreEverything()
    {
        QFETCH(int, bands);
        QFETCH(int, tab);
        clsDSP dsp = processorAt(22050, 2);
        dsp.setEqualizerBands(bands);
        dsp.setEffectsUsed(clsDSP::Echo | clsDSP::PhaseShift | clsDSP::Amplify | clsDSP::Equalizer);
        dsp.setEchoLength(4000);
        dsp.setEchoAmp(0.8f);
        dsp.setPhaseShiftDry(-0.2f);
        dsp.setPhaseShiftWet(0.3f);
        dsp.setPhaseShiftFeedback(-0.7f);
        dsp.setPhaseShiftSweepRate(0.2f);
        dsp.setPhaseShiftSweepRange(5.5f);
        dsp.setPhaseShiftFrequency(-10.0f);
        dsp.setAmplifyDB(-9);
        for (int i = 0; i < bands; ++i)
            dsp.setEqualizerBandGainDB(i, i % 2 ? -7.0f : 11.0f);
        const ModalRun run = showEx(dsp, m_owner.get(), [&](frmFXOpts& w) {
            control<QTabWidget>(w, "strip")->setCurrentIndex(tab);
            auto* reset = control<QPushButton>(w, "cmdDefaults");
            QCOMPARE(reset->text(), QStringLiteral("恢复默认"));
            QVERIFY(reset->isVisible());
            QTest::mouseClick(reset, Qt::LeftButton);

            const struct {
                const char* slider;
                int position;
                const char* label;
                const char* text;
            } shown[] = {
                {"sldReverbLen", 100, "lblReverbLenValue", "100 ms"},
                {"sldReverbAmp", 4, "lblReverbAmpValue", "0.40"},
                {"sldShDry", 10, "lblShDryValue", "1.00"},
                {"sldShWet", 10, "lblShWetValue", "1.00"},
                {"sldShFb", 5, "lblShFbValue", "0.50"},
                {"sldShSwpRate", 10, "lblShSwpRateValue", "1.0 Hz"},
                {"sldShSwpRange", 40, "lblShSwpRangeValue", "4.0 八度"},
                {"sldShFreq", 100, "lblShFreqValue", "100 Hz"},
                {"sldAmplDB", 3, "lblAmplDB", "3 dB"},
            };
            for (const auto& row : shown) {
                QCOMPARE(control<QSlider>(w, row.slider)->value(), row.position);
                QCOMPARE(control<QLabel>(w, row.label)->text(), QString::fromUtf8(row.text));
            }
            QCOMPARE(countNamed(w, "sldEQ("), bands);
            QCOMPARE(countNamed(w, "lblEQValue("), bands);
            for (int i = 0; i < bands; ++i) {
                QCOMPARE(control<QSlider>(w, band("sldEQ", i))->value(), 0);
                QCOMPARE(control<QLabel>(w, band("lblEQValue", i))->text(), QStringLiteral("0 dB"));
            }
            // The curve is flat again: band 1's point on the middle row, nothing at the top.
            auto* box = control<PictureBox>(w, "picEQAmp");
            const CurveGrid g = curveGrid(*box, bands);
            QCOMPARE(box->image().pixel(g.x(1) + 2, 9), rgb(223, 161, 32));
            QCOMPARE(box->image().pixel(g.x(1), 0), rgb(24, 31, 44));
            QCOMPARE(control<QTabWidget>(w, "strip")->currentIndex(), tab);
        });
        QVERIFY(run.acted);

        const clsDSP fresh;
        QCOMPARE(dsp.EchoLength(), 100);
        QCOMPARE(dsp.EchoAmp(), 0.4f);
        QCOMPARE(dsp.PhaseShiftDry(), 1.0f);
        QCOMPARE(dsp.PhaseShiftWet(), 1.0f);
        QCOMPARE(dsp.PhaseShiftFeedback(), 0.5f);
        QCOMPARE(dsp.PhaseShiftSweepRate(), 1.0f);
        QCOMPARE(dsp.PhaseShiftSweepRange(), 4.0f);
        QCOMPARE(dsp.PhaseShiftFrequency(), 100.0f);
        QCOMPARE(dsp.AmplifyDB(), 3);
        for (int i = 0; i < bands; ++i)
            QCOMPARE(dsp.EqualizerBandGainDB(i), 0.0f);
        QCOMPARE(dsp.EqualizerBands(), bands);
        QCOMPARE(dsp.EffectsUsed(), clsDSP::Echo | clsDSP::PhaseShift | clsDSP::Amplify | clsDSP::Equalizer);
        QCOMPARE(dsp.samplerate(), 22050);
        QCOMPARE(dsp.Channels(), int16_t(2));

        // The running kernels have the defaults too: the reset processor sounds like a new one.
        clsDSP reference = processorAt(22050, 2);
        reference.setEqualizerBands(bands);
        reference.setEffectsUsed(dsp.EffectsUsed());
        std::vector<int16_t> a(4410 * 2), b;
        for (size_t i = 0; i < a.size(); ++i)
            a[i] = int16_t(std::lround(9000.0 * std::sin(double(i) * 0.037) + 4000.0 * std::sin(double(i) * 0.61)));
        b = a;
        dsp.ProcessSamples(a);
        reference.ProcessSamples(b);
        QVERIFY(a != std::vector<int16_t>(a.size(), 0));
        QCOMPARE(a, b);
    }

    // The button sits in the tab bar's free corner, whole, beside the last tab.
    void defaultsButtonPlace()
    {
        clsDSP dsp = processorAt(44100, 2);
        const ModalRun run = showEx(dsp, m_owner.get(), [&](frmFXOpts& w) {
            auto* strip = control<QTabWidget>(w, "strip");
            auto* reset = control<QPushButton>(w, "cmdDefaults");
            QCOMPARE(strip->cornerWidget(Qt::TopRightCorner), reset);
            const QRect button(reset->mapTo(&w, QPoint(0, 0)), reset->size());
            const QRect lastTab(strip->tabBar()->mapTo(&w, strip->tabBar()->tabRect(3).topLeft()),
                                strip->tabBar()->tabRect(3).size());
            QVERIFY(button.left() > lastTab.right());
            QVERIFY(strip->geometry().contains(button));
            QVERIFY(button.bottom() < control<QWidget>(w, "picReverb")->geometry().top());
            QVERIFY(reset->width() >= reset->fontMetrics().horizontalAdvance(reset->text()));
            QVERIFY(!reset->autoDefault() && !reset->isDefault());
        });
        QVERIFY(run.acted);
    }

    // With TARVENDO_SCREENSHOT_DIR set, each page as the user sees it, values showing.
    void pagesPicture()
    {
        const QString folder = qEnvironmentVariable("TARVENDO_SCREENSHOT_DIR");
        if (folder.isEmpty())
            QSKIP("TARVENDO_SCREENSHOT_DIR is not set");
        clsDSP dsp = processorAt(44100, 2);
        dsp.setEqualizerBandGainDB(1, 6.0f);
        dsp.setEqualizerBandGainDB(5, -4.0f);
        const ModalRun run = showEx(dsp, m_owner.get(), [&](frmFXOpts& w) {
            QDir().mkpath(folder);
            for (int tab = 0; tab < 4; ++tab) {
                control<QTabWidget>(w, "strip")->setCurrentIndex(tab);
                QVERIFY(w.grab().save(QDir(folder).filePath(QStringLiteral("effects-page%1.png").arg(tab))));
            }
        });
        QVERIFY(run.acted);
    }

    void escapeCloses()
    {
        clsDSP dsp = processorAt(44100, 2);
        const ModalRun run = showEx(dsp, m_owner.get(), [&](frmFXOpts& w) {
            auto* s = control<QSlider>(w, "sldReverbLen");
            s->setFocus();
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &w, Qt::Key_Escape);
        });
        QVERIFY(run.acted);
        QVERIFY(!run.closedByTest);
        QVERIFY(!run.window);
    }
};

QTEST_MAIN(TestFrmFXOpts)
#include "tst_frmFXOpts.moc"
