#include "Preferences.h"

#include "Ranges.h"
#include "RecordingSession.h"
#include "clsDSP.h"

#include <QFileInfo>

#include <cmath>

namespace tarvendo {
namespace {

// A number within [lowest, highest], or nothing.
std::optional<double> number(const std::optional<QVariant>& v, double lowest, double highest)
{
    if (!v)
        return std::nullopt;
    bool ok = false;
    const double x = v->toDouble(&ok);
    if (!ok || !std::isfinite(x) || x < lowest || x > highest)
        return std::nullopt;
    return x;
}

// A stored effect setting, read within its range of the effects' table.
template <typename T> struct EffectKey {
    const char* key;
    EffectRange<T> range;
};
constexpr EffectKey<int32_t> kEchoLength{"effects/echoLengthMs", EffectRanges::echoLengthMs};
constexpr EffectKey<float> kEchoAmp{"effects/echoAmp", EffectRanges::echoAmp};
constexpr EffectKey<int32_t> kAmplify{"effects/amplifyDB", EffectRanges::amplifyDB};
constexpr EffectKey<float> kDry{"effects/phaserDry", EffectRanges::phaserDry};
constexpr EffectKey<float> kWet{"effects/phaserWet", EffectRanges::phaserWet};
constexpr EffectKey<float> kFeedback{"effects/phaserFeedback", EffectRanges::phaserFeedback};
constexpr EffectKey<float> kSweepRate{"effects/phaserSweepRateHz", EffectRanges::phaserSweepRateHz};
constexpr EffectKey<float> kSweepRange{"effects/phaserSweepRangeOctaves", EffectRanges::phaserSweepRangeOctaves};
constexpr EffectKey<float> kSweepBase{"effects/phaserFrequencyHz", EffectRanges::phaserFrequencyHz};

// The number a stored value holds, as its setting keeps it; nothing when it is no number or out of range.
template <typename T> std::optional<T> effectValue(const std::optional<QVariant>& v, EffectRange<T> range)
{
    if (!v)
        return std::nullopt;
    bool ok = false;
    const double x = v->toDouble(&ok);
    return ok ? range.accept(x) : std::nullopt;
}

} // namespace

Preferences::Preferences() : m_settings(QSettings::IniFormat, QSettings::UserScope, "Tarvendo", "tarvendo")
{
    // A damaged file is read as empty; the next change writes a sound one.
    m_damaged = m_settings.status() != QSettings::NoError;
}

void Preferences::reset()
{
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, "Tarvendo", "tarvendo");
    settings.clear();
    settings.sync();
}

std::optional<QVariant> Preferences::stored(const char* key) const
{
    if (m_damaged || !m_settings.contains(key))
        return std::nullopt;
    return m_settings.value(key);
}

void Preferences::store(const char* key, const QVariant& value)
{
    if (m_damaged) {
        m_settings.clear();
        m_damaged = false;
    }
    m_settings.setValue(key, value);
    m_settings.sync();
}

std::optional<QString> Preferences::deviceId() const
{
    const auto v = stored("input/device");
    return v && !v->toString().isEmpty() ? std::optional(v->toString()) : std::nullopt;
}

std::optional<QString> Preferences::line() const
{
    const auto v = stored("input/line");
    return v && !v->toString().isEmpty() ? std::optional(v->toString()) : std::nullopt;
}

std::optional<QString> Preferences::outputFile() const
{
    const auto v = stored("output/file");
    if (!v || v->toString().isEmpty() || !QFileInfo(v->toString()).isAbsolute())
        return std::nullopt;
    return v->toString();
}

std::optional<QString> Preferences::outputFolder() const
{
    const auto v = stored("output/folder");
    if (!v || !QFileInfo(v->toString()).isDir())
        return std::nullopt;
    return v->toString();
}

std::optional<QString> Preferences::rate() const
{
    const auto v = stored("output/rate");
    int32_t hz = 0;
    if (!v || !RecordingSession::parseRate(v->toString().toStdString(), hz) || hz < 1)
        return std::nullopt;
    return v->toString();
}

std::optional<bool> Preferences::stereo() const
{
    const auto v = stored("output/stereo");
    if (!v || (v->toString() != "true" && v->toString() != "false"))
        return std::nullopt;
    return v->toString() == "true";
}

std::optional<Preferences::Format> Preferences::format() const
{
    const auto block = stored("output/format");
    const auto tag = stored("output/formatTag");
    const auto id = stored("output/formatId");
    if (!block || !tag || !id)
        return std::nullopt;
    Format f{QByteArray::fromBase64(block->toString().toLatin1()), tag->toString(), id->toString()};
    if (f.block.size() < 18 || f.formatTag.isEmpty())
        return std::nullopt;
    return f;
}

std::optional<int> Preferences::effectsUsed() const
{
    const auto bits = number(stored("effects/used"), 0, 15);
    return bits ? std::optional(int(*bits)) : std::nullopt;
}

std::optional<QPoint> Preferences::position() const
{
    const auto v = stored("window/position");
    if (!v || !v->canConvert<QPoint>())
        return std::nullopt;
    return v->toPoint();
}

std::optional<bool> Preferences::monitoring() const
{
    const auto v = stored("input/monitoring");
    if (!v || (v->toString() != "true" && v->toString() != "false"))
        return std::nullopt;
    return v->toString() == "true";
}

std::optional<int> Preferences::sourceGainPercent(int source) const
{
    const auto v = stored(source == 1 ? "input/secondSourceGain" : "input/firstSourceGain");
    bool ok = false;
    const int percent = v ? v->toString().toInt(&ok) : 0;
    if (!ok || !TakeRanges::sourceGainPercent.contains(percent))
        return std::nullopt;
    return percent;
}

std::optional<QString> Preferences::voiceStart() const
{
    const auto v = stored("take/voiceStart");
    VoiceStart voice;
    if (!v || !VoiceStart::parse(v->toString().toStdString(), voice))
        return std::nullopt;
    return v->toString();
}

std::optional<FileType> Preferences::fileType() const
{
    const auto v = stored("output/type");
    return v ? fileTypeNamed(v->toString().toStdString()) : std::nullopt;
}

FileQuality Preferences::quality() const
{
    FileQuality q;
    const FileQuality defaults;
    // A damaged value falls back to its own default, not the others'.
    auto read = [this](const char* key, int fallback) {
        const auto v = stored(key);
        bool ok = false;
        const int value = v ? v->toInt(&ok) : 0;
        return ok ? value : fallback;
    };
    q.mp3BitRateKbps = read("quality/mp3BitRateKbps", defaults.mp3BitRateKbps);
    q.mp3VbrQuality = read("quality/mp3VbrQuality", defaults.mp3VbrQuality);
    q.opusBitRateKbps = read("quality/opusBitRateKbps", defaults.opusBitRateKbps);
    q.flacLevel = read("quality/flacLevel", defaults.flacLevel);
    FileQuality sane = saneQuality(q);
    return sane;
}

void Preferences::setFileType(FileType type) { store("output/type", QString(fileTypeName(type))); }

void Preferences::setQuality(const FileQuality& quality)
{
    store("quality/mp3BitRateKbps", quality.mp3BitRateKbps);
    store("quality/mp3VbrQuality", quality.mp3VbrQuality);
    store("quality/opusBitRateKbps", quality.opusBitRateKbps);
    store("quality/flacLevel", quality.flacLevel);
}

void Preferences::setMonitoring(bool on) { store("input/monitoring", on ? "true" : "false"); }
void Preferences::setSourceGainPercent(int source, int percent)
{
    store(source == 1 ? "input/secondSourceGain" : "input/firstSourceGain", QString::number(percent));
}
void Preferences::setVoiceStart(const QString& thresholdAndHold) { store("take/voiceStart", thresholdAndHold); }
void Preferences::setDeviceId(const QString& id) { store("input/device", id); }
void Preferences::setLine(const QString& name) { store("input/line", name); }
void Preferences::setOutputFolder(const QString& folder) { store("output/folder", folder); }
void Preferences::setRate(const QString& rate) { store("output/rate", rate); }
void Preferences::setStereo(bool stereo) { store("output/stereo", stereo ? "true" : "false"); }
void Preferences::setEffectsUsed(int bits) { store("effects/used", bits & 15); }
void Preferences::setPosition(QPoint topLeft) { store("window/position", topLeft); }

void Preferences::setOutputFile(const QString& path)
{
    store("output/file", path);
    store("output/folder", QFileInfo(path).absolutePath());
}

void Preferences::setFormat(const Format& format)
{
    store("output/format", QString::fromLatin1(format.block.toBase64()));
    store("output/formatTag", format.formatTag);
    store("output/formatId", format.formatId);
}

void Preferences::saveEffects(const clsDSP& dsp)
{
    store(kEchoLength.key, dsp.EchoLength());
    store(kEchoAmp.key, double(dsp.EchoAmp()));
    store(kAmplify.key, dsp.AmplifyDB());
    store(kDry.key, double(dsp.PhaseShiftDry()));
    store(kWet.key, double(dsp.PhaseShiftWet()));
    store(kFeedback.key, double(dsp.PhaseShiftFeedback()));
    store(kSweepRate.key, double(dsp.PhaseShiftSweepRate()));
    store(kSweepRange.key, double(dsp.PhaseShiftSweepRange()));
    store(kSweepBase.key, double(dsp.PhaseShiftFrequency()));
    QStringList gains;
    for (int32_t band = 0; band < dsp.EqualizerBands(); ++band)
        gains << QString::number(double(dsp.EqualizerBandGainDB(band)));
    store("effects/bandGainsDB", gains.join(','));
}

void Preferences::restoreEffects(clsDSP& dsp) const
{
    auto get = [this](const auto& k) { return effectValue(stored(k.key), k.range); };
    if (const auto v = get(kEchoLength))
        dsp.setEchoLength(*v);
    if (const auto v = get(kEchoAmp))
        dsp.setEchoAmp(*v);
    if (const auto v = get(kAmplify))
        dsp.setAmplifyDB(*v);
    if (const auto v = get(kDry))
        dsp.setPhaseShiftDry(*v);
    if (const auto v = get(kWet))
        dsp.setPhaseShiftWet(*v);
    if (const auto v = get(kFeedback))
        dsp.setPhaseShiftFeedback(*v);
    if (const auto v = get(kSweepRate))
        dsp.setPhaseShiftSweepRate(*v);
    if (const auto v = get(kSweepRange))
        dsp.setPhaseShiftSweepRange(*v);
    if (const auto v = get(kSweepBase))
        dsp.setPhaseShiftFrequency(*v);
    if (const auto gains = stored("effects/bandGainsDB")) {
        // Written quoted; a hand-edited file may hold a bare list, which reads as one.
        const QStringList parts =
            gains->typeId() == QMetaType::QStringList ? gains->toStringList() : gains->toString().split(',');
        for (int32_t band = 0; band < dsp.EqualizerBands() && band < parts.size(); ++band) {
            if (const auto db = effectValue(std::optional(QVariant(parts[band])), EffectRanges::bandGainDB))
                dsp.setEqualizerBandGainDB(band, *db);
        }
    }
}

} // namespace tarvendo
