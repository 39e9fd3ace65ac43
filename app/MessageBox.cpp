#include "MessageBox.h"

#include <QMessageBox>

namespace tarvendo {

void showExclamation(QWidget* parent, const QString& text, const QString& title)
{
    QMessageBox box(QMessageBox::Warning, title.isEmpty() ? QStringLiteral("Tarvendo") : title, text,
                    QMessageBox::Ok, parent);
    box.setObjectName("msgbox");
    box.exec();
}

} // namespace tarvendo
