// Names that qualification reads wrongly: output items that the SQL leaves unnamed, which the
// library names after what they hold, and the names of named arguments, of struct fields and
// the variables of list comprehensions, which it reads as columns.
#include <initializer_list>
#include <string>
#include <vector>

#include "cli/lineage/parse/internal.hpp"

namespace kv::cli::lineage::parse {

// Follows `this` through Paren nodes and through Subquery nodes that have no alias, so that
// `((SELECT 1))` yields the Select itself. An aliased subquery stops the loop, because its alias
// names it.
py::object unparenthesised(py::object query) {
    while (py::isinstance(query, exp().attr("Paren")) ||
           (py::isinstance(query, exp().attr("Subquery")) && str_of(query.attr("alias")).empty()))
        query = query.attr("this");
    return query;
}

// After unwrapping, a Column, Dot or Star already gives its output a name of its own, so it needs
// no alias.
bool keeps_its_name(py::object item) {
    item = unparenthesised(item);
    for (const char* cls : {"Column", "Dot", "Star"})
        if (py::isinstance(item, exp().attr(cls))) return true;
    return false;
}

// Walks the query with an explicit stack. It pushes both sides of each Union and edits only Select
// nodes, skipping anything else.
void name_unaliased_items(py::object tree) {
    std::vector<py::object> queries{unparenthesised(tree)};
    py::object alias_cls = exp().attr("Alias");
    while (!queries.empty()) {
        py::object query = queries.back();
        queries.pop_back();
        if (py::isinstance(query, exp().attr("Union"))) {
            queries.push_back(unparenthesised(query.attr("this")));
            queries.push_back(unparenthesised(query.attr("expression")));
            continue;
        }
        if (!py::isinstance(query, exp().attr("Select"))) continue;
        py::list items(query.attr("expressions"));
        bool renamed = false;
        // The index counts every item, including skipped ones. If the third item is `a + 1`, it
        // gets the alias `_col_2`. Items that are aliased, keep their name or have an empty
        // output_name stay as they are.
        for (std::size_t i = 0; i < items.size(); ++i) {
            py::object item = items[i];
            if (py::isinstance(item, alias_cls) || keeps_its_name(item) ||
                str_of(item.attr("output_name")).empty())
                continue;
            items[i] = alias_cls("this"_a = item, "alias"_a = exp().attr("Identifier")(
                                                      "this"_a = "_col_" + std::to_string(i)));
            renamed = true;
        }
        // The list is handed back through set only when at least one item was wrapped.
        if (renamed) query.attr("set")("expressions", items);
    }
}

// Only arguments whose parent is a Func are touched. An unqualified Column wrapping an Identifier
// is swapped for a copy of that Identifier, so it is no longer read as a column. A name with a
// table is left as it is.
void name_named_arguments(const std::vector<py::object>& named_arguments) {
    for (const auto& argument : named_arguments) {
        if (!py::isinstance(argument.attr("parent"), exp().attr("Func"))) continue;
        py::object name = argument.attr("this");
        if (py::isinstance(name, exp().attr("Column")) && str_of(name.attr("table")).empty() &&
            py::isinstance(arg(name, "this"), exp().attr("Identifier")))
            argument.attr("set")("this", arg(name, "this").attr("copy")());
    }
}

void name_struct_keys(const std::vector<py::object>& structs) {
    for (const auto& literal : structs) {
        for (auto entry : literal.attr("expressions")) {
            // Only Slice entries (key and value) carry a key. An unqualified column key becomes a
            // copy of its Identifier, as with named arguments.
            if (!py::isinstance(entry, exp().attr("Slice"))) continue;
            py::object key = entry.attr("this");
            if (py::isinstance(key, exp().attr("Column")) && str_of(key.attr("table")).empty() &&
                py::isinstance(arg(key, "this"), exp().attr("Identifier")))
                entry.attr("set")("this", arg(key, "this").attr("copy")());
        }
    }
}

void unread_comprehension_variables(const std::vector<py::object>& comprehensions) {
    py::object column_cls = exp().attr("Column");
    py::object identifier_cls = exp().attr("Identifier");
    for (const auto& comprehension : comprehensions) {
        py::object variable = arg(comprehension, "expression");
        // A qualified variable, or one not holding an Identifier, skips the whole comprehension.
        // An unqualified one is replaced by a copy of its Identifier.
        if (py::isinstance(variable, column_cls)) {
            if (!str_of(variable.attr("table")).empty() ||
                !py::isinstance(arg(variable, "this"), identifier_cls))
                continue;
            variable = arg(variable, "this");
            comprehension.attr("set")("expression", variable.attr("copy")());
        }
        if (!py::isinstance(variable, identifier_cls)) continue;
        std::string name = str_of(variable.attr("name"));
        // The list it runs over is read outside the variable's reach.
        for (const char* part : {"this", "condition"}) {
            py::object within = arg(comprehension, part);
            if (within.is_none()) continue;
            // A part that is itself a matching column is swapped on the comprehension through set.
            if (py::isinstance(within, column_cls)) {
                if (str_of(within.attr("table")).empty() && str_of(within.attr("name")) == name)
                    comprehension.attr("set")(part, variable.attr("copy")());
                continue;
            }
            // The matches are gathered into a list first, so every replacement happens after the
            // search has finished.
            for (auto column : py::list(within.attr("find_all")(column_cls)))
                if (str_of(column.attr("table")).empty() && str_of(column.attr("name")) == name)
                    column.attr("replace")(variable.attr("copy")());
        }
    }
}

}  // namespace kv::cli::lineage::parse
