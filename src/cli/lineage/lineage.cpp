// Column lineage builder. Each model's query is split into sources (its CTEs and the branches of
// its main query); every select item links its output column to the columns it reads, with the
// kind of use. CTE-level columns are then collapsed so that model columns link directly to the
// model columns they come from, carrying every kind met on the way. This file registers the
// module; its operations are defined by topic in src/cli/lineage/lineage/.
#include "cli/lineage/lineage.hpp"

#include <string>

#include "cli/hints.hpp"
#include "cli/lineage/lineage/internal.hpp"

namespace kv::cli::lineage::lineage {

void register_lineage(py::module_& m) {
    using namespace hints;
    // A source: its name and its query node.
    using Source = py::typing::Tuple<py::str, Expression>;
    m.def("union_helper", typed<List<Source>(Expression, Optional<py::str>)>(&union_helper),
          "ast"_a, "name_override"_a = py::none());
    m.def("lineage_select", typed<Optional<Expression>(Expression, Expression)>(&lineage_select),
          "expression"_a, "sel"_a);
    m.def("find_characters_between_equal_and_parenthesis",
          typed<List<py::str>(const std::string&)>(&find_characters_between_equal_and_parenthesis),
          "text"_a);
    m.def("add_sel_edge", typed<void(Graph, Text, Expression, Text, List<py::str>)>(&add_sel_edge),
          "g"_a, "tbl_name"_a, "sel"_a, "to_"_a, "ntype"_a);
    m.def("_select_item_kind", [](Expression item) { return select_item_kind(item); }, "item"_a);
    m.def(
        "_column_text",
        [](Expression column, const std::string& dialect) {
            return column_text(column, column_style(dialect));
        },
        "column"_a, "dialect"_a = "");
    m.def("_analyse_model", &analyse_model, "shared"_a, "k"_a, "sql"_a);
    // The column graph and the table graph in node-link form, the problem records, and the
    // original file path of each node shown.
    using LineageResult = Tuple<JsonObject, JsonObject, py::typing::List<CliError>,
                                py::typing::Dict<py::str, py::str>>;
    m.def("get_lineage",
          typed<LineageResult(Project, Optional<py::typing::List<py::str>>, Int, Int, List<py::str>,
                              bool)>(&get_lineage),
          "proj"_a, "node_ids"_a = py::none(), "predecessor_depth"_a = 0, "successor_depth"_a = 1,
          "lineage_filters"_a = py::list(), "recompile_if_necessary"_a = true);
}

}  // namespace kv::cli::lineage::lineage
