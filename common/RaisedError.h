#pragma once
#include <stdexcept>
#include <string>

namespace tarvendo {

// An error raised by a setter or operation that detects misuse by its caller.
// Carries the numeric code callers and tests compare against, and its text.
class RaisedError : public std::runtime_error {
public:
    RaisedError(int number, const std::string& text) : std::runtime_error(text), m_number(number) {}
    int number() const noexcept { return m_number; }

private:
    int m_number;
};

} // namespace tarvendo
