/* An LD_PRELOAD tracer of the calls that make a file durable: write, fsync, fdatasync,
 * close and rename, so that a test can check the order in which a program makes them.
 *
 * ORVEL_TRACE_UNDER names a directory; every call on a file in it, or on the directory
 * itself, is appended to the file named by ORVEL_TRACE_LOG as one line:
 *   write PATH | fsync PATH | fdatasync PATH | close PATH | rename FROM TO
 * with PATH as /proc/self/fd shows the descriptor's file (FROM and TO as given). Every
 * call is then made for real; other files, and everything when either variable is unset
 * or empty, are left alone.
 *
 * Build: cc -shared -fPIC -o trace_file_calls.so trace_file_calls.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static const char *traced_dir(void) {
    const char *dir = getenv("ORVEL_TRACE_UNDER");
    const char *log = getenv("ORVEL_TRACE_LOG");
    return dir != NULL && *dir != '\0' && log != NULL && *log != '\0' ? dir : NULL;
}

/* PATH is the directory or a file directly in it. */
static int in_dir(const char *path, const char *dir) {
    size_t length = strlen(dir);
    if (strncmp(path, dir, length) != 0) {
        return 0;
    }
    return path[length] == '\0' || (path[length] == '/' && strchr(path + length + 1, '/') == NULL);
}

/* The line goes out with raw system calls: none of them is traced, and errno is kept. */
static void log_line(const char *call, const char *first, const char *second) {
    char line[8192];
    int length = snprintf(line, sizeof line, "%s %s%s%s\n", call, first, second ? " " : "",
                          second ? second : "");
    if (length < 0 || (size_t)length >= sizeof line) {
        return;
    }
    int saved = errno;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, getenv("ORVEL_TRACE_LOG"),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        syscall(SYS_write, fd, line, (size_t)length);
        syscall(SYS_close, fd);
    }
    errno = saved;
}

static void trace_fd(const char *call, int fd) {
    const char *dir = traced_dir();
    if (dir == NULL) {
        return;
    }
    int saved = errno;
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, sizeof path - 1);
    errno = saved;
    if (length < 0) {
        return;
    }
    path[length] = '\0';
    if (in_dir(path, dir)) {
        log_line(call, path, NULL);
    }
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

ssize_t write(int fd, const void *buffer, size_t count) {
    trace_fd("write", fd);
    return REAL("write", ssize_t (*)(int, const void *, size_t))(fd, buffer, count);
}

int fsync(int fd) {
    trace_fd("fsync", fd);
    return REAL("fsync", int (*)(int))(fd);
}

int fdatasync(int fd) {
    trace_fd("fdatasync", fd);
    return REAL("fdatasync", int (*)(int))(fd);
}

int close(int fd) {
    trace_fd("close", fd);
    return REAL("close", int (*)(int))(fd);
}

int rename(const char *from, const char *to) {
    const char *dir = traced_dir();
    if (dir != NULL && (in_dir(from, dir) || in_dir(to, dir))) {
        log_line("rename", from, to);
    }
    return REAL("rename", int (*)(const char *, const char *))(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    const char *dir = traced_dir();
    if (dir != NULL) {
        log_line("renameat", from, to);
    }
    return REAL("renameat", int (*)(int, const char *, int, const char *))(from_dir, from, to_dir, to);
}
