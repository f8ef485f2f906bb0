#include "apps/vhfhost/config/Endpoints.h"

#include <sys/stat.h>
#include <sys/un.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace vhfhost {
namespace {

// The url as it may be shown: a password in it is replaced by "***".
std::string Shown(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t at = url.rfind('@');
    if (scheme == std::string_view::npos || at == std::string_view::npos || at < scheme) {
        return std::string(url);
    }
    const std::size_t colon = url.find(':', scheme + 3);
    if (colon == std::string_view::npos || colon > at) {
        return std::string(url);
    }
    return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Why the folder of `path` cannot take a new file; empty when it can.
std::string FolderProblem(const std::string& path) {
    const std::string folder = FolderOf(path);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        return "the folder " + folder + " " +
               (errno == ENOENT ? std::string("does not exist") : std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return folder + " is not a folder";
    }
    return {};
}

}  // namespace

std::optional<MqttUrl> ParseMqttUrl(std::string_view url, std::string& error) {
    const auto fail = [&](const std::string& why) {
        error = "\"" + Shown(url) + "\" is not a broker url (" + why +
                "; expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT])";
        return std::nullopt;
    };
    MqttUrl result;
    std::string_view rest;
    if (url.starts_with("mqtt://")) {
        rest = url.substr(7);
    } else if (url.starts_with("mqtts://")) {
        rest = url.substr(8);
        result.tls = true;
        result.port = 8883;
    } else if (url.find("://") == std::string_view::npos) {
        return fail("no scheme");
    } else {
        return fail("unknown scheme");
    }
    if (rest.find('@') != std::string_view::npos) {
        return fail("a user or password goes in the user and password_file keys, not in the url");
    }
    if (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    std::string_view host = rest;
    std::string_view port;
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            return fail("no closing bracket");
        }
        host = rest.substr(1, close - 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return fail("text after the host");
            }
            port = after.substr(1);
            if (port.empty()) {
                return fail("empty port");
            }
        }
    } else if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty()) {
            return fail("empty port");
        }
    }
    if (host.empty()) {
        return fail("no host");
    }
    for (const char c : host) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
              c == ':')) {
            return fail("bad character in the host");
        }
    }
    if (!port.empty()) {
        int value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
            return fail("port is not a number from 1 to 65535");
        }
        result.port = value;
    }
    result.host = std::string(host);
    return result;
}

std::string StorePathProblem(const std::string& path) {
    if (path.empty()) {
        return "empty";
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return path + " is a folder, not a store file";
        }
        if (!S_ISREG(st.st_mode)) {
            return path + " is not a regular file (a store is a file of its own)";
        }
        return {};
    }
    if (errno != ENOENT) {
        return "cannot reach " + path + " (" + std::strerror(errno) + ")";
    }
    return FolderProblem(path);
}

std::string SocketPathProblem(const std::string& path) {
    if (path.empty()) {
        return "empty";
    }
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        return "longer than " + std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) +
               " bytes, too long for a socket";
    }
    return FolderProblem(path);
}

}  // namespace vhfhost
