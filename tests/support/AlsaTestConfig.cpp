#include "AlsaTestConfig.h"

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <fstream>

namespace tarvendo::testing {

std::string alsaQuoted(const std::string& text)
{
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\')
            out.push_back('\\');
        out.push_back(ch);
    }
    return out + "\"";
}

AlsaTestConfig::AlsaTestConfig(std::string path) : m_path(std::move(path)) {}

AlsaTestConfig::~AlsaTestConfig()
{
    if (!m_applied)
        return;
    if (m_previousPath)
        setenv("ALSA_CONFIG_PATH", m_previousPath->c_str(), 1);
    else
        unsetenv("ALSA_CONFIG_PATH");
    reloadAlsa();
}

std::string AlsaTestConfig::systemConfigFile()
{
    const char* dir = std::getenv("ALSA_CONFIG_DIR");
    return std::string(dir && *dir ? dir : "/usr/share/alsa") + "/alsa.conf";
}

void AlsaTestConfig::reloadAlsa()
{
    snd_config_update_free_global();
}

void AlsaTestConfig::addFileCapture(const std::string& name, const std::string& description,
                                    const std::string& infilePath)
{
    m_text += "pcm." + name + " {\n"
              "    type file\n"
              "    slave.pcm \"null\"\n"
              "    file \"/dev/null\"\n"
              "    infile " + alsaQuoted(infilePath) + "\n"
              "    format \"raw\"\n"
              "    hint {\n"
              "        show on\n"
              "        description " + alsaQuoted(description) + "\n"
              "    }\n"
              "}\n";
}

void AlsaTestConfig::addPulse(const std::string& name, const std::string& description,
                              const std::string& serverAddress, const std::string& source)
{
    const std::string device = source.empty() ? "" : "    device " + alsaQuoted(source) + "\n";
    m_text += "pcm." + name + " {\n"
              "    type pulse\n"
              "    server " + alsaQuoted(serverAddress) + "\n" + device +
              "    hint {\n"
              "        show on\n"
              "        description " + alsaQuoted(description) + "\n"
              "    }\n"
              "}\n"
              "ctl." + name + " {\n"
              "    type pulse\n"
              "    server " + alsaQuoted(serverAddress) + "\n" +
              (source.empty() ? "" : "    source " + alsaQuoted(source) + "\n") +
              "}\n";
}

bool AlsaTestConfig::apply()
{
    {
        std::ofstream out(m_path, std::ios::trunc);
        out << m_text;
        if (!out)
            return false;
    }
    if (!m_applied) {
        if (const char* previous = std::getenv("ALSA_CONFIG_PATH"))
            m_previousPath = previous;
        m_applied = true;
    }
    const std::string configPath = systemConfigFile() + ":" + m_path;
    setenv("ALSA_CONFIG_PATH", configPath.c_str(), 1);
    reloadAlsa();
    return true;
}

} // namespace tarvendo::testing
