/* The floor of a host's start in C: no C++ runtime to load. Reads frames
   from stdin and answers every one that is not a confirmation with the text
   of the file named by argv[1]; ends at a "close" directive or at the end of
   input. */
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int Transfer(int fd, char* data, size_t size, int writing) {
    while (size > 0) {
        ssize_t done = writing ? write(fd, data, size) : read(fd, data, size);
        if (done <= 0) return 0;
        data += done;
        size -= (size_t)done;
    }
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) return 2;
    const size_t size = (size_t)info.st_size;
    char* answer = malloc(size + 4);
    if (!answer) return 2;
    const uint32_t length = (uint32_t)size;
    memcpy(answer, &length, 4);
    if (!Transfer(fd, answer + 4, size, 0)) return 2;
    close(fd);

    char* text = NULL;
    size_t capacity = 0;
    for (;;) {
        uint32_t frame = 0;
        if (!Transfer(0, (char*)&frame, 4, 0) || frame == 0) return 0;
        if (frame > capacity) {
            free(text);
            capacity = frame;
            text = malloc(capacity + 1);
            if (!text) return 1;
        }
        if (!Transfer(0, text, frame, 0)) return 0;
        text[frame] = 0;
        if (strstr(text, "\"close\"")) return 0;
        if (!strstr(text, "\"confirm\"") && !Transfer(1, answer, size + 4, 1)) return 1;
    }
}
