#pragma once
// The module is built with hidden visibility; VZ_EXPORT marks what the host may see.

#define VZ_EXPORT __attribute__((visibility("default")))
