/* The public headers compiled as C11 (and as C99): each twice (for its guard), all
 * together (for the shared typedefs), and every declaration used, so that a
 * C++-only construct or a clash between headers fails the build. */
#include <assert.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zelkos/records.h>

#include <assert.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zelkos/records.h>

/* vsscanf and vprintf need a list that only a variadic function can make. */
static int headers_vsscanf(const char *s, ...)
{
    va_list ap;
    __builtin_va_start(ap, s);
    int n = vsscanf(s, "%d", ap);
    __builtin_va_end(ap);
    __builtin_va_start(ap, s);
    n += vprintf(s, ap);
    __builtin_va_end(ap);
    return n;
}

static int headers_compare(const void *a, const void *b)
{
    /* Orders ints by their difference, which is enough for the small keys used here: {3, 1, 2}
       sorts to {1, 2, 3}. */
    return *(const int *)a - *(const int *)b;
}

/* Filled by the setjmp in headers_c_check_more and jumped to only from there. */
static jmp_buf headers_env;

/* The newer headers: classes, sorting, division, searching, lines, jumps
 * and assertions. */
static int headers_c_check_more(void)
{
    int keys[3] = {3, 1, 2};
    char line[8];
    char *save = NULL;
    char text[] = "a,b";
    /* div(7, 2) and ldiv(7L, 2L) each give quotient 3 and remainder 1. */
    div_t d = div(7, 2);
    ldiv_t ld = ldiv(7L, 2L);
    /* Adds up the classification results, whose nonzero values need not be 1. tolower('A') alone
       makes r nonzero. */
    int r = isalnum('a') + isalpha('a') + isblank(' ') + iscntrl(0) + isdigit('1') + isgraph('!') +
            islower('a') + isprint(' ') + ispunct('.') + isspace('\n') + isupper('A') +
            isxdigit('f') + tolower('A') + toupper('a');
    qsort(keys, 3, sizeof keys[0], headers_compare);
    /* After the sort, keys[1] is 2, so bsearch finds the element 2 and adds 2 to r. */
    r += *(int *)bsearch(&keys[1], keys, 3, sizeof keys[0], headers_compare);
    r += (int)llabs(-5LL) + d.quot + d.rem + (int)ld.quot + (int)ld.rem;
    r += (memchr("ab", 'b', 2) != NULL) + (memrchr("ab", 'a', 2) != NULL) + (int)strspn("ab", "a") +
         (int)strcspn("ab", "b") + (strpbrk("ab", "b") != NULL) + (strtok_r(text, ",", &save) != NULL);
    /* These stream calls are here for their declarations and types; their results only feed r. */
    r += (fgets(line, (int)sizeof line, stdin) != NULL) + fseek(stdin, 0, SEEK_SET) +
         fseek(stdin, 0, SEEK_CUR) + fseek(stdin, 0, SEEK_END) + open("p", O_RDWR);
    perror("headers");
    assert(r != 0);
    /* longjmp with 0 makes setjmp return 1, so the branch runs once and the jump does not loop. */
    if (setjmp(headers_env) == 0)
        longjmp(headers_env, 0);
    return r == 0 ? EXIT_FAILURE : EXIT_SUCCESS;
}

int headers_c_check(void)
{
    FILE *f = stdout;
    size_t n = strlen("x");
    off_t o = lseek(0, 0, SEEK_SET);
    mode_t m = 0;
    /* Sums every call's result so that each declaration is used with its own argument types. Only
       the EOF test below ever looks at r. */
    int r = open("p", O_WRONLY | O_CREAT | O_TRUNC, 0644) + creat("p", m) + access("p", 0) +
            write(1, "x", n) + read(0, NULL, 0) + close(3) + getkey() + writefile("p", "", 0) +
            usleep(1) + (int)sleep(1) + mkdir("d", m) + unlink("p") + rmdir("d") +
            getcwd(NULL, 0) + zelkfs_stream_begin("p") + zelkfs_stream_write(0, "", 0) +
            zelkfs_stream_end(0) + chdir("/") + munmap(mmap(NULL, 1, 0, 0, -1, o), 1) +
            pipe(NULL) + mkfifo("p", m) + dup(1) + dup2(1, 2) + fd_set_inherit(1) +
            fd_set_stdio(0, 1, 1) + fd_set_nonblock(0, 1) + spawn("p", NULL, 0) +
            waitpid(0, NULL, 0) + spawn_ex("p", NULL, 0, 0, 0, 0, 0);
    /* Also reads the FILE's kind field and g_stdin, so the stream structure and the stdin object
       must be visible to C. */
    r += (int)fwrite("x", 1, 1, f) + fputc('x', stderr) + putchar('x') + fputs("x", f) + puts("x") +
         fflush(f) + (f->kind == FILE_KIND_DESCRIPTOR) + (g_stdin.fd == 0) + (stdin == &g_stdin);
    setbuf(f, NULL);
    {
        char *mb;
        size_t ms;
        FILE *mem = open_memstream(&mb, &ms);
        FILE *in = fopen("p", "r");
        char c[1];
        /* Saves the position so the fseek below, with whence 0 (SEEK_SET), can return to it. */
        long at = ftell(in);
        r += fclose(mem) + (int)fread(c, 1, 1, in) + fgetc(in) + getchar() + fseek(in, at, 0) +
             feof(in) + ferror(in);
        rewind(in);
        r += fclose(in);
    }
    /* Parses "1" into r three ways: sscanf, fscanf, and vsscanf through headers_vsscanf. */
    r += sscanf("1", "%d", &r) + fscanf(f, "%d", &r) + headers_vsscanf("1", &r);
    r += headers_c_check_more();
    /* Uses _exit and errno only on this path. */
    if (r == EOF)
        _exit(errno);
    return r;
}
