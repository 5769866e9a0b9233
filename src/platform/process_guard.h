#pragma once
// The guard between the client and each program it starts on POSIX (see process_posix.cpp).
// Built twice: as the small program the client executes from memory, and into the client
// itself for the rare host that refuses to execute it, where the forked copy runs it.

#ifdef __cplusplus
extern "C" {
#endif

/// argv: "ambrel-guard", "run" or "detached", the working directory ("" for the current
/// one), the program's path, then the program's argument vector. Standard input, output
/// and error are the program's; descriptor 3 receives the start report, two 32-bit
/// integers: the errno of a failed start (0 on success) and the program's process id.
/// "run": the guard leads a new session, is the subreaper of everything below it, reaps
/// orphans while the program runs and exits with the program's exit (a signal as 128 + its
/// number); after SIGUSR1 it stays until nothing is left below it. "detached": the guard
/// exits as soon as the program has started. Never returns.
void ambrel_process_guard(int argc, char** argv, char** envp) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
