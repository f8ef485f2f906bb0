#pragma once
// A directory of its own under /tmp for a test's files, removed with everything in it.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace vztest {

class TempDir {
public:
    explicit TempDir(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            m_dir = pattern;
        }
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_dir.empty()) {
            std::filesystem::remove_all(m_dir, ec);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool Ok() const { return !m_dir.empty(); }
    const std::filesystem::path& Dir() const { return m_dir; }
    std::string Path(const std::string& name) const { return (m_dir / name).string(); }

private:
    std::filesystem::path m_dir;
};

}  // namespace vztest
