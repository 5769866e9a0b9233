// The guard program (see process_guard.h); the client executes it from memory.
#include "process_guard.h"

int main(int argc, char** argv, char** envp) { ambrel_process_guard(argc, argv, envp); }
