// Stopping a training from outside. While the handlers are installed, the
// first SIGINT (Ctrl-C) or SIGTERM asks the running training to stop at the end
// of its current pass, so that the run can save what it has trained; it also
// puts back the default actions, so that a second signal ends the process at
// once.
#pragma once

// Installs the handlers of SIGINT and SIGTERM, except for a signal that this
// process inherited as ignored (the train mode only: the other modes keep the
// default actions).
void install_training_interrupt();

// The signal that asked the training to stop, or 0 while none has.
int training_stop_signal();

// For a training that has ended by its terminating condition: SIGINT and
// SIGTERM have nothing left to stop, and are ignored from here on (also when
// one already arrived after the last pass and put the default actions back),
// so that neither turns the finished run into an interrupted one nor ends it
// between the save of its network and the removal of its checkpoint.
void ignore_stop_signals();
