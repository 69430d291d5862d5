// A growing array on the interpreter's allocator, for what orvex.ordinex's
// units build per call (keys, sort orders, merge space): no interpreter
// object, and no exception but MemoryError.
#pragma once
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace ordinex {

// Items are plain values, copied bytewise; reserve, push and append give
// false with MemoryError set when the array cannot grow.
template <typename T>
class Growing {
public:
    Growing() = default;
    Growing(const Growing&) = delete;
    Growing& operator=(const Growing&) = delete;
    ~Growing() { PyMem_Free(items_); }

    bool reserve(std::size_t n)
    {
        if (n <= capacity_)
            return true;
        std::size_t capacity = std::max(n, capacity_ * 2);
        void* fresh = PyMem_Realloc(items_, capacity * sizeof(T));
        if (!fresh) {
            PyErr_NoMemory();
            return false;
        }
        items_ = static_cast<T*>(fresh);
        capacity_ = capacity;
        return true;
    }
    bool push(const T& item)
    {
        if (!reserve(size_ + 1))
            return false;
        items_[size_++] = item;
        return true;
    }
    bool append(const T* items, std::size_t n)
    {
        if (!reserve(size_ + n))
            return false;
        std::memcpy(items_ + size_, items, n * sizeof(T));
        size_ += n;
        return true;
    }
    void truncate(std::size_t n) { size_ = n; }
    T* data() const { return items_; }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) const { return items_[i]; }

private:
    T* items_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace ordinex
