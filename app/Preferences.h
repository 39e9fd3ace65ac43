#pragma once
#include <QByteArray>
#include <QPoint>
#include <QSettings>
#include <QString>

#include "FileType.h"

#include <optional>

namespace tarvendo {

class clsDSP;

// What the window remembers between runs, in the desktop's usual place
// (~/.config/Tarvendo/tarvendo.conf). Every value is written the moment it
// changes, so a crash loses nothing older than the last change. Each read is
// checked on its own: a value that is missing, damaged or out of range comes
// back empty and the caller keeps its start-up default for that value alone.
class Preferences {
public:
    Preferences();

    // Forgets everything: the next start is a first start.
    static void reset();

    struct Format {
        QByteArray block; // the whole format block, extra bytes included
        QString formatTag;
        QString formatId;
    };

    std::optional<QString> deviceId() const;
    std::optional<QString> line() const;
    std::optional<QString> outputFile() const;
    std::optional<QString> outputFolder() const;
    std::optional<QString> rate() const; // 1 to 96000, as typed
    std::optional<bool> stereo() const;
    std::optional<Format> format() const;
    std::optional<int> effectsUsed() const; // bits of the four effect boxes
    std::optional<QPoint> position() const;
    std::optional<bool> monitoring() const;
    // Each source's volume in a two-source take, percent (TakeRanges::sourceGainPercent).
    std::optional<int> sourceGainPercent(int source) const;
    std::optional<QString> voiceStart() const; // "DBFS,SECONDS" of a sound-started take
    std::optional<FileType> fileType() const;   // the save dialog's last type
    // Each type's own quality, each field checked on its own; defaults for the rest.
    FileQuality quality() const;

    void setDeviceId(const QString& id);
    void setLine(const QString& name);
    void setOutputFile(const QString& path); // also remembers its folder
    void setOutputFolder(const QString& folder);
    void setRate(const QString& rate);
    void setStereo(bool stereo);
    void setFormat(const Format& format);
    void setEffectsUsed(int bits);
    void setPosition(QPoint topLeft);
    void setMonitoring(bool on);
    void setSourceGainPercent(int source, int percent);
    void setVoiceStart(const QString& thresholdAndHold);
    void setFileType(FileType type);
    void setQuality(const FileQuality& quality);

    // Every setting of the effects settings window.
    void saveEffects(const clsDSP& dsp);
    // Each stored setting that lies within its effect range (Ranges.h); the rest stay as they are.
    void restoreEffects(clsDSP& dsp) const;

private:
    std::optional<QVariant> stored(const char* key) const;
    void store(const char* key, const QVariant& value);

    mutable QSettings m_settings;
    bool m_damaged = false;
};

} // namespace tarvendo
