#ifndef ORVEL_ORVEL_H
#define ORVEL_ORVEL_H

/* liborvel's C interface: this machine's hardware tier, the facts behind it, its
   graphics cards, and the same answers under the process's limits. The header is C89
   (with <stdint.h>) and C++98 and later.

   Statuses. Every call that can fail returns an orvel_status; ORVEL_OK is success, and
   then every output is written. A failed call writes no output but the count of an
   array too small (ORVEL_E_BUFFER), which is the number of entries it needs; the
   message of the failure, worded as the orvel command words it after "orvel: ", comes
   from orvel_last_error().

   Records that grow. Every record the library reads or fills goes with its size: the
   caller passes sizeof the record (for an array, sizeof one entry: the stride), and the
   library handles the fields that both its own and the caller's header have. Into an
   output it writes the fields it knows that fit the caller's size and zeroes the bytes
   of the caller's record past its own; of an input it reads the fields the caller's
   size holds, takes the ones past them as zero, and refuses (ORVEL_E_ARGUMENT) an input
   whose bytes past its own record are not all zero: fields of a later release that it
   cannot honour. A later release adds a field only at the end of a record, past the
   last byte (its padding included) of every earlier layout (a record that ends in
   padding says at which byte its next field starts), and gives it a zero value
   that means "not known"; so a program built against this header keeps working,
   unchanged and unrebuilt, against every later liborvel.so.1, and a program built
   against a later header works with this library as far as this library's fields go
   (the later ones read zero). Records never embed one another: a list that belongs to
   a record (a card's devices, say) comes as an array of its own, filled by a call of
   its own with its own entry size, its entries named by index. A size is that of one of
   the record's layouts: this header's, an earlier release's (orvel_card's first was
   896 bytes), or a later one's, which is larger; any other, smaller than this header's
   record, is refused (ORVEL_E_ARGUMENT), so that a field is written whole or not at
   all.

   Texts. Strings the library hands out (const char *) are static. Text in a record is
   a NUL-terminated array; a text longer than its array is cut at a UTF-8 character
   boundary, so it always fits. Nothing is for the caller to free.

   Threads. Every call may be made from any thread, at the same time as any other: the
   library keeps no shared mutable state, and the last error is per thread.

   After fork. In the child of a program that had other threads when it forked, the
   calls that do not probe may be made: orvel_classify, orvel_read_facts, orvel_explain,
   orvel_read_limits, orvel_last_error, the names and the versions (they allocate, which
   glibc's allocator allows there). The probing calls (orvel_detect, orvel_detect_facts,
   orvel_detect_within_limits, orvel_cards, orvel_cards_within_limits, orvel_inventory,
   orvel_inventory_within_limits) load NVIDIA's management library where the machine
   has an NVIDIA GPU, and loading a library is not allowed there (POSIX allows only
   async-signal-safe functions): such a child may hang or die in the dynamic loader. A
   child that execs, or one of a program with a single thread, may make every call. */

#include <stddef.h>
#include <stdint.h>

#include "orvel/version.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
/* Marks what liborvel exports: its functions are the only symbols it shows. */
#define ORVEL_C_API __attribute__((visibility("default")))
#else
#define ORVEL_C_API /* Marks what liborvel exports; empty where the compiler has no visibility. */
#endif

/* The value of every flag field: 0 or 1. */
typedef uint8_t orvel_bool;

typedef enum orvel_status {
    ORVEL_OK = 0,
    ORVEL_E_PROBE = 1,    /* the probe failed: the DRM class directory could not be scanned */
    ORVEL_E_FACTS = 2,    /* a recorded facts record could not be read */
    ORVEL_E_ARGUMENT = 3, /* a required pointer was null, or a record's size is wrong */
    ORVEL_E_BUFFER = 4,   /* an array was too small: only its count, the number needed, was written */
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

/* --- Versions ------------------------------------------------------------------------
   orvel/version.h gives the release this header belongs to: ORVEL_VERSION_MAJOR,
   ORVEL_VERSION_MINOR, ORVEL_VERSION_PATCH, and ORVEL_VERSION_NUMBER, which is
   MAJOR * 10000 + MINOR * 100 + PATCH (0.1.0 is 100). */

/* The release of the library loaded, "0.1.0". Static text. */
ORVEL_C_API const char *orvel_version(void);

/* The release of the library loaded as ORVEL_VERSION_NUMBER counts it: a program built
   against release N runs with a library whose number is N or more. A release that adds
   a call has a higher number than every earlier one and exports the call in a version
   node of its own (LIBORVEL_1.1 after LIBORVEL_1, ...): a library that passes this
   check has every call of the header; an older one fails it, and the dynamic loader
   refuses to start a program that needs a node the library lacks. */
ORVEL_C_API unsigned orvel_version_number(void);

/* --- Names ---------------------------------------------------------------------------
   Static text, for any code; none of these fails or sets the last error. */

/* "ORVEL_OK", "ORVEL_E_PROBE", ... : the status's name; "unknown status" for any other
   code. */
ORVEL_C_API const char *orvel_status_name(int status);

/* "Mini", "User", "Developer", "Workstation" or "Rig"; "Unknown" for any other code. */
ORVEL_C_API const char *orvel_tier_name(int32_t tier);

/* "ram_bytes", "physical_cores", ... for ORVEL_FACT_...; NULL for any other number. */
ORVEL_C_API const char *orvel_fact_name(int32_t fact);

/* "none", "integrated", "unified", "discrete", or "unknown" for any other code. */
ORVEL_C_API const char *orvel_gpu_kind_name(int32_t kind);

/* The message of this thread's last failed call, the text the command prints after
   "orvel: " ("" when this thread's last call succeeded); as snprintf: at most size - 1
   bytes and a NUL into buffer (nothing with size 0, when buffer may be NULL), and the
   message's whole length returned. A message is kept to 511 bytes, cut at a character.
   Never fails and needs no memory. A call that runs out of memory returns
   ORVEL_E_MEMORY with its message, a thread's first call too, but for one case: when
   the library was loaded with dlopen (not at the program's start), the C library
   allocates its thread-local storage at each thread's first call, and glibc ends the
   process when that allocation fails ("cannot allocate memory for thread-local
   data"). */
ORVEL_C_API size_t orvel_last_error(char *buffer, size_t size);

/* --- The facts and the tier ---------------------------------------------------------- */

/* Codes of orvel_facts.gpu_kind; a record built by a caller may hold any other value,
   which the classifier treats as no graphics adapter it knows. */
#define ORVEL_GPU_NONE 0
#define ORVEL_GPU_INTEGRATED 1
#define ORVEL_GPU_UNIFIED 2
#define ORVEL_GPU_DISCRETE 3

/* The raw facts of one probe; fields the probe could not find keep 0. */
typedef struct orvel_facts {
    uint64_t ram_bytes;
    int32_t physical_cores;
    int32_t logical_threads;
    int32_t gpu_kind; /* ORVEL_GPU_... */
    uint64_t vram_bytes;
    orvel_bool has_discrete_gpu;
    orvel_bool is_apple_silicon;
    orvel_bool is_intel_arc;
    /* 5 bytes of padding end the record: a later field goes past them, at byte 40 */
} orvel_facts;

/* The facts in record order, as bit numbers of orvel_step.facts_read. */
enum orvel_fact {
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

/* The array of orvel_classification.reason: it holds every reason the classifier
   gives, its NUL included. */
#define ORVEL_REASON_SIZE 256

/* A tier and the text naming the rules that chose it. */
typedef struct orvel_classification {
    int32_t tier; /* ORVEL_MINI ... ORVEL_RIG */
    char reason[ORVEL_REASON_SIZE];
} orvel_classification;

/* One probe of this machine into facts (facts_size bytes).
   ORVEL_E_ARGUMENT: facts is NULL or facts_size too small; ORVEL_E_PROBE: the DRM scan
   failed; ORVEL_E_MEMORY. */
ORVEL_C_API orvel_status orvel_detect_facts(orvel_facts *facts, size_t facts_size);

/* The tier of a record, for any field values, and the reason, into result.
   ORVEL_E_ARGUMENT: a pointer is NULL, a size too small, or facts holds non-zero fields
   past this library's record; ORVEL_E_MEMORY. */
ORVEL_C_API orvel_status orvel_classify(const orvel_facts *facts, size_t facts_size,
                                        orvel_classification *result, size_t result_size);

/* One probe of this machine, classified: the facts (facts may be NULL, with any
   facts_size) and the result, as orvel_detect_facts and orvel_classify give them.
   ORVEL_E_ARGUMENT, ORVEL_E_PROBE, ORVEL_E_MEMORY. */
ORVEL_C_API orvel_status orvel_detect(orvel_facts *facts, size_t facts_size,
                                      orvel_classification *result, size_t result_size);

/* A recorded facts record: the eight keys as `orvel --format json` prints them, bare or
   as its whole output; length bytes at text (NULL when length is 0), which need not end
   with a NUL. ORVEL_E_FACTS: the text is no such record (the message says why);
   ORVEL_E_ARGUMENT, ORVEL_E_MEMORY. */
ORVEL_C_API orvel_status orvel_read_facts(const char *text, size_t length, orvel_facts *facts,
                                          size_t facts_size);

/* --- The explanation: every rule that ran for a record, in order ---------------------- */

/* Array sizes: the steps orvel_explain can give, the bounds one step compares. */
#define ORVEL_MAX_STEPS 5
#define ORVEL_MAX_THRESHOLDS 3

/* What one rule did. The i-th bound it compares a fact with (i < threshold_count) is
   threshold_names[i], threshold_facts[i], threshold_values[i]: the fact reaches it at
   that value or more. */
typedef struct orvel_step {
    const char *rule;     /* "ram_gate", "base_tier", "arc_floor", "ram_cap", "cpu_cap" */
    const char *phrase;   /* what the step added to the reason, "" when nothing */
    uint32_t facts_read;  /* bit (1 << ORVEL_FACT_...) for every fact the rule read */
    int32_t tier;         /* the tier after this step, when decided */
    orvel_bool fired;
    orvel_bool decided;   /* 0 while no tier is decided yet */
    uint32_t threshold_count;
    const char *threshold_names[ORVEL_MAX_THRESHOLDS]; /* "ram_bytes", "vram_bytes_rig", ... */
    int32_t threshold_facts[ORVEL_MAX_THRESHOLDS];      /* ORVEL_FACT_... */
    uint64_t threshold_values[ORVEL_MAX_THRESHOLDS];
} orvel_step;

/* The steps for facts into steps: capacity entries of step_size bytes (steps may be
   NULL when capacity is 0), and their number into count; ORVEL_MAX_STEPS always
   suffices. The tier and the reason are orvel_classify's.
   ORVEL_E_BUFFER: capacity is too small; count alone is written, the number of steps.
   ORVEL_E_ARGUMENT, ORVEL_E_MEMORY. */
ORVEL_C_API orvel_status orvel_explain(const orvel_facts *facts, size_t facts_size,
                                       orvel_step *steps, size_t step_size, size_t capacity,
                                       size_t *count);

/* --- What this process may use, as its cgroups and its affinity say ----------------- */

/* orvel_limits.cgroup: the cgroup hierarchy the limits were read from, none found. */
#define ORVEL_CGROUP_NONE 0
#define ORVEL_CGROUP_V1 1
#define ORVEL_CGROUP_V2 2

/* The array of orvel_limits.cgroup_path: the kernel gives no longer path. */
#define ORVEL_PATH_SIZE 4096

typedef struct orvel_limits {
    orvel_bool has_memory_bytes; /* the lowest memory limit on the process's cgroup path */
    uint64_t memory_bytes;
    orvel_bool has_cpu_quota;    /* the lowest CPU bandwidth on it, as a number of CPUs */
    double cpu_quota;
    orvel_bool has_cpus_allowed; /* 0 when the affinity call failed */
    int32_t cpus_allowed;
    int32_t cgroup;              /* ORVEL_CGROUP_... */
    char cgroup_path[ORVEL_PATH_SIZE]; /* as /proc/self/cgroup gives it; "" when none */
    /* 4 bytes of padding end the record: a later field goes past them, at byte 4144 */
} orvel_limits;

/* The limits alone (no DRM scan). ORVEL_E_ARGUMENT, ORVEL_E_MEMORY. */
ORVEL_C_API orvel_status orvel_read_limits(orvel_limits *limits, size_t limits_size);

/* The view under limits, besides its facts and limits. */
typedef struct orvel_within_limits {
    int32_t tier;                 /* the tier of the facts under the limits */
    char reason[ORVEL_REASON_SIZE];
    uint32_t usable_cards;
    uint32_t unknown_cards;       /* cards and MIG devices whose use cannot be known, in neither total */
    uint64_t usable_vram_bytes;   /* the dedicated memory of the usable discrete cards */
    /* Past the first liborvel.so.1's record: that library leaves it 0. */
    uint64_t largest_usable_vram_bytes; /* the memory of the largest usable device, as
                                           orvel_best_device picks it; 0 when none */
} orvel_within_limits;

/* One probe seen two ways: into view, the tier and reason of the facts under the limits
   (as orvel_classify gives them) and the totals of the cards the process may use; into host and effective (each
   facts_size bytes, either may be NULL) the host's facts and those under the limits;
   into limits (limits_size bytes, may be NULL) the limits.
   ORVEL_E_ARGUMENT, ORVEL_E_PROBE, ORVEL_E_MEMORY. */
ORVEL_C_API orvel_status orvel_detect_within_limits(orvel_within_limits *view, size_t view_size,
                                                    orvel_facts *host, orvel_facts *effective,
                                                    size_t facts_size, orvel_limits *limits,
                                                    size_t limits_size);

/* --- The card inventory: one entry per card, in the inventory's order ---------------
   The DRM scan's cards first, in its order, then the GPUs of NVIDIA's driver list that
   no DRM card shows (`nvidia-drm` not loaded), in bus order. */

/* orvel_card.memory_source: where the card's dedicated memory was read. */
#define ORVEL_MEMORY_NONE 0
#define ORVEL_MEMORY_NVML 1
#define ORVEL_MEMORY_SYSFS 2
#define ORVEL_MEMORY_DMEM 3 /* the cgroup dmem controller's dmem.capacity */

/* orvel_card.memory_kind: whether the card's memory is its own or the host's. */
#define ORVEL_MEMORY_KIND_UNKNOWN 0
#define ORVEL_MEMORY_KIND_DEDICATED 1
#define ORVEL_MEMORY_KIND_UNIFIED 2

/* orvel_card.usable */
#define ORVEL_CARD_NOT_JUDGED (-2) /* the inventory alone: use is not asked */
#define ORVEL_CARD_UNKNOWN (-1)    /* a runtime's variable orvel cannot resolve */
#define ORVEL_CARD_UNUSABLE 0
#define ORVEL_CARD_USABLE 1

/* orvel_card.found_by: where the card was found. 0 is the DRM scan, which is also what
   a library that does not know the field leaves there (it zeroes what it does not fill). */
#define ORVEL_FOUND_BY_DRM 0
#define ORVEL_FOUND_BY_PCI 1 /* NVIDIA's driver list, /sys/bus/pci/drivers/nvidia/ */
#define ORVEL_FOUND_BY_DXG 2 /* NVIDIA's library behind WSL's /dev/dxg */

/* orvel_card.mig_mode: NVIDIA's MIG mode as its management library reports it. */
#define ORVEL_MIG_UNKNOWN 0 /* not NVIDIA's, no library, or the call missing or failed */
#define ORVEL_MIG_OFF 1
#define ORVEL_MIG_ON 2

/* A text field the card's files do not give is "" (a NUL first); a number is valid only
   with its has_ flag. */
typedef struct orvel_card {
    char name[64];        /* the scan's entry, "card0" */
    char pci_bus_id[64];  /* "0000:01:00.0" */
    uint64_t vendor_id;
    uint64_t device_id;   /* 0 when unreadable */
    char driver[64];      /* the kernel driver bound to the device, "amdgpu" */
    char render_node[64]; /* "renderD128" */
    orvel_bool discrete;  /* as the graphics step decides; else integrated */
    orvel_bool is_intel_arc;
    orvel_bool has_memory_bytes;
    uint64_t memory_bytes; /* the card's own dedicated memory */
    int32_t memory_source; /* ORVEL_MEMORY_... */
    orvel_bool has_memory_used_bytes;
    uint64_t memory_used_bytes;
    char uuid[64];        /* NVIDIA's "GPU-..." */
    orvel_bool has_minor;
    uint32_t minor;       /* NVIDIA's device minor: /dev/nvidia<minor> */
    orvel_bool chosen;    /* the card the tier rests on; at most one */
    int32_t usable;       /* ORVEL_CARD_... */
    char unusable_reason[512]; /* the node or variable that leaves it out; "" when usable */
    /* Past the first liborvel.so.1's record: that library leaves them 0. */
    int32_t found_by;     /* ORVEL_FOUND_BY_... */
    int32_t mig_mode;     /* ORVEL_MIG_... */
    uint32_t mig_first;   /* in MIG mode: its first MIG device's index in the devices' array */
    uint32_t mig_count;   /* and how many it has, in slot order; 0 when not in MIG mode */
    /* The memory a model can use; a library before these fields leaves them 0. */
    int32_t memory_kind;  /* ORVEL_MEMORY_KIND_... */
    char memory_kind_source[64]; /* what decided it: "board_info", "nvml addressing mode ATS", "shape", ... */
    orvel_bool has_gtt_bytes;
    uint64_t gtt_bytes;   /* host memory the card may map: amdgpu's mem_info_gtt_total */
    orvel_bool has_gtt_used_bytes;
    uint64_t gtt_used_bytes;
    orvel_bool has_model_memory_bytes;
    uint64_t model_memory_bytes; /* dedicated: its own memory; unified: the larger of its carve-out and host share */
    char memory_unknown_reason[256]; /* why a source that answered gave no size */
    /* Within limits only: the card's cgroup dmem limit, its file, its use, or why unknown. */
    orvel_bool has_dmem_max_bytes;
    uint64_t dmem_max_bytes;
    char dmem_file[512];
    orvel_bool has_dmem_current_bytes;
    uint64_t dmem_current_bytes;
    char dmem_unknown_reason[512];
    /* Where the card sits and what it runs (past the second record). A text not known is
       "", a link's speed 0 and its width 0 (as the kernel writes a link that is down). */
    orvel_bool has_numa_node;
    int32_t numa_node;          /* its PCI function's numa_node */
    char local_cpulist[512];    /* its local_cpulist, "0-15,32-47"; "" when longer */
    orvel_bool has_local_cpus;
    uint32_t local_cpus;        /* how many CPUs local_cpulist names */
    orvel_bool has_local_cpus_allowed;
    uint32_t local_cpus_allowed; /* within limits: how many of them this process may run on */
    double current_link_speed_gts; /* current_link_speed, GT/s */
    uint32_t current_link_width;   /* current_link_width, lanes */
    double max_link_speed_gts;
    uint32_t max_link_width;
    double path_link_speed_gts;    /* the narrowest link on the way to the host bridge */
    uint32_t path_link_width;
    char path_link_bus_id[64];     /* the function whose link that is */
    char pcie_root[32];            /* the host bridge, "pci0000:80" */
    char product_name[96];
    char driver_version[96];       /* the driver's module version or NVIDIA's library's */
    char compute_capability[16];   /* NVIDIA's, "8.6" */
    char architecture[32];         /* NVIDIA's, "ampere" */
    char cuda_version[16];         /* the CUDA version NVIDIA's driver supports, "12.4" */
    char gfx_target[32];           /* an AMD GPU's, "gfx1151" */
} orvel_card;

/* The inventory into cards: capacity entries of card_size bytes (cards may be NULL when
   capacity is 0), and their number into count.
   ORVEL_E_BUFFER: capacity is too small; count alone is written, the number of cards, to
   size the array and call again (the next probe may find another number).
   ORVEL_E_ARGUMENT, ORVEL_E_PROBE, ORVEL_E_MEMORY. */
ORVEL_C_API orvel_status orvel_cards(orvel_card *cards, size_t card_size, size_t capacity,
                                     size_t *count);

/* The same with each card judged as the view under limits judges it. */
ORVEL_C_API orvel_status orvel_cards_within_limits(orvel_card *cards, size_t card_size,
                                                   size_t capacity, size_t *count);

/* One NPU or other accelerator of the kernel's accel class, accelN with its node
   /dev/accel/accelN. A text not known is "", a number valid only with its has_ flag. */
typedef struct orvel_npu {
    char name[64];            /* "accel0" */
    char node[96];            /* "/dev/accel/accel0" */
    orvel_bool has_minor;
    uint32_t minor;
    char pci_bus_id[64];      /* the PCI function behind it */
    char platform_device[128]; /* or the device it is, when no PCI function */
    orvel_bool has_vendor_id;
    uint64_t vendor_id;
    orvel_bool has_device_id;
    uint64_t device_id;
    char driver[64];          /* "amdxdna", "intel_vpu", "habanalabs", "qaic" */
    char driver_version[96];
    orvel_bool has_numa_node;
    int32_t numa_node;
    char local_cpulist[512];
    char pcie_root[32];
    char identity[512];       /* its driver's identifying files, "vbnv=RyzenAI-npu5;device_type=1" */
    char problem[128];        /* why it lacks its device; "" when it has it */
    int32_t usable;           /* ORVEL_CARD_...: its node open for reading and writing */
    char unusable_reason[512];
} orvel_npu;

/* The NPUs into npus, as orvel_cards gives the cards: capacity entries of npu_size bytes,
   their number into count; ORVEL_E_BUFFER with count alone written when capacity is too
   small. ORVEL_E_ARGUMENT, ORVEL_E_MEMORY. */
ORVEL_C_API orvel_status orvel_npus(orvel_npu *npus, size_t npu_size, size_t capacity, size_t *count);

/* The same with each NPU judged as the view under limits judges it. */
ORVEL_C_API orvel_status orvel_npus_within_limits(orvel_npu *npus, size_t npu_size, size_t capacity,
                                                  size_t *count);

/* One MIG device, a slice of a GPU in MIG mode with memory of its own (a record past the first liborvel.so.1).
   As for a card, a text not given is "" and a number is valid only with its has_ flag:
   one device's failed library call leaves that field out, and the others whole. */
typedef struct orvel_mig_device {
    uint32_t card;         /* the index of its GPU in the cards' array of the same call */
    char uuid[64];         /* "MIG-..." */
    orvel_bool has_gpu_instance_id;
    uint32_t gpu_instance_id;
    orvel_bool has_compute_instance_id;
    uint32_t compute_instance_id;
    char profile[32];      /* the end of the device's name, "1g.10gb" */
    orvel_bool has_memory_bytes;
    uint64_t memory_bytes; /* the device's own memory */
    orvel_bool has_memory_used_bytes;
    uint64_t memory_used_bytes;
    int32_t usable;        /* ORVEL_CARD_...: its capability nodes, its GPU, CUDA_VISIBLE_DEVICES */
    char unusable_reason[512]; /* what leaves it out; "" when usable */
    /* 4 bytes of padding end the record: a later field goes past them, at byte 664 */
} orvel_mig_device;

/* The inventory of one probe with the MIG devices of its GPUs in MIG mode: the cards as
   orvel_cards gives them into cards (card_capacity entries of card_size bytes, their
   number into card_count), and into devices (device_capacity entries of device_size
   bytes, their number into device_count) every card's MIG devices, a card's together
   and in its slot order, the cards' in the cards' order: a card's are mig_count entries
   from mig_first, and each names its card by index. Either array may be NULL when its
   capacity is 0. orvel_cards fills mig_first and mig_count as this call does, though
   with no devices' array of the same probe they name nothing.
   ORVEL_E_BUFFER: an array is too small; both counts alone are written, the numbers of
   cards and of devices, to size the arrays and call again (the next probe may find
   others). ORVEL_E_ARGUMENT: a count is NULL, an array NULL with a capacity, or a size
   too small; ORVEL_E_PROBE, ORVEL_E_MEMORY. */
ORVEL_C_API orvel_status orvel_inventory(orvel_card *cards, size_t card_size, size_t card_capacity,
                                         size_t *card_count, orvel_mig_device *devices,
                                         size_t device_size, size_t device_capacity,
                                         size_t *device_count);

/* The same with each card and each MIG device judged as the view under limits judges
   them: a GPU in MIG mode adds its usable devices' memory, not its own, to the totals. */
ORVEL_C_API orvel_status orvel_inventory_within_limits(orvel_card *cards, size_t card_size,
                                                       size_t card_capacity, size_t *card_count,
                                                       orvel_mig_device *devices,
                                                       size_t device_size, size_t device_capacity,
                                                       size_t *device_count);

/* "nvidia", "amd" or "intel" for a PCI vendor number; NULL for any other. */
ORVEL_C_API const char *orvel_vendor_name(uint64_t vendor_id);

/* --- The devices a process can be given --------------------------------------------
   Each whole GPU, and in place of a GPU in MIG mode its MIG devices, in the order the
   runtimes number them: CUDA's by index, then ROCm's, then those no runtime numbers;
   within one runtime those without an index after, in the inventory's order. */

/* orvel_device.runtime: the runtime that numbers a device. */
#define ORVEL_RUNTIME_NONE 0
#define ORVEL_RUNTIME_CUDA 1 /* an NVIDIA GPU of NVIDIA's driver, or one of its MIG devices */
#define ORVEL_RUNTIME_ROCM 2 /* an AMD GPU */

/* "cuda", "rocm"; NULL for ORVEL_RUNTIME_NONE and any other code. */
ORVEL_C_API const char *orvel_runtime_name(int32_t runtime);

/* As for a card, a text not known is "" and a number is valid only with its has_ flag. */
typedef struct orvel_device {
    char card[64];         /* its card's name, as the inventory names it */
    char mig[64];          /* its MIG uuid, "MIG-..."; "" for a whole GPU */
    uint64_t vendor_id;
    orvel_bool has_memory_bytes;
    uint64_t memory_bytes; /* the memory a model may use on it */
    orvel_bool has_used_bytes;
    uint64_t used_bytes;
    orvel_bool has_free_bytes; /* never a guess: 0 where the use is not known */
    uint64_t free_bytes;
    int32_t runtime;       /* ORVEL_RUNTIME_... */
    orvel_bool has_runtime_index;
    uint32_t runtime_index; /* its index in the runtime's numbering under this process's variables */
    char id[96];           /* NVIDIA's uuid, the MIG uuid, or ROCm's "GPU-<unique_id>"; "" when unknown */
    char select_variable[32]; /* with id as its value, gives a process this device alone:
                                 "CUDA_VISIBLE_DEVICES" or "ROCR_VISIBLE_DEVICES"; "" without an id */
    int32_t usable;        /* ORVEL_CARD_...: as its card or MIG device is judged */
    char unusable_reason[512]; /* what leaves it out; "" when usable */
} orvel_device;

/* The devices into devices: capacity entries of device_size bytes (devices may be NULL
   when capacity is 0), and their number into count.
   ORVEL_E_BUFFER: capacity is too small; count alone is written, the number of devices.
   ORVEL_E_ARGUMENT, ORVEL_E_PROBE, ORVEL_E_MEMORY. */
ORVEL_C_API orvel_status orvel_devices(orvel_device *devices, size_t device_size, size_t capacity,
                                       size_t *count);

/* The same with each device judged as the view under limits judges its card. */
ORVEL_C_API orvel_status orvel_devices_within_limits(orvel_device *devices, size_t device_size,
                                                     size_t capacity, size_t *count);

/* The device to run one model on, into device (device_size bytes), and into found
   whether there is one (device is then zeroed). The rule: among the devices of known
   memory with at least min_free_bytes free (a device whose use is not known passes only
   a bound of 0), those this process may use when within_limits is non-zero, the one with
   the most memory; a tie goes to the most free memory (unknown below any known), then to
   the first in the runtimes' order. ORVEL_E_ARGUMENT, ORVEL_E_PROBE, ORVEL_E_MEMORY. */
ORVEL_C_API orvel_status orvel_best_device(uint64_t min_free_bytes, int within_limits, orvel_device *device,
                                           size_t device_size, orvel_bool *found);

#ifdef __cplusplus
}
#endif

#endif
