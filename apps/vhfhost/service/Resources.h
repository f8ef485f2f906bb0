#pragma once
// What the process asks of the system for many channels: descriptors and thread stacks.
// Called once at start, before any thread, from the program's one place of process-wide
// settings.

namespace vhfhost {

// Raises the soft limit of open descriptors to the hard one: every channel holds its
// port and a wake-up descriptor, and a login shell's soft limit of 1024 would stop a site
// of a few hundred channels.
void RaiseDescriptorLimit();

// Threads made from now on get a small stack (kThreadStack): a channel's thread needs
// little, and thousands of channels would otherwise reserve 8 MiB each. Builds under a
// sanitizer keep the default, as their frames are larger.
void UseSmallThreadStacks();

inline constexpr unsigned long kThreadStack = 256UL * 1024;

}  // namespace vhfhost
