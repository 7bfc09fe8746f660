// Standard descriptors at start: a program started with fd 0, 1 or 2 closed would hand
// that number to the next descriptor it opens (a socket, an epoll), and then write its
// output or status lines into it.
#pragma once

// Opens /dev/null on each of fds 0-2 that is closed. Call it first in main, before
// anything opens a descriptor.
void tiralo_reserve_std_fds();
