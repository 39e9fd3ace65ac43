#include "SavedTakeLabel.h"

#include <QMouseEvent>
#include <QResizeEvent>

#include <algorithm>

namespace tarvendo {

SavedTakeLabel::SavedTakeLabel(QWidget* parent) : QLabel(parent)
{
    setCursor(Qt::PointingHandCursor);
    // It takes the room of the panels it stands in for; the name is fitted into that.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void SavedTakeLabel::setTake(const QString& fileName, const QString& length)
{
    m_fileName = fileName;
    m_length = length;
    fit();
}

void SavedTakeLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    fit();
}

void SavedTakeLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        fit();
}

void SavedTakeLabel::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        event->accept();
    else
        QLabel::mousePressEvent(event);
}

void SavedTakeLabel::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && clicked)
        clicked();
    else
        QLabel::mouseReleaseEvent(event);
}

void SavedTakeLabel::fit()
{
    const QString before = QStringLiteral("已保存: ");
    const QString after = " (" + m_length + ")";
    const int roomPx = contentsRect().width() - fontMetrics().horizontalAdvance(before + after);
    setText(before + fontMetrics().elidedText(m_fileName, Qt::ElideMiddle, std::max(roomPx, 0)) + after);
}

} // namespace tarvendo
