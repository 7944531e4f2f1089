// The bounded stop: the thread that repeats a stop to a main thread held in a library's wait and
// ends a stopped process by force once the stop's time is out, and what it runs then.
#include "py/bounded_stop.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "py/signals.hpp"

namespace kv::stop_signals {

namespace {

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The first stop signal noted (0 before), and when.
std::atomic<int> g_noted{0};
std::atomic<double> g_noted_at{0.0};
// Until when a clean-up with a bound of its own runs (ExtraTime).
std::atomic<double> g_extra_until{0.0};
// The main thread, while the program's handlers are in place, and how many library runs that take
// the stop as an interrupt it is inside; a repeat of the stop is due there.
std::atomic<bool> g_handlers_active{false};
pthread_t g_main_thread{};
std::atomic<int> g_main_interruptible{0};
std::atomic<bool> g_repeat_due{false};

struct ForcedEndActions {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> actions;
    std::uint64_t next_id = 1;
};

// Never destroyed: the thread that ends the process may use it while the process exits.
ForcedEndActions& forced_end_actions() {
    static auto* actions = new ForcedEndActions();
    return *actions;
}

std::vector<pid_t> children_of(pid_t pid) {
    namespace fs = std::filesystem;
    std::vector<pid_t> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && it != end; it.increment(ec)) {
        std::ifstream file(it->path() / "children");
        pid_t child = 0;
        while (file >> child) found.push_back(child);
    }
    return found;
}

// The pool library's resource tracker removes what the pools left behind once every holder of its
// pipe is gone; killed, it would leave that behind.
bool is_resource_tracker(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string command((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return command.find("multiprocessing.resource_tracker") != std::string::npos;
}

// Every process this one started, and theirs (a pool's workers are the children of its server):
// none outlives the process. A parent's children are read before it is killed, as they are
// handed to another parent once it is gone.
void kill_descendants() {
    std::vector<pid_t> pending = children_of(::getpid());
    while (!pending.empty()) {
        pid_t pid = pending.back();
        pending.pop_back();
        if (is_resource_tracker(pid)) continue;
        std::vector<pid_t> children = children_of(pid);
        ::kill(pid, SIGKILL);
        pending.insert(pending.end(), children.begin(), children.end());
    }
}

// Ends the process as stopped, from the bounded-stop thread: whatever the other threads are held
// in (a blocking call, the GIL), nothing here waits for them or calls Python.
[[noreturn]] void end_by_force() {
    int status = stopped_status(g_noted.load());
    ForcedEndActions& state = forced_end_actions();
    // Kept to the end: no action is registered or released any more.
    state.mutex.lock();
    for (auto it = state.actions.rbegin(); it != state.actions.rend(); ++it) {
        try {
            it->second();
        } catch (...) {
            // The next action is worth running all the same.
        }
    }
    kill_descendants();
    if (!has_answered()) {
        static constexpr char kNote[] =
            "Stopped: what was still running when the time for the stop ran out was ended.\n";
        static constexpr char kCutNote[] =
            "Stopped: the answer line was still being written when the time for the stop ran "
            "out; standard output holds only its beginning, without its line end.\n";
        bool cut = writing_answer();
        if (::write(STDERR_FILENO, cut ? kCutNote : kNote,
                    cut ? sizeof kCutNote - 1 : sizeof kNote - 1) < 0) {
            // Standard error gone: nothing more can reach it.
        }
    }
    _exit(status);
}

// The main thread, held in a library's wait after the stop's interrupt, gets the stop again: the
// signal ends the wait, and the handler raises once more (repeat_due).
void repeat_stop() {
    int signum = g_noted.load();
    if (!g_handlers_active.load() || g_main_interruptible.load() == 0) return;
    if (signum != SIGINT && signum != SIGTERM) return;
    g_repeat_due.store(true);
    ::pthread_kill(g_main_thread, signum);
}

void bound_the_stop() {
    double noted_at = g_noted_at.load();
    double next_repeat = noted_at + kStopRepeatSeconds;
    for (;;) {
        double now = steady_seconds();
        double deadline =
            std::max(noted_at + kStopCleanUpSeconds, g_extra_until.load()) + kStopGraceSeconds;
        if (now >= deadline) end_by_force();
        if (now >= next_repeat) {
            repeat_stop();
            next_repeat = now + kStopRepeatSeconds;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

void note_stop(int signum) {
    int none = 0;
    if (signum <= 0 || !g_noted.compare_exchange_strong(none, signum)) return;
    g_noted_at.store(steady_seconds());
    try {
        std::thread(bound_the_stop).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the stop goes the normal way only.
    }
}

void set_handlers_thread(bool active) {
    if (active) g_main_thread = ::pthread_self();
    g_handlers_active.store(active);
}

bool on_handlers_thread() {
    return g_handlers_active.load() && ::pthread_equal(::pthread_self(), g_main_thread);
}

void enter_interruptible() { ++g_main_interruptible; }
void leave_interruptible() { --g_main_interruptible; }

bool take_repeat() { return g_repeat_due.exchange(false); }

AtForcedEnd::AtForcedEnd(std::function<void()> action) {
    ForcedEndActions& state = forced_end_actions();
    std::lock_guard<std::mutex> lock(state.mutex);
    id_ = state.next_id++;
    state.actions.emplace_back(id_, std::move(action));
}

void AtForcedEnd::release() {
    if (id_ == 0) return;
    ForcedEndActions& state = forced_end_actions();
    std::lock_guard<std::mutex> lock(state.mutex);
    std::erase_if(state.actions, [this](const auto& entry) { return entry.first == id_; });
    id_ = 0;
}

AtForcedEnd::~AtForcedEnd() { release(); }

ExtraTime::ExtraTime(double seconds) : previous_(g_extra_until.load()) {
    g_extra_until.store(std::max(previous_, steady_seconds() + seconds));
}

ExtraTime::~ExtraTime() { g_extra_until.store(previous_); }

}  // namespace kv::stop_signals
