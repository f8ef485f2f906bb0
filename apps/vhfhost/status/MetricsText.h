/*
 * Builds one Prometheus text by appending to a single string. Family writes the heading and
 * remembers the name, and each Sample puts that name on its line, so Family has to come first.
 * Callers join Label results with commas to form the labels, and Take moves the finished text out.
 */
#pragma once
// The Prometheus text format: families with their help and type, samples with labels.

#include <charconv>
#include <cstdint>
#include <string>

namespace vhfhost {

class Metrics {
public:
    void Family(const char* name, const char* type, const char* help) {
        m_name = name;
        m_text +=
            std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    void Sample(const std::string& labels, double value) {
        char number[64];
        // The shortest digits that read back to the same double, whatever the locale; 1700000000
        // comes out as 1.7e+09. 64 characters hold any double.
        const auto [end, ec] = std::to_chars(number, number + sizeof number, value);
        m_text += m_name + (labels.empty() ? "" : "{" + labels + "}") + " " +
                  std::string(number, end) + "\n";
    }
    void Sample(const std::string& labels, std::uint64_t value) {
        m_text += m_name + (labels.empty() ? "" : "{" + labels + "}") + " " +
                  std::to_string(value) + "\n";
    }
    std::string Take() { return std::move(m_text); }

private:
    std::string m_name;
    std::string m_text;
};

// Label values may hold any text of the configuration.
inline std::string Escape(const std::string& value) {
    std::string out;
    for (char ch : value) {
        if (ch == '\\') {
            out += "\\\\";
        } else if (ch == '"') {
            out += "\\\"";
        } else if (ch == '\n') {
            out += "\\n";
        } else {
            out += ch;
        }
    }
    return out;
}

inline std::string Label(const char* name, const std::string& value) {
    return std::string(name) + "=\"" + Escape(value) + "\"";
}

}  // namespace vhfhost
