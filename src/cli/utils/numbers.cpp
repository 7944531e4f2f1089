// Rounding of run times to a few significant digits.
#include "cli/utils/numbers.hpp"

#include "py/imports.hpp"
#include "py/typing.hpp"

namespace kv::cli::utils::numbers {

py::object adjusted_round(py::object x, int sig) {
    py::object round = imports::builtins().attr("round");
    if (x.equal(py::int_(0))) return py::int_(0);
    py::object threshold = py::int_(10).attr("__pow__")(sig);
    if (x > threshold) return round(x, 0);
    py::object math = imports::math();
    // floor() of a NaN or infinite logarithm raises, as the caller expects for such values.
    int exponent =
        math.attr("floor")(math.attr("log10")(imports::builtins().attr("abs")(x))).cast<int>();
    return round(x, sig - exponent - 1);
}

void register_numbers(py::module_& m) {
    m.def(
        "adjusted_round", [](typing::Named<"float"> x, int sig) -> typing::Named<"float"> {
            return adjusted_round(x, sig);
        },
        "x"_a, "sig"_a = 2);
}

}  // namespace kv::cli::utils::numbers
