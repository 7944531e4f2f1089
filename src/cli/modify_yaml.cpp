// The editor of dbt schema YAML files behind write-yaml. The change set is decoded and the whole
// edit made in memory before the file is written, and the write replaces the file atomically, so a
// bad change set or a failed write leaves the user's file exactly as it was.
#include "cli/modify_yaml.hpp"

#include <string>

#include "cli/utils/files_and_directories.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::modify_yaml {

namespace {

py::object decode_change_set(py::object data) {
    py::object raw;
    try {
        // Characters outside the Base64 alphabet (line breaks included) are skipped.
        raw = imports::module("base64").attr("b64decode")(data);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        err::value_error("The change set is not valid Base64 text: " + err::message_of(e));
    }
    py::object text = raw.attr("decode")("utf-8");
    return imports::json().attr("loads")(text);
}

bool is_mapping(py::handle value) {
    return py::isinstance(value, imports::module("collections.abc").attr("Mapping"));
}

// The first entry of `items` whose "name" equals `name` (entries without "name" never match).
py::object find_named(py::handle items, py::handle name) {
    for (auto item : items) {
        if (!is_mapping(item)) err::type_error("Expected a mapping in the list, found: " +
                                               py::repr(item).cast<std::string>());
        if (item.contains("name") && py::object(item["name"]).equal(py::reinterpret_borrow<py::object>(name)))
            return py::reinterpret_borrow<py::object>(item);
    }
    return py::none();
}

}  // namespace

void modify_yaml(const std::string& yaml_file_path, py::object modifications_data) {
    if (modifications_data.is_none() || py::str(modifications_data).cast<std::string>().empty())
        return;
    py::object change_set = decode_change_set(modifications_data);
    if (!is_mapping(change_set)) err::type_error("The change set is not a JSON object");

    py::object yaml = imports::ruamel_yaml().attr("YAML")();
    py::object document =
        yaml.attr("load")(utils::files::read_file(py::str(yaml_file_path), false));

    if (!change_set.contains("modelName")) err::key_error("The change set has no \"modelName\"");
    py::object model_name = change_set["modelName"];
    if (!is_mapping(document) || !document.contains("models"))
        err::key_error(yaml_file_path + " has no \"models\" list");
    py::object models = document["models"];

    for (auto entry : models) {
        if (!is_mapping(entry) || !entry.contains("name"))
            err::key_error(yaml_file_path + ": a \"models\" entry has no \"name\"");
    }
    if (find_named(models, model_name).is_none()) {
        py::object entry = imports::module("ruamel.yaml.comments").attr("CommentedMap")();
        entry["name"] = model_name;
        models.attr("append")(entry);
    }
    if (change_set.contains("description"))
        find_named(models, model_name)["description"] = change_set["description"];

    py::object model = find_named(models, model_name);
    if (!change_set.contains("changes")) err::key_error("The change set has no \"changes\"");
    py::object changes = change_set["changes"];
    if (!is_mapping(changes)) err::type_error("The change set's \"changes\" is not an object");
    for (auto item : changes.attr("items")()) {
        py::object column_name = item[py::int_(0)];
        py::object description = item[py::int_(1)];
        if (!model.contains("columns"))
            model["columns"] = imports::module("ruamel.yaml.comments").attr("CommentedSeq")();
        py::object columns = model["columns"];
        if (!py::isinstance<py::list>(columns))
            err::type_error(yaml_file_path + ": the \"columns\" of " +
                            py::str(model_name).cast<std::string>() + " is not a list");
        py::object column = find_named(columns, column_name);
        if (!column.is_none()) {
            column["description"] = description;
        } else {
            py::object entry = imports::module("ruamel.yaml.comments").attr("CommentedMap")();
            entry["name"] = column_name;
            entry["description"] = description;
            columns.attr("append")(entry);
        }
    }

    yaml.attr("indent")("mapping"_a = 2, "sequence"_a = 4, "offset"_a = 2);
    py::object buffer = imports::io().attr("StringIO")();
    yaml.attr("dump")(document, buffer);
    utils::files::write_text_atomic(yaml_file_path, py::str(buffer.attr("getvalue")()));
}

void register_modify_yaml(py::module_& m) {
    m.def("modify_yaml", &modify_yaml, "yaml_file_path"_a, "modifications_data"_a);
}

}  // namespace kv::cli::modify_yaml
