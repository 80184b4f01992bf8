#ifndef ORVEL_ORVEL_H
#define ORVEL_ORVEL_H

/* liborvel's C interface: this machine's hardware tier, the facts behind it, its
   graphics cards, and the same answers under the process's limits.

   Every call that can fail returns a status; ORVEL_OK is success, and then every output
   is written. On a failure the outputs are left as they were (but the count of
   orvel_cards, which tells how many cards an array needs), and orvel_last_error()
   gives the message, worded as the orvel command words it after "orvel: ". Strings the
   library hands out are static; anything else is written into the caller's buffer with
   the size it gives. Nothing is for the caller to free. Every call may be made from any
   thread: the library keeps no shared mutable state, and the last error is per thread. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ORVEL_C_API __attribute__((visibility("default")))
#else
#define ORVEL_C_API
#endif

typedef enum orvel_status {
    ORVEL_OK = 0,
    ORVEL_E_PROBE = 1,    /* the probe failed: the DRM class directory could not be scanned */
    ORVEL_E_FACTS = 2,    /* a recorded facts record could not be read */
    ORVEL_E_ARGUMENT = 3, /* a required pointer was null */
    ORVEL_E_BUFFER = 4,   /* a text did not fit the caller's buffer; nothing was written */
    ORVEL_E_MEMORY = 5    /* out of memory */
} orvel_status;

/* The hardware tiers, lowest first; codes compare as the tiers do. */
typedef enum orvel_tier {
    ORVEL_MINI = 0,
    ORVEL_USER = 1,
    ORVEL_DEVELOPER = 2,
    ORVEL_WORKSTATION = 3,
    ORVEL_RIG = 4
} orvel_tier;

/* Codes of orvel_facts.gpu_kind; a record built by a caller may hold any other value,
   which the classifier treats as no graphics adapter it knows. */
#define ORVEL_GPU_NONE 0
#define ORVEL_GPU_INTEGRATED 1
#define ORVEL_GPU_UNIFIED 2
#define ORVEL_GPU_DISCRETE 3

/* The raw facts of one probe; fields the probe could not find keep 0 or false. */
typedef struct orvel_facts {
    uint64_t ram_bytes;
    int32_t physical_cores;
    int32_t logical_threads;
    int32_t gpu_kind;
    uint64_t vram_bytes;
    bool has_discrete_gpu;
    bool is_apple_silicon;
    bool is_intel_arc;
} orvel_facts;

/* The facts in record order, as bit numbers of orvel_step.facts_read. */
enum {
    ORVEL_FACT_RAM_BYTES = 0,
    ORVEL_FACT_PHYSICAL_CORES = 1,
    ORVEL_FACT_LOGICAL_THREADS = 2,
    ORVEL_FACT_GPU_KIND = 3,
    ORVEL_FACT_VRAM_BYTES = 4,
    ORVEL_FACT_HAS_DISCRETE_GPU = 5,
    ORVEL_FACT_IS_APPLE_SILICON = 6,
    ORVEL_FACT_IS_INTEL_ARC = 7,
    ORVEL_FACT_COUNT = 8
};

/* A buffer of this size holds every reason the classifier gives, its NUL included. */
#define ORVEL_REASON_SIZE 256

/* The library's release, "0.1.0". Static text. */
ORVEL_C_API const char *orvel_version(void);

/* "Mini", "User", "Developer", "Workstation" or "Rig"; "Unknown" for any other code. */
ORVEL_C_API const char *orvel_tier_name(int32_t tier);

/* "ram_bytes", "physical_cores", ...; NULL for a number past ORVEL_FACT_COUNT. */
ORVEL_C_API const char *orvel_fact_name(int32_t fact);

/* "none", "integrated", "unified", "discrete", or "unknown" for any other code. */
ORVEL_C_API const char *orvel_gpu_kind_name(int32_t kind);

/* The message of this thread's last failed call, the text the command prints after
   "orvel: " ("" when this thread's last call succeeded); as snprintf: at most size - 1
   bytes and a NUL into buffer (nothing with size 0), and the message's whole length
   returned. */
ORVEL_C_API size_t orvel_last_error(char *buffer, size_t size);

/* One probe of this machine. */
ORVEL_C_API orvel_status orvel_detect_facts(orvel_facts *facts);

/* The tier of a record and the reason, into reason (reason_size bytes, NUL included;
   ORVEL_REASON_SIZE always suffices). tier and reason may be NULL (with reason_size 0)
   when the caller wants only the other. */
ORVEL_C_API orvel_status orvel_classify(const orvel_facts *facts, orvel_tier *tier,
                                        char *reason, size_t reason_size);

/* One probe of this machine, classified: facts (may be NULL), tier and reason as for
   orvel_classify. */
ORVEL_C_API orvel_status orvel_detect(orvel_facts *facts, orvel_tier *tier, char *reason,
                                      size_t reason_size);

/* A recorded facts record: the eight keys as `orvel --format json` prints them, bare or
   as its whole output; length bytes at text, which need not end with a NUL. */
ORVEL_C_API orvel_status orvel_read_facts(const char *text, size_t length, orvel_facts *facts);

/* The explanation: every rule that ran for a record, in order. */
#define ORVEL_MAX_STEPS 5
#define ORVEL_MAX_THRESHOLDS 3

/* A bound a rule compares one fact with: the fact reaches it at value or more. */
typedef struct orvel_threshold {
    const char *name; /* "ram_bytes", "vram_bytes_rig", ...: static text */
    int32_t fact;     /* ORVEL_FACT_... */
    uint64_t value;
} orvel_threshold;

typedef struct orvel_step {
    const char *rule;   /* "ram_gate", "base_tier", "arc_floor", "ram_cap", "cpu_cap" */
    uint32_t facts_read; /* bit (1 << ORVEL_FACT_...) for every fact the rule read */
    bool fired;
    bool decided;       /* false while no tier is decided yet */
    int32_t tier;       /* the tier after this step, when decided */
    const char *phrase; /* what the step added to the reason, "" when nothing; static */
    size_t threshold_count;
    orvel_threshold thresholds[ORVEL_MAX_THRESHOLDS];
} orvel_step;

/* The steps for facts into steps (room for capacity of them; ORVEL_MAX_STEPS always
   suffices) and their number into count; the tier and the reason are orvel_classify's. */
ORVEL_C_API orvel_status orvel_explain(const orvel_facts *facts, orvel_step *steps,
                                       size_t capacity, size_t *count);

/* What this process may use, as its cgroups and its affinity say. */
#define ORVEL_CGROUP_NONE 0
#define ORVEL_CGROUP_V1 1
#define ORVEL_CGROUP_V2 2

typedef struct orvel_limits {
    bool has_memory_bytes; /* the lowest memory limit on the process's cgroup path */
    uint64_t memory_bytes;
    bool has_cpu_quota; /* the lowest CPU bandwidth on it, as a number of CPUs */
    double cpu_quota;
    bool has_cpus_allowed; /* false when the affinity call failed */
    int32_t cpus_allowed;
    int32_t cgroup; /* ORVEL_CGROUP_... */
} orvel_limits;

/* The limits alone (no DRM scan), and the process's cgroup path, as /proc/self/cgroup
   gives it, into cgroup_path (may be NULL with path_size 0). */
ORVEL_C_API orvel_status orvel_read_limits(orvel_limits *limits, char *cgroup_path,
                                           size_t path_size);

/* One probe seen two ways: the host's facts, the process's limits, the facts under
   them and their tier, and the totals of the cards the process may use. */
typedef struct orvel_within_limits {
    orvel_facts host;
    orvel_facts effective;
    orvel_limits limits;
    orvel_tier tier;
    uint32_t usable_cards;
    uint64_t usable_vram_bytes; /* the dedicated memory of the usable discrete cards */
    uint32_t unknown_cards;     /* cards whose use cannot be known, in neither total */
} orvel_within_limits;

/* The view under limits: its reason as for orvel_classify, the cgroup path as for
   orvel_read_limits. */
ORVEL_C_API orvel_status orvel_detect_within_limits(orvel_within_limits *out, char *reason,
                                                    size_t reason_size, char *cgroup_path,
                                                    size_t path_size);

/* The card inventory: one entry per card of the DRM scan, in its order. A text field
   the card's files do not give is "" (a NUL first); a number is valid only with its has_
   flag. Each text fits its array, NUL included, or the call fails with ORVEL_E_BUFFER. */
#define ORVEL_MEMORY_NONE 0
#define ORVEL_MEMORY_NVML 1
#define ORVEL_MEMORY_SYSFS 2

/* orvel_card.usable */
#define ORVEL_CARD_NOT_JUDGED (-2) /* the inventory alone: use is not asked */
#define ORVEL_CARD_UNKNOWN (-1)    /* a runtime's variable orvel cannot resolve */
#define ORVEL_CARD_UNUSABLE 0
#define ORVEL_CARD_USABLE 1

typedef struct orvel_card {
    char name[64];        /* the scan's entry, "card0" */
    char pci_bus_id[64];  /* "0000:01:00.0" */
    uint64_t vendor_id;
    uint64_t device_id;   /* 0 when unreadable */
    char driver[64];      /* the kernel driver bound to the device, "amdgpu" */
    char render_node[64]; /* "renderD128" */
    bool discrete;        /* as the graphics step decides; else integrated */
    bool is_intel_arc;
    bool has_memory_bytes;
    uint64_t memory_bytes; /* the card's own dedicated memory */
    int32_t memory_source; /* ORVEL_MEMORY_... */
    bool has_memory_used_bytes;
    uint64_t memory_used_bytes;
    char uuid[64];        /* NVIDIA's "GPU-..." */
    bool has_minor;
    uint32_t minor;       /* NVIDIA's device minor: /dev/nvidia<minor> */
    bool chosen;          /* the card the tier rests on; at most one */
    int32_t usable;       /* ORVEL_CARD_... */
    char unusable_reason[512]; /* the node or variable that leaves it out; "" when usable */
} orvel_card;

/* The inventory into cards (room for capacity of them), their number into count. When
   capacity is too small the call fails with ORVEL_E_BUFFER and count alone is written:
   the number of cards, to size the array and call again. */
ORVEL_C_API orvel_status orvel_cards(orvel_card *cards, size_t capacity, size_t *count);

/* The same with each card judged as the view under limits judges it. */
ORVEL_C_API orvel_status orvel_cards_within_limits(orvel_card *cards, size_t capacity,
                                                   size_t *count);

#ifdef __cplusplus
}
#endif

#endif
