// The signal handler behind training_stop_signal(): it only records the signal
// (and restores the default actions), which is all a handler may safely do.
#include "stop_signal.h"

#include <signal.h>

#include <atomic>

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
