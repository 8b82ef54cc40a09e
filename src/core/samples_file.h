// The training samples file: a reader that converts its numbers over large
// reads of the file (several threads at once on a large file), and the plain
// stream reader whose meaning it keeps word for word.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What a samples file holds: the range (lower, upper) of each input and each
// output, and the samples, sample-major, inputs as written (not yet scaled).
struct TrainingSamples {
    std::vector<float> in_ranges;   // 2 x I
    std::vector<float> out_ranges;  // 2 x O
    std::vector<float> inputs;      // S x I
    std::vector<float> targets;     // S x O
};

// Where a reader's warnings go (the text after "Warning: "); empty: warning().
using SamplesWarn = std::function<void(const std::string&)>;

// Reads the samples file `fileName` for a network of `num_in` inputs and
// `num_out` outputs, which the header must give; with -1 for both, for the
// sizes the header gives (at least 1 each). Every refusal (the header, a range,
// a sample cut short, no sample) throws through error() with the file's name;
// text after the last complete sample ends the samples with a warning that
// quotes it. Nothing is sized from the header: the ranges and samples grow as
// the file provides them.
TrainingSamples read_training_samples(const std::string& fileName, int num_in, int num_out,
                                      const SamplesWarn& warn = {});

// Reads the samples file as read_training_samples does (the same refusals and
// the same warning) but keeps no sample: returns the ranges alone, and the
// number of samples in `samples`. One read's worth of text is all it holds.
TrainingSamples count_training_samples(const std::string& fileName, int num_in, int num_out,
                                       int64_t& samples, const SamplesWarn& warn = {});

// Receives samples in file order: `count` whole samples from sample `first`
// on (counted from 0), sample-major, inputs as written.
using SampleRun = std::function<void(int64_t first, const float* inputs, const float* targets,
                                     int64_t count)>;

// Reads the samples file as read_training_samples does, but hands the
// complete samples of each read to `take` and keeps none of them, so that it
// holds one read's worth of text and values at most; returns the ranges, and
// the number of samples in `samples`. The refusals are read_training_samples';
// the warning about text after the samples is left to count_training_samples,
// which has given it. `progress_name` names the file on the progress line.
TrainingSamples stream_training_samples(const std::string& fileName, int num_in, int num_out,
                                        const SampleRun& take, const std::string& progress_name,
                                        int64_t& samples);

// The same file read through stream extraction alone, one word at a time: the
// meaning read_training_samples keeps (the same values, warnings and errors),
// and what it falls back to for a word its own conversion does not take.
TrainingSamples read_training_samples_by_stream(const std::string& fileName, int num_in,
                                                int num_out, const SamplesWarn& warn = {});

// ---- converting a stretch of text ---------------------------------------------

// The floats of a stretch of text, in order, up to the first word that stream
// extraction of a float would refuse.
struct ParsedFloats {
    std::vector<float> values;
    int64_t failed_at = -1;     // offset of that word in the stretch; -1: none
    bool out_of_range = false;  // that word is a number beyond the range of a float
};

// Converts the white-space separated words of [begin, end) as stream
// extraction of a float reads them: `1-2` is 1 then -2, `1e5e3` is 1e5 then a
// refused `e3`, `inf` and `0x1p3`'s `x1p3` are refused, a leading + is taken.
// Both ends must lie at word boundaries (white space, or the file's ends): a
// piece of a file cut anywhere else would read other words than the file.
// A run of 16 MiB or more without white space is refused at its start, as
// text that is not a number (the reader never holds such a run whole).
// Appends to out.values; stops at the first refused word.
void parse_floats(const char* begin, const char* end, ParsedFloats& out);

// Why the range of input (or output) `number` (from 1), from `lo` to `hi`,
// cannot be used, or "" when it can. Scaling computes twice the distance from
// `lo` in float, and the output mapping the width: a range wider than that
// leaves the float's range, so every scaled input or output would be infinite
// or NaN and the network would answer NaN to finite inputs.
std::string range_too_wide(bool input, int number, float lo, float hi);
// The same for the first such range of all the (lower, upper) pairs, inputs first.
std::string first_range_too_wide(const std::vector<float>& in_ranges, const std::vector<float>& out_ranges);
// What a reader of the ranges tells the user to do about one too wide.
constexpr const char* kNarrowerRange = "; give a narrower range, or the values in smaller units";
