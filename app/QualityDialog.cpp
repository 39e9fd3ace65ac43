#include "QualityDialog.h"

#include "Ranges.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarvendo {
namespace {

// One entry: what the box says, and how it is stored (kbit/s, a VBR quality as -1 - q, or a level).
struct Entry {
    QString text;
    int value;
};

std::vector<Entry> entriesFor(FileType type)
{
    std::vector<Entry> entries;
    switch (type) {
    case FileType::Mp3: {
        int count = 0;
        const int* rates = mp3BitRates(count);
        for (int i = 0; i < count; ++i)
            entries.push_back({QString("%1 kbit/s").arg(rates[i]), rates[i]});
        constexpr auto vbr = QualityRanges::mp3VbrQuality;
        for (int q = vbr.lowest; q <= vbr.highest; ++q)
            entries.push_back({QString("VBR 质量 %1%2").arg(q).arg(q == vbr.lowest ? "（最好）" : q == vbr.highest ? "（最小）" : ""),
                               -1 - q});
        break;
    }
    case FileType::Opus:
        for (int kbps : {16, 24, 32, 48, 64, 96, 128, 160, 192, 256})
            entries.push_back({QString("%1 kbit/s").arg(kbps), kbps});
        break;
    case FileType::Flac: {
        constexpr auto levels = QualityRanges::flacLevel;
        for (int level = levels.lowest; level <= levels.highest; ++level)
            entries.push_back({QString("压缩级别 %1%2")
                                   .arg(level)
                                   .arg(level == levels.lowest ? "（最快）" : level == levels.highest ? "（最小）" : ""),
                               level});
        break;
    }
    case FileType::Wav:
        break;
    }
    return entries;
}

int storedValue(FileType type, const FileQuality& q)
{
    switch (type) {
    case FileType::Mp3: return q.mp3VbrQuality >= 0 ? -1 - q.mp3VbrQuality : q.mp3BitRateKbps;
    case FileType::Opus: return q.opusBitRateKbps;
    case FileType::Flac: return q.flacLevel;
    case FileType::Wav: break;
    }
    return 0;
}

const char* promptFor(FileType type)
{
    switch (type) {
    case FileType::Mp3: return "MP3 的比特率（固定或可变）：";
    case FileType::Opus: return "Opus 的比特率：";
    case FileType::Flac: return "FLAC 的压缩级别（无损，只影响大小和速度）：";
    case FileType::Wav: break;
    }
    return "";
}

} // namespace

frmQuality::frmQuality(FileType type, const FileQuality& shown, QWidget* parent)
    : QDialog(parent), m_type(type), m_shown(saneQuality(shown))
{
    setObjectName("frmQuality");
    setWindowTitle("选择声音输出质量");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(promptFor(type), this));
    cboQuality = new QComboBox(this);
    cboQuality->setObjectName("cboQuality");
    const int current = storedValue(type, m_shown);
    for (const Entry& e : entriesFor(type)) {
        cboQuality->addItem(e.text, e.value);
        if (e.value == current)
            cboQuality->setCurrentIndex(cboQuality->count() - 1);
    }
    layout->addWidget(cboQuality);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText("确定");
    buttons->button(QDialogButtonBox::Cancel)->setText("取消");
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

FileQuality frmQuality::chosen() const
{
    FileQuality q = m_shown;
    const int value = cboQuality->currentData().toInt();
    switch (m_type) {
    case FileType::Mp3:
        if (value < 0) {
            q.mp3VbrQuality = -1 - value;
        } else {
            q.mp3BitRateKbps = value;
            q.mp3VbrQuality = -1;
        }
        break;
    case FileType::Opus: q.opusBitRateKbps = value; break;
    case FileType::Flac: q.flacLevel = value; break;
    case FileType::Wav: break;
    }
    return q;
}

} // namespace tarvendo
