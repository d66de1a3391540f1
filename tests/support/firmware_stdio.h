#pragma once
// The firmware's printf family as its own sources see it: after this, printf, fputs, stdout
// and the rest are the firmware's, not the host's. Include it after every other header.
#include "platform/host/host_names.h"
#include "stdio/printf.h"
