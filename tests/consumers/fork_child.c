/* Children forked while other threads load libraries and classify: each child makes
   the calls that orvel/orvel.h allows there and must finish them. Prints how many of
   the children failed or hung.
     fork_child CHILDREN */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <orvel/orvel.h>

static volatile int stopping;

/* A machine of 16 GiB with nothing else known. */
static orvel_facts some_facts(void) {
    orvel_facts facts;
    memset(&facts, 0, sizeof facts);
    facts.ram_bytes = 16ULL << 30;
    return facts;
}

/* Holds the loader's and the allocator's locks as often as it can. */
static void *busy(void *unused) {
    const orvel_facts facts = some_facts();
    orvel_classification result;
    (void)unused;
    while (!stopping) {
        void *library = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
        if (library != NULL) dlclose(library);
        orvel_classify(&facts, sizeof facts, &result, sizeof result);
    }
    return NULL;
}

static int child(void) {
    static const char text[] = "{\"ram_bytes\": 1, \"physical_cores\": 2, \"logical_threads\": 3, \"gpu_kind\": 0, "
                               "\"vram_bytes\": 0, \"has_discrete_gpu\": false, \"is_apple_silicon\": false, "
                               "\"is_intel_arc\": false}";
    const orvel_facts facts = some_facts();
    orvel_facts read;
    orvel_classification result;
    orvel_step steps[ORVEL_MAX_STEPS];
    orvel_limits limits;
    size_t count = 0;
    char message[64];
    alarm(20);
    return orvel_classify(&facts, sizeof facts, &result, sizeof result) == ORVEL_OK &&
           orvel_read_facts(text, sizeof text - 1, &read, sizeof read) == ORVEL_OK &&
           orvel_explain(&facts, sizeof facts, steps, sizeof steps[0], ORVEL_MAX_STEPS, &count) == ORVEL_OK &&
           orvel_read_limits(&limits, sizeof limits) == ORVEL_OK && orvel_last_error(message, sizeof message) == 0 &&
           strcmp(orvel_tier_name(result.tier), "Unknown") != 0;
}

int main(int argc, char **argv) {
    pthread_t threads[4];
    int children = argc > 1 ? atoi(argv[1]) : 0, failed = 0, i;
    for (i = 0; i < 4; ++i) pthread_create(&threads[i], NULL, busy, NULL);
    for (i = 0; i < children; ++i) {
        int status = 0;
        const pid_t pid = fork();
        if (pid == 0) _exit(child() ? 0 : 1);
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    stopping = 1;
    for (i = 0; i < 4; ++i) pthread_join(threads[i], NULL);
    printf("%d of %d failed\n", failed, children);
    return 0;
}
