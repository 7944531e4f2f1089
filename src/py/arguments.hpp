// Arguments of the Python interface that the C++ core converts itself (to a C++ number, a parsed
// version): a value the conversion cannot take is refused naming the function, the argument and
// what it takes, as Python's own functions refuse theirs, instead of the converter's message,
// which names none of them ("Unable to cast Python instance of type <class 'int'> to C++ type").
#pragma once

#include <limits>
#include <string>

#include "py/common.hpp"

namespace kv::arguments {

// An argument of a function of the interface, for its refusal.
struct Argument {
    const char* function;
    const char* name;
};

// Raises `type` (TypeError unless said otherwise): "<function>() argument '<name>' must be
// <takes>, not <value>", the value shown by its type's name, or by its repr for a value of the
// right type that is refused all the same (an integer out of range).
[[noreturn]] void refuse(const Argument& argument, const std::string& takes, py::handle value,
                         py::handle type = PyExc_TypeError);

// The integer limits of a conversion, as the refusal says them: "an integer from <lowest> to
// <highest>", those of a C++ long long by default.
std::string integer_range(long long lowest = std::numeric_limits<long long>::min(),
                          long long highest = std::numeric_limits<long long>::max());

// Whether `value` is an int (a bool counts) that a C++ long long cannot hold, where the core
// converts an int argument to one and takes other types as they come.
bool beyond_integer(py::handle value);

}  // namespace kv::arguments
