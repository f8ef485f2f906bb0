#pragma once
// Mistakes in a channel's parameter text. The module reads the text loosely (a key
// anywhere, digits up to the first other character, 0 when none, no range check), so a
// typo never fails: it just leaves a default in place or runs the wrong generator. This
// reads the text word by word as a person means it and says what looks wrong; the
// module still reads the text its own way.

#include <string>
#include <string_view>
#include <vector>

namespace vhfhost {

// Longest timing that makes sense, in seconds: a day.
inline constexpr int kMaxParamSeconds = 86400;

// One problem a line, each naming the word at fault; empty when the text looks right.
std::vector<std::string> CheckParamText(std::string_view text);

}  // namespace vhfhost
