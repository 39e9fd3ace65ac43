#pragma once

class QWidget;

namespace tarvendo {

// Mends the takes cut off since the last start (a crash, a kill, a power cut) before
// any new take can begin, and tells of them in one message over `window` once the
// event loop runs.
void tellOfCutTakes(QWidget* window);

} // namespace tarvendo
