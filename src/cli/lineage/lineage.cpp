// Column lineage builder. Each model's query is split into sources (its CTEs and the branches of
// its main query); every select item links its output column to the columns it reads, with the
// kind of use. CTE-level columns are then collapsed so that model columns link directly to the
// model columns they come from, carrying every kind met on the way. This file registers the
// module; its operations are defined by topic in src/cli/lineage/lineage/.
#include "cli/lineage/lineage.hpp"

#include <string>

#include "cli/lineage/lineage/internal.hpp"

namespace kv::cli::lineage::lineage {

void register_lineage(py::module_& m) {
    m.def("union_helper", &union_helper, "ast"_a, "name_override"_a = py::none());
    m.def("lineage_select", &lineage_select, "expression"_a, "sel"_a);
    m.def("find_characters_between_equal_and_parenthesis",
          &find_characters_between_equal_and_parenthesis, "text"_a);
    m.def("add_sel_edge", &add_sel_edge, "g"_a, "tbl_name"_a, "sel"_a, "to_"_a, "ntype"_a);
    m.def("_select_item_kind", [](py::object item) { return select_item_kind(item); }, "item"_a);
    m.def(
        "_column_text",
        [](py::object column, const std::string& dialect) {
            return column_text(column, column_style(dialect));
        },
        "column"_a, "dialect"_a = "");
    m.def("_analyse_model", &analyse_model, "shared"_a, "k"_a, "sql"_a);
    m.def("get_lineage", &get_lineage, "proj"_a, "node_ids"_a = py::none(),
          "predecessor_depth"_a = 0, "successor_depth"_a = 1, "lineage_filters"_a = py::list(),
          "recompile_if_necessary"_a = true);
}

}  // namespace kv::cli::lineage::lineage
