// The loops of the native block path, over raw tensor memory: the words of a weight
// sorted into a tensor of their own, and the mask written from the keep counts. They
// never touch a Python object and run with the GIL released.
//
// A word is `block_size` consecutive input channels at one kernel position of one output
// channel; input channels beyond the weight's are zeros. The words of an output channel
// are taken kernel position by kernel position (row-major over k1, k2), `per_pos` words
// each: the order of the channels-last words the framework sorts. Each output channel is
// first read once, in its memory order, into a buffer of keys in word order. Words are
// sorted side by side, one word per lane of a tile of vectors, through a sorting network:
// every compare-exchange is one element-wise minimum and maximum over the tile.
#pragma once

#include "native_kernels.hpp"

#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace sievemask::native {

// The kernels are compiled twice on x86-64, for the baseline and for AVX2, and the
// loader picks the one the processor runs: twice the vector width for the same loops.
// The pick is an indirect function, which needs GCC and glibc's loader; other builds
// (QUENFOLD_PORTABLE among them) compile the baseline alone.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__GLIBC__) && \
    !defined(QUENFOLD_PORTABLE)
#define QUENFOLD_VECTOR_CLONES __attribute__((target_clones("avx2", "default"), flatten))
#else
#define QUENFOLD_VECTOR_CLONES
#endif

// The tile's compare-exchanges as vectors of GCC's and Clang's vector extensions; other
// compilers (and QUENFOLD_PORTABLE) take a loop over the lanes, which they may vectorise.
#if defined(__GNUC__) && !defined(QUENFOLD_PORTABLE)
#define QUENFOLD_VECTOR_EXTENSIONS 1
#endif

// The compare-exchange pairs (i < j) of a sorting network.
using Network = std::vector<std::pair<int, int>>;

// The longest word the native path takes.
constexpr int kLongestWord = 64;

struct Words {
    View w;
    int64_t block_size = 0;
    int64_t per_pos = 0;  // words per kernel position
};

namespace words {

// One output channel's magnitude keys in word order: keys[pos * ich_padded + c] for input
// channel c at kernel position pos; the pad channels stay zero.
template <class K>
class Row {
public:
    Row(const Words& ws, const Keys<K>& keys)
        : ws_(ws), keys_(keys), positions_(ws.w.shape[2] * ws.w.shape[3]),
          ich_padded_(ws.per_pos * ws.block_size), data_(positions_ * ich_padded_, K{0}) {}

    const K* data() const { return data_.data(); }
    int64_t positions() const { return positions_; }
    int64_t ich_padded() const { return ich_padded_; }

    void load(int64_t o) {
        const View& v = ws_.w;
        const int64_t ich = v.shape[1], k2 = v.shape[3];
        const char* base = v.data + o * v.stride[0] * static_cast<int64_t>(sizeof(K));
        K* out = data_.data();
        if (v.stride[1] == 1) {  // channels innermost: one run per kernel position
            for (int64_t pos = 0; pos < positions_; ++pos) {
                const char* p = base + ((pos / k2) * v.stride[2] + (pos % k2) * v.stride[3]) *
                                           static_cast<int64_t>(sizeof(K));
                K* q = out + pos * ich_padded_;
                for (int64_t c = 0; c < ich; ++c) q[c] = keys_.load(p + c * sizeof(K));
            }
            return;
        }
        for (int64_t c = 0; c < ich; ++c)  // the standard layout: kernel positions innermost
            for (int64_t r = 0; r < v.shape[2]; ++r)
                for (int64_t s = 0; s < k2; ++s)
                    out[(r * k2 + s) * ich_padded_ + c] = keys_.load(
                        base + (c * v.stride[1] + r * v.stride[2] + s * v.stride[3]) *
                                   static_cast<int64_t>(sizeof(K)));
    }

private:
    const Words& ws_;
    Keys<K> keys_;
    int64_t positions_, ich_padded_;
    std::vector<K> data_;
};

#ifdef QUENFOLD_VECTOR_EXTENSIONS
// 64 bytes of keys as one vector of the compiler's (two AVX2 registers, four SSE2 ones).
template <class S> struct Vector;
template <> struct Vector<int16_t> { typedef int16_t type __attribute__((vector_size(64))); };
template <> struct Vector<int32_t> { typedef int32_t type __attribute__((vector_size(64))); };
template <> struct Vector<int64_t> { typedef int64_t type __attribute__((vector_size(64))); };
#endif

// Words sorted side by side: entry i of the word in lane l at key(i, l). Keys have their
// top bit clear, so they are held as signed integers, which vector units compare directly
// (unsigned compares need extra steps on x86).
template <class K>
class Tile {
public:
    using S = std::make_signed_t<K>;
    static constexpr int64_t lanes = 64 / sizeof(S);

    explicit Tile(int64_t n) : n_(n), data_(static_cast<size_t>(n * lanes), S{0}) {}

    // Every word of `row` (count of them) sorted ascending, lanes words at a time:
    // fn(first, used) after words first .. first + used - 1 are sorted into the tile.
    template <class Fn>
    void sort_each(const Row<K>& row, int64_t count, const Network& pairs, const Fn& fn) {
        for (int64_t first = 0; first < count; first += lanes) {
            const int64_t used = std::min(lanes, count - first);
            sort(row, first, used, pairs);
            fn(first, used);
        }
    }

    K key(int64_t i, int64_t l) const { return static_cast<K>(data_[i * lanes + l]); }

private:
    void sort(const Row<K>& row, int64_t first, int64_t used, const Network& pairs) {
        const K* in = row.data() + first * n_;
        for (int64_t l = 0; l < used; ++l)
            for (int64_t i = 0; i < n_; ++i) data_[i * lanes + l] = static_cast<S>(in[l * n_ + i]);
#ifdef QUENFOLD_VECTOR_EXTENSIONS
        using V = typename Vector<S>::type;
        for (const auto& [a, b] : pairs) {
            V u, v;
            std::memcpy(&u, &data_[a * lanes], sizeof(V));
            std::memcpy(&v, &data_[b * lanes], sizeof(V));
            const V lo = u < v ? u : v, hi = u < v ? v : u;
            std::memcpy(&data_[a * lanes], &lo, sizeof(V));
            std::memcpy(&data_[b * lanes], &hi, sizeof(V));
        }
#else
        for (const auto& [a, b] : pairs) {
            S* u = &data_[a * lanes];
            S* v = &data_[b * lanes];
            for (int64_t l = 0; l < lanes; ++l) {
                const S lo = std::min(u[l], v[l]), hi = std::max(u[l], v[l]);
                u[l] = lo;
                v[l] = hi;
            }
        }
#endif
    }

    int64_t n_;
    std::vector<S> data_;
};

// a < b for keys (see Tile), as vector units compare.
template <class K>
inline bool below(K a, K b) {
    using S = std::make_signed_t<K>;
    return static_cast<S>(a) < static_cast<S>(b);
}

}  // namespace words

// Output channels [begin, end) of the sorted words: word w of channel o ascending at
// sorted[o, w, :], the keys' bits being the magnitudes' (sorted has the weight's dtype).
template <class K>
QUENFOLD_VECTOR_CLONES void sort_words(const Words& ws, const Keys<K>& keys, const Network& pairs,
                                       const View& sorted, int64_t begin, int64_t end) {
    const int64_t n = ws.block_size, count = ws.w.shape[2] * ws.w.shape[3] * ws.per_pos;
    const int64_t size = sizeof(K), word_step = sorted.stride[1] * size, entry_step = sorted.stride[2] * size;
    words::Row<K> row(ws, keys);
    words::Tile<K> tile(n);
    for (int64_t o = begin; o < end; ++o) {
        row.load(o);
        char* out = sorted.data + o * sorted.stride[0] * size;
        tile.sort_each(row, count, pairs, [&](int64_t first, int64_t used) {
            // Entry by entry across the lanes: the tile is read along its rows, and the
            // inner loop runs over all the lanes in use, not over one word's few entries.
            char* q = out + first * word_step;
            for (int64_t i = 0; i < n; ++i)
                for (int64_t l = 0; l < used; ++l) {
                    const K key = tile.key(i, l);
                    std::memcpy(q + l * word_step + i * entry_step, &key, sizeof(K));
                }
        });
    }
}

// Output channels [begin, end) of the mask. The word at position w prunes its prune[w]
// smallest entries: an entry survives when it is above the word's threshold, the
// prune[w]-th smallest magnitude of the word (zero when nothing is pruned), is not NaN,
// and the proposed mask has not pruned it. The thresholds are read from `sorted` when it
// still holds the sorted magnitudes; without it (the L2 norm squared them) the words are
// sorted again. The weight, the proposed mask and the mask are then read and written in
// their memory order.
template <class K, int Size, class U>
QUENFOLD_VECTOR_CLONES void mask_words(const Words& ws, const Keys<K>& keys, const int64_t* prune,
                                       const View* sorted, const Network& pairs, const View& proposed,
                                       U bits, const View& out, int64_t begin, int64_t end) {
    const View& v = ws.w;
    const int64_t n = ws.block_size, ich = v.shape[1], k2 = v.shape[3], positions = v.shape[2] * k2;
    const int64_t count = positions * ws.per_pos;
    const int64_t blocks = (ich + n - 1) / n;  // words per kernel position with weight entries
    const uint64_t one = one_bits(out.dtype);
    const K inf = keys.inf;
    // Every stride is a local: stores through char pointers could otherwise alias them.
    int64_t w_step[4], p_step[4], q_step[4], t_step[3] = {0, 0, 0};
    for (int d = 0; d < 4; ++d) {
        w_step[d] = v.stride[d] * static_cast<int64_t>(sizeof(K));
        p_step[d] = proposed.stride[d] * static_cast<int64_t>(sizeof(U));
        q_step[d] = out.stride[d] * Size;
        if (sorted && d < 3) t_step[d] = sorted->stride[d] * static_cast<int64_t>(sizeof(K));
    }
    // One run per output channel in all three tensors: entry j of the run is input channel
    // j / positions at kernel position j % positions.
    bool runs = true;
    for (int d = 1; d < 4; ++d) {
        const int64_t elements = (d == 1 ? positions : d == 2 ? k2 : 1);
        runs &= v.shape[d] == 1 || (w_step[d] == elements * static_cast<int64_t>(sizeof(K)) &&
                                    p_step[d] == elements * static_cast<int64_t>(sizeof(U)) &&
                                    q_step[d] == elements * Size);
    }
    std::vector<K> bound(static_cast<size_t>(blocks * positions));  // [block, position]
    auto set_bound = [&](int64_t w, K key) {
        const int64_t b = w % ws.per_pos;
        if (b < blocks) bound[b * positions + w / ws.per_pos] = key;
    };
    std::optional<words::Row<K>> row;
    std::optional<words::Tile<K>> tile;
    if (!sorted) row.emplace(ws, keys), tile.emplace(n);

    for (int64_t o = begin; o < end; ++o) {
        if (sorted) {
            // Every threshold of the channel is read before its mask is written: the
            // sorted words may lie in the mask's own memory.
            const char* t = sorted->data + o * t_step[0];
            for (int64_t w = 0; w < count; ++w) {
                const int64_t pruned = std::clamp<int64_t>(prune[w], 0, n);
                K key = 0;
                if (pruned > 0) std::memcpy(&key, t + w * t_step[1] + (pruned - 1) * t_step[2], sizeof(K));
                set_bound(w, key);
            }
        } else {
            row->load(o);
            tile->sort_each(*row, count, pairs, [&](int64_t first, int64_t used) {
                for (int64_t l = 0; l < used; ++l) {
                    const int64_t pruned = std::clamp<int64_t>(prune[first + l], 0, n);
                    set_bound(first + l, pruned > 0 ? tile->key(pruned - 1, l) : K{0});
                }
            });
        }

        const char* x = v.data + o * w_step[0];
        const char* p = proposed.data + o * p_step[0];
        char* q = out.data + o * q_step[0];
        auto entry = [&](int64_t wo, int64_t po, int64_t qo, K limit) {
            const K k = keys.load(x + wo);
            store<Size>(q + qo, static_cast<int>(words::below(limit, k)) & !words::below(inf, k) &
                                    nonzero<U>(p + po, bits), one);
        };
        for (int64_t b = 0; b < blocks; ++b) {
            const K* limit = bound.data() + b * positions;
            const int64_t c0 = b * n, c1 = std::min(ich, c0 + n);
            if (runs && positions == 1) {  // Linear weights: one loop the compiler vectorises
                for (int64_t c = c0; c < c1; ++c)
                    entry(c * static_cast<int64_t>(sizeof(K)), c * static_cast<int64_t>(sizeof(U)), c * Size, limit[0]);
            } else if (runs) {
                for (int64_t c = c0; c < c1; ++c)
                    for (int64_t pos = 0, j = c * positions; pos < positions; ++pos, ++j)
                        entry(j * static_cast<int64_t>(sizeof(K)), j * static_cast<int64_t>(sizeof(U)), j * Size,
                              limit[pos]);
            } else {
                for (int64_t c = c0; c < c1; ++c)
                    for (int64_t r = 0; r < v.shape[2]; ++r)
                        for (int64_t s = 0; s < k2; ++s)
                            entry(c * w_step[1] + r * w_step[2] + s * w_step[3],
                                  c * p_step[1] + r * p_step[2] + s * p_step[3],
                                  c * q_step[1] + r * q_step[2] + s * q_step[3], limit[r * k2 + s]);
            }
        }
    }
}

}  // namespace sievemask::native
