// Watches the cipher core's wipes through its seam (py_observe_wipes): each
// wipe's name and size, and whether every byte was zero right after it.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "py_encrypt.h"

struct Wipe {
    std::string what;
    size_t size;
    bool zeroed;
};

// The wipes seen while a WipeWatch lives; one at a time.
class WipeWatch {
public:
    WipeWatch()
    {
        seen().clear();
        py_observe_wipes(record);
    }
    WipeWatch(const WipeWatch&) = delete;
    WipeWatch& operator=(const WipeWatch&) = delete;
    ~WipeWatch() { py_observe_wipes(nullptr); }

    // The sizes of the wipes named `what`, in order; each must have zeroed its bytes.
    std::vector<size_t> sizes(const std::string& what) const
    {
        std::vector<size_t> found;
        for (const Wipe& wipe : seen())
            if (wipe.what == what && wipe.zeroed)
                found.push_back(wipe.size);
        return found;
    }

    void forget() { seen().clear(); }

private:
    static std::vector<Wipe>& seen()
    {
        static std::vector<Wipe> wipes;
        return wipes;
    }

    static void record(const char* what, const void* buffer, size_t size)
    {
        const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
        bool zeroed = true;
        for (size_t i = 0; i < size; ++i)
            zeroed = zeroed && bytes[i] == 0;
        seen().push_back({what, size, zeroed});
    }
};
