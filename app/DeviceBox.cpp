#include "DeviceBox.h"

#include "DeviceLevelDelegate.h"

#include <QAbstractItemView>
#include <QTimer>

namespace tarvendo {

DeviceBox::DeviceBox(QWidget* parent) : QComboBox(parent), m_levelTimer(new QTimer(this))
{
    view()->setItemDelegate(new DeviceLevelDelegate(view()->itemDelegate(), view()));
    m_levelTimer->setObjectName("tmrDeviceLevels");
    m_levelTimer->setInterval(100);
    connect(m_levelTimer, &QTimer::timeout, this, [this] { showLevels(); });
}

void DeviceBox::showPopup()
{
    if (beforePopup)
        beforePopup();
    QComboBox::showPopup();
    const std::vector<std::string> sources = listedSources();
    if (!sources.empty() && m_meter.start(sources))
        m_levelTimer->start();
}

void DeviceBox::hidePopup()
{
    stopLevels();
    QComboBox::hidePopup();
}

void DeviceBox::stopLevels()
{
    m_levelTimer->stop();
    m_meter.stop();
    for (int i = 0; i < count(); ++i)
        setItemData(i, QVariant(), DeviceLevelDelegate::LevelRole);
}

std::vector<std::string> DeviceBox::listedSources() const
{
    std::vector<std::string> sources;
    for (int i = 0; i < count(); ++i) {
        const QVariant source = itemData(i, DeviceLevelDelegate::SourceRole);
        if (source.isValid())
            sources.push_back(source.toString().toStdString());
    }
    return sources;
}

void DeviceBox::showLevels()
{
    // However the list closed, its streams end with it.
    if (!view()->isVisible()) {
        stopLevels();
        return;
    }
    // Rebuilt while open: the sources now listed.
    if (const auto sources = listedSources(); sources != m_meter.sources() && !m_meter.start(sources)) {
        stopLevels();
        return;
    }
    for (int i = 0; i < count(); ++i) {
        const QVariant source = itemData(i, DeviceLevelDelegate::SourceRole);
        const auto level = source.isValid() ? m_meter.level(source.toString().toStdString()) : std::nullopt;
        setItemData(i, level ? QVariant(*level) : QVariant(), DeviceLevelDelegate::LevelRole);
    }
}

} // namespace tarvendo
