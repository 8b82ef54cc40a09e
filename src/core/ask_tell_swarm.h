// The device side of the ask/tell swarm (swarmnet::Swarm, whose interface is
// in swarmnet.h and whose host side is ask_tell_swarm.cpp): the launch of
// every network on an input row of its own, a controller's step for P
// environments at once. Every network on every row is the training's own
// simulation (simulation_launch.h).
#pragma once

#include "simulation_launch.h"

// Launches network n of `networks` on input row n: `buffers.inputs` holds
// P x I scaled values (row n from n * I on) and `buffers.outputs` receives
// P x O (network n's from n * O on); the weights, layer sizes and output
// ranges are a simulation's. `layers` are the L sizes in host memory. The
// outputs are left on the device; a layer wider than kLocalWidestLayer is
// refused (status -29) before anything runs. `arranged_weights`, if not null,
// holds the same weights as launch_weights_arrangement arranges them, which the
// software device's lanes then read in place of copying them.
void launch_rows_simulation(int num_layers, const int* layers, int networks, const SimulationBuffers& buffers,
                            const float* arranged_weights);

// Arranges the `networks` networks' W weights at `weights` (device memory) for
// the software device's lanes into `arranged` (lanes::arranged_floats(networks,
// W) floats of device memory). On a GPU, whose kernels read the weights as
// they are, the launch does nothing.
void launch_weights_arrangement(int networks, int W, const float* weights, float* arranged);
