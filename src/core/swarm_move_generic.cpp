// The host move in lanes for generic (4 32-bit values per vector).
#define MOVE_NAMESPACE swarm_move_generic
#define MOVE_WIDTH 4
#include "swarm_move_lanes.inc"
