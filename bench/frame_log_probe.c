/* Preloaded into the desktop program by progress_frames.sh: notes the time of every buffer swap,
 * each frame drawn, on the monotonic clock in KESTREL_FRAME_LOG, so frames are counted from outside
 * without anything in the program itself. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

typedef struct GLFWwindow GLFWwindow;

void glfwSwapBuffers(GLFWwindow* window) {
    static void (*real)(GLFWwindow*) = NULL;
    static int log = -2;
    if (real == NULL) {
        real = (void (*)(GLFWwindow*))dlsym(RTLD_NEXT, "glfwSwapBuffers");
    }
    real(window);
    if (log == -2) {
        const char* path = getenv("KESTREL_FRAME_LOG");
        log = path != NULL ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }
    if (log >= 0) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        char line[32];
        const int n = snprintf(line, sizeof line, "%lld.%09ld\n", (long long)now.tv_sec, now.tv_nsec);
        /* One write per line: a killed program leaves every frame it drew. */
        if (write(log, line, (size_t)n) != n) {
            log = -1;
        }
    }
}
