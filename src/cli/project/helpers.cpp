// The small helpers the source files of kestrovan.cli.project share: whether a path exists, the
// environment, YAML and text read from the project's files, its dialect and the answer of a run.
#include <string>
#include <utility>

#include "cli/project/internal.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "py/imports.hpp"

namespace kv::cli::project {

bool path_exists(const std::string& path) {
    return imports::os_path().attr("lexists")(path).cast<bool>();
}

// After `dbt build`, the SQL of a test defined in schema YAML lies in a folder named after that
// file (<target>/run/<package>/models/schema.yml/<test>.sql): at the test's own path there is a
// folder, and no SQL file.
bool is_schema_yaml_folder(const std::string& path) {
    return (path.ends_with(".yml") || path.ends_with(".yaml")) &&
           imports::os_path().attr("isdir")(path).cast<bool>();
}

py::object env_get(const char* name) { return imports::os().attr("environ").attr("get")(name); }

// A non-empty mapping loaded from YAML that holds `key`.
bool yml_has(py::handle yml, const char* key) {
    if (!imports::is_mapping(yml)) return false;
    return py::len(yml) > 0 && yml.contains(key);
}

py::object load_yaml_file(const std::string& path) {
    py::str name(path);
    return utils::files::parse_yaml(
        utils::files::new_yaml(), utils::files::read_file(name, false, utils::files::kMaxYamlBytes),
        name);
}

std::string read_text(const std::string& path) {
    py::str name(path);
    return py::str(utils::files::utf8_text(
        utils::files::read_regular_file(name, utils::files::kMaxTextBytes), name));
}

bool is_duckdb(py::object self) {
    return py::str(self.attr("dialect")).cast<std::string>() == "duckdb";
}

py::tuple run_result(py::object out, py::object err, bool success) {
    return py::make_tuple(std::move(out), std::move(err), success);
}

}  // namespace kv::cli::project
