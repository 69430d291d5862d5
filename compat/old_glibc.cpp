// Linked into every module so that the modules load on glibc 2.17 and later
// although they are built against a newer one.
//
// The modules carry their own copy of the C++ runtime (-static-libstdc++
// -static-libgcc), and that copy, built against the build machine's glibc,
// asks for symbols that 2.17 lacks or has under an older version. The link
// (modules.json) renames those references with --wrap; the definitions here
// answer them with what 2.17 offers. The linker names are glibc's and the
// wrapper's, given by asm labels so that the C++ names stay ordinary.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <cstdint>

#if !defined(__x86_64__) || !defined(__GLIBC__)
#error "compat/old_glibc.cpp names the symbol versions of glibc on x86-64"
#endif

#define ORVEX_HIDDEN __attribute__((visibility("hidden")))

extern "C" {

// pthread_once and __pthread_key_create moved into libc at 2.34 under a new
// version; the first version, which 2.17 has, stays there beside it.
int first_pthread_once(pthread_once_t* once, void (*init)());
int first_pthread_key_create(pthread_key_t* key, void (*destructor)(void*));
__asm__(".symver first_pthread_once, pthread_once@GLIBC_2.2.5");
__asm__(".symver first_pthread_key_create, __pthread_key_create@GLIBC_2.2.5");

ORVEX_HIDDEN int once_wrapper(pthread_once_t* once, void (*init)()) __asm__("__wrap_pthread_once");
ORVEX_HIDDEN int key_create_wrapper(pthread_key_t* key, void (*destructor)(void*))
    __asm__("__wrap___pthread_key_create");

int once_wrapper(pthread_once_t* once, void (*init)())
{
    return first_pthread_once(once, init);
}

int key_create_wrapper(pthread_key_t* key, void (*destructor)(void*))
{
    return first_pthread_key_create(key, destructor);
}

// Since 2.32 the runtime skips atomic reference counts while glibc says the
// process has one thread. Zero says "maybe more", which is always correct.
ORVEX_HIDDEN char single_threaded_flag __asm__("__wrap___libc_single_threaded") = 0;

}  // extern "C"

#ifdef DLFO_EH_SEGMENT_TYPE
namespace {

struct FindRequest {
    uintptr_t address;
    dl_find_object* result;
};

// dl_iterate_phdr's visitor: fills the request from the object whose loaded
// segments hold the address, and stops the walk there.
int visit_object(dl_phdr_info* info, size_t, void* data)
{
    auto* request = static_cast<FindRequest*>(data);
    uintptr_t low = UINTPTR_MAX;
    uintptr_t high = 0;
    uintptr_t eh_frame = 0;
    bool holds = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == DLFO_EH_SEGMENT_TYPE)
            eh_frame = start;
        if (segment.p_type != PT_LOAD)
            continue;
        const uintptr_t end = start + segment.p_memsz;
        low = start < low ? start : low;
        high = end > high ? end : high;
        holds = holds || (request->address >= start && request->address < end);
    }
    if (!holds)
        return 0;
    *request->result = dl_find_object{};
    request->result->dlfo_map_start = reinterpret_cast<void*>(low);
    request->result->dlfo_map_end = reinterpret_cast<void*>(high);
    request->result->dlfo_eh_frame = reinterpret_cast<void*>(eh_frame);
    return 1;
}

}  // namespace

// The unwinder asks _dl_find_object (2.35) for the unwind tables of the code
// at an address; dl_iterate_phdr answers the same question on any glibc.
extern "C" ORVEX_HIDDEN int find_object_wrapper(void* address, dl_find_object* result)
    __asm__("__wrap__dl_find_object");

extern "C" int find_object_wrapper(void* address, dl_find_object* result)
{
    FindRequest request{reinterpret_cast<uintptr_t>(address), result};
    return dl_iterate_phdr(visit_object, &request) ? 0 : -1;
}
#endif
