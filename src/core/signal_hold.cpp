// The signal recorder behind hold_signals(): it only records the signal, which
// is all a handler may safely do.
#include "signal_hold.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// Every signal whose default action ends the process and that comes from
// outside it; the faults of the process itself (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT, SIGTRAP, SIGSYS) are not held, nor SIGPIPE, which a write
// to a regular file never raises.
std::vector<int> signals_to_hold() {
    std::vector<int> held = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,  SIGALRM,
                             SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR, SIGSTKFLT};
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) held.push_back(s);
    return held;
}

// The signals that arrived while held: for each signal number the rank of its
// first arrival (1, 2, ...), 0 while it has not arrived. One entry per signal,
// as the kernel keeps a standard signal pending once: none is lost however
// many different ones arrive, and a signal that arrives twice (a real-time
// signal, which the kernel would queue) is delivered once.
std::atomic<int> g_arrival_rank[NSIG];
std::atomic<int> g_arrivals{0};
static_assert(std::atomic<int>::is_always_lock_free, "the recorder needs lock-free counters");

void on_held_signal(int signal_number) {
    if (signal_number <= 0 || signal_number >= NSIG || g_arrival_rank[signal_number].load() != 0) return;
    int none = 0;
    g_arrival_rank[signal_number].compare_exchange_strong(none, g_arrivals.fetch_add(1) + 1);
}

bool is_recorder(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == on_held_signal;
}

bool is_ignored(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

struct HeldAction {
    int signal_number;
    struct sigaction previous;
};
std::vector<HeldAction> g_held_actions;

// Gives `held` its previous action back, only while the recorder is still in
// place: an action that another thread installed during the hold (a host
// program setting its own handler) stays. sigaction cannot compare and swap,
// so the action is read first and then exchanged; should the exchange show
// that another action went in between the two calls, that one is put back.
// What remains is the moment between the exchange and that second call: a
// signal arriving then takes the action the hold found, and an action a third
// call installs within it is lost.
void put_back(const HeldAction& held) {
    struct sigaction current {};
    if (sigaction(held.signal_number, nullptr, &current) != 0 || !is_recorder(current)) return;
    struct sigaction replaced {};
    if (sigaction(held.signal_number, &held.previous, &replaced) != 0) return;
    if (!is_recorder(replaced)) sigaction(held.signal_number, &replaced, nullptr);
}

// Delivers a held signal again, to whichever action it has now (also a
// handler installed during the hold, which then gets what arrived before it).
// A signal that ends the process by default, and that this thread may take,
// is raised on this thread: it ends the process here, before the save
// returns, so that the caller does nothing after a save the signal should
// have ended. Any other goes to the process, as a signal from outside does,
// so that a host which takes signals on a thread of its own (blocking them
// elsewhere) still takes it there.
void deliver_again(int signal_number) {
    struct sigaction current {};
    sigset_t blocked;
    sigemptyset(&blocked);
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    const bool ends_process = sigaction(signal_number, nullptr, &current) == 0 &&
                              (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
    if (ends_process && sigismember(&blocked, signal_number) == 0) {
        raise(signal_number);
    } else {
        kill(getpid(), signal_number);
    }
}

}  // namespace

// Saves in several threads at once (trainings in threads of their own) share
// one hold: the first to begin installs the recorder, the last to end puts
// the actions back and delivers what arrived; a SIGXFSZ is dropped when the
// write of any of them failed for the file size limit.
std::mutex g_hold_mutex;
int g_hold_depth = 0;
bool g_hold_file_too_large = false;

void hold_signals() {
    std::lock_guard<std::mutex> lock(g_hold_mutex);
    if (g_hold_depth++ > 0) return;
    g_hold_file_too_large = false;
    g_held_actions.clear();
    struct sigaction record {};
    record.sa_handler = on_held_signal;
    sigfillset(&record.sa_mask);  // one record at a time, whichever thread takes it
    record.sa_flags = SA_RESTART;  // the writes and syncs of the save carry on
    for (int signal_number : signals_to_hold()) {
        struct sigaction found {};
        if (sigaction(signal_number, nullptr, &found) != 0 || is_ignored(found)) continue;  // ignored stays ignored
        // The action exchanged out is the one put back: one that another
        // thread installs between the two calls is not lost.
        HeldAction held{signal_number, {}};
        if (sigaction(signal_number, &record, &held.previous) != 0) continue;
        if (is_ignored(held.previous)) {
            sigaction(signal_number, &held.previous, nullptr);
            continue;
        }
        g_held_actions.push_back(held);
    }
}

void release_signals(bool file_too_large) {
    std::vector<std::pair<int, int>> arrived;  // (rank of arrival, signal number)
    {
        std::lock_guard<std::mutex> lock(g_hold_mutex);
        g_hold_file_too_large = g_hold_file_too_large || file_too_large;
        if (g_hold_depth == 0 || --g_hold_depth > 0) return;
        for (const HeldAction& held : g_held_actions) put_back(held);
        g_held_actions.clear();
        // Taken once every action is back: nothing is recorded after this.
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
            const int rank = g_arrival_rank[signal_number].exchange(0);
            if (rank == 0 || (signal_number == SIGXFSZ && g_hold_file_too_large)) continue;
            arrived.emplace_back(rank, signal_number);
        }
        g_arrivals.store(0);
    }
    std::sort(arrived.begin(), arrived.end());
    for (const auto& signal : arrived) deliver_again(signal.second);
}
