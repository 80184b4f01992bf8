/* A thread's call with every allocation of that thread failing, liborvel found with
   dlopen: loaded at start-up when this program links it, after start-up when it does not.
   `warm` makes one call on the thread first, `cold` none. Prints the call's status and
   message.
     first_call warm|cold */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <orvel/orvel.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *pointer, size_t size);

static __thread int failing;

void *malloc(size_t size) { return failing ? NULL : __libc_malloc(size); }
void *calloc(size_t count, size_t size) { return failing ? NULL : __libc_calloc(count, size); }
void *realloc(void *pointer, size_t size) { return failing ? NULL : __libc_realloc(pointer, size); }

typedef orvel_status (*classify_call)(const orvel_facts *, size_t, orvel_classification *, size_t);
typedef size_t (*last_error_call)(char *, size_t);

static classify_call classify;
static last_error_call last_error;
static int warm;

static void *call(void *unused) {
    orvel_facts facts;
    orvel_classification result;
    char message[64];
    orvel_status status;
    (void)unused;
    memset(&facts, 0, sizeof facts);
    facts.ram_bytes = 16ULL << 30;
    if (warm && classify(&facts, sizeof facts, &result, sizeof result) != ORVEL_OK) return NULL;
    failing = 1;
    status = classify(&facts, sizeof facts, &result, sizeof result);
    failing = 0;
    last_error(message, sizeof message);
    printf("%d %s\n", (int)status, message);
    return NULL;
}

int main(int argc, char **argv) {
    void *library = dlopen("liborvel.so.1", RTLD_NOW);
    pthread_t thread;
    if (argc != 2 || library == NULL) return 2;
    *(void **)&classify = dlsym(library, "orvel_classify");
    *(void **)&last_error = dlsym(library, "orvel_last_error");
    warm = strcmp(argv[1], "warm") == 0;
    if (pthread_create(&thread, NULL, call, NULL) != 0 || pthread_join(thread, NULL) != 0) return 2;
    return 0;
}
