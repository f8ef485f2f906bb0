#include "vhf/VHFAcq.h"

void CVHFAcq::SendCommand() {}
