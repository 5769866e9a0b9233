// The guard (see process_guard.h). Only async-signal-safe calls: in the fallback it runs in
// a forked copy of a client that may have many threads.
#define _GNU_SOURCE
#include "process_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts one program as its child and reports over descriptor 3 whether the exec worked. A second
// pipe carries an exec error from the child back to the guard, which then sends the single report.
// A detached guard exits after that; otherwise it stays, reaps what ends below it and passes on
// the program's exit code, with the stop flag deciding how long it stays.
enum { REPORT_FD = 3 };

static volatile sig_atomic_t stopping = 0;

static void on_stop(int signal_number) {
    (void)signal_number;
    stopping = 1;
}

static void write_all(int fd, const void* data, size_t size) {
    const char* p = (const char*)data;
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        size -= (size_t)n;
    }
}

static void report(int32_t error, int32_t pid) {
    const int32_t r[2] = {error, pid};
    write_all(REPORT_FD, r, sizeof r);
}

__attribute__((noreturn)) static void fail(int error) {
    report(error, 0);
    _exit(127);
}

// Death by signal 9 gives 128 + 9 = 137.
static int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 128;
}

void ambrel_process_guard(int argc, char** argv, char** envp) {
    if (argc < 5) fail(EINVAL);
    const int detached = argv[1][0] == 'd';
    const char* cwd = argv[2];
    const char* program = argv[3];
    char** program_argv = argv + 4;

    // The session id becomes the guard's pid, by which kill_tree in process_posix.cpp finds
    // processes of this tree.
    if (setsid() < 0) fail(errno);
    if (!detached) {
        struct sigaction stop;
        stop.sa_handler = on_stop;
        stop.sa_flags = SA_RESTART;
        sigemptyset(&stop.sa_mask);
        sigaction(SIGUSR1, &stop, 0);
        prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    }
    prctl(PR_SET_NAME, "ambrel-guard", 0, 0, 0);
    if (cwd[0] != '\0' && chdir(cwd) != 0) fail(errno);

    int exec_status[2];
    // Close-on-exec makes success visible: execve closes the child's write end and the read below
    // returns 0; a failure delivers errno instead.
    if (pipe2(exec_status, O_CLOEXEC) != 0) fail(errno);
    const pid_t child = fork();
    if (child < 0) fail(errno);
    if (child == 0) {
        close(exec_status[0]);
        if (!detached) {
            struct sigaction dfl;
            dfl.sa_handler = SIG_DFL;
            dfl.sa_flags = 0;
            sigemptyset(&dfl.sa_mask);
            sigaction(SIGUSR1, &dfl, 0);
        }
        close(REPORT_FD);
        execve(program, program_argv, envp);
        const int e = errno;
        write_all(exec_status[1], &e, sizeof e);
        _exit(127);
    }
    // With this copy still open, the read would never see the end after a successful exec.
    close(exec_status[1]);
    int exec_error = 0;
    ssize_t got;
    do got = read(exec_status[0], &exec_error, sizeof exec_error);
    while (got < 0 && errno == EINTR);
    close(exec_status[0]);
    if (got > 0) {
        int ignored;
        while (waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
        }
        fail(exec_error);
    }

    // The program holds its streams now; the guard lets go of its copies, so that an
    // output pipe ends when the program's side of it is closed.
    close(0);
    close(1);
    close(2);
    report(0, (int32_t)child);
    close(REPORT_FD);
    if (detached) _exit(0);

    int program_status = 0;
    int program_done = 0;
    for (;;) {
        int status;
        // Any child is taken, since orphans handed to the subreaper end up here too.
        const pid_t p = waitpid(-1, &status, 0);
        if (p < 0) {
            if (errno == EINTR) continue;
            break;  // nothing is left below the guard
        }
        if (p == child) {
            program_status = status;
            program_done = 1;
        }
        // After SIGUSR1 the program's exit no longer ends the loop: it runs on until waitpid finds
        // no child, and the saved status is still the one returned.
        if (program_done && !stopping) break;
    }
    _exit(exit_code_of(program_status));
}
