// An LD_PRELOAD library that makes the global operator new fail on request, for tests
// that drive the module from Python (the module allocates through operator new; the
// interpreter's own C code never calls it).
//
//   ORVEL_FAIL_NEW=<n>:<tag>   every new value of the variable arms the library afresh:
//                              the nth operator new call after the value is first seen
//                              throws std::bad_alloc (the nothrow forms return null);
//                              later calls succeed. n = 0 disarms. The tag only makes
//                              successive values differ.
//
// Two functions for ctypes:
//   long orvel_fail_new_live()   blocks from operator new not yet deleted
//   int orvel_fail_new_fired()   whether the armed failure has happened
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<long> live{0};
char seen[128];     // the last value of ORVEL_FAIL_NEW
long fail_at = 0;   // the call that fails, counted from arming; 0: disarmed
long calls = 0;
bool fired = false;

bool should_fail() {
    const char* value = std::getenv("ORVEL_FAIL_NEW");
    if (value == nullptr) value = "";
    if (std::strncmp(value, seen, sizeof seen - 1) != 0) {
        std::strncpy(seen, value, sizeof seen - 1);
        fail_at = std::strtol(value, nullptr, 10);
        calls = 0;
        fired = false;
    }
    if (fail_at <= 0 || fired) return false;
    if (++calls < fail_at) return false;
    fired = true;
    return true;
}

void* allocate(std::size_t size) noexcept {
    if (should_fail()) return nullptr;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) live.fetch_add(1);
    return p;
}

void release(void* p) noexcept {
    if (p != nullptr) {
        live.fetch_sub(1);
        std::free(p);
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) long orvel_fail_new_live() { return live.load(); }
extern "C" __attribute__((visibility("default"))) int orvel_fail_new_fired() { return fired; }

void* operator new(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
