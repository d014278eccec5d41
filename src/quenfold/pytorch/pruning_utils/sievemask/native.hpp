// The native CPU path of sievemask: tensor memory reached through torch's Python API
// (data_ptr, shape, stride, dtype), plain C++ loops over it with the GIL released, the
// work split over torch's intra-op thread count.
#pragma once

#include "sievemask.hpp"

#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace sievemask::native {

// Whether the module-private switch `_native` leaves the native path on (tests turn it
// off to run the framework path on the same inputs).
bool native_enabled(const pyglue::Namespace& ns);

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

// Whether v is dense with its dimensions nested in `order` (innermost first); dimensions
// of size 1 may have any stride, as in torch's contiguity checks.
inline bool dense_in(const View& v, std::initializer_list<int> order) {
    int64_t expected = 1;
    for (int d : order) {
        if (v.shape[d] != 1 && v.stride[d] != expected) return false;
        expected *= v.shape[d];
    }
    return true;
}

// read(), a step of planning a native call that runs only torch's code and the
// interpreter's: whatever it raises means the native path cannot take the call (torch
// reports no sizes for a nested tensor and no storage for a functional transform's
// wrapper; int() of an infinite count fails). The framework path then runs and raises
// its own error, and the call is reported as the framework path's.
template <class Read>
bool readable(Read&& read) {
    try {
        return read();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The dtype of a torch dtype object (Dtype::other for any other).
Dtype dtype_of(const py::object& torch, const py::handle& dtype);

// A tensor a native kernel reads or writes. Its layout is read first, while the call may
// still run Python code (allocations, torch's operations); its data pointer is taken
// last, from the storage held here, so that the memory stays valid until the kernels
// have finished even when the tensor is given other storage meanwhile.
struct Operand {
    View view;  // data stays null until take_data
    py::object tensor, dtype, storage;
    int64_t offset = 0;  // storage offset in elements
    uintptr_t base = 0;  // the storage's data pointer and size when the pointer was taken
    size_t nbytes = 0;
    bool fresh = false;  // made by this call: no other code holds it
};

// The layout and storage of x, without its data pointer, when x is a plain CPU strided
// tensor (torch.Tensor or nn.Parameter, no subclass, no lazy negation or conjugation) of
// a Dtype with 1 to 4 dimensions and element offsets within int64; false for anything
// else. Touches only attributes that cannot run user code.
bool read_layout(const py::object& torch, const py::object& x, Operand& out);

// The operand of a tensor this call has just made (plain by construction).
Operand fresh_operand(const py::object& torch, const py::object& x);

// Re-reads the layout of every operand not made by this call (which may run Python
// code), then, running none, takes their data pointers; false when a tensor no longer
// has the layout it was planned with or lies outside its storage.
bool take_data(const py::object& torch, std::initializer_list<Operand*> operands);

// Whether every operand's storage still holds the memory its pointer was taken from;
// runs no Python code, so that the kernel can start right after it.
bool still_held(std::initializer_list<const Operand*> operands);

// How the calling thread's floating-point mode treats subnormal floats, as far as it is
// read here (torch.set_flush_denormal sets x86's DAZ and FTZ flags, aarch64's FZ flag).
enum class Subnormals {
    kept,     // read and produced as they are
    flushed,  // results flushed to zero (FTZ alone): compares still read them
    zero,     // read as zero (DAZ), in compares too: `x != 0` is false for them
    unknown,  // the mode is not read (other processors, portable builds, aarch64's FZ)
};
Subnormals subnormals();

// Whether no torch function or dispatch mode other than a default device is active: a
// mode sees, and may change, every torch operation, which the kernels bypass. Runs no
// user code.
bool torch_modes_allow(const py::object& torch);

// obj.name when reading it runs no code of the user's (no property or other descriptor,
// no custom attribute lookup), as a pruning method's knobs set by __init__ are read.
bool plain_attribute(const py::object& obj, const char* name, py::object& out);

// The strides torch gives the result of an element-wise operation over these inputs (of
// one broadcast shape `shape`, each input's strides in elements, sizes 1 where it is
// broadcast), when it allocates the result itself.
std::vector<int64_t> elementwise_strides(const std::vector<int64_t>& shape,
                                         const std::vector<const View*>& inputs);

// How the native block path takes one weight: its words, and where the sorted words lie.
struct BlockPlan {
    int64_t block_size = 0, mac_group = 0;
    int64_t per_pos = 0;   // words per kernel position, pad channels included
    int64_t pad_num = 0;   // block_size * mac_group - ich % (block_size * mac_group)
    // The framework sorts the words of a standard-layout convolution whose kernel
    // positions each hold a single word in a view with the word index innermost; its sums
    // follow that layout, so the sorted words are laid out the same way.
    bool word_major = false;
    // The knobs as read once from the method: an exact str, ints and an int or float.
    py::object peak_search;
    CountKnobs knobs;

    bool padded() const { return pad_num != block_size * mac_group; }
};

// Whether the native block path takes weight w (a floating CPU view of 2 or 4 dimensions,
// no dimension empty) with these knobs (`block_size` and `rate` as read by the caller);
// fills `plan`. Reads `mac_group` and `peak_search` from the method, each once and as a
// plain attribute.
bool plan_blocks(const py::object& torch, const py::object& self, const Operand& w,
                 const py::object& block_size, const py::object& rate, BlockPlan& plan);

// The block mask of weight w in the dtype of the proposed mask, as a fresh contiguous
// tensor, on up to `threads` threads; nothing when a tensor changed under the call (the
// framework path then runs).
std::optional<py::object> block_mask(const py::object& torch, Operand& w, Operand& proposed,
                                     const BlockPlan& plan, int threads);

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
