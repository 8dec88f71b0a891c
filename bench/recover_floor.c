// The least that writing the bench's 100,000 recovered files costs on this file system, without
// reading or scanning anything: the same 100 folders of 1,000 files of the same sizes, each file
// made unnamed (O_TMPFILE), written, and named once complete (linkat), as recover-all does; with
// "--named", each is created under its final name instead (what tsk_recover does).
// Usage: recover_floor <output folder> [--named]
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <output folder> [--named]\n", argv[0]);
        return 2;
    }
    const int named = argc > 2 && strcmp(argv[2], "--named") == 0;
    static char text[60 * 12];
    if (mkdir(argv[1], 0755) != 0) {
        perror(argv[1]);
        return 1;
    }
    for (int d = 0; d < 100; ++d) {
        char path[4096];
        snprintf(path, sizeof path, "%s/D%03d", argv[1], d);
        mkdir(path, 0755);
        const int folder = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
        for (int f = 0; f < 1000; ++f) {
            const int n = d * 1000 + f;
            const size_t length = 12u * (20 + n % 60);
            memset(text, 'a', length);
            char name[32];
            snprintf(name, sizeof name, "_%05d.TXT", n);
            const int fd = named ? openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW |
                                                            O_CLOEXEC, 0644)
                                 : openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0 || pwrite(fd, text, length, 0) != (ssize_t)length) {
                perror(name);
                return 1;
            }
            if (!named) {
                char self[64];
                snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
                if (linkat(AT_FDCWD, self, folder, name, AT_SYMLINK_FOLLOW) != 0) {
                    perror(name);
                    return 1;
                }
            }
            close(fd);
        }
        close(folder);
    }
    return 0;
}
