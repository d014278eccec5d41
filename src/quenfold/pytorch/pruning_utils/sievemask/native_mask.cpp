// KvqPrune.compute_mask over CPU tensor memory. The selections and comparisons are done
// on magnitude keys (exact); the one float reduction of the block path, the norms over
// the output channels, stays the framework's own sum over the sorted words, which are
// written here bit for bit as the framework's sort would write them (same values, dtype,
// shape and contiguous layout), so its sums come out the same.
#include "native_kernels.hpp"

#include <cmath>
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
template <class K, int Size>
void channel_rows(const View& w, const Keys<K>& keys, int64_t rank, const View& out,
                  uint64_t one, int64_t begin, int64_t end) {
    const int64_t ich = w.shape[1], k1 = w.shape[2], k2 = w.shape[3];
    const int64_t len = ich * k1 * k2;
    const int wsize = sizeof(K), osize = Size;
    std::vector<K> row(len), work(len);
    std::vector<uint32_t> hist;
    for (int64_t o = begin; o < end; ++o) {
        K* k = row.data();
        for (int64_t c = 0; c < ich; ++c)
            for (int64_t r = 0; r < k1; ++r)
                for (int64_t s = 0; s < k2; ++s) *k++ = keys.load(w.data + at(w, o, c, r, s) * wsize);
        const K threshold = select_key(row.data(), len, rank, work.data(), hist);
        k = row.data();
        for (int64_t c = 0; c < ich; ++c)
            for (int64_t r = 0; r < k1; ++r)
                for (int64_t s = 0; s < k2; ++s)
                    store<Size>(out.data + at(out, o, c, r, s) * osize, keys.ge(*k++, threshold), one);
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
struct Words {
    int64_t bs = 0, ich = 0, k2 = 0, per_pos = 0, count = 0;
};

// The magnitude keys of word `w` of output channel `o`, pad channels as 0.
template <class K>
void load_word(const View& v, const Keys<K>& keys, const Words& g, int64_t o, int64_t w, K* k) {
    const int64_t pos = w / g.per_pos, c0 = (w % g.per_pos) * g.bs;
    const int64_t r = pos / g.k2, s = pos % g.k2;
    const char* base = v.data + at(v, o, 0, r, s) * static_cast<int64_t>(sizeof(K));
    const int64_t step = v.stride[1] * static_cast<int64_t>(sizeof(K));
    for (int64_t j = 0; j < g.bs; ++j) {
        const int64_t c = c0 + j;
        k[j] = c < g.ich ? keys.load(base + c * step) : K{0};
    }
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

// The words of output channels [begin, end), each sorted ascending, into `sorted`
// ([och, W, bs], contiguous, of dtype `sorted.dtype`).
template <class K>
void sort_words(const View& w, const Keys<K>& keys, const Words& g, const View& sorted,
                int64_t begin, int64_t end) {
    std::vector<K> word(g.bs);
    const int dsize = element_size(sorted.dtype);
    const bool same = sorted.dtype == w.dtype;
    for (int64_t o = begin; o < end; ++o) {
        char* out = sorted.data + o * g.count * g.bs * dsize;
        for (int64_t i = 0; i < g.count; ++i) {
            load_word(w, keys, g, o, i, word.data());
            sort_keys(word.data(), g.bs);
            if (same) {
                std::memcpy(out, word.data(), g.bs * sizeof(K));
                out += g.bs * sizeof(K);
                continue;
            }
            for (int64_t j = 0; j < g.bs; ++j, out += dsize) {
                const double v = key_value(w.dtype, word[j]);
                if (sorted.dtype == Dtype::f64) {
                    std::memcpy(out, &v, 8);
                } else {
                    const float f = static_cast<float>(v);
                    std::memcpy(out, &f, 4);
                }
            }
        }
    }
}

// Output channels [begin, end) of the block mask: in every word, the entries strictly
// above its word threshold survive, the threshold being its (bs - keep)-th smallest
// magnitude, or 0 when the word keeps all bs.
template <class K, int Size>
void block_rows(const View& w, const Keys<K>& keys, const Words& g, const std::vector<int64_t>& keep,
                const View& out, uint64_t one, int64_t begin, int64_t end) {
    std::vector<K> word(g.bs), work(g.bs);
    for (int64_t o = begin; o < end; ++o) {
        for (int64_t i = 0; i < g.count; ++i) {
            const int64_t num_prune = g.bs - keep[i];
            load_word(w, keys, g, o, i, word.data());
            K threshold = 0;
            if (num_prune > 0) {
                std::copy(word.begin(), word.end(), work.begin());
                sort_keys(work.data(), g.bs);
                threshold = work[num_prune - 1];
            }
            const int64_t pos = i / g.per_pos, c0 = (i % g.per_pos) * g.bs;
            const int64_t r = pos / g.k2, s = pos % g.k2;
            const int64_t n = std::min(g.bs, g.ich - c0);
            for (int64_t j = 0; j < n; ++j)
                store<Size>(out.data + at(out, o, c0 + j, r, s) * Size, keys.gt(word[j], threshold), one);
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
    native::Words g;
    g.bs = bs;
    g.ich = ich;
    g.k2 = k2;
    g.per_pos = (ich + (padded ? pad_num : 0)) / bs;
    g.count = k1 * k2 * g.per_pos;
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
