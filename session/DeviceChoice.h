#pragma once
#include "CaptureEngine.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tarvendo {

// Finding a capture entry the way a user names it. One set of rules for the window's
// remembered choice and the terminal recorder's -D.
struct DeviceChoice {
    // The entry `text` names: an exact id first (ids are never bare numbers in practice,
    // but an exact id wins), then a list number, then a whole name, then "A+B" split at
    // any '+' into two entries that are recorded together (the pair is added to the list).
    static std::optional<int32_t> find(CaptureEngine& engine, const std::string& text);
    // Two entries recorded together; nothing when either is unknown or the engine cannot
    // record them as a pair (not two different sources of the sound server).
    static std::optional<int32_t> findPair(CaptureEngine& engine, const std::string& first, const std::string& second);
    // The entry with this stable id; nothing when absent.
    static std::optional<int32_t> findById(CaptureEngine& engine, const std::string& id);
    // What a front end keeps to find the entry again in a later run: its stable id, or
    // its name when the engine gives it no id.
    static std::string rememberedName(CaptureEngine& engine, int32_t index);
    // The listed entry rememberedName() gives `text` for; nothing is added.
    static std::optional<int32_t> findListed(CaptureEngine& engine, const std::string& text);
    // The same, and a "+" pair of two ids is added again.
    static std::optional<int32_t> findRemembered(CaptureEngine& engine, const std::string& text);
    // The sound server's default source, when the list has it.
    static std::optional<int32_t> serverDefault(CaptureEngine& engine);
    // The selected device's recording line `text` names: a whole name first, then a number.
    static std::optional<int32_t> findLine(const CaptureEngine& engine, const std::string& text);
};

} // namespace tarvendo
