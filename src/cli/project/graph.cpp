// The model graph of a project, the neighbourhood of its nodes and their relation names.
#include "cli/project/internal.hpp"
#include "cli/utils/graphs.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::project {

namespace {

// Prefix match only: models, snapshots and ids beginning "analysis" always stay; sources and seeds
// stay only when include_sources is set, and every other node is dropped.
bool kept_in_graph(const std::string& id, bool include_sources) {
    if (id.starts_with("model.") || id.starts_with("analysis") || id.starts_with("snapshot"))
        return true;
    return include_sources && (id.starts_with("source.") || id.starts_with("seed."));
}

}  // namespace

void build_model_graph(py::object self, bool include_sources, bool rebuild) {
    // A graph built earlier is kept unless rebuild is set, even if it was built with another
    // include_sources.
    if (py::hasattr(self, "model_graph") && !rebuild) return;
    self.attr("mount_manifest")();
    py::object graph = imports::networkx().attr("DiGraph")();
    py::object parent_map = self.attr("manifest").attr("get")("parent_map");
    if (parent_map.is_none())
        err::value_error("Could not build the model graph from dbt manifest " +
                         str_of(self.attr("manifest_path")) +
                         ": its top-level key \"parent_map\" is missing");
    // Each edge runs from a node to one of its parents, so following edges leads to ancestors.
    for (auto item : parent_map.attr("items")()) {
        py::object id = item[py::int_(0)];
        graph.attr("add_node")(id);
        for (auto parent : item[py::int_(1)]) graph.attr("add_edge")(id, parent);
    }
    // Nodes to drop are collected first, because removing them while iterating the graph's node
    // view would change it mid-iteration.
    py::list removed;
    for (auto node : graph.attr("nodes"))
        if (!kept_in_graph(str_of(node), include_sources)) removed.append(node);
    for (auto node : removed)
        utils::graphs::remove_node_and_reconnect(graph, py::reinterpret_borrow<py::object>(node));
    self.attr("model_graph") = graph;
}

NodeIds get_ancestors_and_descendants(py::object self, NodeIds node_ids, Depth predecessor_depth,
                                      Depth successor_depth) {
    // The neighbourhood is taken on the graph without sources or seeds.
    self.attr("build_model_graph")("include_sources"_a = false);
    py::object graph = self.attr("model_graph");
    py::list ids(node_ids);
    py::list exclude;
    exclude.append(true);
    py::list groups;
    groups.append(py::list());
    py::list up_depth;
    up_depth.append(predecessor_depth);
    // The one-element lists wrap the node ids, depth and exclude flag for a single group; walking
    // the graph gives ancestors up to predecessor_depth.
    py::list up = utils::graphs::add_parents(graph, groups, ids, up_depth, exclude);
    py::list down_depth;
    down_depth.append(successor_depth);
    // The reversed graph leads to children, and it starts from the groups the ancestor pass
    // returned.
    py::list down =
        utils::graphs::add_parents(graph.attr("reverse")(), up, ids, down_depth, exclude);
    return down[0];
}

OptionalText get_relation_name(py::object self, Text node_id) {
    self.attr("mount_manifest")();
    py::object manifest = self.attr("manifest");
    // Ids beginning "source." are looked up under the manifest's "sources", every other id under
    // "nodes".
    const char* section = str_of(node_id).starts_with("source.") ? "sources" : "nodes";
    py::object record = manifest[py::str(section)].attr("get")(node_id);
    if (record.is_none() || py::len(record) == 0) return py::none();
    py::object relation = record.attr("get")("relation_name");
    // A relation_name that dbt already gave wins over the one built here.
    if (!relation.is_none()) return relation;
    py::object database = record.attr("get")("database");
    py::object schema = record.attr("get")("schema");
    py::object name = record.attr("get")("name");
    if (database.is_none() || schema.is_none() || name.is_none()) return py::none();
    py::object alias = record.attr("get")("alias");
    // The alias wins over the name: database "db", schema "s", name "orders" and no alias give
    // `db`.`s`.`orders` on BigQuery or Databricks, db.s.orders otherwise.
    std::string table = str_of(alias.is_none() ? name : alias);
    std::string dialect = str_of(self.attr("dialect"));
    if (dialect == "bigquery" || dialect == "databricks")
        return py::str("`" + str_of(database) + "`.`" + str_of(schema) + "`.`" + table + "`");
    return py::str(str_of(database) + "." + str_of(schema) + "." + table);
}

}  // namespace kv::cli::project
