/* Preloaded into the desktop program by startup.sh: notes when the first frame reaches the screen
 * (the first buffer swap) on the monotonic clock, so start-up is measured from outside without
 * anything in the program itself. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

typedef struct GLFWwindow GLFWwindow;

void glfwSwapBuffers(GLFWwindow* window) {
    static void (*real)(GLFWwindow*) = NULL;
    static int swapped = 0;
    if (real == NULL) {
        real = (void (*)(GLFWwindow*))dlsym(RTLD_NEXT, "glfwSwapBuffers");
    }
    real(window);
    if (!swapped) {
        swapped = 1;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const char* path = getenv("KESTREL_FIRST_FRAME_FILE");
        FILE* out = path != NULL ? fopen(path, "w") : NULL;
        if (out != NULL) {
            fprintf(out, "%lld.%09ld\n", (long long)now.tv_sec, now.tv_nsec);
            fclose(out);
        }
    }
}
