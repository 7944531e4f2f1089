// How deep a model's SQL nests, as the record of SQL nested deeper than the analysis can follow
// names it.
#include <algorithm>
#include <string>

#include "cli/lineage/parse/internal.hpp"

namespace kv::cli::lineage::parse {

namespace {

// How deep the model's SQL nests: the depth of its tree, or, where it has none, the deepest
// nesting of brackets among the tokens of its text (zero when it cannot be tokenized).
std::size_t nesting_depth(py::handle tree, const std::string& text, const std::string& dialect) {
    std::size_t deepest = 0;
    if (!tree.is_none()) {
        walk_nodes(tree, [&](PyObject*, std::size_t depth) { deepest = std::max(deepest, depth); });
        return deepest;
    }
    try {
        BracketTokens brackets = bracket_tokens(true);
        std::size_t depth = 0;
        for (auto token : dialect_of(dialect).attr("tokenize")(text)) {
            py::object type = token.attr("token_type");
            if (brackets.opening.contains(type))
                deepest = std::max(deepest, ++depth);
            else if (brackets.closing.contains(type) && depth > 0)
                --depth;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return deepest;
}

}  // namespace

std::string too_deep(py::handle tree, const std::string& text, const std::string& dialect) {
    return "The model's SQL nests expressions " +
           std::to_string(nesting_depth(tree, text, dialect)) +
           " levels deep, deeper than the analysis can follow";
}

}  // namespace kv::cli::lineage::parse
