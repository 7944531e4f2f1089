// The files dbt reads and writes, looked at before it runs: in the project, its source folders
// and packages, the target and log folders and the deferral state.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/project/internal.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "cli/utils/strings.hpp"
#include "py/errors.hpp"

namespace kv::cli::project {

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

// Why dbt could not keep its log in `folder`, which it makes (with its parents) when missing: a
// part of the path names something other than a folder (/dev/null/x, a file of /proc), a name is
// longer than the system takes, or the folder cannot be written into. Run as a child, dbt would
// fail without a word.
std::optional<std::string> unusable_log_folder(const std::string& folder) {
    std::string said = utils::files::shown_path(py::str(folder)) + " cannot hold dbt's log: ";
    std::string path = folder;
    for (;;) {
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return said + (path == folder
                                   ? std::string("it is not a folder")
                                   : utils::files::shown_path(py::str(path)) + " is not a folder");
            if (::access(path.c_str(), W_OK | X_OK) != 0) return said + std::strerror(errno);
            return std::nullopt;
        }
        // Missing (dbt makes it) or below something that is no folder: the folder above tells.
        if (errno != ENOENT && errno != ENOTDIR) return said + std::strerror(errno);
        auto slash = path.find_last_not_of('/');
        slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
        if (slash == std::string::npos) return std::nullopt;
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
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
    for (const std::string& folder : log_folders(self, args)) {
        refuse(unusable_log_folder(folder));
        refuse(unreadable_below(folder, limit_for_writing));
    }
    py::object state = py::getattr(self, "deferral_target_path", py::none());
    if (utils::strings::has_text(state))
        refuse(utils::files::unreadable_file(join(state, py::str("manifest.json")),
                                             kMaxArtifactBytes));
}

}  // namespace kv::cli::project
