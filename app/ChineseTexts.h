#pragma once

class QCoreApplication;

namespace tarvendo {

// Qt's own texts (message box buttons, the file dialog) in simplified Chinese,
// whatever the system locale: the window's texts are Chinese, and a box with
// "OK" under a Chinese message reads as a foreign program. False when the
// translations are not installed; the program still runs, in English there.
bool installChineseTranslations(QCoreApplication& app);

} // namespace tarvendo
