// The swarm's settings and terminating conditions, as the PSO parameters file
// gives them: a public header of its own, so that swarmnet.h (and a program
// built against the installed library) needs none of the swarm's internals.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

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
    // Optional "Threads" key: the software device runs a training's work (the
    // command line's train and timings modes, and swarmnet::train unless its
    // options give a count) on this many threads, from 1 to 1024, its own
    // included, instead of one per core the process may run on. No result
    // depends on it, so a checkpoint's fingerprint leaves it out.
    bool threadsGiven;
    int threads;  // 0 unless given
    // Optional "Alpha" key: the weight penalty. The fitness the swarm
    // minimises is the mean squared error plus alpha times the sum of the
    // squares of a network's connection weights (its biases left out) over
    // the samples (scikit-learn's MLP's L2 term in the error's units); the
    // errors reported stay the errors. 0, no penalty, unless given.
    bool alphaGiven;
    float alpha;
    // Optional "Validation samples: FILE" and "Patience: MOVES" keys of the
    // command line: held-out samples (a samples file of the training samples'
    // shape, a path taken as written) on which the training checks the
    // swarm's best network whenever it changes, keeping the one of the least
    // held-out error; with a patience, the training ends when no check has
    // lowered that error for MOVES moves. swarmnet::train takes its held-out
    // samples and patience from TrainOptions instead.
    bool validationGiven;
    char validation[4096];  // NUL-terminated; empty without the key
    bool patienceGiven;
    int patience;  // 0 unless given

    PsoParameters();
    // Defaults, then the keys found in the PSO parameters file `fileName`. The
    // lines the reading passes over are warned about through `warn` (the text
    // after "Warning: "), or warning() when it is empty.
    explicit PsoParameters(std::string fileName,
                           const std::function<void(const std::string&)>& warn = {});

    // The report of the settings on standard output, a line for each row of
    // the keys' table that has one (pso_keys()).
    void PrintInfo();
    // The checkpoint file, empty when the "Checkpoint" key is not given.
    std::string checkpointFile() const { return checkpointGiven ? std::string(checkpoint) : std::string(); }

private:
    void SetDefaults();
};

// How a key's value is read, and what the reader does with a value it cannot use.
enum class PsoKeyValue {
    Number,         // a number, always taken; a missing one or a word keeps the field's value
    CheckedNumber,  // a number the key's check may refuse; a refused or missing one is ignored
    Text,           // the rest of the line without the blanks around it; a missing one is ignored
};

// One key of the PSO parameters file. The reader, its warnings (the list of
// keys and the likely spelling of a misspelt one) and the report (PrintInfo)
// follow the table of these (pso_keys()), which the Python binding hands to
// the estimators and their tests, and a test holds the reference's table of
// keys to it: a new key is one new row.
struct PsoKey {
    const char* name;   // as the file writes it, before the colon
    const char* field;  // the member of PsoParameters it sets
    PsoKeyValue value;
    // What the key takes, as its warnings word it: "the value of \"Seed\" is not
    // a whole number from 0 to 4294967295: ...".
    const char* wanted;
    // Iterations, Time and MSE end a training: the first of them a file names
    // drops the defaults of the other two.
    bool terminating;
    // The field as a number: the value a Number key keeps when its own value is
    // missing, and the default the front ends show. Null for a key without
    // one ("Seed", unset by default, and the text of "Checkpoint").
    double (*number)(const PsoParameters&);
    // Sets the field from a number and returns true, or refuses the number
    // (a CheckedNumber key; a missing value comes as a NaN) and returns false.
    bool (*take)(PsoParameters&, double);
    // Sets the field from the text of a Text key.
    void (*take_text)(PsoParameters&, const std::string&);
    // Whether the file gave the key; null for keys whose field says nothing of it.
    bool (*given)(const PsoParameters&);
    // The report: the line of PrintInfo's report that shows the key (1 for the
    // first line after the heading, 0 for none), its part of that line with
    // "{}" where the value goes (keys on one line follow each other in the
    // table's order), whether only a given key is shown, and how its value is
    // written.
    int report_line;
    const char* report;
    bool reported_only_when_given;
    void (*show)(std::ostream&, const PsoParameters&);
    // The parameter of the Python estimators that sets the key, or null.
    const char* python;
};

// Every key of the PSO parameters file, in the order each line is tested
// against them (warnings about one line come in this order).
const std::vector<PsoKey>& pso_keys();
