// Cloning a production schema into a clone schema, the run SQL of nodes against a clone schema,
// and the estimated costs of running nodes (kestrovan.cli.dbt.clone).
#pragma once

#include "py/common.hpp"

namespace kv::cli::dbt::clone {

py::tuple create_clone(py::object proj, py::object prod_db, py::object prod_schema,
                       py::object clone_schema, py::object node_ids, py::object successor_depth,
                       py::object predecessor_depth, bool dry_run);
py::object generate_cloned_run_sql_files(py::object proj, py::object clone_schema,
                                         py::object node_ids);
// The costs are those of the run SQL the project's run folder holds, whichever schema it names:
// `clone_schema` is taken, so that callers may pass it, and changes nothing. To cost the nodes in
// a clone schema, write their run SQL there first with generate_cloned_run_sql_files.
py::object get_run_costs(py::object proj, py::object node_ids, py::object successor_depth,
                         py::object predecessor_depth, py::object clone_schema);

void register_clone(py::module_& m);

}  // namespace kv::cli::dbt::clone
