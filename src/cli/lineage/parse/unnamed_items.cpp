// Names that qualification reads wrongly: output items that the SQL leaves unnamed, which the
// library names after what they hold, and the names of named arguments and of struct fields, which
// it reads as columns.
#include <initializer_list>
#include <string>
#include <vector>

#include "cli/lineage/parse/internal.hpp"

namespace kv::cli::lineage::parse {

py::object unparenthesised(py::object query) {
    while (py::isinstance(query, exp().attr("Paren")) ||
           (py::isinstance(query, exp().attr("Subquery")) && str_of(query.attr("alias")).empty()))
        query = query.attr("this");
    return query;
}

bool keeps_its_name(py::object item) {
    item = unparenthesised(item);
    for (const char* cls : {"Column", "Dot", "Star"})
        if (py::isinstance(item, exp().attr(cls))) return true;
    return false;
}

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
        for (std::size_t i = 0; i < items.size(); ++i) {
            py::object item = items[i];
            if (py::isinstance(item, alias_cls) || keeps_its_name(item) ||
                str_of(item.attr("output_name")).empty())
                continue;
            items[i] = alias_cls("this"_a = item, "alias"_a = exp().attr("Identifier")(
                                                      "this"_a = "_col_" + std::to_string(i)));
            renamed = true;
        }
        if (renamed) query.attr("set")("expressions", items);
    }
}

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
            if (!py::isinstance(entry, exp().attr("Slice"))) continue;
            py::object key = entry.attr("this");
            if (py::isinstance(key, exp().attr("Column")) && str_of(key.attr("table")).empty() &&
                py::isinstance(arg(key, "this"), exp().attr("Identifier")))
                entry.attr("set")("this", arg(key, "this").attr("copy")());
        }
    }
}

}  // namespace kv::cli::lineage::parse
