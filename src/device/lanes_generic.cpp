// The lane code for generic (4 floats per vector).
#define LANE_NAMESPACE lanes_generic
#define LANE_WIDTH 4
#include "device/lanes_impl.inc"
