// compat/old_glibc.cpp linked as the modules link it (static C++ runtime,
// its references renamed by --wrap): exceptions still unwind, and each
// stand-in answers as the glibc call it replaces.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/single_threaded.h>

#include <mutex>
#include <stdexcept>

extern "C" {
// Bound by assembler name to the symbol that the linker's --wrap option sends calls to, so calling
// this reaches the replacement without going through the renamed reference.
int find_object_wrapper(void* address, dl_find_object* result) __asm__("__wrap__dl_find_object");
// Under --wrap this name resolves to glibc's own _dl_find_object, so the test can compare the two
// answers.
int glibc_find_object(void* address, dl_find_object* result) __asm__("__real__dl_find_object");
}

namespace {

// Kept out of line so that each level of recursion is a real frame that the unwinder has to cross
// on the way to the catch.
__attribute__((noinline)) int throw_from_depth(int depth)
{
    if (depth == 0)
        throw std::runtime_error("unwound");
    return throw_from_depth(depth - 1) + 1;
}

TEST(OldGlibc, ExceptionsUnwindThroughSeveralFrames)
{
    try {
        throw_from_depth(3);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "unwound");
    }
}

TEST(OldGlibc, FindsObjectsAsGlibcDoes)
{
    // One address in this binary and two resolved from shared libraries, so both cases of object
    // lookup are compared.
    void* addresses[] = {reinterpret_cast<void*>(&throw_from_depth),
                         dlsym(RTLD_DEFAULT, "getpid"), dlsym(RTLD_DEFAULT, "dl_iterate_phdr")};
    for (void* address : addresses) {
        ASSERT_NE(address, nullptr);
        dl_find_object ours{};
        dl_find_object glibc{};
        ASSERT_EQ(find_object_wrapper(address, &ours), 0) << address;
        ASSERT_EQ(glibc_find_object(address, &glibc), 0) << address;
        EXPECT_EQ(ours.dlfo_map_start, glibc.dlfo_map_start) << address;
        EXPECT_EQ(ours.dlfo_map_end, glibc.dlfo_map_end) << address;
        EXPECT_EQ(ours.dlfo_eh_frame, glibc.dlfo_eh_frame) << address;
        // A null eh_frame would leave the unwinder with nothing to read, even if both sides agree.
        EXPECT_NE(ours.dlfo_eh_frame, nullptr) << address;
    }
}

TEST(OldGlibc, AnAddressInNoObjectIsNotFound)
{
    dl_find_object result{};
    // Address 16 lies in no mapped object, so the answer must be -1.
    EXPECT_EQ(find_object_wrapper(reinterpret_cast<void*>(16), &result), -1);
}

TEST(OldGlibc, CallOnceRunsItsFunctionOnce)
{
    static std::once_flag flag;
    int calls = 0;
    for (int i = 0; i < 3; ++i)
        std::call_once(flag, [&calls] { ++calls; });
    EXPECT_EQ(calls, 1);
}

TEST(OldGlibc, TheRuntimeNeverTakesTheProcessForSingleThreaded)
{
    EXPECT_EQ(__libc_single_threaded, 0);
}

}  // namespace
