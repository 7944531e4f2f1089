// The files dbt reads and writes, looked at before it runs: in the project, its source folders
// and packages, the target and log folders and the deferral state.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "cli/dbt/commands.hpp"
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

// Why dbt could not keep its log in `folder`, which it makes when missing. Run as a child, dbt
// would fail without a word.
std::optional<std::string> unusable_log_folder(const std::string& folder) {
    if (auto why = utils::files::unusable_folder(folder))
        return utils::files::shown_path(py::str(folder)) + " cannot hold dbt's log: " + *why;
    return std::nullopt;
}

// The one folder dbt writes its log into, by dbt's own order: the --log-path option of the command
// line, else DBT_LOG_PATH, else "log-path" in dbt_project.yml, else "logs", each relative to the
// project, where dbt runs. An empty variable or key counts as none, as dbt takes it. An empty
// option is a path all the same: from dbt 1.5 the folder dbt runs in, the project's; before, dbt
// fails on it without writing a log, and there is no folder to check. No other folder is checked:
// a project whose log goes elsewhere may well be read-only.
std::optional<std::string> log_folder(py::object self, py::handle args) {
    py::object configured = py::none();
    bool option_value = false;
    for (auto word : args) {
        std::string text = py::str(word);
        if (option_value) configured = py::str(text);
        option_value = text == "--log-path";
        if (text.starts_with("--log-path=")) configured = py::str(text.substr(11));
    }
    if (!configured.is_none() && str_of(configured).empty()) {
        if (!self.attr("dbt1_5").cast<bool>()) return std::nullopt;
        return str_of(self.attr("dbt_root_path"));
    }
    if (!utils::strings::has_text(configured)) configured = env_get("DBT_LOG_PATH");
    py::object yml = self.attr("dbt_project_yml");
    if (!utils::strings::has_text(configured) && yml_has(yml, "log-path"))
        configured = yml[py::str("log-path")];
    if (!utils::strings::has_text(configured)) configured = py::str("logs");
    return join(self.attr("dbt_root_path"), py::str(configured));
}

}  // namespace

std::optional<std::string> unusable_target(const std::string& target) {
    if (auto why = utils::files::misplaced_folder(target))
        return utils::files::shown_path(py::str(target)) + " cannot hold dbt's artifacts: " + *why;
    return std::nullopt;
}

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
    // the SQL of each node below it. Only the sub-commands that never parse the project (debug,
    // deps, init: those dbt gives no target path) go on where no target folder can stand; one that
    // is not known may parse.
    std::string target = str_of(self.attr("target_path"));
    auto command = sub_command_in(self, args);
    if (command && (!command->known ||
                    dbt::commands::is_target_eligible(command->word, command->next_word, true)))
        refuse(unusable_target(target));
    refuse(unreadable_in(target));
    for (const char* written : {"compiled", "run"})
        refuse(unreadable_below(join(target, written), limit_for_writing));
    if (std::optional<std::string> log = log_folder(self, args)) {
        refuse(unusable_log_folder(*log));
        // The project's own folder holds much besides the log: only the log is looked at there.
        if (*log == str_of(root))
            refuse(utils::files::unreadable_file(join(root, py::str("dbt.log")), kNoLimit));
        else
            refuse(unreadable_below(*log, limit_for_writing));
    }
    py::object state = py::getattr(self, "deferral_target_path", py::none());
    if (utils::strings::has_text(state))
        refuse(utils::files::unreadable_file(join(state, py::str("manifest.json")),
                                             kMaxArtifactBytes));
}

}  // namespace kv::cli::project
