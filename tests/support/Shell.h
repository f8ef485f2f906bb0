#pragma once
// Shell command lines for the tests that drive installed trees and scripts: quoting a
// word, and running a line to collect what it prints.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace vztest {

struct ShellResult {
    int status = -1;     // the exit status; -1 when it did not exit
    std::string output;  // stdout and stderr together
};

inline std::string ShellQuote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Runs a shell command line (its words quoted by the caller) and collects what it prints.
inline ShellResult Shell(const std::string& command) {
    ShellResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.output.append(buffer.data(), n);
    }
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace vztest
