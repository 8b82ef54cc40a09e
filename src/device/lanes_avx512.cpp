// The lane code for avx512 (16 floats per vector).
#define LANE_NAMESPACE lanes_avx512
#define LANE_WIDTH 16
#include "device/lanes_impl.inc"
