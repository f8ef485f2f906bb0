// Runs a fuzz target over files without libFuzzer, so that the seed corpus and the kept
// regression inputs replay as an ordinary test in every build. Arguments are files or
// folders (read recursively); a folder that does not exist is passed over. A file whose
// name ends in ".hex" holds the input as hex digits ("#" starts a comment line), so that
// regression inputs stay readable text in the repository.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "tests/support/Hex.h"

namespace {

// The hex digits of the text, "#" comment lines left out.
std::vector<std::uint8_t> FromHexText(const std::string& text) {
    std::string digits;
    for (std::size_t from = 0; from < text.size();) {
        std::size_t end = text.find('\n', from);
        end = end == std::string::npos ? text.size() : end;
        const std::string_view line(text.data() + from, end - from);
        digits.append(line.substr(0, line.find('#')));
        from = end + 1;
    }
    return vztest::FromHex(digits);
}

bool RunFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint8_t> input = path.extension() == ".hex"
                                          ? FromHexText(bytes)
                                          : std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    // A copy of exactly the input's size, so that the address sanitizer sees a read past it.
    auto copy = std::make_unique<std::uint8_t[]>(input.size());
    std::copy(input.begin(), input.end(), copy.get());
    LLVMFuzzerTestOneInput(copy.get(), input.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(arg, ec)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
        } else if (std::filesystem::exists(arg, ec)) {
            files.push_back(arg);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s FILE-OR-FOLDER...  (no input found)\n", argv[0]);
        return 2;
    }
    std::sort(files.begin(), files.end());
    int ran = 0;
    for (const auto& file : files) {
        if (!RunFile(file)) {
            return 1;
        }
        ++ran;
    }
    std::printf("%s: %d inputs replayed\n", argv[0], ran);
    return 0;
}
