// The strides torch's element-wise operations give the tensors they allocate: the
// operation keeps the layout of inputs that share one dense layout, and otherwise lays
// its result out densely with the dimensions ordered by the inputs' strides. The native
// path allocates its masks with the strides the framework path's operations give theirs.
#include "native.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace sievemask::native {

namespace {

using Strides = std::vector<int64_t>;

bool same_shape(const View& v, const Strides& shape) {
    for (size_t d = 0; d < shape.size(); ++d)
        if (v.shape[d] != shape[d]) return false;
    return true;
}

// No two elements share memory and no gap lies between them, in any order of the
// dimensions.
bool non_overlapping_and_dense(const View& v) {
    if (v.ndim == 1) return v.shape[0] < 2 || v.stride[0] == 1;
    std::vector<int> perm(v.ndim);
    std::iota(perm.begin(), perm.end(), 0);
    std::sort(perm.begin(), perm.end(), [&](int a, int b) {
        if (v.shape[a] < 2) return false;
        if (v.shape[b] < 2) return true;
        return v.stride[a] < v.stride[b];
    });
    int64_t expected = 1;
    for (int d : perm) {
        if (v.shape[d] < 2) return true;
        if (v.stride[d] != expected) return false;
        expected *= v.shape[d];
    }
    return true;
}

// Dense strides with the dimensions nested in `perm` (innermost first).
Strides nested(const Strides& shape, const std::vector<int>& perm) {
    Strides out(shape.size());
    int64_t next = 1;
    for (int d : perm) {
        out[d] = next;
        next *= shape[d];
    }
    return out;
}

}  // namespace

std::vector<int64_t> elementwise_strides(const Strides& shape,
                                         const std::vector<const View*>& inputs) {
    const int ndim = static_cast<int>(shape.size());
    std::vector<int> perm(ndim);  // innermost first
    std::iota(perm.rbegin(), perm.rend(), 0);

    // Inputs of the result's shape that share a layout lend it to the result.
    if (std::all_of(inputs.begin(), inputs.end(), [&](const View* v) { return same_shape(*v, shape); })) {
        if (std::all_of(inputs.begin(), inputs.end(), [](const View* v) { return dense_in(*v, {3, 2, 1, 0}); }))
            return nested(shape, perm);
        if (ndim == 4 && std::all_of(inputs.begin(), inputs.end(),
                                     [](const View* v) { return dense_in(*v, {1, 3, 2, 0}); }))
            return nested(shape, {1, 3, 2, 0});
        if (std::all_of(inputs.begin(), inputs.end(), [](const View* v) { return non_overlapping_and_dense(*v); })) {
            const View& last = *inputs.back();
            const bool shared = std::all_of(inputs.begin(), inputs.end(), [&](const View* v) {
                return std::equal(v->stride, v->stride + ndim, last.stride);
            });
            if (shared) return Strides(last.stride, last.stride + ndim);
        }
    }

    // Otherwise the dimensions are ordered by the inputs' strides, a broadcast dimension
    // (stride 0) deciding nothing, equal strides putting the smaller size inside; the
    // first input that decides a pair decides it. An insertion sort that leaves pairs
    // no input decides where they are.
    auto stride_of = [&](const View& v, int d) {
        return v.shape[d] == 1 && shape[d] != 1 ? 0 : v.stride[d];
    };
    auto should_swap = [&](int dim0, int dim1) {
        for (const View* v : inputs) {
            const int64_t s0 = stride_of(*v, dim0), s1 = stride_of(*v, dim1);
            if (s0 == 0 || s1 == 0) continue;
            if (s0 != s1) return s0 < s1 ? -1 : 1;
            if (shape[dim0] > shape[dim1]) return 1;
        }
        return 0;
    };
    for (int i = 1; i < ndim; ++i) {
        int dim1 = i;
        for (int dim0 = i - 1; dim0 >= 0; --dim0) {
            const int c = should_swap(perm[dim0], perm[dim1]);
            if (c > 0) {
                std::swap(perm[dim0], perm[dim1]);
                dim1 = dim0;
            } else if (c < 0) {
                break;
            }
        }
    }
    return nested(shape, perm);
}

}  // namespace sievemask::native
