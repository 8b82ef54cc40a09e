// The signal handlers behind training_stop_signal() and hold_signals(): they
// only record the signal (and restore the default actions), which is all a
// handler may safely do.
#include "interrupt.h"

#include <signal.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

const int kStopSignals[] = {SIGINT, SIGTERM};
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");

// Gives `action` to every stop signal, except one this process inherited as
// ignored (nohup, a background job of a script): that one stays ignored.
void set_unless_ignored(const struct sigaction& action) {
    for (int signal_number : kStopSignals) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaction(signal_number, &action, nullptr);
    }
}

// Puts back the default action of every signal whose handler is ours.
void default_actions() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    set_unless_ignored(action);
}

void on_stop_signal(int signal_number) {
    default_actions();
    int none = 0;
    g_stop_signal.compare_exchange_strong(none, signal_number);
}

// ---- held signals -----------------------------------------------------------------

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

// The signals that arrived while held, in their order of arrival; later ones
// beyond the log are dropped (the first ones already decide how the process
// ends).
constexpr int kHeldLog = 16;
std::atomic<int> g_held_log[kHeldLog];
std::atomic<int> g_held_count{0};

struct HeldAction {
    int signal_number;
    struct sigaction previous;
};
std::vector<HeldAction> g_held_actions;

void on_held_signal(int signal_number) {
    const int slot = g_held_count.fetch_add(1);
    if (slot < kHeldLog) g_held_log[slot].store(signal_number);
}

}  // namespace

void install_training_interrupt() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Both signals are held off while the handler runs, so a second one is
    // taken by the default action only after the first has been recorded.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    action.sa_flags = SA_RESTART;  // reads, writes and waits carry on as before
    set_unless_ignored(action);
}

int training_stop_signal() { return g_stop_signal.load(std::memory_order_relaxed); }

void ignore_stop_signals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    set_unless_ignored(ignore);
}

// Saves in several threads at once (trainings in threads of their own) share
// one hold: the first to begin installs the recorder, the last to end puts
// the actions back and raises what arrived, and what any of them asked to be
// delivered is delivered.
std::mutex g_hold_mutex;
int g_hold_depth = 0;
bool g_hold_delivers = false;

void hold_signals() {
    std::lock_guard<std::mutex> lock(g_hold_mutex);
    if (g_hold_depth++ > 0) return;
    g_hold_delivers = false;
    g_held_count.store(0);
    g_held_actions.clear();
    struct sigaction record {};
    record.sa_handler = on_held_signal;
    sigfillset(&record.sa_mask);  // one record at a time, whichever thread takes it
    record.sa_flags = SA_RESTART;  // the writes and syncs of the save carry on
    for (int signal_number : signals_to_hold()) {
        HeldAction held{signal_number, {}};
        if (sigaction(signal_number, nullptr, &held.previous) != 0) continue;
        if (held.previous.sa_handler == SIG_IGN) continue;  // ignored stays ignored
        if (sigaction(signal_number, &record, nullptr) == 0) g_held_actions.push_back(held);
    }
}

void release_signals(bool deliver) {
    int arrived = 0;
    {
        std::lock_guard<std::mutex> lock(g_hold_mutex);
        g_hold_delivers = g_hold_delivers || deliver;
        if (g_hold_depth == 0 || --g_hold_depth > 0) return;
        for (const HeldAction& held : g_held_actions) sigaction(held.signal_number, &held.previous, nullptr);
        g_held_actions.clear();
        arrived = g_held_count.exchange(0);
        if (!g_hold_delivers) return;
    }
    // raise() runs the action on this thread before it returns: a handler
    // runs now, a default action ends the process here.
    for (int slot = 0; slot < arrived && slot < kHeldLog; ++slot) raise(g_held_log[slot].load());
}
