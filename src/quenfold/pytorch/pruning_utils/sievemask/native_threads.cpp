// The threads of the native path. torch runs its parallel operations on an OpenMP team;
// when the process has loaded GNU OpenMP's runtime (as torch's builds do), the native
// kernels run on that same team through its entry point for `#pragma omp parallel`, so
// torch's threads, which wait for work after each of its operations, take the shares at
// once instead of competing with threads of our own for the cores. Otherwise the shares
// go to threads started here.
#include "native.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace sievemask::native {

namespace {

struct OpenMP {
    void (*parallel)(void (*)(void*), void*, unsigned, unsigned) = nullptr;
    int (*thread_num)() = nullptr;
    int (*num_threads)() = nullptr;
};

// The runtime only if it is already loaded: loading one of our own would start a second
// team.
const OpenMP& openmp() {
    static const OpenMP found = [] {
        OpenMP o;
        void* lib = dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD);
        if (lib == nullptr) return o;
        o.parallel = reinterpret_cast<decltype(o.parallel)>(dlsym(lib, "GOMP_parallel"));
        o.thread_num = reinterpret_cast<decltype(o.thread_num)>(dlsym(lib, "omp_get_thread_num"));
        o.num_threads = reinterpret_cast<decltype(o.num_threads)>(dlsym(lib, "omp_get_num_threads"));
        if (!o.parallel || !o.thread_num || !o.num_threads) o = OpenMP{};
        return o;  // the handle stays open: the runtime stays as long as torch does
    }();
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
