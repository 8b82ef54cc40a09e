// The lane code for avx2 (8 floats per vector).
#define LANE_NAMESPACE lanes_avx2
#define LANE_WIDTH 8
#include "device/lanes_impl.inc"
