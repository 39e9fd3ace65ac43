#pragma once
#include "DisplayRefresh.h"
#include "RecordingSession.h"
#include "Preferences.h"
#include "StopSignals.h"
#include "TimedTake.h"
#include "Twips.h"
#include "acm/FormatChooser.h"
#include "clsDraw.h"
#include "clsSmooth.h"

#include <QWidget>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <memory>
#include <span>
#include <vector>

class QCheckBox;
class QComboBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QTimer;

namespace tarvendo {

class PictureBox;
class SavedTakeLabel;
namespace platform {
class DesktopNotifier;
}
class StatusBar;

// The main window: its controls set up a take, the recording session runs it,
// and the window presents what the session reports.
class Form1 : public QWidget {
    Q_OBJECT

public:
    // `engine` replaces the ALSA capture engine and `chooser` the output-format
    // dialog (tests script both).
    explicit Form1(std::unique_ptr<CaptureEngine> engine = nullptr, platform::FormatChooser chooser = {},
                   QWidget* parent = nullptr);
    ~Form1() override;

    // What the display shows: the working samples and the recorded time.
    std::span<const int16_t> waveData() const { return m_session->waveData(); }
    int64_t recordedMs() const { return m_session->recordedMs(); }
    int32_t bytesPerSec() const { return m_session->bytesPerSec(); }
    bool isLoaded() const { return m_blnLoaded; }

    RecordingSession& session() { return *m_session; }
    EncoderWAV* encoder() { return &m_session->encoder(); }
    clsDSP& effects() { return m_session->effects(); }
    CaptureEngine& recorder() { return m_session->recorder(); }

    // SIGINT, SIGTERM and SIGHUP end a running take as the stop button does
    // (without asking anything), then close the window and quit.
    void stopOnSignals(StopSignals& stopSignals);

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void changeEvent(QEvent* event) override;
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
    void chkMonitor_Click();
    void cmdPause_Click();
    void cmdTimed_Click();
    void cmdPair_Click();

private:
    // The layout table's window, in twips. The take's own row (monitoring, pause, timed
    // takes) sits between the effects and the status bar; the per-source row of a pair
    // goes between the take's row and the status bar.
    static constexpr int kTakeRowTop = 6000;
    static constexpr int kStatusBarTop = 6390;
    static constexpr int kWindowWidth = 5430;
    static constexpr int kWindowHeight = kStatusBarTop + 240;
    static constexpr int kSourceRowHeight = 300;
    // The display's tick on screen, and while nothing of the window is shown.
    static constexpr int kDisplayTickMs = 25;
    static constexpr int kHiddenTickMs = 250;
    static constexpr int kSourcesHeight = 2 * kSourceRowHeight;

    // The controls, frame by frame, in the table's creation (and tab) order (Form1Layout.cpp).
    void buildControls();
    void buildInputFrame();
    void buildOutputFrame();
    void buildDisplays(); // spectrum, waveform, the start button, the channel meters
    void buildEffectsFrame();
    void buildTakeRow();
    void buildSourceRows();
    void buildStatusBar();
    void buildTimersAndSaveDialog();
    // What each control does: its signals to the slots, the shortcuts, the status bar's menu.
    void connectControls();
    // The volume's percentage, right-aligned at the table's edge, grows to the left as far
    // as the volume slider; a wider text goes on past the edge.
    void fitVolumeText();
    void Form_Load();
    void Form_Unload();
    void FillDevices();
    // What the last run left, each value where it still applies.
    void RestoreSettings();
    // The list again, keeping the chosen device when it is still there.
    void RefreshDevices();
    void FillRecLines();
    void takeEnded(const TakeSummary& summary);
    // The window as it is between takes: start button, frames, title, a display tick.
    void showStopped();
    void dropoutsChanged(const CaptureEngine::Dropouts& dropouts);
    // The per-source row: shown while the chosen entry records two sources.
    void showSources();
    void sourceLost(const SourceLoss& loss);
    void reportSourcesLost(const TakeSummary& summary);
    void sldSource_Scroll(int source);
    // The entry with this id, added as a pair when it names two of the server's sources; -1.
    int32_t deviceIndexOf(const QString& id);
    void reportDropouts(const TakeSummary& summary);
    static void logUnsaved(const TakeSummary& summary);
    // A take that was saved: where it went and how long it is, in the status bar until
    // the next take or monitoring starts, and on the desktop when its notification
    // service answers.
    void showSaved(const TakeSummary& summary);
    void hideSaved();
    // Hands the file or folder to the desktop; without a program for it the box says so.
    void openOnDesktop(const QString& path, const QString& noProgram);
    // The compositor places windows there; a position read back is not the window's.
    static bool onWayland();
    // A remembered position that puts the window's title bar on a screen.
    bool usablePosition(QPoint topLeft) const;
    // The question the save dialog asks; true when the user lets the file go.
    bool askReplace(const QString& path);
    // Where the save dialog opens the first time: the music folder, else home.
    static QString firstFolder();
    void ShowFormatText();
    // What the take is written as: the output file's extension says; WAV without one.
    FileType fileType() const;
    void EnableFrames(bool enabled);
    int16_t channelCount() const;
    // Monitoring on the chosen device, rate and channels, when it is switched on and
    // they are chosen; a device that refuses says so in the status bar and turns it off.
    void startMonitor();
    void monitoringEnded(const std::string& reason);
    // A device, rate or channel change: monitoring follows it.
    void restartMonitor();
    // The session's plan moves on (a timed start, a stop time); the timer is set for the next.
    void sessionTick();
    // The take the controls describe; the session checks it.
    TakePlan planFromControls() const;
    // Begins or arms the take, asking first about a file it would replace.
    void beginTake(TakePlan plan);
    // A take began, now or at its time: the window as it is during a take.
    void takeStarted();
    // Why a start was refused, in the window's words.
    void showRefusal(const StartOutcome& outcome);
    void startFailed(const StartOutcome& outcome);
    void diskSlow(bool slow);
    // What a take that ended on its own says.
    static QString endText(const TakeSummary& summary);
    // Title and state label for what runs now: take, pause, wait for sound, monitoring.
    void showState();
    // The start, pause and timed buttons and the frames, as the session's state allows.
    void showTakeControls();
    // The chosen rate, when a device is chosen and the typed rate is valid.
    std::optional<int32_t> captureRate() const;
    // Runs the display timer again; it stops itself once an idle tick has shown the idle texts.
    void wakeDisplay();

    std::unique_ptr<CaptureEngine> m_engine; // until the session takes it at load
    std::unique_ptr<RecordingSession> m_session;
    std::unique_ptr<Preferences> m_prefs;
    FileQuality m_quality; // of the non-WAV types, each its own
    QTimer* m_positionSaver = nullptr;
    clsDraw m_clsVisual;
    clsSmooth m_clsSmoothL;
    clsSmooth m_clsSmoothR;
    std::unique_ptr<DisplayRefresh> m_refresh;
    std::filesystem::path m_takePath; // the last take's file: its size while it runs, the status bar menu after
    StatusTexts m_shownTexts;         // what the panels show, so that a tick sets only what changed
    TakeState m_tickedActivity = TakeState::Idle; // what the display tick last showed in the title
    TimedTake m_timed;                // what the timed-take dialog showed last
    Twips m_twips;                    // the layout table's unit at the desktop's size

    bool m_blnLoaded = false;
    bool m_unloaded = false;
    bool m_settingsRestored = false; // from then on a remembered device that reappears is chosen again
    QString m_replaceAsked; // the file the save dialog last let go
    bool m_closing = false;    // a close stops the take: its summary goes to the log
    bool m_closeAsked = false; // a close waits for the disk; a second one leaves at once
    bool m_quitOnClose = false; // a stop signal asked for the close: the program ends with it
    bool m_fillingLines = false;
    bool m_rateFromList = false; // the rate list's popup is handing over a choice
    platform::FormatChooser m_chooser; // the line list is being refilled: its index changes are not the user's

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
    StatusBar* sbar = nullptr;
    QLabel* sbarPanel1 = nullptr;
    QLabel* sbarPanel2 = nullptr;
    QLabel* sbarDropouts = nullptr; // shown from a take's first dropout on
    QLabel* sbarState = nullptr;    // 监听中, 已暂停, 等待声音, a timed start's countdown
    SavedTakeLabel* sbarSaved = nullptr; // in place of the two panels after a saved take
    platform::DesktopNotifier* m_notifier = nullptr;
    QCheckBox* chkMonitor = nullptr;
    QPushButton* cmdPair = nullptr;     // beside the device list: two sources together
    QWidget* frmSources = nullptr;      // a level and a volume per source of a pair
    QLabel* lblSource[2] = {};
    QProgressBar* barSource[2] = {};
    QSlider* sldSource[2] = {};
    QLabel* lblSourcePer[2] = {};
    QLabel* sbarSourceLost = nullptr;   // from a source's loss to the next take
    QPushButton* cmdPause = nullptr;
    QPushButton* cmdTimed = nullptr;
    QTimer* tmrVis = nullptr;
    QTimer* tmrWait = nullptr;
    class About* m_about = nullptr;
    QFileDialog* dlg = nullptr;
};

} // namespace tarvendo
