// hexdump FILE: shows a file sixteen bytes a line, as the offset, the bytes
// in hexadecimal and the bytes as text (a dot for anything unprintable).
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <zelkos/records.h>

ZELKOS_COMMAND_RECORD("Show a file in hexadecimal and as text.", "hexdump");
ZELKOS_PACKAGE_RECORD("hexdump", "1");

namespace {

// Owns an open descriptor and closes it however the scope is left.
class File {
public:
    explicit File(const char *path) : fd_(open(path, O_RDONLY)) {}
    ~File()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    bool is_open() const { return fd_ >= 0; }

    // Fills the buffer unless the file ends first; the count read, or
    // negative on a read error.
    int read_full(unsigned char *buf, int size)
    {
        int got = 0;
        while (got < size) {
            int n = ::read(fd_, buf + got, size_t(size - got));
            if (n < 0)
                return n;
            if (n == 0)
                break;
            got += n;
        }
        return got;
    }

private:
    int fd_;
};

constexpr char HEX[] = "0123456789abcdef";

// One line of output, built whole so that it reaches the console in one
// write: "00000010  48 65 6c 6c 6f 20 ...  |Hello ...|".
template <int Width>
class Line {
public:
    void format(unsigned offset, const unsigned char *bytes, int count)
    {
        len_ = 0;
        for (int shift = 28; shift >= 0; shift -= 4)
            put(HEX[offset >> shift & 0xf]);
        put(' ');
        for (int i = 0; i < Width; i++) {
            put(' ');
            if (i == Width / 2)
                put(' ');
            if (i < count) {
                put(HEX[bytes[i] >> 4]);
                put(HEX[bytes[i] & 0xf]);
            } else {
                put(' ');
                put(' ');
            }
        }
        put(' ');
        put(' ');
        put('|');
        for (int i = 0; i < count; i++)
            put(bytes[i] >= 0x20 && bytes[i] < 0x7f ? char(bytes[i]) : '.');
        put('|');
        put('\n');
    }

    void print() const { fwrite(text_, 1, size_t(len_), stdout); }

private:
    void put(char c) { text_[len_++] = c; }

    // The offset and a space, three columns a byte and one more in the
    // middle, two spaces, the bars around the text, and the newline.
    char text_[8 + 1 + 3 * Width + 1 + 2 + 2 + Width + 1];
    int len_ = 0;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        puts("usage: hexdump FILE");
        return 2;
    }
    File file(argv[1]);
    if (!file.is_open()) {
        printf("hexdump: %s: cannot open\n", argv[1]);
        return 1;
    }
    constexpr int WIDTH = 16;
    unsigned char bytes[WIDTH];
    Line<WIDTH> line;
    unsigned offset = 0;
    int n;
    while ((n = file.read_full(bytes, WIDTH)) > 0) {
        line.format(offset, bytes, n);
        line.print();
        offset += unsigned(n);
    }
    if (n < 0) {
        printf("hexdump: %s: read failed\n", argv[1]);
        return 1;
    }
    return 0;
}
