// The schemas dbt derives from the CI schema: the nodes that make relations and their custom
// schemas, the CI schema's name fitted to the warehouse's limit, and the drop of what a build made.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/ci/checks/slim_ci/internal.hpp"
#include "cli/dbt/dialect.hpp"
#include "cli/dbt/utils.hpp"
#include "cli/project.hpp"
#include "cli/utils/files_and_directories.hpp"

namespace kv::cli::ci::checks::slim_ci {

namespace {

// Whether a manifest node makes a relation in a schema that dbt names through the project's
// generate_schema_name: models that are not ephemeral, seeds, tests that store their failures, and
// snapshots without an absolute target_schema.
bool builds_relation(py::handle node) {
    if (!py::isinstance<py::dict>(node)) return false;
    py::object config = node.attr("get")("config");
    py::dict settings = py::isinstance<py::dict>(config) ? py::dict(config) : py::dict();
    std::string type = str_of(node.attr("get")("resource_type", ""));
    if (type == "model") return str_of(settings.attr("get")("materialized", "")) != "ephemeral";
    if (type == "seed") return true;
    if (type == "snapshot") return !truth(settings.attr("get")("target_schema"));
    if (type == "test") {
        std::string stored_as = str_of(settings.attr("get")("store_failures_as", ""));
        return truth(settings.attr("get")("store_failures")) || stored_as == "table" ||
               stored_as == "view";
    }
    return false;
}

}  // namespace

// The manifest's nodes that make a relation; none without a manifest.
std::vector<py::object> relation_nodes(py::handle manifest) {
    std::vector<py::object> out;
    if (!py::isinstance<py::dict>(manifest)) return out;
    py::object nodes = manifest.attr("get")("nodes");
    if (!py::isinstance<py::dict>(nodes)) return out;
    for (auto item : py::dict(nodes))
        if (builds_relation(item.second))
            out.push_back(py::reinterpret_borrow<py::object>(item.second));
    return out;
}

namespace {

// A node's custom schema as dbt's default generate_schema_name appends it to the target schema
// (trimmed); none when the node has none.
std::optional<std::string> custom_schema(py::handle node) {
    py::object config = node.attr("get")("config");
    if (!py::isinstance<py::dict>(config)) return std::nullopt;
    py::object schema = config.attr("get")("schema");
    if (schema.is_none()) return std::nullopt;
    return str_of(py::str(schema).attr("strip")());
}

}  // namespace

std::set<std::string> custom_schemas(const std::vector<py::object>& nodes) {
    std::set<std::string> out;
    for (const py::object& node : nodes)
        if (auto custom = custom_schema(node)) out.insert(*custom);
    return out;
}

// The custom schema that needs the most room after the CI schema (in UTF-8 bytes; the first in
// order among equals), if any.
std::optional<std::string> longest(const std::set<std::string>& customs) {
    std::optional<std::string> out;
    for (const std::string& custom : customs)
        if (!out || custom.size() > out->size()) out = custom;
    return out;
}

// The CI schema as the build names it, so that it and every "<it>_<custom schema>" fit the
// warehouse's limit; empty when a custom schema leaves no room. The build and the drop both take
// it from here, with the custom schemas of the same project.
std::optional<std::string> fitted_ci_schema(const std::string& ci_schema, py::handle dialect,
                                            const std::set<std::string>& customs) {
    std::optional<std::string> widest = longest(customs);
    std::size_t reserve = widest ? widest->size() + 1 : 0;
    return dbt::dialect::fit_schema_name(ci_schema, dialect, reserve);
}

// The pull-request project parsed with the profile of the CI schema, for its custom schemas: the
// manifest, or None when dbt could not parse the project (the build then reports why).
py::object parsed_for_ci(py::object after, py::handle ci_schema) {
    py::object parse = py::cpp_function(
        [](py::object after_project) -> py::object {
            py::tuple run = after_project.attr("dbt_parse")();
            if (!run[2].cast<bool>()) return py::none();
            after_project.attr("mount_manifest")("force_read"_a = true);
            return after_project.attr("manifest");
        },
        py::name("slim_ci_parse"), "after_project"_a);
    return project::DBTProject().attr("patch_profile_temporarily")(schema_patch_table(ci_schema))(
        parse)(after);
}

py::tuple delete_ci_schemas(py::object proj, py::object ci_schema) {
    std::string schema = str_of(ci_schema);
    // The manifest the build left (written by the build, or by the parse before it): the custom
    // schemas decide the name the build used, and the nodes' schemas are where dbt put them.
    py::object manifest = py::none();
    if (utils::files::is_file(str_of(proj.attr("manifest_path")))) {
        proj.attr("mount_manifest")("force_read"_a = true);
        manifest = proj.attr("manifest");
    }
    std::vector<py::object> nodes = relation_nodes(manifest);
    std::optional<std::string> fitted =
        fitted_ci_schema(schema, proj.attr("dialect"), custom_schemas(nodes));
    // The build refused this project before building anything.
    if (!fitted) return py::make_tuple(py::str(""), py::str(""), true);

    // What dbt's default generate_schema_name gives (a build cut short leaves the manifest of
    // before it), and what the nodes say dbt gave; only names of this CI schema's own.
    std::string prefix = *fitted + "_";
    std::set<std::string> derived;
    for (const py::object& node : nodes) {
        if (auto custom = custom_schema(node)) derived.insert(prefix + *custom);
        py::object built = node.attr("get")("schema");
        if (py::isinstance<py::str>(built) && str_of(built).starts_with(prefix))
            derived.insert(str_of(built));
    }
    // The CI schema itself must be droppable (the drop refuses it otherwise); a derived name that
    // is not is left, and said.
    std::vector<std::string> names{*fitted};
    std::string refused;
    for (const std::string& name : derived) {
        if (dbt::utils::is_plain_name(name))
            names.push_back(name);
        else
            refused += dbt::utils::drop_refusal(name) + "\n";
    }
    py::tuple dropped = dbt::utils::drop_schemas(proj, names, false);
    if (refused.empty()) return dropped;
    return py::make_tuple(dropped[0], py::str(refused), false);
}

}  // namespace kv::cli::ci::checks::slim_ci
