#include "vhf/VHFAcq.h"

bool CVHFAcq::Initialize() { return true; }
