// Chooses the host move's lane code: the instruction set the simulation's
// lanes run (lanes::chosen_variant), so one binary serves every x86-64.
#include "swarm_move.h"

#include "device/lanes.h"

namespace swarm_move_generic { void move_pieces(const MovePieces& task); }
namespace swarm_move_avx2 { void move_pieces(const MovePieces& task); }
namespace swarm_move_avx512 { void move_pieces(const MovePieces& task); }

namespace {

struct MoveVariant {
    int lanes;  // 32-bit values per vector
    void (*move_pieces)(const MovePieces& task);
};

MoveVariant chosen_move() {
    const int bits = lanes::chosen_variant().vector_bits;
    if (bits >= 512) return {16, swarm_move_avx512::move_pieces};
    if (bits >= 256) return {8, swarm_move_avx2::move_pieces};
    return {4, swarm_move_generic::move_pieces};
}

const MoveVariant& move_variant() {
    static const MoveVariant chosen = chosen_move();
    return chosen;
}

}  // namespace

void move_pieces(const MovePieces& task) { move_variant().move_pieces(task); }

int move_group_pieces(long pieces, int workers) {
    const long even_share = pieces / (2L * (workers > 0 ? workers : 1));
    const int lanes = move_variant().lanes;
    return even_share >= lanes ? lanes : even_share > 1 ? static_cast<int>(even_share) : 1;
}
