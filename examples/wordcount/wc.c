/* wc FILE: counts the lines, words and bytes of a file and prints them
 * with its name. A word is a run of bytes between white space. */
#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <zelkos/records.h>

ZELKOS_COMMAND_RECORD("Count the lines, words and bytes of a file.", "wc");
ZELKOS_PACKAGE_RECORD("wc", "1");

int main(int argc, char **argv)
{
    unsigned long lines = 0, words = 0, bytes = 0;
    int in_word = 0;
    char buf[512];
    int fd, n;

    if (argc != 2) {
        puts("usage: wc FILE");
        return 2;
    }
    fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        printf("wc: %s: cannot open\n", argv[1]);
        return 1;
    }
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        for (int i = 0; i < n; i++) {
            unsigned char c = (unsigned char)buf[i];
            if (c == '\n')
                lines++;
            if (isspace(c))
                in_word = 0;
            else if (!in_word) {
                in_word = 1;
                words++;
            }
        }
        bytes += (unsigned long)n;
    }
    close(fd);
    if (n < 0) {
        printf("wc: %s: read failed\n", argv[1]);
        return 1;
    }
    printf("%lu %lu %lu %s\n", lines, words, bytes, argv[1]);
    return 0;
}
