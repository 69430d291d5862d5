// Parcel bytes written as literals in the C++ tests.
#pragma once
#include <cstddef>
#include <string>

// The bytes of a literal, embedded NULs included.
template <size_t N>
std::string bytes(const char (&literal)[N])
{
    return std::string(literal, N - 1);
}
