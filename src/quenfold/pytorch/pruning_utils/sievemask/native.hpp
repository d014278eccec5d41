// The native CPU path of sievemask: tensor memory reached through torch's Python API
// (data_ptr, shape, stride, dtype), plain C++ loops over it with the GIL released, the
// work split over torch's intra-op thread count.
#pragma once

#include "sievemask.hpp"

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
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

// How the native block path takes one weight: its words, and where the sorted words lie.
struct BlockPlan {
    int64_t block_size = 0, mac_group = 0;
    int64_t per_pos = 0;   // words per kernel position, pad channels included
    int64_t pad_num = 0;   // block_size * mac_group - ich % (block_size * mac_group)
    // The framework sorts the words of a standard-layout convolution whose kernel
    // positions each hold a single word in a view with the word index innermost; its sums
    // follow that layout, so the sorted words are laid out the same way.
    bool word_major = false;
    py::object peak_search;

    bool padded() const { return pad_num != block_size * mac_group; }
};

// Whether the native block path takes weight w (a floating CPU view of 2 or 4 dimensions,
// no dimension empty) with these knobs; fills `plan`. Reads `peak_search` and
// `pruning_rate` from the method.
bool plan_blocks(const py::object& torch, const py::object& self, const py::object& t,
                 const View& w, int64_t block_size, BlockPlan& plan);

// The block mask of t in the dtype of default_mask, as a fresh contiguous tensor.
py::object block_mask(const py::object& torch, const py::object& self, const py::object& t,
                      const py::object& default_mask, const View& w, const View& proposed,
                      const BlockPlan& plan);

// torch.get_num_threads(), at least 1.
int intra_op_threads(const py::object& torch);

// The least number of entries worth a thread of its own. On torch's own OpenMP team (see
// run_parts) a share costs what it costs torch's operations; threads started here compete
// with that team's threads, which keep spinning on the cores for a while after every
// parallel operation of torch's, and only long work amortises that.
int64_t entries_per_thread();

// Runs task(context, part) for every part in [0, parts) on up to `threads` threads and
// returns when all are done. The threads are those of the OpenMP runtime torch has
// loaded when there is one, threads of its own otherwise. task must not throw.
using Task = void (*)(void* context, int64_t part);
void run_parts(int64_t parts, int threads, Task task, void* context);

// Whether run_parts may use torch's OpenMP team (tests turn it off to run the threads of
// our own); returns the previous setting.
bool allow_team(bool allowed);

// The file of the OpenMP runtime whose team run_parts uses now, or "threads" for threads of
// its own (no runtime in torch's library, or the team turned off).
std::string thread_team();

// Whether this build looks for torch's OpenMP team at all (not without the loader's
// interface, nor with QUENFOLD_PORTABLE).
bool looks_for_torch_team();

// Runs body(begin, end) over [0, n) on up to `threads` threads, each taking at least
// `grain` items. An exception of a share (only std::bad_alloc can arise) is rethrown
// after every share is done.
template <class Body>
void parallel_for(int64_t n, int threads, int64_t grain, const Body& body) {
    int64_t parts = grain > 0 ? (n + grain - 1) / grain : n;
    if (parts > threads) parts = threads;
    if (parts <= 1) {
        if (n > 0) body(int64_t{0}, n);
        return;
    }
    struct Shares {
        const Body& body;
        int64_t n, parts;
        std::vector<std::exception_ptr> errors;
    } shares{body, n, parts, std::vector<std::exception_ptr>(parts)};
    run_parts(parts, threads, [](void* context, int64_t p) {
        auto& s = *static_cast<Shares*>(context);
        try {
            s.body(s.n * p / s.parts, s.n * (p + 1) / s.parts);
        } catch (...) {
            s.errors[p] = std::current_exception();
        }
    }, &shares);
    for (auto& e : shares.errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace sievemask::native
