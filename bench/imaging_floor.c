// The least that any imaging run does which checks what it copied and can resume after a power
// cut: per 1 MiB chunk it reads, hashes (the same SHA-256 as the engine), writes, flushes the
// image, and stores a flushed checkpoint by rename; the drive is asked to read 16 chunks ahead.
// No identity check, no JSON, no error handling: a floor to measure the engine against. With
// "--no-image-flush" the image is left to the system's writeback, which a power cut can undo.
// Usage: imaging_floor <device> <image> [--no-image-flush]
#define _GNU_SOURCE
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <device> <image> [--no-image-flush]\n", argv[0]);
        return 2;
    }
    const int flush_image = !(argc > 3 && strcmp(argv[3], "--no-image-flush") == 0);
    enum { kChunk = 1 << 20, kAhead = 16 };
    static unsigned char buffer[kChunk];
    char checkpoint[4096], temp[4096], text[400];
    snprintf(checkpoint, sizeof checkpoint, "%s.partial.json", argv[2]);
    snprintf(temp, sizeof temp, "%s.partial.json.tmp", argv[2]);
    memset(text, 'x', sizeof text);
    const int source = open(argv[1], O_RDONLY | O_CLOEXEC);
    const int image = open(argv[2], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (source < 0 || image < 0) {
        perror("open");
        return 1;
    }
    const off_t capacity = lseek(source, 0, SEEK_END);
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    EVP_DigestInit_ex(digest, EVP_sha256(), NULL);
    posix_fadvise(source, 0, (off_t)kChunk * kAhead, POSIX_FADV_WILLNEED);
    for (off_t at = 0; at < capacity; at += kChunk) {
        const size_t n = capacity - at < kChunk ? (size_t)(capacity - at) : kChunk;
        if (pread(source, buffer, n, at) != (ssize_t)n) {
            perror("read");
            return 1;
        }
        posix_fadvise(source, at + (off_t)kChunk * kAhead, kChunk, POSIX_FADV_WILLNEED);
        if (pwrite(image, buffer, n, at) != (ssize_t)n) {
            perror("write");
            return 1;
        }
        if (flush_image) {
            sync_file_range(image, at, n, SYNC_FILE_RANGE_WRITE);
        }
        EVP_DigestUpdate(digest, buffer, n);
        if (flush_image) {
            fdatasync(image);
        }
        const int t = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (t < 0 || pwrite(t, text, sizeof text, 0) != (ssize_t)sizeof text || fsync(t) != 0) {
            perror("checkpoint");
            return 1;
        }
        close(t);
        rename(temp, checkpoint);
    }
    unsigned char sum[32];
    EVP_DigestFinal_ex(digest, sum, NULL);
    unlink(checkpoint);
    return 0;
}
