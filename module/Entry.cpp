#include "vhf/VHFAcq.h"
