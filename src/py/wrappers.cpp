// Function objects that wrapper factories hand back.
#include "py/wrappers.hpp"

#include "py/imports.hpp"

namespace kv::wrappers {

namespace {

// Holds the C++ callable; register_wrapper_class exposes it as _FunctionWrapper with dynamic
// attributes, so update_wrapper can set __name__, __doc__ and __wrapped__ on each instance.
struct FunctionWrapper {
    Call call;
};

}  // namespace

py::object make(Call call, py::object inner) {
    // The cast works only once register_wrapper_class has registered the class.
    py::object wrapper = py::cast(FunctionWrapper{std::move(call)});
    if (!inner.is_none()) imports::module("functools").attr("update_wrapper")(wrapper, inner);
    return wrapper;
}

py::object call_then_undo(const py::object& func, const py::args& args, const py::kwargs& kwargs,
                          const std::function<void()>& undo) {
    py::object result;
    try {
        result = func(*args, **kwargs);
    } catch (...) {
        // The undo happens before the call's exception propagates.
        undo();
        throw;
    }
    // The undo happens after the result is taken, so the caller never sees a result with the undo
    // still pending.
    undo();
    return result;
}

void register_wrapper_class(py::module_& m) {
    py::class_<FunctionWrapper>(m, "_FunctionWrapper", py::dynamic_attr())
        .def("__call__",
             [](const FunctionWrapper& w, py::args args, py::kwargs kwargs) {
                 return w.call(std::move(args), std::move(kwargs));
             })
        // Looked up through a class, the wrapper binds to the instance like a plain function.
        .def(
            "__get__",
            [](py::object self, py::object instance, py::object) -> py::object {
                // Looked up on the class itself, the wrapper comes back unbound, as a plain
                // function does.
                if (instance.is_none()) return self;
                return imports::module("types").attr("MethodType")(self, instance);
            },
            "instance"_a, "owner"_a = py::none());
}

}  // namespace kv::wrappers
