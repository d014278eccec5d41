// The native CPU path of sievemask: tensor memory reached through torch's Python API
// (data_ptr, shape, stride, dtype), plain C++ loops over it with the GIL released, the
// work split over torch's intra-op thread count.
#pragma once

#include "sievemask.hpp"

#include <cstdint>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

namespace sievemask::native {

// The element types the kernels read or write. Floating types are read through their
// bit patterns: with the sign bit cleared, a magnitude's bits order as its value does,
// and every NaN lies above infinity, which is where the framework's sort puts it.
enum class Dtype { f32, f64, f16, bf16, boolean, u8, i8, i16, i32, i64, other };

bool is_floating(Dtype d);
int element_size(Dtype d);

// A strided CPU tensor of at most four dimensions, held as four, the missing trailing
// ones of size 1: a two-dimensional weight [out, in] is read as [out, in, 1, 1]. Strides
// count elements.
struct View {
    char* data = nullptr;
    Dtype dtype = Dtype::other;
    int ndim = 0;
    int64_t shape[4] = {1, 1, 1, 1};
    int64_t stride[4] = {0, 0, 0, 0};
};

// The dtype of a torch dtype object (Dtype::other for any other).
Dtype dtype_of(const py::object& torch, const py::handle& dtype);

// A plain CPU strided tensor (torch.Tensor or nn.Parameter, no subclass, no lazy
// negation or conjugation) with 1 to 4 dimensions and element offsets within int64;
// false for anything else. Touches only attributes that cannot run user code.
bool read_view(const py::object& torch, const py::object& x, View& out);

// The least number of entries worth a thread of its own. Right after a parallel
// operation torch's own worker threads keep spinning on the cores for a while; a thread
// started here then competes with them, which only long work amortises.
constexpr int64_t kEntriesPerThread = int64_t{1} << 20;

// torch.get_num_threads(), at least 1.
int intra_op_threads(const py::object& torch);

// Runs body(begin, end) over [0, n) on up to `threads` threads, each taking at least
// `grain` items; the caller's thread takes the first share. An exception of a worker
// (only std::bad_alloc can arise) is rethrown after every thread has joined.
template <class Body>
void parallel_for(int64_t n, int threads, int64_t grain, const Body& body) {
    int64_t parts = grain > 0 ? (n + grain - 1) / grain : n;
    if (parts > threads) parts = threads;
    if (parts <= 1) {
        if (n > 0) body(int64_t{0}, n);
        return;
    }
    std::vector<std::exception_ptr> errors(parts);
    auto run = [&](int64_t p) {
        try {
            body(n * p / parts, n * (p + 1) / parts);
        } catch (...) {
            errors[p] = std::current_exception();
        }
    };
    std::vector<std::thread> workers;
    int64_t started = 1;
    try {
        for (; started < parts; ++started) workers.emplace_back(run, started);
    } catch (...) {
        // No thread to be had: the caller's thread takes the shares left over.
    }
    run(0);
    for (int64_t p = started; p < parts; ++p) run(p);
    for (auto& w : workers) w.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace sievemask::native
