// Whole files as bytes, and little-endian fields put into and read from
// them: how the loader tests craft broken images from good ones.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zt {

inline std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

template <typename T> void put(std::vector<uint8_t> &b, size_t off, T v) { std::memcpy(&b[off], &v, sizeof v); }

template <typename T> T get(const std::vector<uint8_t> &b, size_t off)
{
    T v;
    std::memcpy(&v, &b[off], sizeof v);
    return v;
}

} // namespace zt
