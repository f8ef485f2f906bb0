/*
 * Checks two configuration values, a broker url and a store file path, and words the reason when
 * one is unusable. The url is taken apart in stages, scheme, then host and port, then the
 * characters and range of each, and the first stage to fail supplies the reason. Those stages pass
 * views into the caller's text, and the host is copied only into the finished result. The path is
 * judged by stat alone, so nothing is opened or created.
 */
#include "apps/vhfhost/config/Endpoints.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace vhfhost {
namespace {

// The url as it may be shown: a password in it is replaced by "***".
std::string Shown(std::string_view url) {
    const std::size_t scheme = url.find("://");
    // The last '@' is taken, so a password that itself contains '@' is hidden whole.
    const std::size_t at = url.rfind('@');
    if (scheme == std::string_view::npos || at == std::string_view::npos || at < scheme) {
        return std::string(url);
    }
    // A user alone may be a token: all of it goes.
    const std::size_t colon = url.find(':', scheme + 3);
    const std::size_t from = colon == std::string_view::npos || colon > at ? scheme + 3 : colon + 1;
    return std::string(url.substr(0, from)) + "***" + std::string(url.substr(at));
}

// A bare "a.db" gives ".", and "/a.db" gives "/", since cutting at slash 0 would leave an empty
// path.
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

namespace {

struct HostPort {
    std::string_view host;
    std::string_view port;  // empty: the scheme's
};

// "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT"; with `why` when it is none of them.
std::optional<HostPort> SplitHostPort(std::string_view rest, std::string& why) {
    // With neither bracket nor colon this stands as the answer: all of the text is host, and the
    // port is empty.
    HostPort hp{rest, {}};
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            why = "no closing bracket";
            return std::nullopt;
        }
        // The brackets are dropped: "[::1]:1883" gives host "::1" and port "1883".
        hp.host = rest.substr(1, close - 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            why = "text after the host";
            return std::nullopt;
        }
        hp.port = after.empty() ? after : after.substr(1);
        if (!after.empty() && hp.port.empty()) {
            why = "empty port";
            return std::nullopt;
        }
    } else if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
        hp.host = rest.substr(0, colon);
        hp.port = rest.substr(colon + 1);
        if (hp.port.empty()) {
            why = "empty port";
            return std::nullopt;
        }
    }
    return hp;
}

// The colon is let through for bracketed IPv6 hosts; a '/' is not, so a url with a path after the
// host is refused.
bool HostCharacters(std::string_view host) {
    for (const char c : host) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
              c == ':')) {
            return false;
        }
    }
    return true;
}

std::optional<int> PortNumber(std::string_view port) {
    int value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so the end must be checked too: "1883x" would
    // otherwise pass as 1883.
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
        return std::nullopt;
    }
    return value;
}

// The scheme's part: what follows "mqtt://" or "mqtts://", with the default port and TLS.
std::optional<std::string_view> SplitScheme(std::string_view url, MqttUrl& result,
                                            std::string& why) {
    if (url.starts_with("mqtt://")) {
        return url.substr(7);
    }
    if (url.starts_with("mqtts://")) {
        result.tls = true;
        // Set before the host is split, so that a port written in the url can still replace it.
        result.port = 8883;
        return url.substr(8);
    }
    why = url.find("://") == std::string_view::npos ? "no scheme" : "unknown scheme";
    return std::nullopt;
}

}  // namespace

std::optional<MqttUrl> ParseMqttUrl(std::string_view url, std::string& error) {
    MqttUrl result;
    std::string why;
    const std::optional<std::string_view> rest = SplitScheme(url, result, why);
    std::optional<HostPort> hp;
    // Tested before the split, which would otherwise take the colon in "bob:pw@h" for the one
    // before a port.
    if (rest && rest->find('@') != std::string_view::npos) {
        why = "a user or password goes in the user and password_file keys, not in the url";
    } else if (rest) {
        hp = SplitHostPort(rest->ends_with('/') ? rest->substr(0, rest->size() - 1) : *rest, why);
    }
    if (hp && hp->host.empty()) {
        why = "no host";
    } else if (hp && !HostCharacters(hp->host)) {
        why = "bad character in the host";
    } else if (hp && !hp->port.empty()) {
        if (const std::optional<int> port = PortNumber(hp->port)) {
            result.port = *port;
        } else {
            why = "port is not a number from 1 to 65535";
        }
    }
    // A split that succeeded can still have failed a later check, so both the parts and the reason
    // are tested.
    if (!hp || !why.empty()) {
        error = '"';
        error += Shown(url);
        error += "\" is not a broker url (" + why +
                 "; expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT])";
        return std::nullopt;
    }
    result.host = std::string(hp->host);
    return result;
}

std::string StorePathProblem(const std::string& path) {
    if (path.empty()) {
        return "empty";
    }
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted as one.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return path + " is a folder, not a store file";
        }
        if (!S_ISREG(st.st_mode)) {
            return path + " is not a regular file (a store is a file of its own)";
        }
        return {};
    }
    // ENOENT alone may mean a store not yet made, which leaves its folder to be checked; other
    // errors, such as a denied search, end here.
    if (errno != ENOENT) {
        return "cannot reach " + path + " (" + std::strerror(errno) + ")";
    }
    return FolderProblem(path);
}

}  // namespace vhfhost
