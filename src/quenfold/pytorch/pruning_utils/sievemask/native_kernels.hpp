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
    // Above every key a value can have: an entry given it compares false with `ge`.
    static constexpr K never = static_cast<K>(~K{0});
    static K load(const char* p) {
        K k;
        std::memcpy(&k, p, sizeof(K));
        return static_cast<K>(k & abs_mask);
    }
    // `a >= b` of the magnitudes behind the keys, NaN comparing false (a NaN b lies
    // above infinity, so no number reaches it).
    // Written without branches: a comparison against a selected threshold goes either
    // way for about half the entries, and mispredicted branches would cost more than the
    // whole loop.
    bool ge(K a, K b) const { return (a >= b) & (a <= inf); }
};

inline Keys<uint32_t> keys_f32() { return {0x7f800000u}; }
inline Keys<uint64_t> keys_f64() { return {0x7ff0000000000000ull}; }
inline Keys<uint16_t> keys_f16() { return {0x7c00}; }
inline Keys<uint16_t> keys_bf16() { return {0x7f80}; }

// Calls fn(keys) with the keys of floating dtype d.
template <class Fn>
void with_keys(Dtype d, const Fn& fn) {
    switch (d) {
        case Dtype::f32: fn(keys_f32()); break;
        case Dtype::f64: fn(keys_f64()); break;
        case Dtype::f16: fn(keys_f16()); break;
        default: fn(keys_bf16()); break;
    }
}

// The bits of 1 in a mask dtype (0 is all zero bits in every dtype).
uint64_t one_bits(Dtype d);

// Calls fn(bits) with an unsigned integer of the element size of dtype d holding the bits
// that make an element non-zero (`x != 0`): for floating dtypes all but the sign (NaN
// counts, -0 does not), for the others all.
template <class Fn>
void with_nonzero_bits(Dtype d, const Fn& fn) {
    const bool floating = is_floating(d);
    switch (element_size(d)) {
        case 1: fn(uint8_t{0xff}); break;
        case 2: fn(static_cast<uint16_t>(floating ? 0x7fff : 0xffff)); break;
        case 4: fn(floating ? 0x7fffffffu : 0xffffffffu); break;
        default: fn(floating ? 0x7fffffffffffffffull : ~0ull); break;
    }
}

// 1 for a non-zero element, else 0: an int, which the kernels combine with other tests by
// `&` without a branch (compilers warn of `&` between two bools).
template <class U>
inline int nonzero(const char* p, U bits) {
    U v;
    std::memcpy(&v, p, sizeof(U));
    return (v & bits) != 0;
}

// Mask elements are written as unsigned integers of their size: 0, or the bits of 1.
template <int Size> struct Element;
template <> struct Element<1> { using type = uint8_t; };
template <> struct Element<2> { using type = uint16_t; };
template <> struct Element<4> { using type = uint32_t; };
template <> struct Element<8> { using type = uint64_t; };

template <int Size>
inline void store(char* p, bool keep, uint64_t one) {
    using E = typename Element<Size>::type;
    const E v = static_cast<E>(static_cast<E>(one) * static_cast<E>(keep));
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
