#pragma once
// The host's texts are GBK; the terminal is UTF-8.

#include <string>
#include <string_view>

namespace vhfhost {

// GBK to UTF-8. A byte that does not start a valid GBK character is written as \xNN
// (uppercase hex) and conversion goes on with the next byte; nothing is dropped.
std::string GbkToUtf8(std::string_view gbk);

// The text with control characters (C0, DEL and, in their UTF-8 form, C1) written as
// \xNN, so that a line stays one line and cannot drive the terminal it is shown on.
std::string EscapeControls(std::string_view text);

// UTF-8 to GBK, for texts typed by the user. False, with `gbk` untouched, when the text
// is not UTF-8 or holds a character GBK lacks.
bool Utf8ToGbk(std::string_view utf8, std::string& gbk);

}  // namespace vhfhost
