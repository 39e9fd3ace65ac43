#pragma once
#include <QDialog>

#include <cstdint>
#include <vector>

class QLabel;
class QSlider;
class QTabWidget;

namespace tarvendo {

class clsDSP;
class PictureBox;

// The effects settings window: four pages (echo, phase shifter, equaliser,
// amplifier) whose sliders write straight into the main window's processor,
// so a running recording hears each change from its next buffer. It keeps no
// settings of its own and reads everything from the processor when it opens.
class frmFXOpts : public QDialog {
    Q_OBJECT

public:
    explicit frmFXOpts(QWidget* owner = nullptr);
    ~frmFXOpts() override;

    // Opens a new window on dsp, modal and centred on owner, and returns when the
    // user closes it (close box or Esc). Recording and the owner's timers go on
    // meanwhile. dsp must outlive the call.
    static void ShowEx(clsDSP& dsp, QWidget* owner);

    // What ShowEx does before showing: keeps dsp, shows the selected tab's page,
    // places every slider from dsp, writes the amplifier back and builds the
    // equaliser's band controls. May be called again on the same window.
    void Load(clsDSP& processor);

    // Cosine blend from a (t = 0) to b (t = 1).
    static double CosineInterpolate(double a, double b, double t) noexcept;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // One point of the response curve, in pixels of picEQAmp.
    struct EqPoint {
        double x = 0;
        double y = 0;
    };

    void buildControls();
    // Centres the whole window, frame included, on the owner's window.
    void centreOn(const QWidget& owner);
    QSlider* createBandSlider(int Index);
    QLabel* createBandLabel(int Index);

    void strip_Click();
    void sldReverbLen_Scroll();
    void sldReverbAmp_Scroll();
    void sldShDry_Scroll();
    void sldShWet_Scroll();
    void sldShFb_Scroll();
    void sldShSwpRate_Scroll();
    void sldShSwpRange_Scroll();
    void sldShFreq_Scroll();
    void sldAmplDB_Scroll();
    void sldEQ_Scroll(int Index);
    void sldEQ_MouseUp(int Index, Qt::MouseButton button);

    void InitEqualizerControls();
    void DrawEqualizerCurve();

    clsDSP* dsp = nullptr;         // borrowed from the main window while open
    std::vector<EqPoint> eqPoints; // band k - 1 at index k - 1

    QTabWidget* strip = nullptr;

    QWidget* picReverb = nullptr;
    QLabel* lblReverbLen = nullptr;
    QSlider* sldReverbLen = nullptr;
    QLabel* lbl1ms = nullptr;
    QLabel* lbl1000ms = nullptr;
    QLabel* lblReverbFactor = nullptr;
    QSlider* sldReverbAmp = nullptr;

    QWidget* picShift = nullptr;
    QLabel* lblShDry = nullptr;
    QSlider* sldShDry = nullptr;
    QLabel* lblShWet = nullptr;
    QSlider* sldShWet = nullptr;
    QLabel* lblShFb = nullptr;
    QSlider* sldShFb = nullptr;
    QLabel* lblSwpRt = nullptr;
    QSlider* sldShSwpRate = nullptr;
    QLabel* lblShSwpRange = nullptr;
    QSlider* sldShSwpRange = nullptr;
    QLabel* lblShFreq = nullptr;
    QSlider* sldShFreq = nullptr;

    QWidget* picEQ = nullptr;
    PictureBox* picEQAmp = nullptr;
    QLabel* lbl12DB = nullptr;
    // Indexed controls: element 0 is built with the window, the others per band at run time.
    std::vector<QSlider*> sldEQ;
    std::vector<QLabel*> lblEQID;

    QWidget* picAmpl = nullptr;
    QLabel* lblAmplBy = nullptr;
    QSlider* sldAmplDB = nullptr;
    QLabel* lblAmplDB = nullptr;
};

} // namespace tarvendo
