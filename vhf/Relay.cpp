#include "vhf/VHFAcq.h"

void CVHFAcq::SendRelayData() {}
