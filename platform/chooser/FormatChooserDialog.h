#pragma once
#include "acm/FormatCatalogue.h"
#include "acm/FormatChooser.h"

#include <QDialog>

#include <optional>
#include <vector>

class QListWidget;
class QPushButton;
class QTreeWidget;

namespace tarvendo::platform {

// The format chooser: the catalogue's families on the left, the chosen family's
// formats with their byte rates on the right, "确定" and "取消". Closing it is a cancel.
// Object names for driving it: lstFormatTag, lstFormat, cmdOK, cmdCancel.
class FormatChooserDialog : public QDialog {
    Q_OBJECT

public:
    FormatChooserDialog(std::vector<FormatChoice> formats, const QString& title, QWidget* owner = nullptr);

    // The format selected now; nothing when none is.
    std::optional<ChosenFormat> selected() const;
    // Selects the first format of `formatTag` whose detail text is `formatId`; false when there is none.
    bool select(const QString& formatTag, const QString& formatId);

private slots:
    void familyChanged();
    void formatChanged();

private:
    std::vector<FormatChoice> m_formats; // grouped by family, in the catalogue's order
    QListWidget* m_lstFormatTag = nullptr;
    QTreeWidget* m_lstFormat = nullptr;
    QPushButton* m_cmdOK = nullptr;
    QPushButton* m_cmdCancel = nullptr;
};

// "172 KB/s": a format's bytes per second as the chooser shows them.
QString byteRateText(uint32_t bytesPerSecond);

// The chooser as the application installs it (setFormatChooser(&chooseFormatInDialog)):
// `owner` is the QWidget* the window is modal over, or null.
std::optional<ChosenFormat> chooseFormatInDialog(int32_t rate, int16_t channels, void* owner,
                                                 const std::string& title);

} // namespace tarvendo::platform
