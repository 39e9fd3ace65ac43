#include "MessageBox.h"

#include <QApplication>
#include <QMessageBox>

namespace tarvendo {

void showExclamation(QWidget* parent, const QString& text, const QString& title)
{
    QMessageBox box(QMessageBox::Warning, title.isEmpty() ? QApplication::applicationName() : title, text,
                    QMessageBox::Ok, parent);
    box.setObjectName("msgbox");
    box.exec();
}

} // namespace tarvendo
