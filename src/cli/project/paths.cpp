// DBTProject's construction and the paths it derives from the project: root, dbt_project.yml,
// target directory and its artifacts, macros and packages, and the files dbt reads; and the small
// helpers the other parts share.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/project/internal.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "cli/utils/strings.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::project {

namespace {

constexpr const char* kTemplatedTarget =
    "Kestrovan CLI does not support templated target paths. Please specify target explicitly or "
    "use DBT_TARGET_PATH";

}  // namespace

// --- small helpers -------------------------------------------------------------------------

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
    return py::str(utils::files::read_file(py::str(path), false));
}

py::tuple run_result(py::object out, py::object err, bool success) {
    return py::make_tuple(std::move(out), std::move(err), success);
}

// --- construction and paths ----------------------------------------------------------------

void construct(py::object self, py::object dbt_root_path, py::object dialect, py::object version,
               py::object target_path, py::object deferral_target_path, bool manifest_req,
               bool catalog_req, py::object dbt_profiles_dir) {
    self.attr("dbt_root_path") = utils::files::adjust_path(str_of(dbt_root_path));
    self.attr("dialect") = dialect;
    self.attr("version") = version;

    py::list parts = py::str(version).attr("split")(".");
    py::list numbers;
    for (auto part : parts) {
        std::string text = py::str(part);
        // Only the first character of each part counts: every supported version has one digit.
        numbers.append(text.empty() ? py::int_(0) : py::int_(py::str(text.substr(0, 1))));
    }
    py::tuple version_tuple(numbers);
    self.attr("version_tuple") = version_tuple;
    self.attr("dbt1_5") = version_tuple >= py::object(py::make_tuple(1, 5));
    self.attr("dbt1_6") = version_tuple >= py::object(py::make_tuple(1, 6));

    // The target directories as the root: "~" is the home folder, never a folder named "~" in the
    // working directory.
    if (utils::strings::has_text(target_path))
        self.attr("target_path") = utils::files::adjust_path(str_of(target_path));
    self.attr("get_project_yml_file")();
    self.attr("get_target_paths")();
    self.attr("get_macro_path")();
    if (utils::strings::has_text(deferral_target_path))
        self.attr("deferral_target_path") = utils::files::adjust_path(str_of(deferral_target_path));
    // A missing project is said before anything looks inside it: the profiles search or a build
    // of its artifacts would otherwise fail first and point at the wrong thing.
    std::string root = py::str(self.attr("dbt_root_path"));
    if (!path_exists(root)) err::exception("Project path do not exist: " + root);
    self.attr("dbt_profiles_dir") = utils::strings::has_text(dbt_profiles_dir)
                                        ? dbt_profiles_dir
                                        : self.attr("get_profiles_dir")();
    if (manifest_req) self.attr("mount_manifest")();
    if (catalog_req) self.attr("mount_catalog")();
}

void get_project_yml_file(py::object self) {
    std::string path = join(self.attr("dbt_root_path"), py::str("dbt_project.yml"));
    self.attr("dbt_project_yml") = path_exists(path) ? load_yaml_file(path) : py::none();
}

void get_target_paths(py::object self) {
    py::object root = self.attr("dbt_root_path");
    if (!py::hasattr(self, "target_path")) {
        py::object env_target = env_get("DBT_TARGET_PATH");
        py::object yml = self.attr("dbt_project_yml");
        py::object target;
        if (!env_target.is_none()) {
            target = py::str(join(root, env_target));
        } else if (yml_has(yml, "target-path") &&
                   py::object(self.attr("version_tuple")) <= py::object(py::make_tuple(1, 6))) {
            py::object value = yml[py::str("target-path")];
            if (str_of(value).find("{{") != std::string::npos) err::exception(kTemplatedTarget);
            target = py::str(join(root, value));
        } else {
            target = py::str(join(root, py::str("target")));
        }
        self.attr("target_path") = target;
    }
    py::object target = self.attr("target_path");
    self.attr("manifest_path") = join(target, py::str("manifest.json"));
    self.attr("catalog_path") = join(target, py::str("catalog.json"));
    self.attr("compiled_sql_path") = join(target, py::str("compiled"));
    self.attr("run_sql_path") = join(target, py::str("run"));
    self.attr("run_results_path") = join(target, py::str("run_results.json"));
}

py::object get_macro_path(py::object self) {
    py::object root = self.attr("dbt_root_path");
    py::object yml = self.attr("dbt_project_yml");
    std::string default_path = join(root, py::str("macros"));
    py::object chosen = py::str(default_path);
    if (yml_has(yml, "macro-paths")) {
        py::list joined;
        for (auto entry : yml[py::str("macro-paths")]) joined.append(py::str(join(root, entry)));
        if (!joined.contains(py::str(default_path))) chosen = joined[0];
    }
    self.attr("macro_path") = chosen;
    return chosen;
}

namespace {

// Where dbt installs the project's packages.
std::string packages_folder(py::object self) {
    py::object yml = self.attr("dbt_project_yml");
    py::object sub = yml_has(yml, "packages-install-path")
                         ? py::object(yml[py::str("packages-install-path")])
                         : py::object(py::str("dbt_packages"));
    return join(self.attr("dbt_root_path"), sub);
}

}  // namespace

py::object get_packages_path(py::object self) {
    py::object path = py::str(packages_folder(self));
    self.attr("packages_path") = path;
    return path;
}

// --- the files dbt reads and writes ---------------------------------------------------------

namespace {

using utils::files::kMaxArtifactBytes;
using utils::files::kMaxTextBytes;
using utils::files::kMaxYamlBytes;
using utils::files::kNoLimit;

// The source folders of a project, as dbt finds them in dbt_project.yml, with its defaults.
constexpr std::pair<const char*, const char*> kSourceFolders[] = {
    {"model-paths", "models"},       {"seed-paths", "seeds"},        {"macro-paths", "macros"},
    {"snapshot-paths", "snapshots"}, {"analysis-paths", "analyses"}, {"test-paths", "tests"},
    {"docs-paths", nullptr},
};

// The files beside the project that dbt reads whole, with the reader's limit for their kind.
constexpr std::pair<const char*, std::size_t> kProjectFiles[] = {
    {"dbt_project.yml", kMaxYamlBytes},  {"packages.yml", kMaxYamlBytes},
    {"dependencies.yml", kMaxYamlBytes}, {"selectors.yml", kMaxYamlBytes},
    {"package-lock.yml", kMaxYamlBytes}, {".dbtignore", kMaxTextBytes},
};

// dbt opens the files of its source folders by their endings (SQL and Python models, seeds, docs,
// YAML) and reads each whole: the largest it may be given is the program's own reader's limit for
// that kind of text. Seeds can be large by design and have none. The others dbt never opens.
std::optional<std::size_t> limit_for_reading(const std::filesystem::path& file) {
    std::string ending = file.extension().string();
    std::transform(ending.begin(), ending.end(), ending.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ending == ".yml" || ending == ".yaml") return kMaxYamlBytes;
    if (ending == ".sql" || ending == ".py" || ending == ".md") return kMaxTextBytes;
    if (ending == ".csv") return kNoLimit;
    return std::nullopt;
}

// Any file in a folder that dbt writes into: it opens the file of a node or its log there, and
// would block on a pipe, or fail unnamed on a device or a file of /proc.
std::optional<std::size_t> limit_for_writing(const std::filesystem::path&) { return kNoLimit; }

using Limit = std::optional<std::size_t> (*)(const std::filesystem::path&);

// The first file below `folder` that `limit` applies to and that a reader could not take whole.
// Linked folders are not entered (dbt does not enter them, and a link may loop), and folders that
// cannot be read are passed over.
std::optional<std::string> unreadable_below(const std::string& folder, Limit limit) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::recursive_directory_iterator
             it(folder, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        if (it->is_directory(kind_ec)) continue;
        std::optional<std::size_t> max_bytes = limit(it->path());
        if (!max_bytes) continue;
        if (auto why = utils::files::unreadable_file(it->path().string(), *max_bytes)) return why;
    }
    return std::nullopt;
}

// The first file directly in `folder`, whatever its name, that is no regular file.
std::optional<std::string> unreadable_in(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        if (it->is_directory(kind_ec)) continue;
        if (auto why = utils::files::unreadable_file(it->path().string(), kNoLimit)) return why;
    }
    return std::nullopt;
}

// The folders dbt writes its log into: "logs" in the project, and the one configured (the
// --log-path option of the command line, else DBT_LOG_PATH, else "log-path" in dbt_project.yml),
// relative to the project, where dbt runs.
std::vector<std::string> log_folders(py::object self, py::handle args) {
    py::object root = self.attr("dbt_root_path");
    std::vector<std::string> folders{join(root, py::str("logs"))};
    py::object configured = py::none();
    bool option_value = false;
    for (auto word : args) {
        std::string text = py::str(word);
        if (option_value) configured = py::str(text);
        option_value = text == "--log-path";
        if (text.starts_with("--log-path=")) configured = py::str(text.substr(11));
    }
    if (configured.is_none()) configured = env_get("DBT_LOG_PATH");
    py::object yml = self.attr("dbt_project_yml");
    if (configured.is_none() && yml_has(yml, "log-path")) configured = yml[py::str("log-path")];
    if (utils::strings::has_text(configured)) folders.push_back(join(root, py::str(configured)));
    return folders;
}

}  // namespace

void check_files_for_dbt(py::object self, py::handle args) {
    auto refuse = [](const std::optional<std::string>& why) {
        if (why) err::value_error(*why);
    };
    py::object root = self.attr("dbt_root_path");
    py::object yml = self.attr("dbt_project_yml");
    for (const auto& [name, max_bytes] : kProjectFiles)
        refuse(utils::files::unreadable_file(join(root, py::str(name)), max_bytes));
    for (const auto& [key, fallback] : kSourceFolders) {
        if (yml_has(yml, key) && py::isinstance<py::list>(yml[py::str(key)])) {
            for (auto entry : yml[py::str(key)])
                if (py::isinstance<py::str>(entry))
                    refuse(unreadable_below(join(root, entry), limit_for_reading));
        } else if (fallback != nullptr) {
            refuse(unreadable_below(join(root, py::str(fallback)), limit_for_reading));
        }
    }
    refuse(unreadable_below(packages_folder(self), limit_for_reading));
    // dbt reads its partial-parse state in the target folder and writes its artifacts there, and
    // the SQL of each node below it.
    std::string target = str_of(self.attr("target_path"));
    refuse(unreadable_in(target));
    for (const char* written : {"compiled", "run"})
        refuse(unreadable_below(join(target, written), limit_for_writing));
    for (const std::string& folder : log_folders(self, args))
        refuse(unreadable_below(folder, limit_for_writing));
    py::object state = py::getattr(self, "deferral_target_path", py::none());
    if (utils::strings::has_text(state))
        refuse(utils::files::unreadable_file(join(state, py::str("manifest.json")),
                                             kMaxArtifactBytes));
}

}  // namespace kv::cli::project
