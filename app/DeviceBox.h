#pragma once
#include "pulse/PulsePeakMeter.h"

#include <QComboBox>

#include <functional>
#include <string>
#include <vector>

class QTimer;

namespace tarvendo {

// The device list, rebuilt each time it opens: a sound server that started
// after the program, or a device plugged in meanwhile, is there when the user looks.
// While it is open each source the server serves shows its live level, so the user
// sees which input hears them. GUI thread only: it starts, reads and stops its meter
// there, and the meter's own loop thread only writes the peaks it reads.
class DeviceBox : public QComboBox {
public:
    explicit DeviceBox(QWidget* parent);
    // Runs as the list is asked to open, before it shows.
    std::function<void()> beforePopup;
    void showPopup() override;
    void hidePopup() override;
    void stopLevels();

private:
    std::vector<std::string> listedSources() const;
    void showLevels();

    platform::pulse::PulsePeakMeter m_meter;
    QTimer* m_levelTimer;
};

} // namespace tarvendo
