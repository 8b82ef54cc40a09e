// The library's entry points: trainings from memory, prediction, and the file
// formats as functions over plain data.
#include "swarmnet.h"

#include "device/runtime.h"
#include "version.h"

namespace swarmnet {

// Carries failures out as exceptions: the message goes to std::runtime_error, so what() returns
// it, and the number stays beside it in code. The two report functions forward to the global
// version report and the device layer, while the other entry points throw without reading their
// arguments.
Error::Error(const std::string& message, int code_) : std::runtime_error(message), code(code_) {}

namespace {
// Being [[noreturn]], it lets callers with a result type end without a return statement.
[[noreturn]] void not_yet(const char* what) {
    throw Error(std::string(what) + " is not available in this build yet", -101);
}
}  // namespace

Training train(const std::vector<int>&, const Samples&, const PsoParameters&, const TrainOptions&) {
    not_yet("swarmnet::train");
}
std::vector<float> predict(const Network&, const float*, long) { not_yet("swarmnet::predict"); }
float mean_squared_error(const Network&, const Samples&) { not_yet("swarmnet::mean_squared_error"); }
std::vector<int> read_layers(const std::string&) { not_yet("swarmnet::read_layers"); }
Samples read_samples(const std::string&, const std::function<void(const std::string&)>&) {
    not_yet("swarmnet::read_samples");
}
PsoParameters read_pso_parameters(const std::string&, const std::function<void(const std::string&)>&) {
    not_yet("swarmnet::read_pso_parameters");
}
Network load_network(const std::string&) { not_yet("swarmnet::load_network"); }
void save_network(const Network&, const std::string&) { not_yet("swarmnet::save_network"); }

// The leading :: is needed: an unqualified name would find this function and recurse without end.
std::string version_report() { return ::version_report(); }
std::string device_description() { return device::DeviceDescription(); }

}  // namespace swarmnet
