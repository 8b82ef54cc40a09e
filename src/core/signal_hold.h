// Replacing a file is the one step no signal may cut short: between
// hold_signals() and release_signals() every signal that would end the process
// (or run a handler) is only recorded, so that the temporary file beside the
// target is either renamed over it or removed before the signal takes effect.
#pragma once

// Records, instead of acting on, every signal that ends a process by default
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ, SIGXCPU, SIGALRM, the user and
// real-time signals, ...) unless it is ignored. A write past a file size limit
// then fails with EFBIG instead of ending the process. Holds of several threads
// nest: the signals are held until the last of them is released.
void hold_signals();

// Ends one hold_signals(). The last release puts back the actions the hold
// replaced, except where another action was installed meanwhile (which
// stays), then delivers each signal that arrived meanwhile again, once, in
// the order of first arrival, to the action it has now (the training's stop,
// a host's handler, or the end of the process, which then comes before this
// returns where this thread may take the signal), also after a failed save:
// the temporary file is gone by then, and a training goes on after a
// checkpoint it could not write. Only a SIGXFSZ is
// dropped when any save of the hold had a write fail for the file size limit
// (`file_too_large`, EFBIG): that signal came with the save's own failure,
// which the save reports as its error.
void release_signals(bool file_too_large);
