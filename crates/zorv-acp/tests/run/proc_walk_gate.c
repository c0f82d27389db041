// Preloaded into `zorv_acp run` by the run tests (LD_PRELOAD): holds the first walk of /proc, the
// search for the agent's descendants as the agent is released, until the test opens the gate.
// RUN_PROC_GATE=<prefix>: the walk creates <prefix>.held and waits until <prefix>.open exists
// (at most a minute). The two variables are taken out of the environment at load, so the agent
// started later runs without the gate.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char held_path[PATH_MAX];
static char open_path[PATH_MAX];

__attribute__((constructor)) static void take_gate(void) {
    const char* gate = getenv("RUN_PROC_GATE");
    if (gate && *gate) {
        snprintf(held_path, sizeof held_path, "%s.held", gate);
        snprintf(open_path, sizeof open_path, "%s.open", gate);
    }
    unsetenv("RUN_PROC_GATE");
    unsetenv("LD_PRELOAD");
}

DIR* opendir(const char* name) {
    DIR* (*real)(const char*) = (DIR * (*)(const char*)) dlsym(RTLD_NEXT, "opendir");
    if (held_path[0] && strcmp(name, "/proc") == 0 && access(open_path, F_OK) != 0) {
        const int fd = open(held_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
        const struct timespec pause = {0, 2000000};
        for (int i = 0; i < 30000 && access(open_path, F_OK) != 0; ++i) nanosleep(&pause, NULL);
    }
    return real(name);
}
