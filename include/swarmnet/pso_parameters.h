// The swarm's settings and terminating conditions, as the PSO parameters file
// gives them: a public header of its own, so that swarmnet.h (and a program
// built against the installed library) needs none of the swarm's internals.
#pragma once

#include <functional>
#include <string>

struct PsoParameters {
    int populationSize;
    int nDimensions;  // set by whoever builds a swarm; neither constructor sets it
    float lowerLimit;
    float upperLimit;
    float phiP;
    float phiG;
    float omega;
    float maxSpeed;
    int iterations;   // terminating condition: number of moves; 0 means none
    float maxFitness; // terminating condition: best MSE at or below this; 0 means none
    float time;       // terminating condition: processor seconds; 0 means none
    // Optional "Seed" key: when given, the population reseeds the generator with
    // it right after reading the file, so runs with a move or error limit repeat.
    bool seedGiven;
    unsigned seed;
    // Optional "Max speed" key: a positive limit used as given. Without it the
    // limit is `maxSpeed` truncated to a whole number (2 by default).
    bool maxSpeedGiven;
    // Optional "Neighbours" key: each particle follows the best personal best
    // among itself and the `neighbours` particles on each side of it on a ring
    // of particle indices; 0 means the swarm's best.
    bool neighboursGiven;
    int neighbours;
    // Optional "Checkpoint: FILE" and "Checkpoint every: SECONDS" keys: while
    // training, the whole state is written to FILE (a path taken as written)
    // after a pass that ends at least
    // SECONDS of wall-clock time after the last checkpoint, and a training
    // whose FILE exists resumes from it. Kept as characters, so that the
    // structure stays plain bytes that an MPI job sends as they are; room for
    // the longest path the system takes (a file's line holds at most 99).
    bool checkpointGiven;
    char checkpoint[4096];  // NUL-terminated; empty without the key
    bool checkpointEveryGiven;
    float checkpointEvery;  // seconds, 60 unless given

    PsoParameters();
    // Defaults, then the keys found in the PSO parameters file `fileName`. The
    // lines the reading passes over are warned about through `warn` (the text
    // after "Warning: "), or warning() when it is empty.
    explicit PsoParameters(std::string fileName,
                           const std::function<void(const std::string&)>& warn = {});

    void PrintInfo();
    // The checkpoint file, empty when the "Checkpoint" key is not given.
    std::string checkpointFile() const { return checkpointGiven ? std::string(checkpoint) : std::string(); }

private:
    bool ParseLine(std::string line, std::string paramName, double& result);
    void SetDefaults();
};
