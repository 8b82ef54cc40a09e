// The host move in lanes for avx512 (16 32-bit values per vector).
#define MOVE_NAMESPACE swarm_move_avx512
#define MOVE_WIDTH 16
#include "swarm_move_lanes.inc"
