#pragma once
#include <QString>

class QWidget;

namespace tarvendo {

// A modal box with the exclamation icon and only an OK button. An empty
// title leaves the program's own name in the caption.
void showExclamation(QWidget* parent, const QString& text, const QString& title = {});

} // namespace tarvendo
