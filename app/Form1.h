#pragma once
#include "CaptureEngine.h"
#include "EncoderWAV.h"
#include "DisplayRefresh.h"
#include "clsDSP.h"
#include "clsDraw.h"
#include "clsSmooth.h"

#include <QWidget>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

class QCheckBox;
class QComboBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QStatusBar;
class QTimer;

namespace tarvendo {

class PictureBox;

// The main window and its recording controller: it owns the capture engine,
// the encoder and the effects processor, and takes every captured buffer
// through the effects into the output file.
class Form1 : public QWidget {
    Q_OBJECT

public:
    // `engine` replaces the ALSA capture engine (tests script one).
    explicit Form1(std::unique_ptr<CaptureEngine> engine = nullptr, QWidget* parent = nullptr);
    ~Form1() override;

    // What the display shows: the working samples and the recorded time.
    std::span<const int16_t> waveData() const { return m_intWaveData; }
    int64_t recordedMs() const { return m_lngRecordedMS; }
    int32_t bytesPerSec() const { return m_lngBytesPerSec; }
    bool isLoaded() const { return m_blnLoaded; }

    EncoderWAV* encoder() { return m_clsEncoder.get(); }
    clsDSP& effects() { return *m_clsEffects; }
    CaptureEngine& recorder() { return *m_clsRecorder; }

    // The per-buffer path, as the capture engine raises it.
    void clsRecorder_GotData(std::span<int16_t> intBuffer, int32_t lngLen);

protected:
    void closeEvent(QCloseEvent* event) override;
    // The rate box's key filter.
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void cmdDo_Click();
    void cmdBrowse_Click();
    void tmrVis_Timer();
    void cboDev_Click();
    void cboRecLine_Click();
    void sldVol_Scroll();
    void chkFX_Click(int Index);
    void cmdSelFmt_Click();
    void cboSamplerate_Click();
    void chkStereo_Click();
    void Command1_Click();

private:
    void buildControls();
    void Form_Load();
    void Form_Unload();
    void FillDevices();
    void FillRecLines();
    void deviceStopped(const std::string& reason);
    void ShowFormatText();
    void EnableFrames(bool enabled);
    void startSequence();
    void stopSequence();
    // The rate box's text as Hz; false when it is empty, not a whole number or out of range.
    bool readRate(int32_t& rate) const;
    int16_t channelCount() const;

    std::unique_ptr<CaptureEngine> m_clsRecorder;
    std::unique_ptr<EncoderWAV> m_clsEncoder;
    std::unique_ptr<clsDSP> m_clsEffects;
    clsDraw m_clsVisual;
    clsSmooth m_clsSmoothL;
    clsSmooth m_clsSmoothR;
    std::unique_ptr<DisplayRefresh> m_refresh;

    std::vector<int16_t> m_intWaveData;
    int64_t m_lngRecordedMS = 0;
    int32_t m_lngBytesPerSec = 0;
    int64_t m_bytesRecorded = 0; // the recorded time is derived from this total, so it never drifts
    bool m_blnLoaded = false;
    bool m_unloaded = false;
    bool m_fillingLines = false; // the line list is being refilled: its index changes are not the user's

    QGroupBox* frmInp = nullptr;
    QLabel* lblDev = nullptr;
    QComboBox* cboDev = nullptr;
    QLabel* lblLine = nullptr;
    QLabel* lblVol = nullptr;
    QLabel* lblVolPer = nullptr;
    QComboBox* cboRecLine = nullptr;
    QSlider* sldVol = nullptr;
    QGroupBox* frmOut = nullptr;
    QWidget* picOutXP = nullptr;
    QLineEdit* txtFile = nullptr;
    QPushButton* cmdBrowse = nullptr;
    QLabel* lblSamplerate = nullptr;
    QComboBox* cboSamplerate = nullptr;
    QCheckBox* chkStereo = nullptr;
    QLabel* lblWAVFmt = nullptr;
    QLineEdit* txtWAVFmt = nullptr;
    QPushButton* cmdSelFmt = nullptr;
    PictureBox* picFreq = nullptr;
    PictureBox* picAmpl = nullptr;
    QPushButton* cmdDo = nullptr;
    QLabel* lblVUchL = nullptr;
    PictureBox* picVUL = nullptr;
    QLabel* lblVUchR = nullptr;
    PictureBox* picVUR = nullptr;
    QGroupBox* frmEffects = nullptr;
    QCheckBox* chkFX[4] = {};
    QPushButton* cmdFXOpts = nullptr;
    QPushButton* Command1 = nullptr;
    QStatusBar* sbar = nullptr;
    QLabel* sbarPanel1 = nullptr;
    QLabel* sbarPanel2 = nullptr;
    QTimer* tmrVis = nullptr;
    class About* m_about = nullptr;
    QFileDialog* dlg = nullptr;
};

} // namespace tarvendo
