#pragma once
#include <optional>
#include <string>

namespace tarvendo::testing {

// A private ALSA configuration for one test: the system's alsa.conf followed by a
// file of our own PCMs, loaded through ALSA_CONFIG_PATH. apply() makes ALSA reload
// its configuration; the destructor puts the previous path back and reloads again.
// Call apply() while no other thread uses ALSA.
class AlsaTestConfig {
public:
    // path: where the file of our own definitions is written.
    explicit AlsaTestConfig(std::string path);
    ~AlsaTestConfig();
    AlsaTestConfig(const AlsaTestConfig&) = delete;
    AlsaTestConfig& operator=(const AlsaTestConfig&) = delete;

    // A capture PCM that reads the raw 16-bit samples of infilePath as fast as they
    // are asked for (a `file` PCM over `null`); listed with description, no mixer.
    void addFileCapture(const std::string& name, const std::string& description, const std::string& infilePath);
    // A PCM and a ctl of the PulseAudio server at serverAddress ("unix:/..."),
    // recording from source (its default source when empty); listed with description.
    void addPulse(const std::string& name, const std::string& description, const std::string& serverAddress,
                  const std::string& source = {});
    // Anything else, in ALSA's configuration syntax.
    void addText(const std::string& text) { m_text += text; }

    // Writes the file, sets ALSA_CONFIG_PATH and drops ALSA's cached configuration.
    bool apply();
    const std::string& path() const { return m_path; }
    const std::string& text() const { return m_text; }

    static std::string systemConfigFile();
    // Drops ALSA's cached configuration so the next open reads ALSA_CONFIG_PATH again.
    static void reloadAlsa();

private:
    std::string m_path;
    std::string m_text;
    bool m_applied = false;
    std::optional<std::string> m_previousPath;
};

// Quotes text for ALSA's configuration syntax.
std::string alsaQuoted(const std::string& text);

} // namespace tarvendo::testing
