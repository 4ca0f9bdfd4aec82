// Which system interfaces a build uses.
//
// Linux-only calls (getrandom, recvmmsg, SOCK_CLOEXEC, pipe2, CLOCK_REALTIME_COARSE) are used only
// where ZVM_LINUX_CALLS is 1. Everywhere else, and in builds configured with -DZVM_LINUX_CALLS=OFF,
// the POSIX path beside each of them runs: the path macOS takes, so that it is compiled and tested
// on Linux too.
#pragma once

#if defined(__linux__) && !defined(ZVM_WITHOUT_LINUX_CALLS)
#define ZVM_LINUX_CALLS 1
#else
#define ZVM_LINUX_CALLS 0
#endif
