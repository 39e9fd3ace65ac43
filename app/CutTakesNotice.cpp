#include "CutTakesNotice.h"

#include "CutTakes.h"
#include "MessageBox.h"

#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

namespace tarvendo {

void tellOfCutTakes(QWidget* window)
{
    QStringList lines;
    for (const CutTake& take : recoverCutTakes())
        lines << QString::fromStdString(describeCutTake(take));
    if (lines.isEmpty())
        return;
    // Shown once the window is up, not from inside its constructor.
    QTimer::singleShot(0, window, [window, text = lines.join("\n\n")] { showExclamation(window, text); });
}

} // namespace tarvendo
