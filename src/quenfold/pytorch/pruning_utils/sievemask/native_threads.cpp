// The threads of the native path. torch runs its parallel operations on an OpenMP team;
// where torch's library has an OpenMP runtime (GNU's, or LLVM's or Intel's, which offer
// the same GOMP_* entry points), the native kernels run on that same team through its
// entry point for `#pragma omp parallel`, so torch's threads, which wait for work after
// each of its operations, take the shares at once instead of competing with threads of
// our own for the cores. Otherwise the shares go to threads started here.
//
// The runtime is the one torch's CPU library resolves its OpenMP calls to, found among
// that library's dependencies: a runtime under another file name (wheels bundle renamed
// copies) is found too, and a second runtime that some other extension loaded is never
// taken. Builds without the loader's interface (no <dlfcn.h> and <link.h>, or
// QUENFOLD_PORTABLE) always use threads of their own.
#include "native.hpp"

#if !defined(QUENFOLD_PORTABLE) && defined(__has_include)
#if __has_include(<dlfcn.h>) && __has_include(<link.h>)
#define QUENFOLD_TORCH_TEAM 1
#include <dlfcn.h>
#include <link.h>
#endif
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace sievemask::native {

namespace {

struct OpenMP {
    void (*parallel)(void (*)(void*), void*, unsigned, unsigned) = nullptr;
    int (*thread_num)() = nullptr;
    int (*num_threads)() = nullptr;
    std::string file;  // the runtime's file, as the loader names it
};

#ifdef QUENFOLD_TORCH_TEAM
// The path of torch's CPU library as the loader has it, empty when it is not loaded.
std::string torch_cpu_library() {
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const char* name = info->dlpi_name;
            if (name == nullptr) return 0;
            const char* base = std::strrchr(name, '/');
            base = base != nullptr ? base + 1 : name;
            if (std::strncmp(base, "libtorch_cpu.", 13) != 0) return 0;
            *static_cast<std::string*>(data) = name;
            return 1;
        },
        &found);
    return found;
}

// The runtime torch's CPU library uses: a handle of dlopen resolves names among the
// library and its dependencies, in the loader's order. RTLD_NOLOAD: loading anything
// here would start a second team.
OpenMP torch_runtime() {
    const std::string torch_cpu = torch_cpu_library();
    if (torch_cpu.empty()) return {};
    void* lib = dlopen(torch_cpu.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) return {};  // the handle stays open: torch never unloads
    void* parallel = dlsym(lib, "GOMP_parallel");
    void* thread_num = dlsym(lib, "omp_get_thread_num");
    void* num_threads = dlsym(lib, "omp_get_num_threads");
    Dl_info where[3];
    void* entries[3] = {parallel, thread_num, num_threads};
    for (int i = 0; i < 3; ++i)
        if (entries[i] == nullptr || dladdr(entries[i], &where[i]) == 0 || where[i].dli_fname == nullptr ||
            where[i].dli_fbase != where[0].dli_fbase)
            return {};  // no runtime, or its entry points from more than one library
    OpenMP o;
    o.parallel = reinterpret_cast<decltype(o.parallel)>(parallel);
    o.thread_num = reinterpret_cast<decltype(o.thread_num)>(thread_num);
    o.num_threads = reinterpret_cast<decltype(o.num_threads)>(num_threads);
    o.file = where[0].dli_fname;
    return o;
}
#endif

// Found once, at the first parallel call (torch is loaded before this module is).
const OpenMP& openmp() {
#ifdef QUENFOLD_TORCH_TEAM
    static const OpenMP found = torch_runtime();
#else
    static const OpenMP found;
#endif
    return found;
}

std::atomic<bool> team_allowed{true};

const OpenMP* team_runtime() {
    const OpenMP& omp = openmp();
    return omp.parallel && team_allowed.load(std::memory_order_relaxed) ? &omp : nullptr;
}

struct Team {
    const OpenMP* omp;
    Task task;
    void* context;
    int64_t parts;
};

void team_member(void* data) {
    const Team& team = *static_cast<const Team*>(data);
    const int64_t size = std::max(1, team.omp->num_threads());
    for (int64_t p = team.omp->thread_num(); p < team.parts; p += size) team.task(team.context, p);
}

}  // namespace

bool allow_team(bool allowed) { return team_allowed.exchange(allowed); }

bool looks_for_torch_team() {
#ifdef QUENFOLD_TORCH_TEAM
    return true;
#else
    return false;
#endif
}

std::string thread_team() {
    const OpenMP* omp = team_runtime();
    return omp != nullptr ? omp->file : std::string("threads");
}

int64_t entries_per_thread() {
    return team_runtime() ? int64_t{1} << 15 : int64_t{1} << 20;
}

void run_parts(int64_t parts, int threads, Task task, void* context) {
    const int64_t wanted = std::min<int64_t>(parts, threads);
    if (const OpenMP* omp = team_runtime()) {
        Team team{omp, task, context, parts};
        omp->parallel(team_member, &team, static_cast<unsigned>(wanted), 0);
        return;
    }
    std::vector<std::thread> workers;
    int64_t started = 1;
    auto share = [&](int64_t first) {
        for (int64_t p = first; p < parts; p += wanted) task(context, p);
    };
    try {
        for (; started < wanted; ++started) workers.emplace_back(share, started);
    } catch (...) {
        // No thread to be had: the caller's thread takes the shares left over.
    }
    share(0);
    for (int64_t first = started; first < wanted; ++first) share(first);
    for (auto& w : workers) w.join();
}

}  // namespace sievemask::native
