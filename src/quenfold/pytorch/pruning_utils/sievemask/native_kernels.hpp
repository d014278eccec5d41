// The loops of the native mask path, over raw tensor memory; they never touch a Python
// object and run with the GIL released.
#pragma once

#include "native.hpp"

#include <algorithm>
#include <type_traits>

namespace sievemask::native {

// Magnitude keys: a floating value's bits with the sign cleared. For magnitudes the keys
// order as the values do, +0 and -0 meet, and every NaN lies above infinity (`inf` is
// infinity's key), as the framework's ascending sort places NaN last.
template <class K>
struct Keys {
    using Key = K;
    K inf;
    static constexpr K abs_mask = static_cast<K>(static_cast<K>(~K{0}) >> 1);
    static K load(const char* p) {
        K k;
        std::memcpy(&k, p, sizeof(K));
        return static_cast<K>(k & abs_mask);
    }
    // `a >= b` and `a > b` of the magnitudes behind the keys, NaN comparing false (a NaN
    // b lies above infinity, so no number reaches it).
    bool ge(K a, K b) const { return a >= b && a <= inf; }
    bool gt(K a, K b) const { return a > b && a <= inf; }
};

inline Keys<uint32_t> keys_f32() { return {0x7f800000u}; }
inline Keys<uint64_t> keys_f64() { return {0x7ff0000000000000ull}; }
inline Keys<uint16_t> keys_f16() { return {0x7c00}; }
inline Keys<uint16_t> keys_bf16() { return {0x7f80}; }

// The bits of 1 in a mask dtype (0 is all zero bits in every dtype).
uint64_t one_bits(Dtype d);

// `sorted(keys)[rank]` (ascending), by a histogram of the leading value bits and a
// selection among the keys of the one bucket that holds the rank. `work` holds n keys.
template <class K>
K select_key(const K* keys, int64_t n, int64_t rank, K* work, std::vector<uint32_t>& hist) {
    if (n <= 256) {
        std::copy(keys, keys + n, work);
        std::nth_element(work, work + rank, work + n);
        return work[rank];
    }
    constexpr int shift = static_cast<int>(sizeof(K)) * 8 - 1 - 11;
    hist.assign(2048, 0);
    for (int64_t i = 0; i < n; ++i) ++hist[keys[i] >> shift];
    int64_t below = 0;
    size_t bucket = 0;
    while (below + hist[bucket] <= rank) below += hist[bucket++];
    int64_t m = 0;
    for (int64_t i = 0; i < n; ++i)
        if (static_cast<size_t>(keys[i] >> shift) == bucket) work[m++] = keys[i];
    std::nth_element(work, work + (rank - below), work + m);
    return work[rank - below];
}

// Ascending sort of a short run of keys.
template <class K>
void sort_keys(K* k, int64_t n) {
    if (n > 32) {
        std::sort(k, k + n);
        return;
    }
    for (int64_t i = 1; i < n; ++i) {
        K v = k[i];
        int64_t j = i;
        for (; j > 0 && k[j - 1] > v; --j) k[j] = k[j - 1];
        k[j] = v;
    }
}

// Mask elements are written as unsigned integers of their size: 0, or the bits of 1.
template <int Size> struct Element;
template <> struct Element<1> { using type = uint8_t; };
template <> struct Element<2> { using type = uint16_t; };
template <> struct Element<4> { using type = uint32_t; };
template <> struct Element<8> { using type = uint64_t; };

template <int Size>
inline void store(char* p, bool keep, uint64_t one) {
    typename Element<Size>::type v = keep ? static_cast<typename Element<Size>::type>(one) : 0;
    std::memcpy(p, &v, Size);
}

// Calls fn(std::integral_constant<int, Size>) for the element size of a mask dtype.
template <class Fn>
void with_element_size(Dtype d, const Fn& fn) {
    switch (element_size(d)) {
        case 1: fn(std::integral_constant<int, 1>{}); break;
        case 2: fn(std::integral_constant<int, 2>{}); break;
        case 4: fn(std::integral_constant<int, 4>{}); break;
        default: fn(std::integral_constant<int, 8>{}); break;
    }
}

}  // namespace sievemask::native
