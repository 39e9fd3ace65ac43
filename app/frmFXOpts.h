#pragma once
#include "Twips.h"

#include <QDialog>

#include <cstdint>
#include <vector>

class QLabel;
class QPushButton;
class QSlider;
class QTabWidget;

namespace tarvendo {

class clsDSP;
class PictureBox;

// The effects settings window: four pages (echo, phase shifter, equaliser,
// amplifier) whose sliders write straight into the main window's processor,
// so a running recording hears each change from its next buffer. It keeps no
// settings of its own and reads everything from the processor when it opens.
// Beside each slider a label shows the processor's value with its unit; "恢复默认"
// puts every setting the window edits back to what a new processor starts with.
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
    // places every slider and value from dsp, writes the amplifier back and builds the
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
    QLabel* createBandValueLabel(int Index);
    // Every slider but the bands' from the processor, signals blocked.
    void placeSliders();
    // Every value label from the processor.
    void showValues();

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
    void cmdDefaults_Click();

    void InitEqualizerControls();
    void DrawEqualizerCurve();

    clsDSP* dsp = nullptr;         // borrowed from the main window while open
    Twips m_twips;                 // the layout table's unit at the desktop's size
    std::vector<EqPoint> eqPoints; // band k - 1 at index k - 1

    QTabWidget* strip = nullptr;
    QPushButton* cmdDefaults = nullptr; // in the tab bar's free corner

    QWidget* picReverb = nullptr;
    QLabel* lblReverbLen = nullptr;
    QSlider* sldReverbLen = nullptr;
    QLabel* lblReverbLenValue = nullptr;
    QLabel* lbl1ms = nullptr;
    QLabel* lbl1000ms = nullptr;
    QLabel* lblReverbFactor = nullptr;
    QSlider* sldReverbAmp = nullptr;
    QLabel* lblReverbAmpValue = nullptr;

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
    QLabel* lblShDryValue = nullptr;
    QLabel* lblShWetValue = nullptr;
    QLabel* lblShFbValue = nullptr;
    QLabel* lblShSwpRateValue = nullptr;
    QLabel* lblShSwpRangeValue = nullptr;
    QLabel* lblShFreqValue = nullptr;

    QWidget* picEQ = nullptr;
    PictureBox* picEQAmp = nullptr;
    QLabel* lbl12DB = nullptr;
    // Indexed controls: element 0 is built with the window, the others per band at run time.
    std::vector<QSlider*> sldEQ;
    std::vector<QLabel*> lblEQID;
    std::vector<QLabel*> lblEQValue; // above each band's slider

    QWidget* picAmpl = nullptr;
    QLabel* lblAmplBy = nullptr;
    QSlider* sldAmplDB = nullptr;
    QLabel* lblAmplDB = nullptr;
};

} // namespace tarvendo
