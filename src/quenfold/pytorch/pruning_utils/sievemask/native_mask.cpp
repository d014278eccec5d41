// KvqPrune.compute_mask over CPU tensor memory. The selections and comparisons are done
// on magnitude keys (exact); the one float reduction of the block path, the norms over
// the output channels, stays the framework's own sum over the sorted words, which are
// written here bit for bit as the framework's sort would write them (same values, dtype,
// shape and contiguous layout), so its sums come out the same.
#include "native_kernels.hpp"

#include <cmath>
#include <type_traits>
#include <utility>
#include <limits>
#include <optional>
#include <stdexcept>

namespace sievemask {

using namespace pybind11::literals;

namespace native {

uint64_t one_bits(Dtype d) {
    switch (d) {
        case Dtype::f32: return 0x3f800000u;
        case Dtype::f64: return 0x3ff0000000000000ull;
        case Dtype::f16: return 0x3c00;
        case Dtype::bf16: return 0x3f80;
        default: return 1;
    }
}

namespace {

// Offset in elements of [o, c, r, s].
inline int64_t at(const View& v, int64_t o, int64_t c, int64_t r, int64_t s) {
    return o * v.stride[0] + c * v.stride[1] + r * v.stride[2] + s * v.stride[3];
}

// ---- element-wise: one channel threshold per output channel ------------------------

// Rows [begin, end) of w: `sorted(|row|)[rank]` is the threshold, entries reaching it
// survive.
// Whether every output channel of v is one contiguous run in index order.
bool rows_dense(const View& v) {
    int64_t expected = 1;
    for (int d = 3; d >= 1; --d) {
        if (v.shape[d] != 1 && v.stride[d] != expected) return false;
        expected *= v.shape[d];
    }
    return true;
}

// Rows [begin, end) of w: `sorted(|row|)[rank]` is the threshold, entries reaching it
// survive.
template <class K, int Size>
void channel_rows(const View& w, const Keys<K>& keys, int64_t rank, const View& out,
                  uint64_t one, int64_t begin, int64_t end) {
    const int64_t ich = w.shape[1], k1 = w.shape[2], k2 = w.shape[3];
    const int64_t len = ich * k1 * k2;
    const int64_t wsize = sizeof(K);
    const bool dense_in = rows_dense(w), dense_out = rows_dense(out);
    std::vector<K> row(len), work(len);
    std::vector<uint32_t> hist;
    for (int64_t o = begin; o < end; ++o) {
        K* k = row.data();
        if (dense_in) {
            const char* p = w.data + o * w.stride[0] * wsize;
            for (int64_t n = 0; n < len; ++n) k[n] = keys.load(p + n * wsize);
        } else {
            for (int64_t c = 0; c < ich; ++c)
                for (int64_t r = 0; r < k1; ++r)
                    for (int64_t s = 0; s < k2; ++s) *k++ = keys.load(w.data + at(w, o, c, r, s) * wsize);
        }
        const K threshold = select_key(row.data(), len, rank, work.data(), hist);
        k = row.data();
        if (dense_out) {
            char* p = out.data + o * out.stride[0] * Size;
            for (int64_t n = 0; n < len; ++n) store<Size>(p + n * Size, keys.ge(k[n], threshold), one);
        } else {
            for (int64_t c = 0; c < ich; ++c)
                for (int64_t r = 0; r < k1; ++r)
                    for (int64_t s = 0; s < k2; ++s)
                        store<Size>(out.data + at(out, o, c, r, s) * Size, keys.ge(*k++, threshold), one);
        }
    }
}

template <class K>
void channel_mask(const View& w, const Keys<K>& keys, int64_t rank, const View& out, int threads) {
    const int64_t len = w.shape[1] * w.shape[2] * w.shape[3];
    const uint64_t one = one_bits(out.dtype);
    with_element_size(out.dtype, [&](auto size) {
        parallel_for(w.shape[0], threads, std::max<int64_t>(1, 32768 / len), [&](int64_t b, int64_t e) {
            channel_rows<K, decltype(size)::value>(w, keys, rank, out, one, b, e);
        });
    });
}

// ---- block: words of `block_size` input channels -----------------------------------

// Where the words lie: word position w of an output channel is kernel position
// w / per_pos (row-major over kernel rows and columns) and channel block w % per_pos;
// channels at or beyond ich are the zero pad channels.
// Every word's first channel and the offsets (in elements, within an output channel)
// of that channel at the word's kernel position, in the weight and in the mask: worked
// out once, so that the loops over words never divide.
struct Words {
    int64_t bs = 0, ich = 0, count = 0;
    std::vector<int64_t> c0, in_off, out_off;

    Words(int64_t bs_, int64_t ich_, int64_t k1, int64_t k2, int64_t per_pos, const View& w)
        : bs(bs_), ich(ich_), count(k1 * k2 * per_pos) {
        for (int64_t r = 0; r < k1; ++r)
            for (int64_t s = 0; s < k2; ++s)
                for (int64_t b = 0; b < per_pos; ++b) {
                    c0.push_back(b * bs);
                    in_off.push_back(at(w, 0, b * bs, r, s));
                }
    }
    void place_in(const View& out) {
        out_off.clear();
        const int64_t per_pos = count / (out.shape[2] * out.shape[3]);
        for (int64_t r = 0; r < out.shape[2]; ++r)
            for (int64_t s = 0; s < out.shape[3]; ++s)
                for (int64_t b = 0; b < per_pos; ++b) out_off.push_back(at(out, 0, b * bs, r, s));
    }
};

// The magnitude keys of word `w` of output channel `o`, pad channels as 0.
template <class K>
void load_word(const View& v, const Keys<K>& keys, const Words& g, int64_t o, int64_t w, K* k) {
    const int64_t c0 = g.c0[w];
    const char* base = v.data + (o * v.stride[0] + g.in_off[w]) * static_cast<int64_t>(sizeof(K));
    const int64_t step = v.stride[1] * static_cast<int64_t>(sizeof(K));
    const int64_t n = std::max<int64_t>(0, std::min(g.bs, g.ich - c0));
    for (int64_t j = 0; j < n; ++j) k[j] = keys.load(base + j * step);
    for (int64_t j = n; j < g.bs; ++j) k[j] = K{0};
}

// A magnitude key of dtype `from` as a value of dtype `to`, which holds it exactly.
double key_value(Dtype from, uint64_t key) {
    switch (from) {
        case Dtype::f64: { double d; std::memcpy(&d, &key, 8); return d; }
        case Dtype::f32: { uint32_t b = static_cast<uint32_t>(key); float f; std::memcpy(&f, &b, 4); return f; }
        case Dtype::bf16: { uint32_t b = static_cast<uint32_t>(key) << 16; float f; std::memcpy(&f, &b, 4); return f; }
        default: {  // float16
            const uint32_t exp = (key >> 10) & 0x1f, man = key & 0x3ff;
            if (exp == 0) return std::ldexp(static_cast<double>(man), -24);
            if (exp == 31) return man ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
            return std::ldexp(static_cast<double>(man | 0x400), static_cast<int>(exp) - 25);
        }
    }
}

// ---- short words, eight at a time -------------------------------------------------
// Words of up to kLongestNetwork entries are sorted eight at a time by a sorting network
// whose compare-exchanges run across the eight words (one vector operation each). For
// magnitudes without NaN, float minimum and maximum are exact (each returns one of its
// operands), so the network yields the very values of a sort; a batch holding a NaN
// key takes the one-word-at-a-time route.
constexpr int kLanes = 8;
constexpr int64_t kLongestNetwork = 64;

// The compare-exchange pairs (i < j) of Batcher's odd-even merge sort for n keys.
std::vector<std::pair<int, int>> sorting_network(int n) {
    std::vector<std::pair<int, int>> pairs;
    for (int p = 1; p < n; p *= 2)
        for (int k = p; k >= 1; k /= 2)
            for (int j = k % p; j <= n - 1 - k; j += 2 * k)
                for (int i = 0; i <= std::min(k - 1, n - j - k - 1); ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) pairs.emplace_back(i + j, i + j + k);
    return pairs;
}

template <class K> struct LaneFloat { using type = void; };
template <> struct LaneFloat<uint32_t> { using type = float; };
template <> struct LaneFloat<uint64_t> { using type = double; };

// Eight words in columns: v[j * kLanes + l] is entry j of word l.
template <class F>
void network_sort(F* v, const std::vector<std::pair<int, int>>& net) {
    for (const auto& [i, j] : net) {
        F* a = v + i * kLanes;
        F* b = v + j * kLanes;
        for (int l = 0; l < kLanes; ++l) {
            const F x = a[l], y = b[l];
            a[l] = y < x ? y : x;
            b[l] = y < x ? x : y;
        }
    }
}

// Loads words i0 .. i0 + kLanes - 1 of output channel o: their keys row by row into
// `keys_out` ([kLanes][bs]) and, when none is NaN, their values in columns into `v`.
// False when a NaN was found.
template <class K, class F>
bool load_batch(const View& w, const Keys<K>& keys, const Words& g, int64_t o, int64_t i0,
                K* keys_out, F* v) {
    bool nan = false;
    for (int l = 0; l < kLanes; ++l) {
        K* k = keys_out + l * g.bs;
        load_word(w, keys, g, o, i0 + l, k);
        for (int64_t j = 0; j < g.bs; ++j) nan |= k[j] > keys.inf;
    }
    if (nan) return false;
    for (int l = 0; l < kLanes; ++l)
        for (int64_t j = 0; j < g.bs; ++j) std::memcpy(&v[j * kLanes + l], &keys_out[l * g.bs + j], sizeof(K));
    return true;
}

// The network for this word length, or none when the words take the other route.
template <class K>
std::vector<std::pair<int, int>> batch_network(const Words& g) {
    if (std::is_void<typename LaneFloat<K>::type>::value || g.bs > kLongestNetwork || g.count < kLanes)
        return {};
    return sorting_network(static_cast<int>(g.bs));
}

// Writes one sorted word (keys) at `out` in dtype `to`.
template <class K>
char* write_sorted(const K* word, int64_t bs, Dtype from, Dtype to, char* out) {
    if (from == to) {
        std::memcpy(out, word, bs * sizeof(K));
        return out + bs * sizeof(K);
    }
    for (int64_t j = 0; j < bs; ++j) {
        const double v = key_value(from, word[j]);
        if (to == Dtype::f64) {
            std::memcpy(out, &v, 8);
            out += 8;
        } else {
            const float f = static_cast<float>(v);
            std::memcpy(out, &f, 4);
            out += 4;
        }
    }
    return out;
}

// The words of output channels [begin, end), each sorted ascending, into `sorted`
// ([och, W, bs], contiguous, of dtype `sorted.dtype`).
template <class K>
void sort_words(const View& w, const Keys<K>& keys, const Words& g, const View& sorted,
                int64_t begin, int64_t end) {
    using F = std::conditional_t<std::is_void<typename LaneFloat<K>::type>::value, float,
                                 typename LaneFloat<K>::type>;
    const auto net = batch_network<K>(g);
    std::vector<K> word(g.bs), batch(net.empty() ? 0 : g.bs * kLanes), col(batch.size());
    std::vector<F> v(batch.size());
    const int64_t dsize = element_size(sorted.dtype);
    for (int64_t o = begin; o < end; ++o) {
        char* out = sorted.data + o * g.count * g.bs * dsize;
        int64_t i = 0;
        if (!net.empty()) {
            for (; i + kLanes <= g.count; i += kLanes) {
                if (load_batch(w, keys, g, o, i, batch.data(), v.data())) {
                    network_sort(v.data(), net);
                    for (int l = 0; l < kLanes; ++l) {
                        for (int64_t j = 0; j < g.bs; ++j) std::memcpy(&col[j], &v[j * kLanes + l], sizeof(K));
                        out = write_sorted(col.data(), g.bs, w.dtype, sorted.dtype, out);
                    }
                } else {
                    for (int l = 0; l < kLanes; ++l) {
                        K* k = batch.data() + l * g.bs;
                        sort_keys(k, g.bs);
                        out = write_sorted(k, g.bs, w.dtype, sorted.dtype, out);
                    }
                }
            }
        }
        for (; i < g.count; ++i) {
            load_word(w, keys, g, o, i, word.data());
            sort_keys(word.data(), g.bs);
            out = write_sorted(word.data(), g.bs, w.dtype, sorted.dtype, out);
        }
    }
}

// Output channels [begin, end) of the block mask: in every word, the entries strictly
// above its word threshold survive, the threshold being its (bs - keep)-th smallest
// magnitude, or 0 when the word keeps all bs.
template <class K, int Size>
void block_rows(const View& w, const Keys<K>& keys, const Words& g, const std::vector<int64_t>& keep,
                const View& out, uint64_t one, int64_t begin, int64_t end) {
    using F = std::conditional_t<std::is_void<typename LaneFloat<K>::type>::value, float,
                                 typename LaneFloat<K>::type>;
    const auto net = batch_network<K>(g);
    std::vector<K> word(g.bs), work(g.bs), batch(net.empty() ? 0 : g.bs * kLanes);
    std::vector<F> v(batch.size());
    // Writes word i of channel o from its keys, given its threshold.
    auto write_word = [&](int64_t o, int64_t i, const K* k, K threshold) {
        const int64_t n = std::max<int64_t>(0, std::min(g.bs, g.ich - g.c0[i]));
        char* base = out.data + (o * out.stride[0] + g.out_off[i]) * Size;
        const int64_t step = out.stride[1] * Size;
        for (int64_t j = 0; j < n; ++j) store<Size>(base + j * step, keys.gt(k[j], threshold), one);
    };
    auto threshold_of = [&](const K* k, int64_t num_prune) {
        if (num_prune == 0) return K{0};
        std::copy(k, k + g.bs, work.begin());
        sort_keys(work.data(), g.bs);
        return work[num_prune - 1];
    };
    for (int64_t o = begin; o < end; ++o) {
        int64_t i = 0;
        if (!net.empty()) {
            for (; i + kLanes <= g.count; i += kLanes) {
                const bool plain = load_batch(w, keys, g, o, i, batch.data(), v.data());
                if (plain) network_sort(v.data(), net);
                for (int l = 0; l < kLanes; ++l) {
                    const K* k = batch.data() + l * g.bs;
                    const int64_t num_prune = g.bs - keep[i + l];
                    K threshold = 0;
                    if (plain && num_prune > 0)
                        std::memcpy(&threshold, &v[(num_prune - 1) * kLanes + l], sizeof(K));
                    else if (!plain)
                        threshold = threshold_of(k, num_prune);
                    write_word(o, i + l, k, threshold);
                }
            }
        }
        for (; i < g.count; ++i) {
            load_word(w, keys, g, o, i, word.data());
            write_word(o, i, word.data(), threshold_of(word.data(), g.bs - keep[i]));
        }
    }
}

template <class Fn>
void with_keys(Dtype d, const Fn& fn) {
    switch (d) {
        case Dtype::f32: fn(keys_f32()); break;
        case Dtype::f64: fn(keys_f64()); break;
        case Dtype::f16: fn(keys_f16()); break;
        default: fn(keys_bf16()); break;
    }
}

}  // namespace
}  // namespace native

namespace {

using native::Dtype;
using native::View;

// Whether a module-private switch leaves the native path on (tests turn it off to run
// the framework path on the same inputs).
bool native_enabled(const pyglue::Namespace& ns) {
    PyObject* on = PyDict_GetItemString(ns.dict().ptr(), "_native");  // borrowed
    return on == Py_True;
}

bool exact_int(py::handle x, long long& out) { return small_int(x, out); }

// The knobs and tensors of one call, when the native path can take it.
struct Call {
    View w, proposed;
    bool elementwise = false;
    long long block_size = 0, mac_group = 0;
    int64_t rank = 0;  // element-wise: the sorted index of the channel thresholds
    py::object sorted_dtype;  // block: the dtype of the sorted words
};

// Memory order of the weight in which the framework's words come out contiguous (see
// block_mask): output-first or channels-last, dimensions of size 1 aside.
bool dense_in_order(const View& v, const int (&order)[4]) {
    int64_t expected = 1;
    for (int i = 3; i >= 0; --i) {
        const int d = order[i];
        if (v.shape[d] != 1 && v.stride[d] != expected) return false;
        expected *= v.shape[d];
    }
    return true;
}

// Decides the path: true with `call` filled for the native path, false for the
// framework's. Reads only tensor metadata and the knobs' exact types.
bool plan(const py::object& torch, const py::object& self, const py::object& t,
          const py::object& default_mask, Call& call) {
    if (!native::read_view(torch, t, call.w) || !native::is_floating(call.w.dtype)) return false;
    if (call.w.ndim != 2 && call.w.ndim != 4) return false;
    if (!native::read_view(torch, default_mask, call.proposed)) return false;
    for (int64_t n : call.w.shape)
        if (n == 0) return false;
    py::object rate = self.attr("pruning_rate");
    if (!PyFloat_CheckExact(rate.ptr()) && !PyLong_CheckExact(rate.ptr())) return false;
    if (!exact_int(self.attr("block_size"), call.block_size) || call.block_size < 0) return false;
    call.elementwise = call.block_size == 0;
    if (call.elementwise) {
        // Nothing pruned: the framework path returns its copy of the proposed mask. An
        // index beyond the row's start (a rate far below -1) makes the framework raise.
        const int64_t len = call.w.shape[1] * call.w.shape[2] * call.w.shape[3];
        long long num_prune = 0;
        if (!small_int(pyglue::to_int(py::int_(len) * rate), num_prune) || num_prune == 0) return false;
        const long long idx = std::min<long long>(num_prune, len - 1);
        if (idx < -len) return false;
        call.rank = idx < 0 ? idx + len : idx;
        return true;
    }

    py::object peak_search = self.attr("peak_search");
    if (!PyUnicode_CheckExact(peak_search.ptr()) && !peak_search.is_none()) return false;
    if (!exact_int(self.attr("mac_group"), call.mac_group) || call.mac_group < 1) return false;
    if (call.block_size > (1 << 20) || call.mac_group > (1 << 20)) return false;
    static const int output_first[4] = {0, 1, 2, 3}, channels_last[4] = {0, 2, 3, 1};
    if (!dense_in_order(call.w, output_first) && !dense_in_order(call.w, channels_last)) return false;

    // The sorted words come in the weight's dtype, or, joined with pad channels made in
    // the default dtype, in the promoted one.
    const long long block_size2 = call.block_size * call.mac_group;
    call.sorted_dtype = t.attr("dtype");
    if (call.w.shape[1] % block_size2 != 0)
        call.sorted_dtype = torch.attr("promote_types")(call.sorted_dtype, torch.attr("get_default_dtype")());
    return native::is_floating(native::dtype_of(torch, call.sorted_dtype));
}

// `norm_sort[idx]` of the folded norms, as block_mask selects it.
py::object sorted_element(const py::object& torch, const py::object& flat, const py::object& idx) {
    long long len = 0, i = 0;
    if (small_int(flat.attr("shape")[py::int_(0)], len) && small_int(idx, i) && i >= -len && i < len)
        return torch.attr("kthvalue")(flat, (i >= 0 ? i : len + i) + 1).attr("values");
    return torch.attr("sort")(flat).attr("values")[idx];
}

py::object word_norm(const py::object& torch, const py::object& W3_sort, const py::object& peak_search) {
    if (pyglue::compare(peak_search, py::str("L1"), Py_EQ)) return torch.attr("sum")(W3_sort, "axis"_a = 0);
    if (pyglue::compare(peak_search, py::str("L2"), Py_EQ))
        return torch.attr("sum")(torch.attr("square")(W3_sort), "axis"_a = 0);
    return torch.attr("max")(W3_sort, "axis"_a = 0).attr("values");
}

View view_of(const py::object& torch, const py::object& x) {
    View v;
    if (!native::read_view(torch, x, v)) throw std::runtime_error("sievemask: a fresh tensor is not plain");
    return v;
}

py::object elementwise(const py::object& torch, const py::object& t, const py::object& default_mask,
                       const Call& call) {
    py::object mask = torch.attr("empty_like")(t, "dtype"_a = default_mask.attr("dtype"));
    const View out = view_of(torch, mask);
    const int threads = native::intra_op_threads(torch);
    {
        py::gil_scoped_release release;
        native::with_keys(call.w.dtype, [&](auto keys) {
            native::channel_mask(call.w, keys, call.rank, out, threads);
        });
    }
    return mask;
}

py::object block(const py::object& torch, const py::object& self, const py::object& t,
                                const py::object& default_mask, const Call& call) {
    const View& w = call.w;
    const long long bs = call.block_size, mg = call.mac_group, bs2 = bs * mg;
    const int64_t ich = w.shape[1], k1 = w.shape[2], k2 = w.shape[3], och = w.shape[0];
    const long long pad_num = bs2 - ich % bs2;
    const bool padded = pad_num != bs2;
    native::Words g(bs, ich, k1, k2, (ich + (padded ? pad_num : 0)) / bs, w);
    const int threads = native::intra_op_threads(torch);
    const int64_t grain = std::max<int64_t>(1, 32768 / (g.count * bs));

    py::object W3_sort = torch.attr("empty")(och, g.count, bs, "dtype"_a = call.sorted_dtype);
    {
        const View sorted = view_of(torch, W3_sort);
        py::gil_scoped_release release;
        native::with_keys(w.dtype, [&](auto keys) {
            native::parallel_for(och, threads, grain, [&](int64_t b, int64_t e) {
                native::sort_words(w, keys, g, sorted, b, e);
            });
        });
    }
    py::object norm = word_norm(torch, W3_sort, self.attr("peak_search"));
    W3_sort = py::none();  // the mask takes its memory

    // Keep counts of the word groups, as block_mask computes them.
    py::object mac_group = py::int_(mg), block_size2 = py::int_(bs2), pad = py::int_(pad_num);
    py::object norm_fold = norm.attr("reshape")(-1, mac_group, bs).attr("sum")("axis"_a = 1);
    py::object flat = norm_fold.attr("reshape")(-1);
    py::object num_prune = pyglue::to_int((pyglue::mod(pad, block_size2) + py::int_(ich) * self.attr("pruning_rate")) *
                                          py::int_(k1) * py::int_(k2) / mac_group);
    py::object idx_prune = pyglue::min(num_prune, py::int_(py::len(flat)) - py::int_(1));
    py::object norm_threshold = pyglue::max(sorted_element(torch, flat, idx_prune), py::float_(1e-10));
    py::object norm_fold_peak = torch.attr("count_nonzero")(pyglue::rich_compare(norm_fold, norm_threshold, Py_GE),
                                                            "axis"_a = 1);
    std::vector<int64_t> keep;
    keep.reserve(g.count);
    for (py::handle k : norm_fold_peak.attr("tolist")()) {
        long long v = 0;
        if (!small_int(k, v)) throw std::runtime_error("sievemask: a keep count is not an int");
        for (long long j = 0; j < mg; ++j) keep.push_back(v);
    }

    py::object mask = torch.attr("empty")(t.attr("shape"), "dtype"_a = default_mask.attr("dtype"));
    const View out = view_of(torch, mask);
    g.place_in(out);
    const uint64_t one = native::one_bits(out.dtype);
    {
        py::gil_scoped_release release;
        native::with_keys(w.dtype, [&](auto keys) {
            native::with_element_size(out.dtype, [&](auto size) {
                native::parallel_for(och, threads, grain, [&](int64_t b, int64_t e) {
                    native::block_rows<typename decltype(keys)::Key, decltype(size)::value>(
                        w, keys, g, keep, out, one, b, e);
                });
            });
        });
    }
    return mask;
}

}  // namespace

std::optional<py::object> native_compute_mask(const pyglue::Namespace& ns, const py::object& self,
                                              const py::object& t, const py::object& default_mask) {
    if (!native_enabled(ns)) return std::nullopt;
    py::object torch = ns["torch"];
    Call call;
    if (!plan(torch, self, t, default_mask, call)) return std::nullopt;
    return call.elementwise ? elementwise(torch, t, default_mask, call)
                            : block(torch, self, t, default_mask, call);
}

py::object mask_path(const pyglue::Namespace& ns, const py::object& self, const py::object& t,
                     const py::object& default_mask) {
    Call call;
    return py::str(native_enabled(ns) && plan(ns["torch"], self, t, default_mask, call) ? "native" : "framework");
}

}  // namespace sievemask
