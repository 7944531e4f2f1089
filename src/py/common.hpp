// The one include every source file starts from: pybind11 and the namespace aliases used across
// the tree.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;
using namespace pybind11::literals;
