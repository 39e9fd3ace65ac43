#pragma once
#include <string>

namespace tarvendo::rec {

// Mends the takes cut off since the last start (a crash, a kill, a power cut) and
// tells of each once, one line on standard error.
void reportCutTakes();

// --repair FILE: mends the file's header to the whole blocks on the disk, says what
// it did in one line and returns the exit status (0 when the file is whole now).
int repairFile(const std::string& path);

} // namespace tarvendo::rec
