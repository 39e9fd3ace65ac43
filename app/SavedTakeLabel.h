#pragma once
#include <QLabel>

#include <functional>

namespace tarvendo {

// The last saved take: "已保存: NAME (LENGTH)", the name shortened in its middle to fit
// the bar. A click opens its folder.
class SavedTakeLabel : public QLabel {
public:
    explicit SavedTakeLabel(QWidget* parent);
    std::function<void()> clicked;
    void setTake(const QString& fileName, const QString& length);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void fit();

    QString m_fileName;
    QString m_length;
};

} // namespace tarvendo
