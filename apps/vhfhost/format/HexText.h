#pragma once
// Bytes as uppercase hex, two digits a byte and no separators: the form of every frame the
// program shows (JSON lines, text lines, the status page). The digits come from the tree's
// one hex writer.

#include "wire/Hex.h"

namespace vhfhost {

using wire::AppendHex;
using wire::AppendHexByte;

}  // namespace vhfhost
