// The qualified copy of a model's tree that the rewrites before its own qualification share.
#include "cli/lineage/parse/internal.hpp"

namespace kv::cli::lineage::parse {

py::object EarlyQualification::copy() {
    if (made_) return copy_;
    made_ = true;
    changed_ = false;
    copy_ = py::none();
    try {
        copy_ = qualify_sql_item(tree_.attr("copy")(), schema_, dialect_)[0];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return copy_;
}

py::object EarlyQualification::current_copy() {
    if (changed_) made_ = false;
    return copy();
}

}  // namespace kv::cli::lineage::parse
