// The extension module kestrovan._core: registers every kestrovan.* submodule in dependency order.
#include "cli/ci/checks/dbt_health.hpp"
#include "cli/ci/checks/slim_ci.hpp"
#include "cli/ci/github_bot.hpp"
#include "cli/ci/github_models.hpp"
#include "cli/ci/steps/base.hpp"
#include "cli/ci/steps/breaking_changes.hpp"
#include "cli/ci/steps/cost_optimization.hpp"
#include "cli/ci/steps/slim_ci.hpp"
#include "cli/dbt/clone.hpp"
#include "cli/dbt/commands.hpp"
#include "cli/dbt/dialect.hpp"
#include "cli/dbt/errors.hpp"
#include "cli/dbt/macros.hpp"
#include "cli/dbt/profile_helpers.hpp"
#include "cli/dbt/templates.hpp"
#include "cli/dbt/utils.hpp"
#include "cli/lib/errors.hpp"
#include "cli/lib/install.hpp"
#include "cli/lib/logger.hpp"
#include "cli/lineage/custom_qualify.hpp"
#include "cli/lineage/lineage.hpp"
#include "cli/lineage/parse.hpp"
#include "cli/main.hpp"
#include "cli/modify_yaml.hpp"
#include "cli/preview/_bq_helper.hpp"
#include "cli/preview/describe.hpp"
#include "cli/preview/download.hpp"
#include "cli/preview/query.hpp"
#include "cli/preview/validate.hpp"
#include "cli/project.hpp"
#include "cli/transition.hpp"
#include "cli/utils/dataframes.hpp"
#include "cli/utils/dictionaries.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "cli/utils/functions.hpp"
#include "cli/utils/graphs.hpp"
#include "cli/utils/iterators.hpp"
#include "cli/utils/numbers.hpp"
#include "cli/utils/packages.hpp"
#include "cli/utils/strings.hpp"
#include "cli/utils/venvs.hpp"
#include "cloud/api.hpp"
#include "cloud/artifacts.hpp"
#include "cloud/workflows.hpp"
#include "py/common.hpp"
#include "py/imports.hpp"
#include "py/modules.hpp"
#include "py/processes.hpp"

namespace {

using kv::modules::submodule;

void register_all(py::module_& top) {
    py::module_ cli = submodule(top, "cli");
    py::module_ utils = submodule(cli, "utils");
    py::module_ lib = submodule(cli, "lib");
    py::module_ dbt = submodule(cli, "dbt");
    py::module_ cloud = submodule(top, "cloud");

    // Foundations first: everything else builds on them.
    py::module_ m = submodule(dbt, "dialect");
    kv::cli::dbt::dialect::register_dialect(m);
    m = submodule(utils, "strings");
    kv::cli::utils::strings::register_strings(m);
    m = submodule(utils, "numbers");
    kv::cli::utils::numbers::register_numbers(m);
    m = submodule(utils, "dataframes");
    kv::cli::utils::dataframes::register_dataframes(m);
    m = submodule(utils, "files_and_directories");
    kv::cli::utils::files::register_files_and_directories(m);
    m = submodule(utils, "functions");
    kv::cli::utils::functions::register_functions(m);
    m = submodule(utils, "graphs");
    kv::cli::utils::graphs::register_graphs(m);
    m = submodule(utils, "dictionaries");
    kv::cli::utils::dictionaries::register_dictionaries(m);
    m = submodule(utils, "iterators");
    kv::cli::utils::iterators::register_iterators(m);
    m = submodule(utils, "venvs");
    kv::cli::utils::venvs::register_venvs(m);
    m = submodule(utils, "packages");
    kv::cli::utils::packages::register_packages(m);
    m = submodule(lib, "errors");
    kv::cli::lib::errors::register_errors(m);
    m = submodule(lib, "logger");
    kv::cli::lib::logger::register_logger(m);

    // dbt project core.
    m = submodule(dbt, "commands");
    kv::cli::dbt::commands::register_commands(m);
    m = submodule(dbt, "errors");
    kv::cli::dbt::errors::register_errors(m);
    m = submodule(dbt, "profile_helpers");
    kv::cli::dbt::profile_helpers::register_profile_helpers(m);
    m = submodule(lib, "install");
    kv::cli::lib::install::register_install(m);
    m = submodule(cli, "project");
    kv::cli::project::register_project(m);

    // Column lineage.
    py::module_ lineage = submodule(cli, "lineage");
    m = submodule(lineage, "parse");
    kv::cli::lineage::parse::register_parse(m);
    m = submodule(lineage, "lineage");
    kv::cli::lineage::lineage::register_lineage(m);
    m = submodule(lineage, "custom_qualify");
    kv::cli::lineage::custom_qualify::register_custom_qualify(m);

    // Warehouse preview and validation.
    m = submodule(dbt, "templates");
    kv::cli::dbt::templates::register_templates(m);
    m = submodule(dbt, "macros");
    kv::cli::dbt::macros::register_macros(m);
    m = submodule(dbt, "utils");
    kv::cli::dbt::utils::register_utils(m);
    py::module_ preview = submodule(cli, "preview");
    m = submodule(preview, "_bq_helper");
    kv::cli::preview::bq_helper::register_bq_helper(m);
    m = submodule(preview, "query");
    kv::cli::preview::query::register_query(m);
    m = submodule(preview, "describe");
    kv::cli::preview::describe::register_describe(m);
    m = submodule(preview, "validate");
    kv::cli::preview::validate::register_validate(m);
    m = submodule(preview, "download");
    kv::cli::preview::download::register_download(m);
    m = submodule(dbt, "clone");
    kv::cli::dbt::clone::register_clone(m);

    // CI: the project pair, then the slim CI build with its report, and the dbt health check.
    m = submodule(cli, "transition");
    kv::cli::transition::register_transition(m);
    py::module_ ci = submodule(cli, "ci");
    py::module_ checks = submodule(ci, "checks");
    m = submodule(checks, "slim_ci");
    kv::cli::ci::checks::slim_ci::register_slim_ci(m);
    m = submodule(checks, "dbt_health");
    kv::cli::ci::checks::dbt_health::register_dbt_health(m);

    // GitHub side of the CI flow: event and vocabularies, the steps, then the bot that runs them.
    m = submodule(ci, "github_models");
    kv::cli::ci::github_models::register_github_models(m);
    py::module_ steps = submodule(ci, "steps");
    m = submodule(steps, "base");
    kv::cli::ci::steps::base::register_base(m);
    m = submodule(steps, "slim_ci");
    kv::cli::ci::steps::slim_ci::register_slim_ci(m);
    m = submodule(steps, "breaking_changes");
    kv::cli::ci::steps::breaking_changes::register_breaking_changes(m);
    m = submodule(steps, "cost_optimization");
    kv::cli::ci::steps::cost_optimization::register_cost_optimization(m);
    m = submodule(ci, "github_bot");
    kv::cli::ci::github_bot::register_github_bot(m);

    // The schema YAML editor and the cloud service's client, then the command-line front end,
    // which binds the entry points of everything above.
    m = submodule(cli, "modify_yaml");
    kv::cli::modify_yaml::register_modify_yaml(m);
    m = submodule(cloud, "api");
    kv::cloud::api::register_api(m);
    m = submodule(cloud, "workflows");
    kv::cloud::workflows::register_workflows(m);
    m = submodule(cloud, "artifacts");
    kv::cloud::artifacts::register_artifacts(m);
    m = submodule(cli, "main");
    kv::cli::main::register_main(m);
}

}  // namespace

PYBIND11_MODULE(_core, core) {
    core.attr("__version__") = kv::cli::main::VERSION;
    // Submodules take their names from the top module's: name it "kestrovan" while registering so
    // that they are kestrovan.cli..., which is what __module__ and pickling by reference need.
    py::object own_name = core.attr("__name__");
    core.attr("__name__") = "kestrovan";
    try {
        register_all(core);
    } catch (...) {
        core.attr("__name__") = own_name;
        throw;
    }
    core.attr("__name__") = own_name;

    // Make the top-level packages attributes of the kestrovan package itself.
    py::object modules = kv::imports::sys().attr("modules");
    if (modules.contains("kestrovan")) {
        py::object package = modules["kestrovan"];
        package.attr("cli") = core.attr("cli");
        package.attr("cloud") = core.attr("cloud");
    }
    // A pool's fork server runs nothing of ours but its imports, and kestrovan is the first of
    // them: its start is the one place where the server of the warehouse pools can do dbt's
    // one-time set-up before it forks the workers, so that no worker pays for it on its first run.
    // The pool's starter asks for the set-up through the server's environment; in any other
    // process there is no such request, and this returns after one look at the environment. The
    // server is first tied to its starter, so that it ends with it, however soon.
    kv::processes::serve_as_pool_server();
    kv::cli::preview::query::set_up_pool_server();
    // The pools' helpers keep their files (the fork server's socket) in a private folder of the
    // process that starts them, which a later pool's start removes once that process was killed.
    // Its path leaves room for the sockets' names: a temporary folder too long for that (a long
    // TMPDIR) gives way to a shorter one of the system's.
    kv::processes::keep_helper_files_in([](std::size_t longest_path) {
        using kv::cli::utils::files::PrivateFolder;
        constexpr const char* kPoolFolderPrefix = "kestrovan-pool-";
        PrivateFolder::remove_leftovers(kPoolFolderPrefix);
        auto folder = std::make_shared<PrivateFolder>(kPoolFolderPrefix, longest_path,
                                                      "the sockets of the worker pool");
        return kv::processes::HelperFolder(folder, &folder->path());
    });
}
