// The host move in lanes for avx2 (8 32-bit values per vector).
#define MOVE_NAMESPACE swarm_move_avx2
#define MOVE_WIDTH 8
#include "swarm_move_lanes.inc"
