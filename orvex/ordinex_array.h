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
// false with MemoryError set when the array cannot grow. The first `Inline`
// items live in the object, so that a small array costs no allocation.
template <typename T, std::size_t Inline = 0>
class Growing {
public:
    Growing() = default;
    Growing(const Growing&) = delete;
    Growing& operator=(const Growing&) = delete;
    ~Growing()
    {
        if (items_ != inline_items())
            PyMem_Free(items_);
    }

    bool reserve(std::size_t n) { return n <= capacity_ || grow(n); }
    bool push(const T& item)
    {
        if (!reserve(size_ + 1))
            return false;
        items_[size_++] = item;
        return true;
    }
    bool append(const T* items, std::size_t n)
    {
        T* room = extend(n);
        if (room)
            std::memcpy(room, items, n * sizeof(T));
        return room != nullptr;
    }
    // Room for n more items at the end, counted in the size; null on failure.
    T* extend(std::size_t n)
    {
        if (!reserve(size_ + n))
            return nullptr;
        T* room = items_ + size_;
        size_ += n;
        return room;
    }
    void truncate(std::size_t n) { size_ = n; }
    T* data() const { return items_; }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) const { return items_[i]; }

private:
    T* inline_items() { return Inline ? inline_ : nullptr; }

    bool grow(std::size_t n)
    {
        std::size_t capacity = std::max(n, capacity_ * 2);
        const bool was_inline = items_ == inline_items() && Inline > 0;
        void* fresh = was_inline ? PyMem_Malloc(capacity * sizeof(T))
                                 : PyMem_Realloc(items_, capacity * sizeof(T));
        if (!fresh) {
            PyErr_NoMemory();
            return false;
        }
        if (was_inline)
            std::memcpy(fresh, inline_, size_ * sizeof(T));
        items_ = static_cast<T*>(fresh);
        capacity_ = capacity;
        return true;
    }

    T inline_[Inline ? Inline : 1];
    T* items_ = inline_items();
    std::size_t size_ = 0;
    std::size_t capacity_ = Inline;
};

}  // namespace ordinex
