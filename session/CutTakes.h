#pragma once
#include "TakeRecord.h"
#include "WavRepair.h"

#include <string>
#include <vector>

namespace tarvendo {

// A take whose process died before it ended (a crash, a kill, a power cut), as the
// next start of either program finds it through its record.
struct CutTake {
    enum class Kind {
        Mended,     // the file's header now describes every whole block on the disk (repair says how much)
        LeftAlone,  // the file is no longer the take's (changed, replaced, gone or in use by a new take)
        Failed,     // it could not be mended (repair.reason)
        BadRecord,  // the record itself was unreadable (path is the record's)
    };
    Kind kind = Kind::Failed;
    std::string path;
    WaveRepair repair;
    std::string reason; // for LeftAlone and BadRecord
};

// Finds the records in `folder` whose take's process is gone, mends each file and
// removes the record, so each cut take is reported once. Records of takes that run
// now are left as they are.
std::vector<CutTake> recoverCutTakes(const std::string& folder = takeRecordFolder());

// One line for the user about a cut take, in Chinese.
std::string describeCutTake(const CutTake& take);

// What `tarvendo-rec --repair` does: mends the file as a cut take is mended, unless a
// take that runs now writes it (then Failed, nothing touched).
WaveRepair repairOnRequest(const std::string& path, const std::string& folder = takeRecordFolder());

} // namespace tarvendo
