#include "apps/vhfhost/format/Encoding.h"

#include "apps/vhfhost/format/HexText.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace vhfhost {
namespace {

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

class Converter {
public:
    Converter(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~Converter() {
        if (Ok()) {
            iconv_close(m_cd);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // iconv_open's failure value is (iconv_t)-1.
    bool Ok() const {
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        return m_cd != reinterpret_cast<iconv_t>(-1);
    }

    // Converts as much as it can from `in` into `out`; returns errno of the stop, 0 when
    // everything went.
    int Convert(const char*& in, std::size_t& inLeft, std::string& out) {
        char buffer[256];
        while (inLeft > 0) {
            char* dst = buffer;
            std::size_t dstLeft = sizeof buffer;
            char* src = const_cast<char*>(in);
            const std::size_t rc = iconv(m_cd, &src, &inLeft, &dst, &dstLeft);
            const int why = rc == static_cast<std::size_t>(-1) ? errno : 0;
            in = src;
            out.append(buffer, static_cast<std::size_t>(dst - buffer));
            if (why != 0 && why != E2BIG) {
                iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
                return why;
            }
        }
        return 0;
    }

private:
    iconv_t m_cd;
};

void AppendEscaped(std::string& out, unsigned char byte) {
    out += "\\x";
    AppendHexByte(out, byte);
}

}  // namespace

std::string GbkToUtf8(std::string_view gbk) {
    if (IsAscii(gbk)) {
        return std::string(gbk);
    }
    std::string out;
    Converter converter("UTF-8", "GBK");
    if (!converter.Ok()) {
        for (char c : gbk) {
            if (static_cast<unsigned char>(c) < 0x80) {
                out += c;
            } else {
                AppendEscaped(out, static_cast<unsigned char>(c));
            }
        }
        return out;
    }
    const char* in = gbk.data();
    std::size_t left = gbk.size();
    while (left > 0) {
        if (converter.Convert(in, left, out) != 0 && left > 0) {
            AppendEscaped(out, static_cast<unsigned char>(*in));
            ++in;
            --left;
        }
    }
    return out;
}

std::string EscapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                        (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
        if (byte < 0x20 || byte == 0x7F) {
            AppendEscaped(out, byte);
        } else if (c1) {
            AppendEscaped(out, byte);
            AppendEscaped(out, static_cast<unsigned char>(text[++i]));
        } else {
            out += text[i];
        }
    }
    return out;
}

bool Utf8ToGbk(std::string_view utf8, std::string& gbk) {
    if (IsAscii(utf8)) {
        gbk.assign(utf8);
        return true;
    }
    Converter converter("GBK", "UTF-8");
    if (!converter.Ok()) {
        return false;
    }
    std::string out;
    const char* in = utf8.data();
    std::size_t left = utf8.size();
    if (converter.Convert(in, left, out) != 0) {
        return false;
    }
    gbk = std::move(out);
    return true;
}

}  // namespace vhfhost
